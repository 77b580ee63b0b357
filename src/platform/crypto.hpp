#pragma once

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::platform {

// An RSA private key as its numbers, each an unsigned big-endian byte string without
// leading zero bytes: what both PKCS#1 and Windows' key blobs are made of, so that the
// file formats can be written once, above this layer.
struct RsaKeyNumbers {
  std::string n, e, d, p, q, dp, dq, qinv;

  RsaKeyNumbers() = default;
  RsaKeyNumbers(const RsaKeyNumbers&) = default;
  RsaKeyNumbers(RsaKeyNumbers&&) = default;
  RsaKeyNumbers& operator=(const RsaKeyNumbers&) = default;
  RsaKeyNumbers& operator=(RsaKeyNumbers&&) = default;
  // The private numbers are overwritten before their memory goes back to the heap.
  ~RsaKeyNumbers();
  friend bool operator==(const RsaKeyNumbers&, const RsaKeyNumbers&) = default;
};

// Overwrites a string's bytes with zeros in a way the compiler may not drop.
void wipe(std::string& secret);

// A new RSA key pair of `bits` bits with public exponent 65537, from the system's
// cryptographic random source.
support::Result<RsaKeyNumbers> generateRsaKey(unsigned bits);

// RSA PKCS#1 v1.5 signature over a ready 20-byte SHA-1 digest (the DigestInfo for SHA-1
// followed by the digest), as long as the modulus.
support::Result<std::string> signSha1Digest(const RsaKeyNumbers& key, std::string_view digest);

}  // namespace kestrova::platform
