/*
 * Test-side helpers for a fake adb program: finding its binary beside the test executable, and
 * pointing it at a script and a call log through two environment variables. A FakeADB object owns
 * a fresh temporary directory for both files, sets the variables when it is built and removes them
 * when it is destroyed. Because the variables are process-wide, they describe only one FakeADB at
 * a time. calls() reads the log back, one JSON array of strings per line. scriptText quotes text
 * as a script token, zombieChildren scans /proc for unreaped children, and realADB holds recorded
 * output texts of the real client.
 */
#pragma once

// Test-side helpers for the fake adb program (tests/fakes/programs/fake_adb.cpp): the
// script and call log the fake reads and writes, and a look at this process's children.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

namespace kestrova::testing {

// The directory of the running test executable; the helper programs are built beside it.
inline std::string testBinDir() {
  // Takes the parent folder of the running executable's path, or of an empty path when that path
  // cannot be found.
  return platform::parentFolder(platform::executablePath().value_or(""));
}

#ifdef _WIN32
inline std::string fakeADBPath() { return platform::joinPath(testBinDir(), "fake_adb.exe"); }
#else
// Outside Windows the name is joined to the folder with a plain slash.
inline std::string fakeADBPath() { return testBinDir() + "/fake_adb"; }
#endif

// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& data) {
  // Binary mode writes the bytes as given, with no newline translation, and replaces any earlier
  // contents.
  std::ofstream(path, std::ios::binary) << data;
}

// Points the fake adb at a script and a fresh call log for the life of the object.
class FakeADB {
 public:
  // The script file is written before the variables point at it, so a fake started once they are
  // set finds the file already there.
  explicit FakeADB(const std::string& script = "") {
    setScript(script);
    ::setenv("KESTROVA_FAKE_ADB_SCRIPT", scriptPath().c_str(), 1);
    ::setenv("KESTROVA_FAKE_ADB_LOG", logPath().c_str(), 1);
  }
  FakeADB(const FakeADB&) = delete;
  FakeADB& operator=(const FakeADB&) = delete;
  // Both variables are removed, not restored, so any value they held before construction is gone
  // afterwards.
  ~FakeADB() {
    ::unsetenv("KESTROVA_FAKE_ADB_SCRIPT");
    ::unsetenv("KESTROVA_FAKE_ADB_LOG");
  }

  // Rewrites the whole script file; nothing from the previous script is kept.
  void setScript(const std::string& script) { writeFile(scriptPath(), script); }
  std::string path() const { return fakeADBPath(); }
  std::string scriptPath() const { return dir_.file("script"); }
  std::string logPath() const { return dir_.file("calls.log"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // The argument lists received so far, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(logPath()));
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      // Each log line must be a JSON array of strings: a line ["devices"] gives the list
      // {"devices"}. A malformed line, or an element that is not a string, throws.
      auto parsed = boost::json::parse(line);
      for (const auto& v : parsed.as_array()) {
        args.emplace_back(v.as_string());
      }
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  // Each object gets its own directory, so logs from earlier objects never show up in calls().
  TempDir dir_{"kestrova-adb-test"};
};

// Quotes text as a token of the fake's script.
inline std::string scriptText(std::string_view text) {
  // Backslash, double quote, newline, carriage return and tab are escaped; every other byte is
  // copied unchanged. For example, the text a"b followed by a newline becomes "a\"b\n" with its
  // surrounding quotes.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// Children of this process that have exited but were never reaped. Windows has no such
// thing: a process object goes with the last handle to it.
inline std::vector<int> zombieChildren() {
#ifdef _WIN32
  return {};
#else
  // The /proc/self link points to the directory named after this process's pid, which is then
  // compared with each entry's parent pid.
  std::string self = std::filesystem::read_symlink("/proc/self").filename().string();
  std::vector<int> zombies;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    // Only all-digit entries are processes; names such as self or sys are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path().string() + "/stat");
    // The command name sits in parentheses and may itself hold spaces or ')', so the state and
    // parent pid are read after the last ')'. For example, "123 (my prog) Z 456 ..." gives state Z
    // and parent 456.
    auto close = stat.rfind(')');
    // A process that exits between listing and reading gives an empty stat, with no ')', and is
    // skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    std::string ppid;
    rest >> state >> ppid;
    if (ppid == self && state == "Z") zombies.push_back(std::stoi(name));
  }
  return zombies;
#endif
}

// What the real adb client prints (recorded with adb 1.0.41).
namespace realADB {
// The texts are kept byte for byte, trailing newlines included; noAnswerInstall ends mid-line with
// no newline, and downgradeOnePipe has the failure line before the progress line.
inline constexpr std::string_view daemonStarted =
    "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n";
inline constexpr std::string_view connected = "connected to 192.168.77.50:5555\n";
inline constexpr std::string_view alreadyConnected = "already connected to 192.168.77.50:5555\n";
inline constexpr std::string_view failedToAuthenticate =
    "failed to authenticate to 192.168.77.50:5555\n";
inline constexpr std::string_view connectionRefused =
    "failed to connect to '192.168.77.60:5555': Connection refused\n";
inline constexpr std::string_view noRoute =
    "failed to connect to '192.168.77.99:5555': No route to host\n";
inline constexpr std::string_view noAnswer = "failed to connect to 192.168.77.50:5555\n";
inline constexpr std::string_view device = "device\n";
inline constexpr std::string_view unauthorized =
    "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb "
    "kill-server' if that seems wrong.\nOtherwise check for a confirmation dialog on your "
    "device.\n";
inline constexpr std::string_view notFound = "error: device '192.168.77.50:5555' not found\n";
inline constexpr std::string_view offline = "error: device offline\n";
inline constexpr std::string_view installSuccess = "Performing Streamed Install\nSuccess\n";
inline constexpr std::string_view downgradeOnePipe =
    "adb: failed to install F: Failure [INSTALL_FAILED_VERSION_DOWNGRADE]\nPerforming Streamed "
    "Install\n";
inline constexpr std::string_view incompatible =
    "Performing Streamed Install\nadb: failed to install F: Failure "
    "[INSTALL_FAILED_UPDATE_INCOMPATIBLE: Package com.example.app signatures do not match the "
    "previously installed version; ignoring!]\n";
inline constexpr std::string_view notAPK =
    "Performing Streamed Install\nadb: failed to install F: Failure "
    "[INSTALL_PARSE_FAILED_NOT_APK: Failed to parse /data/app/vmdl1002.tmp/base.apk: Failed to "
    "load asset path /data/app/vmdl1002.tmp/base.apk]\n";
inline constexpr std::string_view noAnswerInstall =
    "Performing Streamed Install\nadb: failed to install F: ";
inline constexpr std::string_view installOffline =
    "Performing Push Install\nadb: error: failed to get feature set: device offline\nerror: "
    "device offline\n";
}  // namespace realADB

}  // namespace kestrova::testing
