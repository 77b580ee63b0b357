#pragma once

#include "adb/engine.hpp"

namespace kestrova::bench {

// The bench device runs without authentication; a key that signs nothing serves.
inline adb::SignerSource noAuthSigner() {
  return [] {
    return support::Result<adb::Signer>(
        adb::Signer{[](std::string_view) { return support::Result<std::string>(std::string()); },
                    [] { return std::string(); }});
  };
}

}  // namespace kestrova::bench
