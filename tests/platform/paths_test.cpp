#include "platform/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_relay_harness.hpp"
#include "helpers/temp_tree.hpp"
#include "platform/files.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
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

#ifdef _WIN32
// The path as Windows writes it, with backslashes.
std::string win(std::string path) {
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}
#endif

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
#ifdef _WIN32
  EXPECT_TRUE(path->ends_with("\\kestrova_unit_tests.exe")) << *path;
  EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
  EXPECT_TRUE(isFile(*path));
  EXPECT_EQ(adbLayout().programName, "adb.exe");
  EXPECT_TRUE(adbLayout().needsLibraries);
#else
  EXPECT_EQ(fs::path(*path).filename(), "kestrova_unit_tests");
  EXPECT_TRUE(fs::path(*path).is_absolute());
  EXPECT_TRUE(isExecutableFile(*path));
#endif
}

TEST(PathsTest, EnvironmentTellsUnsetFromEmptyAndHomeIsTheProfile) {
  {
    ScopedEnv unset("KESTROVA_TEST_VAR", std::nullopt);
    EXPECT_EQ(environmentVariable("KESTROVA_TEST_VAR"), std::nullopt);
  }
  {
    ScopedEnv set("KESTROVA_TEST_VAR", "C:\\caf\xc3\xa9");
    EXPECT_EQ(environmentVariable("KESTROVA_TEST_VAR"), "C:\\caf\xc3\xa9");
  }
#ifdef _WIN32
  ScopedEnv profile("USERPROFILE", "C:\\Users\\J\xc3\xb6rg");
  EXPECT_EQ(homeFolder(), "C:\\Users\\J\xc3\xb6rg");
#else
  ScopedEnv home("HOME", "/home/j\xc3\xb6rg");
  EXPECT_EQ(homeFolder(), "/home/j\xc3\xb6rg");
#endif
}

TEST(PathsTest, IsFileRefusesOnlyFoldersAndMissingPaths) {
  TempTree t;
  struct Case {
    std::string name;
    bool file;
    bool executable;
  };
  std::vector<Case> cases{
      {"plain", true, false}, {"folder", false, false}, {"missing", false, false}};
  t.file("plain");
  t.dir("folder");
#ifdef _WIN32
  EXPECT_TRUE(isFile(win(t.path("plain"))));
  t.dir("folder.exe");
  cases.push_back({"folder.exe", false, false});
  for (const Case& c : cases) EXPECT_EQ(isFile(t.path(c.name)), c.file) << c.name;
#else
  // Links are followed; execute bits make a program.
  fs::create_symlink(t.path("plain"), t.path("link-to-file"));
  fs::create_symlink(t.path("folder"), t.path("link-to-folder"));
  fs::create_symlink(t.path("missing"), t.path("dangling"));
  t.file("program", true);
  cases.insert(cases.end(), {{"program", true, true},
                             {"link-to-file", true, false},
                             {"link-to-folder", false, false},
                             {"dangling", false, false}});
  for (const Case& c : cases) {
    EXPECT_EQ(isFile(t.path(c.name)), c.file) << c.name;
    EXPECT_EQ(isExecutableFile(t.path(c.name)), c.executable) << c.name;
  }
  // A folder carries execute bits too; it is still no program.
  fs::permissions(t.path("folder"), fs::perms(0755));
  EXPECT_FALSE(isExecutableFile(t.path("folder")));
#endif
}

#ifdef _WIN32
TEST(PathsTest, LookPathTriesThePathextExtensionsInOrder) {
  TempTree t;
  ScopedEnv pathext("PATHEXT", ".COM;.BAT;.EXE");
  t.file("bare/adb");       // no extension: never a hit for "adb"
  t.dir("folder/adb.com");  // a folder: skipped
  t.file("both/adb.exe");
  std::string bat = t.file("both/adb.bat");
  std::string searchPath = win(t.path("missing")) + ";" + win(t.path("bare")) + ";" +
                           win(t.path("folder")) + ";\"" + win(t.path("both")) + "\"";
  auto found = lookPath("adb", searchPath);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, win(t.path("both")) + "\\adb.bat");
  // A name that already has an extension is taken as it is.
  EXPECT_EQ(lookPath("adb.exe", searchPath), win(t.path("both")) + "\\adb.exe");
  EXPECT_EQ(lookPath("adb", win(t.path("bare"))), std::nullopt);
  EXPECT_EQ(lookPath("adb", ""), std::nullopt);
}

TEST(PathsTest, LookPathUsesTheUsualExtensionsWithoutPathext) {
  TempTree t;
  ScopedEnv pathext("PATHEXT", std::nullopt);
  t.file("bin/adb.exe");
  EXPECT_EQ(lookPath("adb", win(t.path("bin"))), win(t.path("bin")) + "\\adb.exe");
}
#else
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
#endif

TEST(PathsTest, LookPathNeverTakesTheWorkingDirectory) {
  TempTree t;
#ifdef _WIN32
  const std::string program = "adb.exe";
  const std::string sep = ";";
  std::string drive = t.root().substr(0, 2);  // "C:"
  // Empty entries, relative ones, a drive's working directory and the current drive's root
  // all depend on where the program was started.
  const std::vector<std::string> relative{"",
                                          ";",
                                          ".",
                                          ".\\",
                                          "bin",
                                          ".\\bin",
                                          drive + "bin",
                                          drive,
                                          "\\" + win(t.path("cwd")).substr(3)};
#else
  const std::string program = "adb";
  const std::string sep = ":";
  // Empty entries (leading, inner, trailing) and relative ones all mean the working
  // directory or a folder under it.
  const std::vector<std::string> relative{"", ":", "::", ".", "./", "bin", "./bin", ":bin:"};
#endif
  t.file("cwd/" + program, true);
  t.file("cwd/bin/" + program, true);
  ScopedWorkingDir inside(t.path("cwd"));
  for (const std::string& searchPath : relative) {
    EXPECT_EQ(lookPath("adb", searchPath), std::nullopt) << '"' << searchPath << '"';
  }
  // An absolute entry after them is still found.
  std::string absolute = t.file("abs/" + program, true);
#ifdef _WIN32
  EXPECT_EQ(lookPath("adb", sep + "." + sep + "bin" + sep + win(t.path("abs"))), win(absolute));
#else
  EXPECT_EQ(lookPath("adb", sep + "." + sep + "bin" + sep + t.path("abs")), absolute);
#endif
}

TEST(PathsTest, LookPathWantsABareName) {
  TempTree t;
#ifdef _WIN32
  t.file("cwd/bin/adb.exe");
  EXPECT_EQ(lookPath("bin\\adb", win(t.path("cwd"))), std::nullopt);
#endif
  t.file("bin/sub/adb", true);
  EXPECT_EQ(lookPath("sub/adb", t.path("bin")), std::nullopt);
  EXPECT_EQ(lookPath("", t.path("bin")), std::nullopt);
}

TEST(PathsTest, ListFolderGivesUtf8NamesInByteOrder) {
  TempTree t;
  std::vector<std::string> names{"platform-tools-b", "Platform-tools", "platform-tools-a", "z"};
#ifndef _WIN32
  // Windows folders ignore case: there this would be the same name as "Platform-tools".
  names.push_back("platform-tools");
#endif
  for (const auto& name : names) t.file("d/" + name);
  // A name outside ASCII, made through the wide API on Windows so that no code page gets
  // in between.
  std::ofstream(fs::path(t.path("d")) / fs::path(u8"\u00e9")) << "x";
  std::vector<std::string> expected{"Platform-tools", "platform-tools-a", "platform-tools-b", "z",
                                    "\xc3\xa9"};
#ifndef _WIN32
  expected.insert(expected.begin() + 1, "platform-tools");
#endif
  EXPECT_EQ(listFolder(t.path("d")), expected);
  EXPECT_TRUE(listFolder(t.path("missing")).empty());
  EXPECT_TRUE(listFolder(t.path("d/z")).empty());
}

TEST(PathsTest, ParentFolder) {
  struct Case {
    const char* path;
    const char* parent;
  };
  for (const Case& c : std::vector<Case>{
#ifdef _WIN32
           {"C:\\bridge\\kestrova.exe", "C:\\bridge"},
           {"C:\\bridge\\\\kestrova.exe", "C:\\bridge"},
           {"C:/bridge/kestrova.exe", "C:/bridge"},
           {"C:\\kestrova.exe", "C:\\"},
           {"\\\\server\\share\\kestrova.exe", "\\\\server\\share\\"},
           {"kestrova.exe", "."},
           {"bin\\kestrova.exe", "bin"},
#else
           {"/opt/bridge/kestrova", "/opt/bridge"},
           {"/opt//bridge//kestrova", "/opt//bridge"},
           {"/kestrova", "/"},
           {"kestrova", "."},
           {"bin/kestrova", "bin"},
#endif
       }) {
    EXPECT_EQ(parentFolder(c.path), c.parent) << c.path;
  }
}

#ifdef _WIN32
TEST(FilesWin, TempDirIsCleanAndWorkspacesAreExclusive) {
  std::string temp = tempDir();
  EXPECT_EQ(temp.substr(1, 2), ":\\") << temp;
  EXPECT_NE(temp.back(), '\\');
  EXPECT_EQ(temp.find('/'), std::string::npos);

  TempTree t;
  auto a = makeUniqueDir(t.root(), "kestrova-bridge-");
  auto b = makeUniqueDir(t.root(), "kestrova-bridge-");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(makePrivate(*a));
  EXPECT_EQ(listByPrefix(t.root(), "kestrova-bridge-").size(), 2u);
  EXPECT_TRUE(listByPrefix(t.root(), "KESTROVA-BRIDGE-").empty());

  std::string apk = joinPath(*a, "upload.apk");
  auto f = File::createExclusive(apk);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(f->write(std::string_view("PK\x03\x04")));
  ASSERT_TRUE(f->close());
  auto again = File::createExclusive(apk);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("open " + apk + ": ")) << again.error().text();
  EXPECT_FALSE(File::openTruncate(joinPath(*a, "missing.apk")));

  auto r = File::openRead(apk);
  ASSERT_TRUE(r);
  char buf[8];
  EXPECT_EQ(r->read(buf), 4u);
  EXPECT_EQ(r->read(buf), 0u);
  ASSERT_TRUE(r->close());

  // Removal takes read-only files and nested folders with it.
  fs::create_directories(fs::path(*a) / "deep" / "deeper");
  std::string locked = (fs::path(*a) / "deep" / "locked.txt").string();
  std::ofstream(locked) << "x";
  fs::permissions(locked, fs::perms::owner_read);
  removeAll(*a);
  EXPECT_FALSE(fs::exists(*a));
  removeAll(*b + "\\");
  EXPECT_FALSE(fs::exists(*b));
}
#endif

}  // namespace
}  // namespace kestrova::platform
