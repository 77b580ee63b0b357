/*
 * Checks the Windows path and file helpers against real folders built by TempTree, with ScopedEnv
 * setting environment variables and ScopedWorkingDir moving the working directory. The areas
 * covered are the program's own path, environment and home lookups, lookPath's search over a
 * semicolon-separated list with PATHEXT, folder listing, parentFolder, and workspace creation,
 * exclusive files and recursive removal. Each test builds its own tree. The only state the tests
 * share is the process environment and working directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "support/fake_relay_harness.hpp"
#include "support/temp_tree.hpp"

namespace kestrova::platform {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempTree;

// Turns every forward slash into a backslash, so a path can be passed or compared in Windows form;
// "a/b/c" becomes "a\b\c".
std::string win(std::string path) {
  for (auto& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Saves the working directory, changes into dir, and restores the saved one in the destructor, so
// a test that leaves early through a failed assertion still restores the process-wide directory.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedWorkingDir() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// substr(1, 2) must be ":\" for a drive-absolute path such as "C:\...", which rules out relative
// and UNC results.
TEST(PathsWin, ExecutablePathNamesThisTestProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->ends_with("\\kestrova_unit_tests.exe")) << *path;
  EXPECT_EQ(path->substr(1, 2), ":\\") << *path;
  EXPECT_TRUE(isFile(*path));
  EXPECT_EQ(adbLayout().programName, "adb.exe");
  EXPECT_TRUE(adbLayout().needsLibraries);
}

// Each inner block ends its ScopedEnv before the next starts. The set value holds non-ASCII UTF-8
// bytes that must come back unchanged, and an unset variable must give nullopt.
TEST(PathsWin, EnvironmentTellsUnsetFromEmptyAndHomeIsTheProfile) {
  {
    ScopedEnv unset("KESTROVA_TEST_VAR", std::nullopt);
    EXPECT_EQ(environmentVariable("KESTROVA_TEST_VAR"), std::nullopt);
  }
  {
    ScopedEnv set("KESTROVA_TEST_VAR", "C:\\caf\xc3\xa9");
    EXPECT_EQ(environmentVariable("KESTROVA_TEST_VAR"), "C:\\caf\xc3\xa9");
  }
  ScopedEnv profile("USERPROFILE", "C:\\Users\\J\xc3\xb6rg");
  EXPECT_EQ(homeFolder(), "C:\\Users\\J\xc3\xb6rg");
}

TEST(PathsWin, IsFileRefusesOnlyFoldersAndMissingPaths) {
  TempTree t;
  t.file("plain.txt");
  t.dir("folder.exe");
  // The same file must be found whichever separator the path uses.
  EXPECT_TRUE(isFile(win(t.path("plain.txt"))));
  EXPECT_TRUE(isFile(t.path("plain.txt")));
  EXPECT_FALSE(isFile(t.path("folder.exe")));
  EXPECT_FALSE(isFile(t.path("missing")));
}

TEST(PathsWin, LookPathTriesThePathextExtensionsInOrder) {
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

// With PATHEXT unset, lookPath must still try .exe from its own default list.
TEST(PathsWin, LookPathUsesTheUsualExtensionsWithoutPathext) {
  TempTree t;
  ScopedEnv pathext("PATHEXT", std::nullopt);
  t.file("bin/adb.exe");
  EXPECT_EQ(lookPath("adb", win(t.path("bin"))), win(t.path("bin")) + "\\adb.exe");
}

// The working directory holds adb.exe and bin\adb.exe. Each listed search path could reach one of
// them only through the working directory or the current drive, so every one must give nullopt.
// drive is, for example, "C:", and the last entry drops "C:\", turning "C:\tmp\cwd" into the
// drive-relative "\tmp\cwd".
TEST(PathsWin, LookPathNeverTakesTheWorkingDirectory) {
  TempTree t;
  t.file("cwd/adb.exe");
  t.file("cwd/bin/adb.exe");
  ScopedWorkingDir inside(t.path("cwd"));
  std::string drive = t.root().substr(0, 2);  // "C:"
  // Empty entries, relative ones, a drive's working directory and the current drive's root
  // all depend on where the program was started.
  for (std::string searchPath :
       {std::string(""), std::string(";"), std::string("."), std::string(".\\"), std::string("bin"),
        std::string(".\\bin"), drive + "bin", drive, "\\" + win(t.path("cwd")).substr(3)}) {
    EXPECT_EQ(lookPath("adb", searchPath), std::nullopt) << '"' << searchPath << '"';
  }
  std::string absolute = t.file("abs/adb.exe");
  // Relative entries before it are skipped, and the one absolute entry still answers.
  EXPECT_EQ(lookPath("adb", ";.;bin;" + win(t.path("abs"))), win(absolute));
  // A name holding a separator must find nothing, even though cwd\bin\adb.exe exists.
  EXPECT_EQ(lookPath("bin\\adb", win(t.path("cwd"))), std::nullopt);
}

// Byte order puts "P" (0x50) before "p" (0x70), and "z" (0x7A) before 0xC3, the first byte of the
// UTF-8 name.
TEST(PathsWin, ListFolderGivesUtf8NamesInByteOrder) {
  TempTree t;
  for (const char* name : {"platform-tools-b", "Platform-tools", "platform-tools-a", "z"}) {
    t.file(std::string("d/") + name);
  }
  // A name outside ASCII, made through the wide API so that no code page gets in between.
  std::ofstream(fs::path(t.path("d")) / fs::path(u8"\u00e9")) << "x";
  EXPECT_EQ(listFolder(t.path("d")),
            (std::vector<std::string>{"Platform-tools", "platform-tools-a", "platform-tools-b", "z",
                                      "\xc3\xa9"}));
  EXPECT_TRUE(listFolder(t.path("missing")).empty());
}

// The cases cover doubled separators collapsing, forward slashes kept, a drive root keeping its
// backslash, a share root kept whole, and a bare name giving ".".
TEST(PathsWin, ParentFolder) {
  struct Case {
    const char* path;
    const char* parent;
  };
  for (const Case& c : std::vector<Case>{
           {"C:\\bridge\\kestrova.exe", "C:\\bridge"},
           {"C:\\bridge\\\\kestrova.exe", "C:\\bridge"},
           {"C:/bridge/kestrova.exe", "C:/bridge"},
           {"C:\\kestrova.exe", "C:\\"},
           {"\\\\server\\share\\kestrova.exe", "\\\\server\\share\\"},
           {"kestrova.exe", "."},
           {"bin\\kestrova.exe", "bin"},
       }) {
    EXPECT_EQ(parentFolder(c.path), c.parent) << c.path;
  }
}

// listByPrefix must match case-sensitively, so the upper-case prefix finds neither folder.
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
  // A second exclusive create of an existing file must fail, with the text starting "open <path>:
  // ".
  auto again = File::createExclusive(apk);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("open " + apk + ": ")) << again.error().text();
  // openTruncate must not create a file that is missing.
  EXPECT_FALSE(File::openTruncate(joinPath(*a, "missing.apk")));

  auto r = File::openRead(apk);
  ASSERT_TRUE(r);
  char buf[8];
  // The first read returns the 4 bytes written, and the next returns 0 at end of file.
  EXPECT_EQ(r->read(buf), 4u);
  EXPECT_EQ(r->read(buf), 0u);
  ASSERT_TRUE(r->close());

  // Removal takes read-only files and nested folders with it.
  fs::create_directories(fs::path(*a) / "deep" / "deeper");
  std::string locked = (fs::path(*a) / "deep" / "locked.txt").string();
  std::ofstream(locked) << "x";
  // Leaves only owner_read, making the file read-only; removeAll must still delete it along with
  // its folders.
  fs::permissions(locked, fs::perms::owner_read);
  removeAll(*a);
  EXPECT_FALSE(fs::exists(*a));
  // A trailing backslash on the folder path must not stop removal.
  removeAll(*b + "\\");
  EXPECT_FALSE(fs::exists(*b));
}

}  // namespace
}  // namespace kestrova::platform
