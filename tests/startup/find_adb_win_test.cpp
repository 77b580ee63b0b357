/*
 * Exercises findADB on Windows-style paths built with backslashes, with PATHEXT set for the test.
 * The fixture plants files under a temporary tree. It builds a DiscoveryEnvironment that puts the
 * bridge in app, PATH in bin and the profile in home. Most tests add candidates from least to most
 * preferred and check after each that the newly added, better-ranked place wins. The order is
 * beside the bridge, then PATH, then Platform Tools folders at home. Other tests check that empty
 * or relative PATH entries are skipped and that USERPROFILE supplies the profile folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.hpp"
#include "startup/find_adb.hpp"
#include "support/fake_relay_harness.hpp"
#include "support/temp_tree.hpp"

namespace kestrova::startup {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempTree;

constexpr const char* notFoundError = "install Android Platform Tools or set KESTROVA_ADB_PATH";

// The Windows layout as the real system serves it: backslash paths, PATH with PATHEXT,
// adb.exe and its two libraries.
class FindADBWin : public ::testing::Test {
 protected:
  // Lets tests write relative paths with '/' yet compare with findADB's backslash results. For
  // example, "home/Downloads" becomes root\home\Downloads.
  std::string p(std::string relative) const {
    std::string out = t.root() + "\\" + relative;
    for (auto& c : out) {
      if (c == '/') c = '\\';
    }
    return out;
  }
  std::string file(const std::string& relative) const {
    t.file(relative);
    return p(relative);
  }
  // Both libraries are planted because a Platform Tools folder at home counts only when it holds
  // both.
  std::string tools(const std::string& folder) const {
    t.file(folder + "/AdbWinApi.dll");
    t.file(folder + "/AdbWinUsbApi.dll");
    return file(folder + "/adb.exe");
  }
  DiscoveryEnvironment env() const {
    return DiscoveryEnvironment{
        .adbPathOverride = std::nullopt,
        .executablePath = p("app\\kestrova-desktop-bridge.exe"),
        .home = p("home"),
        .searchPath = p("bin"),
        .layout = platform::adbLayout(),
    };
  }
  // An error becomes "error: " plus its text, so a mismatch shows the message instead of an empty
  // value.
  std::string found(const DiscoveryEnvironment& e) const {
    auto path = findADB(e);
    return path ? *path : "error: " + path.error().text();
  }

  TempTree t;
  // PATHEXT is fixed so that "adb" on PATH completes the same way whatever the machine's own
  // setting is.
  ScopedEnv pathext{"PATHEXT", ".COM;.EXE;.BAT;.CMD"};
};

TEST_F(FindADBWin, BesideTheExecutableThenSearchPathThenDownloads) {
  std::string downloads = tools("home/Downloads/platform-tools");
  EXPECT_EQ(found(env()), downloads);
  std::string onPath = file("bin/adb.exe");  // found through PATHEXT
  EXPECT_EQ(found(env()), onPath);
  // app\platform-tools ranks above PATH, but below app itself.
  std::string nested = file("app/platform-tools/adb.exe");
  EXPECT_EQ(found(env()), nested);
  std::string beside = file("app/adb.exe");  // no libraries needed beside the bridge
  EXPECT_EQ(found(env()), beside);
}

TEST_F(FindADBWin, SearchPathNeverTakesTheWorkingDirectory) {
  file("cwd/adb.exe");
  file("cwd/bin/adb.exe");
  std::string fallback = tools("home/Desktop/platform-tools");
  fs::path saved = fs::current_path();
  fs::current_path(p("cwd"));
  auto e = env();
  // Every entry here is empty or relative and would resolve under cwd, where adb.exe is planted.
  // Getting the Desktop folder shows that they are all skipped.
  e.searchPath = ";.;bin;.\\bin;";
  std::string result = found(e);
  // The working directory is restored before the check, so a failure leaves the process where it
  // started.
  fs::current_path(saved);
  EXPECT_EQ(result, fallback);
}

TEST_F(FindADBWin, PlatformToolsFoldersNeedBothLibrariesAndComeInOrder) {
  // This folder lacks AdbWinUsbApi.dll, so the search passes it over and takes Desktop.
  file("home/Downloads/platform-tools/adb.exe");
  t.file("home/Downloads/platform-tools/AdbWinApi.dll");  // one library only
  std::string desktop = tools("home/Desktop/platform-tools");
  EXPECT_EQ(found(env()), desktop);
  std::string extracted = tools("home/Downloads/platform-tools-latest-windows/platform-tools");
  EXPECT_EQ(found(env()), extracted);
  // platform-tools-b beats the extracted layout, and the later platform-tools-a beats b.
  std::string b = tools("home/Downloads/platform-tools-b");
  EXPECT_EQ(found(env()), b);
  std::string a = tools("home/Downloads/platform-tools-a");
  EXPECT_EQ(found(env()), a);
  // The home-only search gives the same answer as the full search.
  EXPECT_EQ(findWindowsPlatformToolsAtHome(p("home"), platform::adbLayout()), a);
}

TEST_F(FindADBWin, ProfileFolderComesFromUserprofile) {
  std::string program = tools("profile/Downloads/platform-tools");
  ScopedEnv profile("USERPROFILE", p("profile"));
  EXPECT_EQ(DiscoveryEnvironment::fromProcess().home, p("profile"));
  EXPECT_EQ(findWindowsPlatformTools(DiscoveryEnvironment::fromProcess()), program);
}

TEST_F(FindADBWin, NothingAnywhereIsTheInstallError) {
  t.dir("app");
  file("bin/adb");  // no extension: PATHEXT never completes "adb" to it
  t.file("home/Downloads/platform-tools.zip");
  // The only home entry is a .zip file, not a folder, so nothing at home matches either.
  auto path = findADB(env());
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), notFoundError);
}

}  // namespace
}  // namespace kestrova::startup
