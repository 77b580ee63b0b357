#pragma once

#include <optional>
#include <string>

#include "platform/paths.hpp"
#include "support/error.hpp"

namespace kestrova::startup {

// What the adb search reads from the outside world. fromProcess() reads the running
// process; tests build one by hand so that they never touch the real environment.
struct DiscoveryEnvironment {
  // KESTROVA_ADB_PATH as set, white space and all; std::nullopt when unset.
  std::optional<std::string> adbPathOverride;
  // The running program's own path; std::nullopt when the system cannot tell.
  std::optional<std::string> executablePath;
  // The user's profile folder; std::nullopt when it cannot be determined.
  std::optional<std::string> home;
  // The executable search path in the PATH variable's form.
  std::string searchPath;
  // The program's file name here, and whether a folder copy needs its libraries.
  platform::AdbLayout layout;

  static DiscoveryEnvironment fromProcess();
};

// Decides which adb program to run, once, at start: KESTROVA_ADB_PATH, then beside our
// own executable, then the executable search path, then the Platform-Tools folders the
// setup page tells the user to extract into Downloads (or onto the Desktop). Only a file
// mayRunAsADB allows is ever chosen: the search passes others over, and one that
// KESTROVA_ADB_PATH names fails the search as programRefused, with a text for the log.
support::Result<std::string> findADB();
support::Result<std::string> findADB(const DiscoveryEnvironment& env);

// The first usable Platform-Tools copy under the user's profile folder, or "" when there
// is none or the profile folder is unknown.
std::string findWindowsPlatformTools(const DiscoveryEnvironment& env);

// The first usable copy under home's Downloads, then Desktop folder, or "".
std::string findWindowsPlatformToolsAtHome(const std::string& home);
std::string findWindowsPlatformToolsAtHome(const std::string& home,
                                           const platform::AdbLayout& layout);

// Whether path may be run as adb by its name: on Windows it must end in .exe or .com
// (any letter case), the programs CreateProcess starts itself; anything else, a .bat or
// .cmd above all, would go through cmd.exe. On POSIX any name may.
bool mayRunAsADB(const std::string& path, const platform::AdbLayout& layout);

// Whether a copy found by the folder search can run: on Windows adb.exe with
// AdbWinApi.dll and AdbWinUsbApi.dll beside it, on POSIX an executable regular file.
bool isUsableWindowsADB(const std::string& path);
bool isUsableWindowsADB(const std::string& path, const platform::AdbLayout& layout);

}  // namespace kestrova::startup
