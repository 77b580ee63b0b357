#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "network/address.hpp"
#include "platform/dial.hpp"
#include "platform/interfaces.hpp"
#include "service/app.hpp"
#include "service/http.hpp"
#include "support/context.hpp"
#include "support/error.hpp"

namespace kestrova::network {

// The whole scan's time limit; the reply's partial-results sentence names the same number.
inline constexpr support::Clock::duration kScanDeadline = std::chrono::seconds(12);
// Each connection attempt's own limit.
inline constexpr support::Clock::duration kScanDialTimeout = std::chrono::milliseconds(500);
inline constexpr std::size_t kScanWorkers = 32;
inline constexpr std::size_t kMaxScanHosts = 512;
inline constexpr std::size_t kMaxScanNetworks = 2;
inline constexpr std::size_t kMaxScanBody = 4096;

struct adbScanResult {
  std::string Host;
  int Port = 0;
  std::string Status;
  std::string Suggestion;
};

struct adbScanResponse {
  std::string State;
  std::string Message;
  int Port = 0;
  std::vector<std::string> Networks;
  std::int32_t ScannedHosts = 0;
  std::vector<adbScanResult> Results;
  // What kind of failure an actionable_failure is; the page words it by kind.
  std::optional<support::ErrorKind> Failure;
};

// The reply object, members in the order the page reads them; lists are always arrays.
boost::json::value toJSON(const adbScanResponse& response);

// Opens a TCP connection to address or fails; the sweep only closes what it gets back.
using adbScanDialFunc = std::function<support::Result<platform::TcpConnection>(
    const support::Context& ctx, const support::IPv4Endpoint& address)>;
using InterfaceListFunc = std::function<support::Result<std::vector<platform::NetInterface>>()>;

// The system's TCP dialer.
support::Result<platform::TcpConnection> systemDial(const support::Context& ctx,
                                                    const support::IPv4Endpoint& address);

// A /24 network, held as its network address (last octet 0).
using ScanNetwork = IPv4Address;
std::string cidrText(const ScanNetwork& network);

struct SelectedNetworks {
  std::vector<ScanNetwork> networks;
  std::optional<support::Error> err;  // the interface list could not be read
};

// At most two private /24 networks: the hint's first, then those of the active
// interfaces in the system's order.
SelectedNetworks scanNetworks(std::optional<IPv4Address> hint,
                              const InterfaceListFunc& interfaces = platform::listInterfaces);

struct SweepOutcome {
  std::int32_t attempts = 0;
  std::vector<adbScanResult> results;  // sorted by host text
  // Why the scan context had ended when the sweep returned; none if it was still live.
  std::optional<support::Error> ended;

  bool deadlinePassed() const { return ended && ended->is(support::ErrorKind::deadlineExceeded); }
};

// Tries host:port on every host of the networks with up to 32 parallel attempts of at
// most 500 ms each, until done or until ctx ends.
SweepOutcome scanADBNetworks(const support::Context& ctx, std::span<const ScanNetwork> networks,
                             int port, const adbScanDialFunc& dial);

// Puts a sweep's counts and hits into the reply and words its outcome.
void recordSweep(adbScanResponse& response, SweepOutcome sweep);

// Chooses the networks, sweeps them and words the outcome. Never fails.
adbScanResponse performADBScan(const support::Context& ctx, std::optional<IPv4Address> hint,
                               int port, const adbScanDialFunc& dial,
                               const InterfaceListFunc& interfaces = platform::listInterfaces);

// What the handler uses of the outside world; bound once at start, and substituted by
// tests.
struct ScanSeams {
  InterfaceListFunc interfaces = platform::listInterfaces;
  adbScanDialFunc dial = systemDial;
  support::Clock::duration deadline = kScanDeadline;
};

// POST /api/adb/scan, with the interface list and dialer bound at start.
void scanADB(service::app& bridge, service::Request& request, service::Reply& reply,
             const ScanSeams& seams);

}  // namespace kestrova::network
