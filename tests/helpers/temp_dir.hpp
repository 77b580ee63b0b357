#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace kestrova::testing {

// A fresh private directory in the system's temporary folder, removed with its content
// when the object goes. The tag starts its name, so a leftover tells which test made it.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "kestrova-test") {
    auto dir = platform::makeUniqueDir(platform::tempDir(), std::string(tag) + "-");
    EXPECT_TRUE(dir.has_value()) << (dir ? "" : dir.error().text());
    if (dir) path_ = *dir;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path_.empty()) platform::removeAll(path_);
  }

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const {
    return platform::joinPath(path_, std::string(name));
  }

 private:
  std::string path_;
};

}  // namespace kestrova::testing
