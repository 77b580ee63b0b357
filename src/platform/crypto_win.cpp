// clang-format off
// windows.h (through win32.hpp) must come before bcrypt.h.
#include "platform/win32.hpp"
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <cstring>

#include "platform/crypto.hpp"

namespace kestrova::platform {

namespace {

// Statuses are printed as eight hex digits, so a status of 5 reads 0x00000005.
support::Error failure(const char* what, NTSTATUS st) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(st));
  return support::Error(std::string("rsa: ") + what + " failed with status " + code);
}

// Owns an RSA provider handle and closes it only if open set it.
class Algorithm {
 public:
  ~Algorithm() {
    if (h_ != nullptr) ::BCryptCloseAlgorithmProvider(h_, 0);
  }
  NTSTATUS open() { return ::BCryptOpenAlgorithmProvider(&h_, BCRYPT_RSA_ALGORITHM, nullptr, 0); }
  BCRYPT_ALG_HANDLE get() const { return h_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
};

// Owns a key handle; out lets a CNG call write the new handle straight into it.
class Key {
 public:
  ~Key() {
    if (h_ != nullptr) ::BCryptDestroyKey(h_);
  }
  BCRYPT_KEY_HANDLE* out() { return &h_; }
  BCRYPT_KEY_HANDLE get() const { return h_; }

 private:
  BCRYPT_KEY_HANDLE h_ = nullptr;
};

// The blob's numbers are big-endian, each in a field whose width the header gives.
std::string stripZeros(const unsigned char* p, ULONG size) {
  // Drops leading zero bytes, so a number padded to its field comes back minimal: a 3-byte field
  // 00 00 05 becomes the single byte 05.
  ULONG i = 0;
  while (i < size && p[i] == 0) ++i;
  return std::string(reinterpret_cast<const char*>(p + i), size - i);
}

// Left-pads value with zeros to width, the inverse of stripZeros. A value wider than its field
// fails rather than being cut.
bool putPadded(std::string& blob, const std::string& value, ULONG width) {
  if (value.size() > width) return false;
  blob.append(width - value.size(), '\0');
  blob += value;
  return true;
}

// BCRYPT_RSAFULLPRIVATE_BLOB: the header, then e, n, p, q, dp, dq, qinv, d.
support::Result<std::string> fullPrivateBlob(const RsaKeyNumbers& key) {
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
  // Widths come from the key's own lengths: a 256-byte n gives a BitLength of 2048.
  header.BitLength = static_cast<ULONG>(key.n.size() * 8);
  header.cbPublicExp = static_cast<ULONG>(key.e.size());
  header.cbModulus = static_cast<ULONG>(key.n.size());
  header.cbPrime1 = static_cast<ULONG>(key.p.size());
  header.cbPrime2 = static_cast<ULONG>(key.q.size());
  std::string blob(reinterpret_cast<const char*>(&header), sizeof header);
  // The order and widths must match the blob layout: dp and qinv use p's width, dq uses q's, and d
  // uses n's.
  bool ok = putPadded(blob, key.e, header.cbPublicExp) &&
            putPadded(blob, key.n, header.cbModulus) && putPadded(blob, key.p, header.cbPrime1) &&
            putPadded(blob, key.q, header.cbPrime2) && putPadded(blob, key.dp, header.cbPrime1) &&
            putPadded(blob, key.dq, header.cbPrime2) &&
            putPadded(blob, key.qinv, header.cbPrime1) && putPadded(blob, key.d, header.cbModulus);
  // The blob may already hold private numbers written before the failing one, so it is zeroed
  // first.
  if (!ok) {
    wipe(blob);
    return support::fail("rsa: import key: a private number is longer than its prime");
  }
  return blob;
}

}  // namespace

support::Result<RsaKeyNumbers> generateRsaKey(unsigned bits) {
  Algorithm alg;
  // Negative NTSTATUS values are failures; zero and positive codes go on.
  if (NTSTATUS st = alg.open(); st < 0) return std::unexpected(failure("open RSA provider", st));
  Key key;
  if (NTSTATUS st = ::BCryptGenerateKeyPair(alg.get(), key.out(), bits, 0); st < 0) {
    return std::unexpected(failure("generate key", st));
  }
  if (NTSTATUS st = ::BCryptFinalizeKeyPair(key.get(), 0); st < 0) {
    return std::unexpected(failure("generate key", st));
  }
  // The first export call has no buffer and only reports the blob's size.
  ULONG size = 0;
  if (NTSTATUS st =
          ::BCryptExportKey(key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0);
      st < 0) {
    return std::unexpected(failure("export key", st));
  }
  std::string blob(size, '\0');
  auto* p = reinterpret_cast<unsigned char*>(blob.data());
  if (NTSTATUS st =
          ::BCryptExportKey(key.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, p, size, &size, 0);
      st < 0) {
    wipe(blob);
    return std::unexpected(failure("export key", st));
  }
  // The header is copied out into its own struct instead of being read in place through a cast.
  BCRYPT_RSAKEY_BLOB header;
  std::memcpy(&header, p, sizeof header);
  // These widths follow blob order, the private fields reusing the prime and modulus widths, as in
  // fullPrivateBlob.
  const ULONG widths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2,
                          header.cbPrime1,    header.cbPrime2,  header.cbPrime1, header.cbModulus};
  std::size_t total = sizeof header;
  for (ULONG w : widths) total += w;
  // Guards the reads below: a header that claims more bytes than were exported is refused.
  if (total > size) {
    wipe(blob);
    return support::fail("rsa: export key: short key blob");
  }
  RsaKeyNumbers out;
  std::string* fields[] = {&out.e, &out.n, &out.p, &out.q, &out.dp, &out.dq, &out.qinv, &out.d};
  std::size_t at = sizeof header;
  for (std::size_t i = 0; i < 8; ++i) {
    *fields[i] = stripZeros(p + at, widths[i]);
    at += widths[i];
  }
  // The blob held every private number, so it is zeroed before its memory is released; out's
  // destructor later wipes its own copies.
  wipe(blob);
  return out;
}

support::Result<std::string> signSha1Digest(const RsaKeyNumbers& key, std::string_view digest) {
  if (digest.size() != 20) return support::fail("rsa: a SHA-1 digest is 20 bytes");
  auto blob = fullPrivateBlob(key);
  if (!blob) return std::unexpected(blob.error());
  Algorithm alg;
  if (NTSTATUS st = alg.open(); st < 0) {
    wipe(*blob);
    return std::unexpected(failure("open RSA provider", st));
  }
  Key handle;
  NTSTATUS st = ::BCryptImportKeyPair(alg.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, handle.out(),
                                      reinterpret_cast<PUCHAR>(blob->data()),
                                      static_cast<ULONG>(blob->size()), 0);
  // The blob is wiped right after the import, whether it succeeded or not; from here on only the
  // key handle is used.
  wipe(*blob);
  if (st < 0) return std::unexpected(failure("import key", st));
  // With PKCS#1 padding and a hash algorithm named, CNG puts the DigestInfo for SHA-1 in
  // front of the given digest: the same bytes as RSA_sign(NID_sha1, ...).
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA1_ALGORITHM};
  // Copied because BCryptSignHash takes a non-const input buffer.
  std::string in(digest);
  ULONG size = 0;
  // The first call, with no output buffer, only returns the signature size in size.
  st = ::BCryptSignHash(handle.get(), &padding, reinterpret_cast<PUCHAR>(in.data()),
                        static_cast<ULONG>(in.size()), nullptr, 0, &size, BCRYPT_PAD_PKCS1);
  if (st < 0) return std::unexpected(failure("sign", st));
  std::string sig(size, '\0');
  st = ::BCryptSignHash(handle.get(), &padding, reinterpret_cast<PUCHAR>(in.data()),
                        static_cast<ULONG>(in.size()), reinterpret_cast<PUCHAR>(sig.data()), size,
                        &size, BCRYPT_PAD_PKCS1);
  if (st < 0) return std::unexpected(failure("sign", st));
  // The length actually written may be below the size first reported.
  sig.resize(size);
  return sig;
}

}  // namespace kestrova::platform
