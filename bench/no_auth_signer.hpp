#pragma once

#include "adb/client/engine.hpp"

namespace kestrova::bench {

// The bench device runs without authentication; a key that signs nothing serves.
inline adb::client::SignerSource noAuthSigner() {
  return [] {
    return support::Result<adb::client::Signer>(adb::client::Signer{
        [](std::string_view) { return support::Result<std::string>(std::string()); },
        [] { return std::string(); }});
  };
}

}  // namespace kestrova::bench
