#pragma once

#include <cstddef>
#include <string>

#include "support/error.hpp"

namespace kestrova::sources {

inline constexpr std::string_view kWorkspacePrefix = "kestrova-bridge-";

// A bridge workspace: a private directory "kestrova-bridge-*" in the system's temporary
// directory. The object owns it and removes it with everything inside when it goes; it
// moves to a new owner (the background operation that installs from it) but is never let go.
class Workspace {
 public:
  // Creates the directory (mode 0700, then set to 0700 again, that failure ignored).
  static support::Result<Workspace> create();

  Workspace(Workspace&& other) noexcept;
  Workspace& operator=(Workspace&& other) noexcept;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  ~Workspace();

  const std::string& path() const { return path_; }

 private:
  explicit Workspace(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Checks the ZIP local-file-header signature "PK" 3 4 at the start of the file.
support::Status validateAPKFile(const std::string& path);
// How many bytes of the file that check reads.
inline constexpr std::size_t kAPKSignatureSize = 4;

}  // namespace kestrova::sources
