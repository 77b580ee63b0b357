#include "startup/find_adb.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_relay_harness.hpp"
#include "helpers/temp_tree.hpp"
#include "platform/paths.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempTree;

const platform::AdbLayout posixLayout{
    .programName = "adb", .needsLibraries = false, .programExtensions = {}};
const platform::AdbLayout windowsLayout{
    .programName = "adb.exe", .needsLibraries = true, .programExtensions = {".exe", ".com"}};

constexpr const char* overrideError = "KESTROVA_ADB_PATH is not an executable file";
constexpr const char* notFoundError = "install Android Platform Tools or set KESTROVA_ADB_PATH";
constexpr const char* refusedError =
    "KESTROVA_ADB_PATH is refused: adb must be an .exe or .com program, not ";

// A machine laid out under one temporary folder: the bridge in app/, a PATH folder in
// bin/, the user's profile in home/. Nothing exists until a test puts it there. Paths and
// programs are this system's own: backslashes, PATH with PATHEXT, adb.exe and its two
// libraries on Windows.
class FindADBTest : public ::testing::Test {
 protected:
  DiscoveryEnvironment env(const platform::AdbLayout& layout = platform::adbLayout()) const {
    return DiscoveryEnvironment{
        .adbPathOverride = std::nullopt,
        .executablePath = p("app/kestrova-desktop-bridge" + std::string(kExe)),
        .home = p("home"),
        .searchPath = p("bin"),
        .layout = layout,
    };
  }

  std::string found(const DiscoveryEnvironment& e) const {
    auto path = findADB(e);
    if (!path) return "error: " + path.error().text();
    return *path;
  }

  // relative under the root, written as this system writes paths.
  std::string p(const std::string& relative) const {
#ifdef _WIN32
    std::string out = t.root() + "\\" + relative;
    for (auto& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
#else
    return t.path(relative);
#endif
  }
  // The adb program in folder as a plain file: enough beside the bridge, nowhere else.
  std::string plain(const std::string& folder) const {
    t.file(folder + "/" + program());
    return p(folder + "/" + program());
  }
  // A program PATH may name: executable on POSIX, found through PATHEXT on Windows.
  std::string onPath(const std::string& folder) const {
    t.file(folder + "/" + program(), true);
    return p(folder + "/" + program());
  }
  // A complete Platform Tools folder: executable adb on POSIX, adb.exe with both its
  // libraries on Windows.
  std::string tools(const std::string& folder) const {
#ifdef _WIN32
    t.file(folder + "/AdbWinApi.dll");
    t.file(folder + "/AdbWinUsbApi.dll");
#endif
    return onPath(folder);
  }
  static std::string program() { return platform::adbLayout().programName; }

#ifdef _WIN32
  static constexpr const char* kExe = ".exe";
  ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
#else
  static constexpr const char* kExe = "";
#endif
  TempTree t;
};

TEST_F(FindADBTest, OverrideThatIsNotAFileStopsTheSearch) {
  t.file("app/adb", true);
  t.file("bin/adb", true);
  t.file("home/Downloads/platform-tools/adb", true);
  for (std::string value : {t.dir("some-folder"), t.path("missing/adb"), t.path("app") + "/"}) {
    auto e = env();
    e.adbPathOverride = value;
    auto path = findADB(e);
    ASSERT_FALSE(path.has_value()) << value;
    EXPECT_EQ(path.error().text(), overrideError);
  }
}

TEST_F(FindADBTest, OverrideTakesAnyExistingFileTrimmedButOtherwiseUnchanged) {
  t.file("app/adb", true);
  // Named as a program, as Windows wants it, but no program: not even executable on POSIX.
  std::string notAProgram = t.file("odd dir/notes.exe");
  auto e = env();
  e.adbPathOverride = " \t" + notAProgram + "\n\u00a0";
  EXPECT_EQ(found(e), notAProgram);

  // Not cleaned or resolved either: the user's spelling is what we run.
  std::string unclean = t.path("odd dir/../odd dir//notes.exe");
  e.adbPathOverride = unclean;
  EXPECT_EQ(found(e), unclean);
}

// Windows hands a .bat or .cmd to cmd.exe, whose reading of the command line is not the
// argument quoting the bridge writes: only .exe and .com files are ever run as adb there.
// POSIX names decide nothing.
TEST_F(FindADBTest, OverrideIsRunOnlyWhenItIsAProgram) {
  struct Case {
    std::string name;
    bool onWindows;
  };
  const std::vector<Case> cases = {
      {"adb.exe", true},
      {"ADB.EXE", true},
      {"adb.com", true},
      {"adb.cmd.exe", true},
      {"adb.cmd", false},
      {"adb.bat", false},
      {"adb.Cmd", false},
      {"adb.exe.cmd", false},
      {"adb.ps1", false},
      {"adb", false},
      {".exe", false},
#ifndef _WIN32
      // Names a Windows file system cannot hold, as a POSIX path may spell them.
      {"adb.cmd.", false},
      {"adb.cmd:x.exe", false},
      {"sub\\adb.cmd", false},
#endif
  };
  t.file("app/adb", true);  // never taken instead
  for (const auto& c : cases) {
    std::string path = t.file("tools/" + c.name);
    for (const auto* layout : {&windowsLayout, &posixLayout}) {
      bool runs = layout == &posixLayout || c.onWindows;
      auto e = env(*layout);
      e.adbPathOverride = path;
      auto got = findADB(e);
      std::string label = c.name + (layout == &posixLayout ? " (POSIX)" : " (Windows)");
      if (runs) {
        EXPECT_EQ(got.value_or("error"), path) << label;
      } else {
        ASSERT_FALSE(got.has_value()) << label;
        EXPECT_EQ(got.error().text(), refusedError + path) << label;
        EXPECT_TRUE(got.error().is(support::ErrorKind::programRefused)) << label;
      }
    }
  }
}

TEST_F(FindADBTest, BlankOverrideCountsAsUnset) {
  std::string beside = plain("app");
  for (std::string blank : {"", "   ", "\t\r\n"}) {
    auto e = env();
    e.adbPathOverride = blank;
    EXPECT_EQ(found(e), beside) << '"' << blank << '"';
  }
}

TEST_F(FindADBTest, BesideTheExecutableThenSearchPathThenDownloads) {
  std::string downloads = tools("home/Downloads/platform-tools");
  EXPECT_EQ(found(env()), downloads);
  std::string path = onPath("bin");
  EXPECT_EQ(found(env()), path);
  std::string nested = plain("app/platform-tools");
  EXPECT_EQ(found(env()), nested);
  std::string beside = plain("app");  // no mode, no libraries needed beside the bridge
  EXPECT_EQ(found(env()), beside);
}

TEST_F(FindADBTest, SearchPathNeverTakesTheWorkingDirectory) {
  tools("cwd");
  tools("cwd/bin");
  std::string downloads = tools("home/Downloads/platform-tools");
  fs::path saved = fs::current_path();
  fs::current_path(p("cwd"));
  // Empty entries (leading, inner, trailing) and relative ones all mean the working
  // directory or a folder under it.
  auto e = env();
#ifdef _WIN32
  e.searchPath = ";.;bin;.\\bin;";
#else
  e.searchPath = ":.:bin:";
#endif
  std::string result = found(e);
  fs::current_path(saved);
  EXPECT_EQ(result, downloads);
}

TEST_F(FindADBTest, HomeIsTheProfileFolder) {
  std::string expected = tools("profile/Downloads/platform-tools");
#ifdef _WIN32
  ScopedEnv profile("USERPROFILE", p("profile"));
#else
  ScopedEnv profile("HOME", p("profile"));
#endif
  EXPECT_EQ(DiscoveryEnvironment::fromProcess().home, p("profile"));
  EXPECT_EQ(findWindowsPlatformTools(DiscoveryEnvironment::fromProcess()), expected);
}

TEST_F(FindADBTest, NothingAnywhereIsTheInstallError) {
  t.dir("app");
  // No program: no execute bit on POSIX, and PATHEXT never completes "adb" to it on Windows.
  t.file("bin/adb");
  t.file("home/Downloads/platform-tools.zip");
  t.file("home/Desktop/platform-tools");  // a file where a folder would be
  for (bool withHome : {true, false}) {
    auto e = env();
    if (!withHome) e.home = std::nullopt;
    auto path = findADB(e);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().text(), notFoundError);
  }
  EXPECT_EQ(findWindowsPlatformTools(env()), "");
}

#ifdef _WIN32
// The search path's scripts are passed over: the search goes on to the next folder, and
// then to Downloads, as if they were not there.
TEST_F(FindADBTest, SearchPathTakesOnlyProgramsNeverScripts) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // under the root; bin/ and bin2/ are on PATH
    std::string pathext;
    std::string expected;  // relative to the root
  };
  const Case cases[] = {
      {"scripts only",
       {"bin/adb.bat", "bin/adb.cmd"},
       ".COM;.EXE;.BAT;.CMD",
       "home/Downloads/platform-tools/adb.exe"},
      {"a script, then a program",
       {"bin/adb.bat", "bin2/adb.exe"},
       ".COM;.EXE;.BAT;.CMD",
       "bin2/adb.exe"},
      {"PATHEXT puts scripts first",
       {"bin/adb.cmd", "bin/adb.exe"},
       ".BAT;.CMD;.EXE",
       "bin/adb.exe"},
      {"a .com program", {"bin/adb.com"}, ".COM;.EXE;.BAT;.CMD", "bin/adb.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto at = [&](const std::string& relative) {
      std::string out = tree.root() + "\\" + relative;
      for (auto& ch : out) {
        if (ch == '/') ch = '\\';
      }
      return out;
    };
    for (const auto& f : c.files) tree.file(f);
    tree.file("home/Downloads/platform-tools/adb.exe");
    tree.file("home/Downloads/platform-tools/AdbWinApi.dll");
    tree.file("home/Downloads/platform-tools/AdbWinUsbApi.dll");
    ScopedEnv ext("PATHEXT", c.pathext);
    auto e = env();
    e.executablePath = at("app/kestrova-desktop-bridge.exe");
    e.home = at("home");
    e.searchPath = at("bin") + ";" + at("bin2");
    EXPECT_EQ(found(e), at(c.expected));
  }
}

TEST_F(FindADBTest, PlatformToolsFoldersNeedBothLibrariesAndComeInOrder) {
  plain("home/Downloads/platform-tools");
  t.file("home/Downloads/platform-tools/AdbWinApi.dll");  // one library only
  std::string desktop = tools("home/Desktop/platform-tools");
  EXPECT_EQ(found(env()), desktop);
  std::string extracted = tools("home/Downloads/platform-tools-latest-windows/platform-tools");
  EXPECT_EQ(found(env()), extracted);
  std::string b = tools("home/Downloads/platform-tools-b");
  EXPECT_EQ(found(env()), b);
  std::string a = tools("home/Downloads/platform-tools-a");
  EXPECT_EQ(found(env()), a);
  EXPECT_EQ(findWindowsPlatformToolsAtHome(p("home"), platform::adbLayout()), a);
}
#else
// From here on the layout is POSIX's own or a Windows one laid out on a POSIX file
// system: execute bits, links, ":" in PATH and names that differ only in case.
TEST_F(FindADBTest, BesideTheExecutableWinsOverPathAndHome) {
  t.file("bin/adb", true);
  t.file("home/Downloads/platform-tools/adb", true);
  std::string nested = t.file("app/platform-tools/adb", true);
  EXPECT_EQ(found(env()), nested);
  std::string beside = t.file("app/adb", true);
  EXPECT_EQ(found(env()), beside);
}

TEST_F(FindADBTest, BesideTheExecutableNeedsOnlyAFile) {
  // The folder next to the bridge is trusted as it is: no mode check on POSIX, no
  // libraries on Windows.
  std::string posix = t.file("app/adb");
  EXPECT_EQ(found(env()), posix);
  std::string windows = t.file("app/adb.exe");
  EXPECT_EQ(found(env(windowsLayout)), windows);
}

TEST_F(FindADBTest, BesideTheExecutableIsSkippedWhenThePathIsUnknownOrNoFile) {
  std::string onPath = t.file("bin/adb", true);
  t.dir("app/adb");
  t.dir("app/platform-tools/adb");
  EXPECT_EQ(found(env()), onPath);

  t.file("app2/adb", true);
  auto e = env();
  e.executablePath = std::nullopt;
  EXPECT_EQ(found(e), onPath);
}

TEST_F(FindADBTest, SearchPathSkipsNonProgramsAndWinsOverHome) {
  t.file("bin/adb");  // not executable
  std::string second = t.file("bin2/adb", true);
  t.file("home/Downloads/platform-tools/adb", true);
  auto e = env();
  e.searchPath = t.path("bin") + ":" + t.path("bin2");
  EXPECT_EQ(found(e), second);
}

TEST_F(FindADBTest, DownloadsPatternsInOrder) {
  std::string extracted =
      t.file("home/Downloads/platform-tools-latest-windows/platform-tools/adb", true);
  EXPECT_EQ(found(env()), extracted);
  std::string b = t.file("home/Downloads/platform-tools-b/adb", true);
  EXPECT_EQ(found(env()), b);
  std::string a = t.file("home/Downloads/platform-tools-a/adb", true);
  EXPECT_EQ(found(env()), a);
  std::string plain = t.file("home/Downloads/platform-tools/adb", true);
  EXPECT_EQ(found(env()), plain);
}

TEST_F(FindADBTest, WildcardMatchesExactCaseInByteOrder) {
  // Upper case sorts first in byte order but never matches; "platform-tools" itself
  // is matched by the wildcard pattern too (seen here through the third pattern).
  t.file("home/Downloads/Platform-Tools-a/adb", true);
  t.file("home/Downloads/PLATFORM-TOOLS/adb", true);
  t.file("home/Downloads/my-platform-tools/adb", true);
  std::string expected = t.file("home/Downloads/platform-tools/platform-tools/adb", true);
  t.file("home/Downloads/platform-tools_x/platform-tools/adb", true);
  EXPECT_EQ(found(env()), expected);
}

TEST_F(FindADBTest, RefusedCandidateMovesTheSearchOn) {
  t.file("home/Downloads/platform-tools/adb");  // not executable
  t.dir("home/Downloads/platform-tools-a/adb");
  std::string next = t.file("home/Downloads/platform-tools-b/adb", true);
  EXPECT_EQ(found(env()), next);
  EXPECT_EQ(findWindowsPlatformToolsAtHome(t.path("home"), posixLayout), next);
}

TEST_F(FindADBTest, DownloadsBeforeDesktopAndDesktopWhenDownloadsHasNone) {
  t.file("home/Downloads/platform-tools/adb");  // not executable
  std::string desktop = t.file("home/Desktop/platform-tools/adb", true);
  EXPECT_EQ(found(env()), desktop);
  // Even the last Downloads pattern comes before the first Desktop one.
  std::string downloads =
      t.file("home/Downloads/platform-tools-latest-linux/platform-tools/adb", true);
  EXPECT_EQ(found(env()), downloads);
}

TEST_F(FindADBTest, WindowsFolderSearchNeedsBothLibraries) {
  struct Case {
    std::vector<std::string> files;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{
           {{"adb.exe"}, false},
           {{"adb.exe", "AdbWinApi.dll"}, false},
           {{"adb.exe", "AdbWinUsbApi.dll"}, false},
           {{"AdbWinApi.dll", "AdbWinUsbApi.dll"}, false},
           {{"adb.exe", "adbwinapi.dll", "AdbWinUsbApi.dll"}, false},
           {{"adb", "AdbWinApi.dll", "AdbWinUsbApi.dll"}, false},
           {{"adb.exe", "AdbWinApi.dll", "AdbWinUsbApi.dll"}, true},
       }) {
    TempTree home;
    std::string folder = home.dir("Downloads/platform-tools");
    for (const std::string& name : c.files) home.file("Downloads/platform-tools/" + name);
    std::string program = folder + "/adb.exe";
    std::string label = ::testing::PrintToString(c.files);
    EXPECT_EQ(isUsableWindowsADB(program, windowsLayout), c.usable) << label;
    EXPECT_EQ(findWindowsPlatformToolsAtHome(home.root(), windowsLayout), c.usable ? program : "")
        << label;
  }
}

TEST_F(FindADBTest, WindowsIncompleteFolderMovesTheSearchOn) {
  auto complete = [&](const std::string& folder) {
    t.file(folder + "/AdbWinApi.dll");
    t.file(folder + "/AdbWinUsbApi.dll");
    return t.file(folder + "/adb.exe");
  };
  t.file("home/Downloads/platform-tools/adb.exe");
  t.file("home/Downloads/platform-tools/AdbWinApi.dll");
  t.dir("home/Downloads/platform-tools-a/AdbWinUsbApi.dll");
  t.file("home/Downloads/platform-tools-a/adb.exe");
  t.file("home/Downloads/platform-tools-a/AdbWinApi.dll");
  std::string desktop = complete("home/Desktop/platform-tools");
  EXPECT_EQ(found(env(windowsLayout)), desktop);
  std::string extracted = complete("home/Downloads/platform-tools-latest-windows/platform-tools");
  EXPECT_EQ(found(env(windowsLayout)), extracted);
}

TEST_F(FindADBTest, PosixUsabilityIsAnExecutableRegularFile) {
  std::string program = t.file("pt/adb", true);
  EXPECT_TRUE(isUsableWindowsADB(program, posixLayout));
  fs::create_symlink(program, t.path("pt/link"));
  EXPECT_TRUE(isUsableWindowsADB(t.path("pt/link"), posixLayout));
  EXPECT_FALSE(isUsableWindowsADB(t.file("pt/plain"), posixLayout));
  EXPECT_FALSE(isUsableWindowsADB(t.dir("pt/folder"), posixLayout));
  EXPECT_FALSE(isUsableWindowsADB(t.path("pt/missing"), posixLayout));
}

#endif

}  // namespace
}  // namespace kestrova::startup
