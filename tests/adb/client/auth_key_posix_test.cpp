#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "adb/client/auth_key.hpp"
#include "adb/client/auth_key_fixture.hpp"
#include "adb/client/key_format.hpp"
#include "helpers/temp_tree.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

// Interop with Debian's adb and OpenSSL, and POSIX file modes.

namespace kestrova::adb::client {
namespace {

using testing::TempTree;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string token() {
  std::string t;
  for (int i = 0; i < 20; ++i) t += static_cast<char>(0xA0 + i);
  return t;
}

// Runs a shell command line and returns what it printed; adb gets a home and server port
// of the test's own, though keygen and pubkey never start a server.
std::string run(const std::string& home, const std::string& command) {
  std::string line = "HOME='" + home + "' ANDROID_ADB_SERVER_PORT=5099 " + command + " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(line.c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

// OpenSSL's verdict on sig for the 20-byte digest under the PEM key's public half.
bool opensslVerifies(const std::string& pem, const std::string& digest, const std::string& sig) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                          BIO_free);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                             EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

TEST(AuthKeyInterop, KeyFromAdbKeygenLoadsAndSigns) {
  TempTree tmp;
  std::string folder = tmp.dir("android");
  std::string keyPath = platform::joinPath(folder, "adbkey");
  run(tmp.root(), "adb keygen '" + keyPath + "'");
  std::string pem = readFile(keyPath);
  std::string pub = readFile(keyPath + ".pub");
  ASSERT_FALSE(pem.empty() || pub.empty()) << "adb keygen wrote nothing";

  auto key = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  // Same environment, same line: the key and adb's user@host.
  EXPECT_EQ(key->publicKeyPayload(), pub + '\0');
  // Our writer gives back adb's own PEM byte for byte.
  EXPECT_EQ(encodePrivateKeyPem(decodePrivateKeyPem(pem).value()), pem);
  auto sig = key->sign(token());
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_EQ(sig->size(), 256u);
  EXPECT_TRUE(opensslVerifies(pem, token(), *sig));
  std::string other = token();
  other[0] ^= 1;
  EXPECT_FALSE(opensslVerifies(pem, other, *sig));
}

TEST(AuthKeyInterop, KeyWeCreateIsOneAdbReads) {
  TempTree tmp;
  std::string folder = platform::joinPath(tmp.root(), "android");
  auto key = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  std::string keyPath = platform::joinPath(folder, "adbkey");
  std::string pub = readFile(keyPath + ".pub");
  EXPECT_EQ(run(tmp.root(), "adb pubkey '" + keyPath + "'"), pub + "\n");
  EXPECT_EQ(key->publicKeyPayload(), pub + '\0');
  auto sig = key->sign(token());
  ASSERT_TRUE(sig.has_value()) << sig.error().text();
  EXPECT_TRUE(opensslVerifies(readFile(keyPath), token(), *sig));
}

TEST(AuthKeyInterop, OlderPkcs1KeyLoads) {
  TempTree tmp;
  std::string folder = tmp.dir("android");
  std::string fixture = tmp.path("fixture.pem");
  std::ofstream(fixture) << testing::kFixtureKeyPem;
  std::string keyPath = platform::joinPath(folder, "adbkey");
  run(tmp.root(), "openssl rsa -traditional -in '" + fixture + "' -out '" + keyPath + "'");
  ASSERT_TRUE(readFile(keyPath).starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto key = loadOrCreateAuthKey(folder);
  ASSERT_TRUE(key.has_value()) << key.error().text();
  std::string payload = key->publicKeyPayload();
  EXPECT_EQ(payload.substr(0, payload.find(' ')), testing::kFixtureAdbPublicKey);
}

TEST(AuthKeyFiles, OwnerOnlyModes) {
  TempTree tmp;
  std::string fresh = platform::joinPath(tmp.root(), "fresh");
  std::string existing = tmp.dir("existing");
  ::chmod(existing.c_str(), 0750);
  for (const std::string& folder : {fresh, existing}) {
    auto key = loadOrCreateAuthKey(folder);
    ASSERT_TRUE(key.has_value()) << key.error().text();
    EXPECT_EQ(modeOf(platform::joinPath(folder, "adbkey")), 0600u) << folder;
    EXPECT_EQ(modeOf(platform::joinPath(folder, "adbkey.pub")), 0600u) << folder;
  }
  EXPECT_EQ(modeOf(fresh), 0700u);
  // A folder adb (or the user) made keeps its mode.
  EXPECT_EQ(modeOf(existing), 0750u);
}

// adb looks in the home folder alone (ANDROID_USER_HOME moves nothing for it), and the two
// must share one key.
TEST(AuthKeyFiles, FolderIsWhereAdbLooks) {
  struct Case {
    const char* name;
    std::optional<std::string> userHome;
    std::string want;
  };
  const Case cases[] = {
      {"home", std::nullopt, "/home/tester/.android"},
      {"empty ANDROID_USER_HOME", "", "/home/tester/.android"},
      {"ANDROID_USER_HOME", "/srv/adb", "/home/tester/.android"},
  };
  auto oldHome = platform::environmentVariable("HOME");
  auto oldUserHome = platform::environmentVariable("ANDROID_USER_HOME");
  for (const Case& c : cases) {
    setenv("HOME", "/home/tester", 1);
    if (c.userHome) {
      setenv("ANDROID_USER_HOME", c.userHome->c_str(), 1);
    } else {
      unsetenv("ANDROID_USER_HOME");
    }
    auto folder = adbKeyFolder();
    ASSERT_TRUE(folder.has_value()) << c.name;
    EXPECT_EQ(*folder, c.want) << c.name;
  }
  if (oldHome) setenv("HOME", oldHome->c_str(), 1);
  if (oldUserHome) {
    setenv("ANDROID_USER_HOME", oldUserHome->c_str(), 1);
  } else {
    unsetenv("ANDROID_USER_HOME");
  }
}

}  // namespace
}  // namespace kestrova::adb::client
