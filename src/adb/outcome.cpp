/*
 * Turns what an install printed, and the error of the command that ran it, into a service outcome.
 * packageManagerFailureCode and packageManagerSucceeded each read the raw text: the first looks
 * for a standalone failure code anywhere in it, the second looks line by line, through the shared
 * anyLine helper, for a success line with no failure line. judgeInstall combines the two with
 * RunResult::error. A refusal decides first and gets specific advice for three known codes.
 * Otherwise a command that ended well is a success or indeterminate, and every other case becomes
 * a generic failure message built from the cleaned output or the error text.
 */
#include "adb/outcome.hpp"

#include "support/text.hpp"

namespace kestrova::adb {
namespace {

namespace state = service::state;
using support::ErrorKind;

constexpr std::string_view kInstalled = "APK installed successfully.";
constexpr std::string_view kNoClearSuccess =
    "ADB finished without a clear success response. Check the Fire TV apps list before "
    "retrying.";
constexpr std::string_view kSignatureDiffers =
    "The installed app has a different signature. Uninstall the old version on the Fire TV, "
    "then retry.";
constexpr std::string_view kNoStorage = "The Fire TV does not have enough free storage.";
constexpr std::string_view kDowngrade =
    "The APK is older than the installed version. Uninstall the current version or use a newer "
    "APK.";
constexpr std::string_view kRejected = "Fire OS rejected the APK: ";
constexpr std::string_view kInstallationFailed = "Installation failed";

// Only upper-case letters, digits and underscores extend a code, so in "INSTALL_FAILED_OLDER_SDK:
// …" the code stops at the colon, and a lower-case letter before the prefix does not hide it.
bool isCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// The lines of text with their surrounding white space removed.
template <class Fn>
bool anyLine(std::string_view text, Fn&& fn) {
  // Stops at the first line that fn accepts. A last line without a newline is still tested, while
  // text ending in a newline leaves nothing behind and tests no extra empty line.
  while (!text.empty()) {
    auto end = text.find('\n');
    if (fn(support::trimSpace(text.substr(0, end)))) return true;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// Case-sensitive and tested on the trimmed line, so an indented "Failure [INSTALL_…]" still
// counts.
bool failureLine(std::string_view line) { return line.starts_with("Failure"); }

}  // namespace

std::optional<std::string> packageManagerFailureCode(std::string_view text) {
  // Every INSTALL_FAILED_ match in the whole text is tried before any INSTALL_PARSE_FAILED_ one,
  // so a failed code wins even when a parse code comes earlier in the text.
  for (std::string_view prefix : {"INSTALL_FAILED_", "INSTALL_PARSE_FAILED_"}) {
    for (auto at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      // A code stands on its own: not the tail of a longer word.
      if (at > 0 && isCodeChar(text[at - 1])) continue;
      auto end = at + prefix.size();
      while (end < text.size() && isCodeChar(text[end])) ++end;
      // A prefix with no code characters after it, as in "INSTALL_FAILED_ ", is not a code, and
      // the search goes on to the next match.
      if (end > at + prefix.size()) return std::string(text.substr(at, end - at));
    }
  }
  return std::nullopt;
}

bool packageManagerSucceeded(std::string_view text) {
  // A failure line anywhere outweighs a success line, even one printed before it.
  if (anyLine(text, failureLine)) return false;
  // The whole trimmed line must equal the word in any letter case, so "SUCCESS" counts but
  // "Success: com.example" does not.
  return anyLine(text,
                 [](std::string_view line) { return support::asciiLower(line) == "success"; });
}

service::Outcome judgeInstall(const RunResult& r) {
  auto code = packageManagerFailureCode(r.output);
  // Refused when a code appears even without a Failure line, or when a Failure line appears
  // without any code; in the second case code stays empty.
  bool refused = code || anyLine(r.output, failureLine);
  // A failure line decides first, whatever the exit status said.
  if (refused) {
    auto failure = [&](std::string_view message) {
      return service::Outcome{std::string(state::actionableFailure), std::string(message),
                              ErrorKind::installRefused, code};
    };
    if (code == "INSTALL_FAILED_UPDATE_INCOMPATIBLE") return failure(kSignatureDiffers);
    if (code == "INSTALL_FAILED_INSUFFICIENT_STORAGE") return failure(kNoStorage);
    if (code == "INSTALL_FAILED_VERSION_DOWNGRADE") return failure(kDowngrade);
    // INSTALL_PARSE_FAILED_ codes and refusals with no code fall through to the generic message
    // below, still as installRefused.
    if (code && code->starts_with("INSTALL_FAILED_")) {
      return failure(std::string(kRejected) + cleanOutput(r.output));
    }
  } else if (!r.error) {
    // Once the command ended well its words no longer decide failure: only the package
    // manager's own success line counts, anything else is left for the user to check.
    if (packageManagerSucceeded(r.output)) return service::Outcome::success(kInstalled);
    return service::Outcome{std::string(state::indeterminate), std::string(kNoClearSuccess),
                            ErrorKind::installUnclear, std::nullopt};
  }
  // Reached for refusals without specific advice and for commands whose error was set without any
  // refusal in the text.
  std::string message(kInstallationFailed);
  std::string cleaned = cleanOutput(r.output);
  if (!cleaned.empty()) {
    message += ": " + cleaned;
  } else if (r.error) {
    message += ": " + r.error->text();
  }
  // When not refused, the command error's own kind is kept, except that ErrorKind::other becomes
  // installUnclear; with no error at all it is installUnclear too.
  ErrorKind kind =
      refused ? ErrorKind::installRefused : (r.error ? r.error->kind() : ErrorKind::installUnclear);
  if (kind == ErrorKind::other) kind = ErrorKind::installUnclear;
  return service::Outcome{std::string(state::actionableFailure), std::move(message), kind, code};
}

}  // namespace kestrova::adb
