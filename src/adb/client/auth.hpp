#pragma once

// The AUTH step of the handshake: the device sends a token; we sign it with our key, and
// when the device does not know the key we send the public half, which puts the "Allow
// USB debugging?" prompt on the TV.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::adb::client {

// Answers the device's AUTH challenge: the user's key in the bridge, a test key in tests.
struct Signer {
  std::function<support::Result<std::string>(std::string_view token)> sign;
  std::function<std::string()> publicKey;  // the AUTH RSAPUBLICKEY payload
};

// What to send for one AUTH TOKEN, as adb does: the signature once, then (the device
// asked again, so it does not trust the key) the public key once; nothing after that.
class AuthStep {
 public:
  explicit AuthStep(const Signer& signer) : signer_(signer) {}

  struct Answer {
    std::uint32_t type;  // wire::kAuthSignature or wire::kAuthPublicKey
    std::string payload;
  };
  // The answer to the next token, or none once both were sent. A token we cannot sign is
  // not answered with a guess: the failure comes back, and the caller says so.
  support::Result<std::optional<Answer>> answer(std::string_view token);
  // Whether the public key went out, that is, whether the TV shows its prompt now.
  bool prompted() const { return publicKeySent_; }

 private:
  const Signer& signer_;
  bool signatureSent_ = false;
  bool publicKeySent_ = false;
};

}  // namespace kestrova::adb::client
