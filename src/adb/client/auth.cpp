/*
 * Works through the AUTH tokens using two flags that persist between calls: each call sends the
 * next answer not yet sent, so calls must follow the device's tokens in order.
 */
#include "adb/client/auth.hpp"

#include "adb/client/wire.hpp"

namespace kestrova::adb::client {

support::Result<std::optional<AuthStep::Answer>> AuthStep::answer(std::string_view token) {
  if (!signatureSent_) {
    auto signature = signer_.sign(token);
    if (!signature) {
      return support::fail(
          support::Error::wrap("could not sign the Fire TV’s challenge: ",
                               signature.error().as(support::ErrorKind::keyUnavailable)));
    }
    // Set only after a successful signing, so a failed sign leaves the next token to be signed
    // again.
    signatureSent_ = true;
    return Answer{wire::kAuthSignature, std::move(*signature)};
  }
  if (!publicKeySent_) {
    publicKeySent_ = true;
    return Answer{wire::kAuthPublicKey, signer_.publicKey()};
  }
  // An empty answer, not an error: the handshake then waits for the device's decision.
  return std::optional<Answer>();
}

}  // namespace kestrova::adb::client
