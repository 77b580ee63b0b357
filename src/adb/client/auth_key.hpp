#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::adb::client {

// The user's ADB key: the RSA-2048 pair adb itself keeps in `adbkey` (PEM, PKCS#8) and
// `adbkey.pub` (adb's public-key encoding in base64, then " user@host"). Sharing adb's
// files means a TV that trusts the user's adb trusts the bridge, and the other way round.
// The private half never leaves this object except into its own file.
class AuthKey {
 public:
  struct Impl;
  explicit AuthKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // Answers a device's AUTH TOKEN as adb does: RSA PKCS#1 v1.5 with the 20-byte token
  // taken as a ready SHA-1 digest. Fails for a token of any other length.
  support::Result<std::string> sign(std::string_view token) const;

  // The AUTH RSAPUBLICKEY payload: base64 of adb's public-key encoding, " user@host" and
  // a terminating NUL.
  std::string publicKeyPayload() const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// The folder adb keeps its key in: the home folder's .android ($HOME; the user profile on
// Windows), where adb itself looks.
support::Result<std::string> adbKeyFolder();

// Loads folder/adbkey, or on first use creates the folder, adbkey and adbkey.pub readable
// by the owner alone. A key file that exists but cannot be read is an error, never
// replaced: another program's key is not ours to overwrite.
support::Result<AuthKey> loadOrCreateAuthKey(const std::string& folder);

}  // namespace kestrova::adb::client
