#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova::platform {

// The value of an environment variable as UTF-8; std::nullopt when it is not set.
std::optional<std::string> environmentVariable(const std::string& name);

// The full path of the running program, or std::nullopt when the system cannot tell.
std::optional<std::string> executablePath();

// The user's profile folder (HOME; USERPROFILE on Windows), or std::nullopt when it is
// not set or empty.
std::optional<std::string> homeFolder();

// Finds the program name (a bare file name) in the folders of searchPath, a list in the
// PATH variable's form, the way the system's shell would, except that the working
// directory never counts: an empty or relative entry is skipped, so that a program
// dropped into whatever folder the user happens to start us from is never run. On POSIX
// a hit is a regular file with an execute bit; on Windows the PATHEXT extensions apply,
// and when `extensions` lists some (lower case, with the dot), a hit must end in one of
// them: any other file is passed over and the search goes on. POSIX names have no
// extensions to choose by, and ignore the list.
std::optional<std::string> lookPath(std::string_view name, std::string_view searchPath,
                                    const std::vector<std::string>& extensions = {});

// True when path exists, following links, and is not a directory. Nothing else is
// tested: not the mode, the extension, the size or the content.
bool isFile(const std::string& path);

// True when path is, following links, a regular file with an execute bit.
bool isExecutableFile(const std::string& path);

// The names of dir's entries, without "." and "..", in ascending byte order; empty when
// dir is missing or cannot be read.
std::vector<std::string> listFolder(const std::string& dir);

// All of path but its last element ("." when path has no folder part).
std::string parentFolder(const std::string& path);

// How the adb program sits on disk here.
struct AdbLayout {
  // "adb.exe" on Windows, "adb" on POSIX.
  std::string programName;
  // On Windows a Platform-Tools folder is only complete with its two USB libraries
  // beside adb.exe; on POSIX an executable regular file is all it takes.
  bool needsLibraries = false;
  // The endings (lower case) a file must have to be run as adb: ".exe" and ".com" on
  // Windows, whose CreateProcess hands any other file to another program (a .bat or .cmd
  // to cmd.exe, which reads the command line by rules of its own, not by the argument
  // quoting the bridge writes). Empty on POSIX, where a name decides nothing.
  std::vector<std::string> programExtensions;
};
AdbLayout adbLayout();

}  // namespace kestrova::platform
