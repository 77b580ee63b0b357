#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.hpp"

namespace kestrova::testing {

// A fresh folder for one test, removed with everything in it when the test ends.
class TempTree {
 public:
  TempTree() {
    auto dir = platform::makeUniqueDir(platform::tempDir(), "kestrova-test-");
    if (!dir) ADD_FAILURE() << dir.error().text();
    root_ = dir.value_or("");
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    if (!root_.empty()) platform::removeAll(root_);
  }

  const std::string& root() const { return root_; }
  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Writes a small file at relative (making its folders), executable when asked.
  std::string file(const std::string& relative, bool executable = false) const {
    std::filesystem::path p = path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(
        p, executable ? std::filesystem::perms(0755) : std::filesystem::perms(0644));
    return p.string();
  }

  std::string dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
    return path(relative);
  }

 private:
  std::string root_;
};

}  // namespace kestrova::testing
