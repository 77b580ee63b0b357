#pragma once

#include <string>
#include <string_view>

#include "platform/crypto.hpp"
#include "support/error.hpp"

namespace kestrova::adb::client {

// adb's key files, written and read here, above the platform layer, so that every system
// writes the same bytes: `adbkey` is the private key as PEM PKCS#8 (what OpenSSL's
// PEM_write_PrivateKey makes), `adbkey.pub` adb's own public-key encoding in base64.

// Standard base64 with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

// The private key as "-----BEGIN PRIVATE KEY-----" PEM, 64 characters a line.
std::string encodePrivateKeyPem(const platform::RsaKeyNumbers& key);

// Reads a PEM private key: PKCS#8 ("PRIVATE KEY"), or the older PKCS#1 ("RSA PRIVATE KEY")
// that adb reads as well. The text is outside input: every length, tag and number is
// checked, and the key must be a consistent two-prime RSA key with a 2048-bit modulus
// (the only size adb's public-key encoding holds).
support::Result<platform::RsaKeyNumbers> decodePrivateKeyPem(std::string_view pem);

// adb's 524-byte public-key encoding (mincrypt's RSAPublicKey): the modulus size in
// 32-bit words (64), -1/n mod 2^32, n, then 2^4096 mod n, both as little-endian words
// least significant first, and the public exponent; every field little-endian. Fails for
// a key whose modulus is not 2048 bits.
support::Result<std::string> encodeAdbPublicKey(const platform::RsaKeyNumbers& key);

// The "user@host" adb puts after the public key, from the login name and host name it
// found (environment first, then the system); adb's fallbacks included, so that the
// line is the one adb itself would write on this machine.
std::string publicKeyComment(const std::string& user, const std::string& host);

}  // namespace kestrova::adb::client
