#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace kestrova::platform {

// Files only their owner may read, written so that no other process ever sees them half
// written or open to others: secrets such as a private key.

// Creates the folder (not its parents) readable by the owner alone: mode 0700, on Windows
// a protected DACL that grants the current user alone. A folder that already exists is
// left exactly as it is; anything else at the path is an error.
support::Status makePrivateFolder(const std::string& path);

// Creates path exclusively, owner-only from its first moment (0600; the DACL above),
// writes all of data, flushes it to the disk and closes it. On failure nothing is left.
support::Status writePrivateFile(const std::string& path, std::string_view data);

// Moves the file from -> to unless `to` exists, in one step no other process can see
// halfway. False (and `from` still in place) when `to` was already there.
support::Result<bool> publishFile(const std::string& from, const std::string& to);

// The whole content of a file of at most maxBytes; std::nullopt when it does not exist.
// Any other failure (unreadable, a folder, larger than maxBytes) is an error.
support::Result<std::optional<std::string>> readSmallFile(const std::string& path,
                                                          std::size_t maxBytes);

}  // namespace kestrova::platform
