/*
 * Builds a Signer from the user's auth key, loaded from the adb key folder or created there; both
 * callbacks share one heap-held key, so copies of the Signer keep it alive.
 */
#include "adb/client/auth_key.hpp"
#include "adb/client/engine.hpp"

namespace kestrova::adb::client {

support::Result<Signer> userKeySigner() {
  auto folder = adbKeyFolder();
  if (!folder) return std::unexpected(folder.error());
  auto key = loadOrCreateAuthKey(*folder);
  if (!key) return std::unexpected(key.error());
  auto shared = std::make_shared<AuthKey>(std::move(*key));
  return Signer{[shared](std::string_view token) { return shared->sign(token); },
                [shared] { return shared->publicKeyPayload(); }};
}

}  // namespace kestrova::adb::client
