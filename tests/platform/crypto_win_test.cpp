// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adb/client/auth_key.hpp"
#include "helpers/temp_tree.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"

namespace kestrova::platform {
namespace {

// CNG's own verdict on sig for the digest under the key's public half, through a public
// blob built from the numbers: independent of the private-key import that signed.
bool cngVerifies(const RsaKeyNumbers& key, std::string digest, std::string sig) {
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
  // BitLength counts bits of the modulus bytes: a 256-byte n gives 2048.
  header.BitLength = static_cast<ULONG>(key.n.size() * 8);
  header.cbPublicExp = static_cast<ULONG>(key.e.size());
  header.cbModulus = static_cast<ULONG>(key.n.size());
  // The blob is laid out as CNG expects it: the header, then the exponent bytes, then the modulus
  // bytes.
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  blob += key.e;
  blob += key.n;
  BCRYPT_ALG_HANDLE alg = nullptr;
  // CNG calls return NTSTATUS, where a negative value is a failure; any failure here reads as
  // "does not verify".
  if (::BCryptOpenAlgorithmProvider(&alg, BCRYPT_RSA_ALGORITHM, nullptr, 0) < 0) return false;
  BCRYPT_KEY_HANDLE pub = nullptr;
  bool ok = ::BCryptImportKeyPair(alg, nullptr, BCRYPT_RSAPUBLIC_BLOB, &pub,
                                  reinterpret_cast<PUCHAR>(blob.data()),
                                  static_cast<ULONG>(blob.size()), 0) >= 0;
  if (ok) {
    // PKCS#1 v1.5 padding with the SHA-1 identifier, so the digest given must be the 20-byte SHA-1
    // length.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
    ok = ::BCryptVerifySignature(pub, &padding, reinterpret_cast<PUCHAR>(digest.data()),
                                 static_cast<ULONG>(digest.size()),
                                 reinterpret_cast<PUCHAR>(sig.data()),
                                 static_cast<ULONG>(sig.size()), BCRYPT_PAD_PKCS1) >= 0;
    ::BCryptDestroyKey(pub);
  }
  ::BCryptCloseAlgorithmProvider(alg, 0);
  // False both when the key will not import and when the signature does not match; the key and
  // provider handles are released on each path.
  return ok;
}

TEST(CryptoWin, GeneratedKeySignsWhatCngVerifies) {
  auto key = generateRsaKey(2048);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  // A 2048-bit key has a 256-byte modulus.
  EXPECT_EQ(key->n.size(), 256u);
  std::string digest(20, '\0');
  // A fixed 20-byte pattern 0, 7, 14, … 133 stands in for a SHA-1 digest; only its length matters
  // to the signer.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<char>(i * 7);
  auto sig = signSha1Digest(*key, digest);
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(cngVerifies(*key, digest, *sig));
  // Flipping one bit of the digest must break verification, which shows cngVerifies does not pass
  // everything.
  digest[5] ^= 1;
  EXPECT_FALSE(cngVerifies(*key, digest, *sig));
}

// The key file's DACL: one entry, the current user's, and nothing inherited.
// Wine keeps no DACL it is given (it reports one made from the Unix mode), so this runs on
// Windows alone.
TEST(CryptoWin, KeyFileIsTheUsersAlone) {
  // Only Wine's ntdll exports wine_get_version, so its presence tells the test it runs under Wine.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not keep DACLs";
  }
  testing::TempTree tmp;
  std::string folder = joinPath(tmp.root(), "android");
  auto key = adb::client::loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  // The first call has no buffer and fails on purpose; it only fills size with the bytes
  // TOKEN_USER needs.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(), size, &size));
  ::CloseHandle(token);
  // The SID points inside user, which must stay alive while me is compared.
  PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  // The empty name stands for the folder itself, so the folder and both key files are checked.
  for (const char* name : {"", "adbkey", "adbkey.pub"}) {
    std::string path = *name ? joinPath(folder, name) : folder;
    std::wstring w(path.begin(), path.end());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into sd, which LocalFree releases at the end of each pass.
    ASSERT_EQ(::GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &sd),
              ERROR_SUCCESS)
        << path;
    ASSERT_NE(dacl, nullptr) << path;
    EXPECT_EQ(dacl->AceCount, 1) << path;
    void* ace = nullptr;
    // The guard keeps GetAce off an empty ACL when the count check above has already failed.
    if (dacl->AceCount >= 1 && ::GetAce(dacl, 0, &ace)) {
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << path;
      // SidStart is the first word of the SID stored inline in the ACE, so its address is the SID.
      EXPECT_TRUE(::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me)) << path;
    }
    ::LocalFree(sd);
  }
}

}  // namespace
}  // namespace kestrova::platform
