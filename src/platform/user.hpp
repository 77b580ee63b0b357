#pragma once

#include <optional>
#include <string>

namespace kestrova::platform {

// The login name of the user this program runs as (getlogin; GetUserNameW on Windows)
// and the machine's host name (gethostname; GetComputerNameExW), as UTF-8. Empty when the
// system cannot tell. Environment variables are the caller's business.
std::string loginName();
std::string hostName();

// The user's home folder as the system records it, which is where adb looks: HOME, else
// the account's home in the user database, on POSIX; the profile folder the shell reports
// (SHGetFolderPathW CSIDL_PROFILE, not the USERPROFILE variable) on Windows.
std::optional<std::string> userHomeFolder();

}  // namespace kestrova::platform
