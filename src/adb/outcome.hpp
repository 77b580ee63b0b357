#pragma once

// How an install ended, judged the same way whichever engine ran it: from what the
// package manager (or adb on its behalf) printed and whether the command failed.

#include <optional>
#include <string>
#include <string_view>

#include "adb/output.hpp"
#include "service/app.hpp"

namespace kestrova::adb {

// The package manager's failure code in text such as "Failure [INSTALL_FAILED_OLDER_SDK:
// …]": INSTALL_FAILED_… or INSTALL_PARSE_FAILED_…, or none.
std::optional<std::string> packageManagerFailureCode(std::string_view text);

// Whether text holds the package manager's own success line ("Success" on a line of its
// own) and no failure line: a package whose name contains "Success" is not a success.
bool packageManagerSucceeded(std::string_view text);

// Turns what an install printed, and whether it failed, into the operation's outcome:
// success only on the package manager's own success line; the known failure codes get
// their own advice, every other failure names itself; a command that ended well without
// a clear answer is indeterminate.
service::Outcome judgeInstall(const RunResult& installed);

}  // namespace kestrova::adb
