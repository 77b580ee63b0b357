#pragma once

// Reading a TV's facts through its shell, the same way whichever engine runs the commands:
// the commands to run, and what their output says.

#include <optional>
#include <string>
#include <string_view>

#include "apk/device.hpp"

namespace kestrova::adb {

// One shell command line that prints the TV's system, model, ABIs, screen, language, name
// and free space, each after a marker line.
std::string deviceFactsCommand();
// Reads what deviceFactsCommand printed. Lines it does not know are ignored; facts the TV
// did not give stay unknown.
apk::DeviceProfile parseDeviceFacts(std::string_view output);
// Whether output is that of the whole command: its last marker came.
bool endsFacts(std::string_view output);

// Whether text is a package name as Android writes them (letters, digits and underscores in
// dot-separated parts): only such a name goes into a command line.
bool isPackageName(std::string_view text);
// The command that prints what the package manager knows of package (a package name).
std::string installedVersionCommand(std::string_view package);
// Reads its output: the installed versionCode and versionName, or none when the package is
// not installed.
std::optional<apk::InstalledVersion> parseInstalledVersion(std::string_view output);
// Whether that output tells at all if the package is installed: it lists the package, or
// says the package manager does not know it. Output cut short, or from a command that did
// not run, tells neither.
bool knowsInstalledVersion(std::string_view output);

// A name people know a Fire TV model by ("Fire TV Stick 4K"), for the models whose codes
// Amazon publishes; none for others.
std::optional<std::string_view> fireTvModelName(std::string_view model);

// The command that starts package's launcher activity: the TV launcher when it has one
// (tvLauncher), else the phone launcher. package must pass isPackageName.
std::string launchCommand(std::string_view package, bool tvLauncher);
// Whether the launch command's output says the app was started.
bool launched(std::string_view output);

}  // namespace kestrova::adb
