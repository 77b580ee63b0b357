#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "support/temp_tree.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Changes the working directory for one test and puts it back.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// The whole name after the prefix is picked at random: a name that kept a fixed part of
// its template would be easier to guess and to collide with.
TEST(PathsTest, UniqueDirNamesAreRandomRightAfterThePrefix) {
  TempTree t;
  const std::string prefix = "kestrova-bridge-";
  std::set<std::string> names;
  std::set<char> firstChars;
  for (int i = 0; i < 20; ++i) {
    auto dir = makeUniqueDir(t.root(), prefix);
    ASSERT_TRUE(dir) << dir.error().text();
    std::string name = fs::path(*dir).filename().string();
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    ASSERT_GT(name.size(), prefix.size() + 5) << name;
    names.insert(name);
    firstChars.insert(name[prefix.size()]);
  }
  EXPECT_EQ(names.size(), 20u);
  // Twenty random first characters that all agree would happen once in 62^19 runs.
  EXPECT_GT(firstChars.size(), 1u) << *names.begin();
}

TEST(PathsTest, ExecutablePathNamesThisTestProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).filename(), "kestrova_unit_tests");
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_TRUE(isExecutableFile(*path));
}

TEST(PathsTest, IsFileFollowsLinksAndRefusesOnlyFoldersAndMissingPaths) {
  TempTree t;
  t.file("plain");
  t.dir("folder");
  fs::create_symlink(t.path("plain"), t.path("link-to-file"));
  fs::create_symlink(t.path("folder"), t.path("link-to-folder"));
  fs::create_symlink(t.path("missing"), t.path("dangling"));
  struct Case {
    const char* name;
    bool file;
    bool executable;
  };
  t.file("program", true);
  for (const Case& c : std::vector<Case>{
           {"plain", true, false},
           {"program", true, true},
           {"folder", false, false},
           {"link-to-file", true, false},
           {"link-to-folder", false, false},
           {"dangling", false, false},
           {"missing", false, false},
       }) {
    EXPECT_EQ(isFile(t.path(c.name)), c.file) << c.name;
    EXPECT_EQ(isExecutableFile(t.path(c.name)), c.executable) << c.name;
  }
  // A folder carries execute bits too; it is still no program.
  fs::permissions(t.path("folder"), fs::perms(0755));
  EXPECT_FALSE(isExecutableFile(t.path("folder")));
}

TEST(PathsTest, LookPathTakesTheFirstExecutableInAbsoluteEntries) {
  TempTree t;
  t.file("data/adb");   // not executable: skipped
  t.dir("folder/adb");  // a folder: skipped
  std::string first = t.file("one/adb", true);
  t.file("two/adb", true);
  std::string searchPath = t.path("missing") + ":" + t.path("data") + ":" + t.path("folder") + ":" +
                           t.path("one") + "/:" + t.path("two");
  EXPECT_EQ(lookPath("adb", searchPath), first);
  EXPECT_EQ(lookPath("adb", t.path("data")), std::nullopt);
  EXPECT_EQ(lookPath("adb", ""), std::nullopt);
}

TEST(PathsTest, LookPathNeverTakesTheWorkingDirectory) {
  TempTree t;
  t.file("cwd/adb", true);
  t.file("cwd/bin/adb", true);
  ScopedWorkingDir inside(t.path("cwd"));
  // Empty entries (leading, inner, trailing) and relative ones all mean the working
  // directory or a folder under it.
  for (std::string searchPath : {"", ":", "::", ".", "./", "bin", "./bin", ":bin:"}) {
    EXPECT_EQ(lookPath("adb", searchPath), std::nullopt) << '"' << searchPath << '"';
  }
  // An absolute entry after them is still found.
  std::string absolute = t.file("abs/adb", true);
  EXPECT_EQ(lookPath("adb", ":.:bin:" + t.path("abs")), absolute);
}

TEST(PathsTest, LookPathWantsABareName) {
  TempTree t;
  t.file("bin/sub/adb", true);
  EXPECT_EQ(lookPath("sub/adb", t.path("bin")), std::nullopt);
  EXPECT_EQ(lookPath("", t.path("bin")), std::nullopt);
}

TEST(PathsTest, ListFolderGivesNamesInByteOrder) {
  TempTree t;
  for (const char* name : {"platform-tools-b", "Platform-tools", "platform-tools",
                           "platform-tools-a", "\xc3\xa9", "z"}) {
    t.file(std::string("d/") + name);
  }
  EXPECT_EQ(listFolder(t.path("d")),
            (std::vector<std::string>{"Platform-tools", "platform-tools", "platform-tools-a",
                                      "platform-tools-b", "z", "\xc3\xa9"}));
  EXPECT_TRUE(listFolder(t.path("missing")).empty());
  EXPECT_TRUE(listFolder(t.path("d/z")).empty());
}

TEST(PathsTest, ParentFolder) {
  struct Case {
    const char* path;
    const char* parent;
  };
  for (const Case& c : std::vector<Case>{
           {"/opt/bridge/kestrova", "/opt/bridge"},
           {"/opt//bridge//kestrova", "/opt//bridge"},
           {"/kestrova", "/"},
           {"kestrova", "."},
           {"bin/kestrova", "bin"},
       }) {
    EXPECT_EQ(parentFolder(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace kestrova::platform
