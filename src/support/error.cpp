/*
 * Gives each error kind the fixed name the page and API receive, so the page branches on a stable
 * identifier rather than on error text.
 */
#include "support/error.hpp"

namespace kestrova::support {

std::string_view errorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::other:
      return "other";
    case ErrorKind::canceled:
      // The wire name is spelled "cancelled", not like the enumerator; changing it changes what
      // the page receives.
      return "cancelled";
    case ErrorKind::deadlineExceeded:
      // deadlineExceeded goes out as "timed_out", a name that does not follow the enumerator.
      return "timed_out";
    case ErrorKind::cutOff:
      return "cut_off";
    case ErrorKind::closed:
      return "closed";
    case ErrorKind::tooLarge:
      return "too_large";
    case ErrorKind::stalled:
      return "stalled";
    case ErrorKind::diskFull:
      return "disk_full";
    case ErrorKind::system:
      return "system";
    case ErrorKind::malformed:
      return "malformed";
    case ErrorKind::invalidRequest:
      return "invalid_request";
    case ErrorKind::invalidAddress:
      return "invalid_address";
    case ErrorKind::invalidPort:
      return "invalid_port";
    case ErrorKind::invalidCode:
      return "invalid_code";
    case ErrorKind::invalidCommand:
      return "invalid_command";
    case ErrorKind::invalidScanHint:
      return "invalid_scan_hint";
    case ErrorKind::busy:
      return "busy";
    case ErrorKind::adbMissing:
      return "adb_missing";
    case ErrorKind::notAPK:
      return "not_apk";
    case ErrorKind::apkSize:
      return "apk_size";
    case ErrorKind::cannotRun:
      return "cannot_run";
    case ErrorKind::adbServerFailed:
      return "adb_server_failed";
    case ErrorKind::keyUnavailable:
      return "key_unavailable";
    // The tv_ names keep each way a TV connection fails apart, so the page can tell refused from
    // unreachable from dropped.
    case ErrorKind::tvRefused:
      return "tv_refused";
    case ErrorKind::tvUnreachable:
      return "tv_unreachable";
    case ErrorKind::tvNoAnswer:
      return "tv_no_answer";
    case ErrorKind::tvDropped:
      return "tv_dropped";
    case ErrorKind::tvOffline:
      return "tv_offline";
    case ErrorKind::tvWantsPairing:
      return "tv_wants_pairing";
    case ErrorKind::protocol:
      // protocol alone gets the suffix "protocol_error".
      return "protocol_error";
    case ErrorKind::approvalTimedOut:
      return "approval_timed_out";
    case ErrorKind::approvalNeeded:
      return "approval_needed";
    case ErrorKind::serviceRefused:
      return "service_refused";
    case ErrorKind::streamClosed:
      return "stream_closed";
    case ErrorKind::installRefused:
      return "install_refused";
    case ErrorKind::installUnclear:
      return "install_unclear";
    case ErrorKind::installTimedOut:
      return "install_timed_out";
    case ErrorKind::commandFailed:
      return "command_failed";
    case ErrorKind::commandTimedOut:
      return "command_timed_out";
    case ErrorKind::relayUnreachable:
      return "relay_unreachable";
    case ErrorKind::relayRefused:
      return "relay_refused";
    case ErrorKind::relayBadReply:
      return "relay_bad_reply";
    case ErrorKind::interfacesUnreadable:
      return "interfaces_unreadable";
  }
  // Reached by kinds with no case above, such as connectionLost, relayBusy and the bundle kinds,
  // and by any value outside the enum, so all of them reach the page as "other".
  return "other";
}

}  // namespace kestrova::support
