// The start-up sweep of leftover workspaces in a temporary folder that other users share:
// only private folders of this user's go, and no link is ever followed.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "fakes/fake_relay_harness.hpp"
#include "helpers/temp_tree.hpp"
#include "startup/startup.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempTree;

// Fixture for the temp-folder sweep. t is declared before tmpdir_ because members initialize in
// declaration order, and tmpdir_'s initializer calls t.dir. TMPDIR then points
// cleanupStaleTempDirs at the tree's tmp folder.
class Sweep : public ::testing::Test {
 public:
  // A folder with a file in it, and the mode given.
  std::string folder(const std::string& relative, mode_t mode) {
    // The planted file makes the folder non-empty and lets a test check later that content behind
    // a link survived.
    std::string dir = t.dir(relative);
    std::ofstream(dir + "/upload.apk") << "PK";
    // The mode is set after the file is written. 0700 marks a folder as private to its owner.
    EXPECT_EQ(::chmod(dir.c_str(), mode), 0);
    return dir;
  }
  bool present(const std::string& relative) const {
    struct stat st {};
    // lstat does not follow links, so a link counts as present itself, whatever its target is.
    return ::lstat(t.path(relative).c_str(), &st) == 0;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(t.path(relative));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempTree t;  // tmp/ is the temporary folder, outside/ is what lies beyond it
  ScopedEnv tmpdir_{"TMPDIR", t.dir("tmp")};
};

// Each case names an entry under tmp/ and whether the sweep must remove it. Only a real 0700
// folder with the workspace prefix goes.
TEST_F(Sweep, RemovesOnlyPrivateFoldersOfThisUser) {
  struct Case {
    const char* name;
    std::function<void(Sweep&)> plant;
    const char* entry;  // under tmp/
    bool removed;
  };
  const Case cases[] = {
      {"a workspace left by a crash",
       [](Sweep& s) {
         s.folder("tmp/kestrova-bridge-old", 0700);
         s.t.dir("tmp/kestrova-bridge-old/deep");
         std::ofstream(s.t.path("tmp/kestrova-bridge-old/deep/relay.apk")) << "PK";
       },
       "kestrova-bridge-old", true},
      {"a link to a folder with a file",
       [](Sweep& s) {
         s.folder("outside/victim", 0700);
         fs::create_directory_symlink(s.t.path("outside/victim"),
                                      s.t.path("tmp/kestrova-bridge-x"));
       },
       "kestrova-bridge-x", false},
      {"a link to a file",
       [](Sweep& s) {
         s.t.file("outside/victim-file");
         fs::create_symlink(s.t.path("outside/victim-file"), s.t.path("tmp/kestrova-bridge-f"));
       },
       "kestrova-bridge-f", false},
      {"a folder of this user's that others may enter",
       [](Sweep& s) { s.folder("tmp/kestrova-bridge-open", 0755); }, "kestrova-bridge-open", false},
      {"a file", [](Sweep& s) { s.t.file("tmp/kestrova-bridge-file"); }, "kestrova-bridge-file",
       false},
      {"a folder of another name", [](Sweep& s) { s.folder("tmp/kestrova-other", 0700); },
       "kestrova-other", false},
  };
  // All cases are planted before a single sweep, so each entry must be judged correctly among the
  // others.
  for (const auto& c : cases) c.plant(*this);
  cleanupStaleTempDirs();
  for (const auto& c : cases)
    EXPECT_EQ(present(std::string("tmp/") + c.entry), !c.removed) << c.name;
  // The links themselves must survive too, and the data they point to must be intact.
  EXPECT_EQ(read("outside/victim/upload.apk"), "PK") << "a file behind a link was removed";
  EXPECT_TRUE(present("outside/victim-file"));
}

// The workspace holds links to a folder and to a file outside it. The workspace must go entirely
// while the file behind the links keeps its content.
TEST_F(Sweep, NeverFollowsALinkInsideAWorkspace) {
  folder("outside/victim", 0700);
  folder("tmp/kestrova-bridge-old", 0700);
  fs::create_directory_symlink(t.path("outside/victim"),
                               t.path("tmp/kestrova-bridge-old/dir-link"));
  fs::create_symlink(t.path("outside/victim/upload.apk"),
                     t.path("tmp/kestrova-bridge-old/file-link"));
  cleanupStaleTempDirs();
  EXPECT_FALSE(present("tmp/kestrova-bridge-old"));
  EXPECT_EQ(read("outside/victim/upload.apk"), "PK");
}

TEST_F(Sweep, LeavesAnotherUsersFolder) {
  // Changing a folder's owner needs root, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a folder to another user";
  std::string theirs = folder("tmp/kestrova-bridge-theirs", 0700);
  // The folder and its file are handed to a different user and group id, making them another
  // user's.
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((theirs + "/upload.apk").c_str(), 65534, 65534), 0);
  folder("tmp/kestrova-bridge-ours", 0700);
  cleanupStaleTempDirs();
  EXPECT_EQ(read("tmp/kestrova-bridge-theirs/upload.apk"), "PK");
  // Our own private folder is still removed in the same sweep, so the skip is due to ownership
  // alone.
  EXPECT_FALSE(present("tmp/kestrova-bridge-ours"));
}

}  // namespace
}  // namespace kestrova::startup
