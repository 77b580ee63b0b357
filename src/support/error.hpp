#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrova::support {

// What kind of failure an error is. Code decides by kind, never by text: the text is for a
// person and may change its words, the kind is set where the error is made and survives
// every wrap. The names of the kinds that reach the page are part of the bridge's API
// (errorKindName); the rest stay inside.
enum class ErrorKind {
  other,  // nothing for the code to decide on

  // Cancellation context.
  canceled,          // the bridge is closing or the request ended
  deadlineExceeded,  // a time limit passed

  // Bytes from outside: request bodies, streams and files.
  cutOff,    // the sender stopped part way (end of stream, reset)
  closed,    // read on a body or connection that is already gone
  tooLarge,  // a body over its cap
  stalled,   // no byte came for too long
  // A connection that could not be made or broke part way (refused, reset, cut short, a
  // TLS handshake cut off, a name that did not resolve): another try may well succeed.
  connectionLost,
  certificateRejected,  // a server's certificate failed verification: no retry will pass
  diskFull,             // the disk had no room left
  system,               // any other failure of the operating system (files, folders)
  malformed,            // bytes that do not follow their format

  // Requests the page sends.
  invalidRequest,
  invalidAddress,
  invalidPort,
  invalidCode,
  invalidCommand,
  invalidScanHint,
  busy,        // another operation holds the slot
  adbMissing,  // no engine can drive a device
  notAPK,      // not an APK by name or by its first bytes
  apkSize,     // empty, too small or over 500 MB

  // App bundles (a ZIP of APKs).
  bundleProtected,    // encrypted entries: a store's protected bundle
  bundleWithoutBase,  // split APKs without the base they extend
  bundleMismatch,     // APKs of other apps or versions, or two of one part
  zipWithoutApk,      // a ZIP with no APK in it

  // The adb tool and the TV.
  cannotRun,         // a program (adb) could not be started
  programRefused,    // a program the bridge will not run as adb (a script, not an .exe)
  adbServerFailed,   // adb start-server failed
  keyUnavailable,    // the built-in client's key could not be used
  tvRefused,         // nothing listens on the TV's ADB port
  tvUnreachable,     // no route to the address, or no TCP answer at all
  tvNoAnswer,        // the TV took the connection but said nothing
  tvDropped,         // the TV closed the connection
  tvOffline,         // adb reports the TV offline
  tvWantsPairing,    // the TV speaks TLS (Wireless debugging) only
  protocol,          // the TV broke the ADB protocol
  approvalTimedOut,  // nobody answered the prompt in time
  approvalNeeded,    // the shell found the prompt open
  serviceRefused,    // the TV refused to open a service
  streamClosed,      // the TV closed a stream while we still wrote
  installRefused,    // the package manager refused; detail is its code
  installUnclear,    // no clear answer from the package manager
  installTimedOut,   // the install took too long
  installBlocked,    // the TV cannot take this app (checked before sending); detail says why
  appNotOpened,      // the app could not be started on the TV
  nothingToRetry,    // the file to try again with is no longer kept
  filesNotCopied,    // the app installed, its expansion files did not reach the TV
  commandFailed,     // the shell command exited non-zero
  commandTimedOut,   // the shell command took too long, or the bridge closed

  // The relay.
  relayUnreachable,  // no connection with the relay, or it broke: worth another try
  relayRefused,      // the relay answered an error status; detail is the status code
  relayBusy,         // 5xx, 408 or 429: the relay may answer later; detail is the status code
  relayBadReply,     // the relay's answer breaks the protocol

  // The scan.
  interfacesUnreadable,
};

// The kind's name as the page and the API read it ("tv_refused"), stable across versions.
std::string_view errorKindName(ErrorKind kind);

// An error: the text a person reads, the kind code decides by, and an optional detail the
// page may use as well (a package manager's failure code, an HTTP status). Errors travel as
// values; a caller that adds context wraps the error with a prefix, so the innermost text
// and the kind always survive unchanged.
class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::other,
                 std::optional<std::string> detail = std::nullopt)
      : text_(std::move(text)), kind_(kind), detail_(std::move(detail)) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const std::optional<std::string>& detail() const { return detail_; }

  static Error wrap(std::string_view prefix, const Error& inner) {
    return Error(std::string(prefix) + inner.text_, inner.kind_, inner.detail_);
  }
  // The same error seen as another kind, where the caller knows better what it means.
  Error as(ErrorKind kind) const { return Error(text_, kind, detail_); }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
  std::optional<std::string> detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected<Error>(e); }

}  // namespace kestrova::support
