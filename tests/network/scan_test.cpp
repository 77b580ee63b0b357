// kestrova-test-label: concurrency
#include "network/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "support/json.hpp"

namespace kestrova::network {
namespace {

using platform::InterfaceAddress;
using platform::NetInterface;
using platform::TcpConnection;
using support::Context;
using V = std::vector<std::uint8_t>;

// One IPv4 interface address: four bytes and a prefix length.
InterfaceAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int prefix) {
  return InterfaceAddress{V{a, b, c, d}, prefix};
}

// Builds an interface that is up and not loopback unless told otherwise, so a test states only
// what matters to it.
NetInterface iface(std::string name, std::vector<InterfaceAddress> addresses, bool up = true,
                   bool loopback = false) {
  NetInterface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = loopback;
  i.addresses = std::move(addresses);
  return i;
}

// Builds a lister that hands back a copy of the same successful list on each call.
InterfaceListFunc listOf(std::vector<NetInterface> list) {
  return [list] { return support::Result<std::vector<NetInterface>>(list); };
}

// Returns the CIDR texts in the order the selection gave them, so tests check order as well as
// content.
std::vector<std::string> cidrs(const SelectedNetworks& s) {
  std::vector<std::string> out;
  for (const auto& n : s.networks) out.push_back(cidrText(n));
  return out;
}

using Strings = std::vector<std::string>;

// A single private /24, used as the default network by the performADBScan and handler tests.
const NetInterface kWifi = iface("wlan0", {v4(192, 168, 1, 23, 24)});

// ---- network selection ----

TEST(ScanNetworks, HintFirstThenActiveInterfacesAtMostTwo) {
  auto list = listOf({
      iface("lo", {v4(127, 0, 0, 1, 8), v4(10, 9, 9, 9, 8)}, true, true),  // loopback
      iface("eth0", {v4(192, 168, 50, 2, 24)}, false),                     // down
      iface("wlan0", {InterfaceAddress{V{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 64},
                      v4(10, 0, 5, 3, 24),  // the hint's network again
                      v4(192, 168, 1, 23, 24)}),
      iface("eth1", {v4(172, 16, 0, 5, 16)}),  // a third network
  });
  auto got = scanNetworks(IPv4Address{10, 0, 5, 77}, list);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(cidrs(got), (Strings{"10.0.5.0/24", "192.168.1.0/24"}));
}

TEST(ScanNetworks, TakesOwnSlash24AndSkipsWhatIsNotPrivateOrReadable) {
  NetInterface unreadable = iface("eth2", {v4(192, 168, 7, 1, 24)});
  unreadable.addressError = support::Error("no addresses");
  auto list = listOf({
      iface("eth0", {v4(8, 8, 4, 4, 24), v4(169, 254, 3, 3, 16), v4(100, 64, 1, 1, 10)}),
      unreadable,
      iface("eth1", {InterfaceAddress{V{172, 20, 1, 1}, std::nullopt},  // no prefix
                     InterfaceAddress{V{172, 20, 2, 1}, 33}}),          // no valid prefix
      iface("eth3", {v4(10, 20, 30, 40, 8)}),
      iface("eth4",
            {InterfaceAddress{V{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 172, 31, 9, 9}, 120}}),
  });
  auto got = scanNetworks(std::nullopt, list);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(cidrs(got), (Strings{"10.20.30.0/24", "172.31.9.0/24"}));

  auto none = scanNetworks(std::nullopt,
                           listOf({iface("eth0", {v4(8, 8, 4, 4, 24), v4(169, 254, 3, 3, 16)})}));
  EXPECT_TRUE(none.networks.empty());
}

TEST(ScanNetworks, InterfaceListErrorKeepsTheHint) {
  InterfaceListFunc broken = [] {
    return support::Result<std::vector<NetInterface>>(support::fail("netlink: denied"));
  };
  // A failed interface list is reported in err, yet the hint's /24 is still returned.
  auto got = scanNetworks(IPv4Address{192, 168, 9, 9}, broken);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "netlink: denied");
  EXPECT_EQ(cidrs(got), (Strings{"192.168.9.0/24"}));
}

// ---- the sweep ----

// A dial that answers from a table and records what it was asked.
class FakeDial {
 public:
  std::set<std::string> open;  // hosts that accept
  // Guards addresses and deadlineWithinLimit, since the sweep dials from several threads at once.
  std::mutex mu;
  std::vector<std::string> addresses;
  // Cleared if any attempt ran with no deadline, or with one later than kScanDialTimeout from the
  // call.
  bool deadlineWithinLimit = true;

  // The lambda holds this, so the FakeDial must outlive every scan it is given to. Each call
  // records "host:port", checks the attempt's deadline, and succeeds with an empty connection only
  // for hosts in open.
  adbScanDialFunc func() {
    return [this](const Context& ctx, const support::IPv4Endpoint& address) {
      std::lock_guard lock(mu);
      addresses.push_back(address.text());
      auto d = ctx.deadline();
      if (!d || *d > support::Clock::now() + kScanDialTimeout) deadlineWithinLimit = false;
      if (open.contains(support::formatIPv4(address.address))) {
        return support::Result<TcpConnection>(TcpConnection());
      }
      return support::Result<TcpConnection>(support::fail("connection refused"));
    };
  }
};

TEST(ScanADBNetworks, DialsEveryHostOnceAndSortsHitsByText) {
  FakeDial dial;
  dial.open = {"192.168.1.2", "192.168.1.100", "192.168.1.10", "10.0.0.9"};
  std::vector<ScanNetwork> nets{{192, 168, 1, 0}, {10, 0, 0, 0}};
  auto out = scanADBNetworks(Context::background(), nets, 5556, dial.func());

  // Two /24 networks of 254 hosts each (.1 to .254) give 508 attempts. The background context
  // never ends, so ended stays empty.
  EXPECT_EQ(out.attempts, 508);
  EXPECT_FALSE(out.ended);
  Strings hosts;
  for (const auto& r : out.results) {
    hosts.push_back(r.Host);
    EXPECT_EQ(r.Port, 5556);
    EXPECT_EQ(r.Status, "adb_port_reachable");
  }
  EXPECT_EQ(hosts, (Strings{"10.0.0.9", "192.168.1.10", "192.168.1.100", "192.168.1.2"}));

  std::set<std::string> want;
  for (const char* net : {"192.168.1.", "10.0.0."}) {
    for (int i = 1; i <= 254; ++i) want.insert(net + std::to_string(i) + ":5556");
  }
  // The set matching every host, together with a count of exactly 508, shows that each host was
  // dialled exactly once.
  EXPECT_EQ(std::set<std::string>(dial.addresses.begin(), dial.addresses.end()), want);
  EXPECT_EQ(dial.addresses.size(), 508u);
  EXPECT_TRUE(dial.deadlineWithinLimit);
}

TEST(ScanADBNetworks, RunsThirtyTwoAttemptsAtOnceNeverMore) {
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  int maxInFlight = 0;
  int started = 0;
  // Counts how many attempts run at once and keeps the first 32 waiting; every later attempt is
  // refused at once.
  adbScanDialFunc dial = [&](const Context& ctx, const support::IPv4Endpoint&) {
    std::unique_lock lock(mu);
    ++started;
    maxInFlight = std::max(maxInFlight, ++inFlight);
    // Wakes the waiting attempts so each one rechecks whether the wave is complete.
    cv.notify_all();
    // The first wave holds on until all of its members are dialling at once; a smaller pool
    // would show in the count once the wait gives up.
    if (started <= 32) {
      // A pool larger than 32 would start a 33rd attempt while this wave still waits, pushing
      // maxInFlight past 32. ctx.done lets the wait end early if the scan is cancelled.
      cv.wait_for(lock, std::chrono::seconds(2), [&] { return maxInFlight >= 32 || ctx.done(); });
    }
    --inFlight;
    return support::Result<TcpConnection>(support::fail("refused"));
  };
  std::vector<ScanNetwork> nets{{10, 1, 1, 0}, {10, 1, 2, 0}};
  auto out = scanADBNetworks(Context::background(), nets, 5555, dial);
  EXPECT_EQ(maxInFlight, 32);
  EXPECT_EQ(out.attempts, 508);
}

// Blocks like a host that never answers: the attempt ends only with its context.
support::Result<TcpConnection> blackhole(const Context& ctx, const support::IPv4Endpoint&) {
  // Returns only once the attempt's context ends, whether by its dial deadline, the scan deadline
  // or cancellation.
  ctx.wait();
  return support::fail("i/o timeout");
}

TEST(ScanADBNetworks, CancellationEndsAttemptsInFlightAndStopsFeeding) {
  auto scan = support::withCancel(Context::background());
  std::atomic<int> calls{0};
  // Atomic because a worker thread stores it and the test thread reads it after the scan.
  std::atomic<support::Clock::time_point> cancelledAt{};
  adbScanDialFunc dial = [&](const Context& ctx, const support::IPv4Endpoint& a) {
    if (++calls == 32) {  // every worker is busy at this point
      cancelledAt = support::Clock::now();
      scan.cancel();
    }
    return blackhole(ctx, a);
  };
  std::vector<ScanNetwork> nets{{192, 168, 3, 0}};
  auto out = scanADBNetworks(scan, nets, 5555, dial);
  // The attempts in flight did not sit out their own 500 ms.
  EXPECT_LT(support::Clock::now() - cancelledAt.load(), kScanDialTimeout);
  // Only the 32 attempts already started count; no further host reaches a worker after the cancel.
  EXPECT_EQ(out.attempts, 32);
  ASSERT_TRUE(out.ended);
  EXPECT_TRUE(out.ended->is(support::ErrorKind::canceled));
  // The context ended by cancellation, so the outcome does not report a passed deadline.
  EXPECT_FALSE(out.deadlinePassed());
}

TEST(ScanADBNetworks, EndedContextDialsNothing) {
  auto scan = support::withCancel(Context::background());
  // Cancelled before the scan starts, so no host is dialled and ended is already set.
  scan.cancel();
  FakeDial dial;
  std::vector<ScanNetwork> nets{{192, 168, 3, 0}};
  auto out = scanADBNetworks(scan, nets, 5555, dial.func());
  EXPECT_EQ(out.attempts, 0);
  EXPECT_TRUE(dial.addresses.empty());
  EXPECT_TRUE(out.ended);
}

// ---- the reply record ----

constexpr std::string_view kFoundText =
    "Found reachable TCP endpoint(s). Discovery only checked the selected port; it did not "
    "connect to ADB or run shell commands.";
// Appended to kFoundText when hits were found but the scan deadline cut the sweep short.
constexpr std::string_view kPartialText =
    " The 12-second deadline was reached, so results may be partial.";
// Used when a sweep ended early with no hit, whether by deadline or by cancellation.
constexpr std::string_view kStoppedText =
    "Discovery stopped before completion. Retry while the Bridge remains open.";
constexpr std::string_view kNothingText =
    "No reachable TCP ADB port was found on the scanned private networks. Enable Network ADB "
    "debugging on the device, confirm both devices are on the same Wi-Fi, then retry or enter "
    "the device's private IPv4 host as a hint.";
constexpr std::string_view kNoNetworkText =
    "No private IPv4 /24 network was found. Connect to a private Wi-Fi or Ethernet network and "
    "try again, or provide a private IPv4 host as a scan hint.";
// What the handler reports when the request or the bridge cancels the scan.
constexpr std::string_view kCancelledText =
    "Discovery was cancelled because the Bridge is closing or the request ended.";

TEST(PerformADBScan, CompletedSweepWithAndWithoutHits) {
  FakeDial dial;
  auto empty =
      performADBScan(Context::background(), std::nullopt, 5555, dial.func(), listOf({kWifi}));
  EXPECT_EQ(empty.State, "empty");
  EXPECT_EQ(empty.Message, kNothingText);
  EXPECT_EQ(empty.Networks, (Strings{"192.168.1.0/24"}));
  // One /24 swept with no hit gives State "empty" and 254 scanned hosts.
  EXPECT_EQ(empty.ScannedHosts, 254);
  EXPECT_TRUE(empty.Results.empty());

  dial.open = {"192.168.1.7"};
  auto found = performADBScan(Context::background(), IPv4Address{10, 0, 5, 77}, 5555, dial.func(),
                              listOf({kWifi}));
  EXPECT_EQ(found.State, "success");
  EXPECT_EQ(found.Message, kFoundText);
  EXPECT_EQ(found.Networks, (Strings{"10.0.5.0/24", "192.168.1.0/24"}));
  EXPECT_EQ(found.ScannedHosts, 508);
  ASSERT_EQ(found.Results.size(), 1u);
  EXPECT_EQ(found.Results[0].Host, "192.168.1.7");
}

// Which sentence a sweep gets depends on hits and on how the scan context ended; the
// timing that leads there is covered by the sweep and handler tests.
struct SweepRow {
  bool hit;
  std::optional<support::ErrorKind> ended;
  std::string state;
  std::string message;
};

// Names the case in test listings and failure messages.
void PrintTo(const SweepRow& c, std::ostream* os) {
  *os << (c.hit ? "hit, " : "no hit, ")
      << (c.ended ? support::errorKindName(*c.ended) : "not ended");
}

class RecordSweep : public testing::TestWithParam<SweepRow> {};

TEST_P(RecordSweep, WordsTheOutcome) {
  const auto& row = GetParam();
  SweepOutcome sweep;
  sweep.attempts = 17;
  if (row.hit) sweep.results.push_back(adbScanResult{"192.168.1.4", 5555, "", ""});
  // The error as the scan context gives it when it ends that way.
  if (row.ended) {
    // The error comes from a real context ended the named way, so recordSweep sees the same error
    // kind a scan would produce. A deadline ending uses expireAfter(0) followed by wait; any other
    // ending uses cancel.
    auto scan = support::withCancel(Context::background());
    if (*row.ended == support::ErrorKind::deadlineExceeded) {
      scan.expireAfter(std::chrono::milliseconds(0));
      scan.ctx().wait();
    } else {
      scan.cancel();
    }
    sweep.ended = scan.ctx().err();
  }
  adbScanResponse r;
  recordSweep(r, sweep);
  EXPECT_EQ(r.State, row.state);
  EXPECT_EQ(r.Message, row.message);
  // attempts becomes ScannedHosts unchanged.
  EXPECT_EQ(r.ScannedHosts, 17);
  EXPECT_EQ(r.Results.size(), row.hit ? 1u : 0u);
}

// Any hit gives "success", with the partial note only when the deadline ended the sweep. Without
// hits, an ended sweep is "actionable_failure" with kStoppedText however it ended, and an unended
// sweep is "empty".
INSTANTIATE_TEST_SUITE_P(
    PerformADBScan, RecordSweep,
    testing::Values(SweepRow{true, std::nullopt, "success", std::string(kFoundText)},
                    SweepRow{true, support::ErrorKind::deadlineExceeded, "success",
                             std::string(kFoundText) + std::string(kPartialText)},
                    SweepRow{true, support::ErrorKind::canceled, "success",
                             std::string(kFoundText)},
                    SweepRow{false, support::ErrorKind::deadlineExceeded, "actionable_failure",
                             std::string(kStoppedText)},
                    SweepRow{false, support::ErrorKind::canceled, "actionable_failure",
                             std::string(kStoppedText)},
                    SweepRow{false, std::nullopt, "empty", std::string(kNothingText)}));

TEST(PerformADBScan, DeadlineWithoutHitsStopsTheSweep) {
  // Every blackhole attempt waits for its context, so the 100 ms deadline ends the sweep before
  // all 254 hosts are tried.
  auto scan = support::withDeadline(Context::background(), std::chrono::milliseconds(100));
  auto stopped = performADBScan(scan, std::nullopt, 5555, blackhole, listOf({kWifi}));
  EXPECT_EQ(stopped.State, "actionable_failure");
  EXPECT_EQ(stopped.Message, kStoppedText);
  EXPECT_EQ(stopped.Networks, (Strings{"192.168.1.0/24"}));
  EXPECT_LT(stopped.ScannedHosts, 254);
}

TEST(PerformADBScan, NoSweepWithoutNetworksOrInterfaceList) {
  FakeDial dial;
  auto none = performADBScan(Context::background(), std::nullopt, 5555, dial.func(),
                             listOf({iface("eth0", {v4(169, 254, 1, 1, 16)})}));
  EXPECT_EQ(none.State, "empty");
  EXPECT_EQ(none.Message, kNoNetworkText);
  // Pins the JSON field order and shows empty networks and results written as empty arrays.
  EXPECT_EQ(support::encodeJSON(toJSON(none)),
            R"({"state":"empty","message":")" + std::string(kNoNetworkText) +
                R"(","port":5555,"networks":[],"scannedHosts":0,"results":[]})");

  InterfaceListFunc broken = [] {
    return support::Result<std::vector<NetInterface>>(support::fail("getifaddrs: denied"));
  };
  // The interface error ends the scan before any dial. Its message is prefixed, the hint's network
  // is still listed, and ScannedHosts stays 0.
  auto failed =
      performADBScan(Context::background(), IPv4Address{10, 1, 1, 1}, 5555, dial.func(), broken);
  EXPECT_EQ(failed.State, "actionable_failure");
  EXPECT_EQ(failed.Message, "Could not inspect local network interfaces: getifaddrs: denied");
  EXPECT_EQ(failed.Networks, (Strings{"10.1.1.0/24"}));
  EXPECT_EQ(failed.ScannedHosts, 0);
  EXPECT_TRUE(dial.addresses.empty());
}

// ---- the handler ----

class ScanHandler : public testing::Test {
 protected:
  service::app bridge{"", "token", nullptr};
  FakeDial dial;
  // The interface list, dial and scan deadline that the handler uses; tests swap dial or deadline
  // before calling run.
  ScanSeams seams{listOf({kWifi}), dial.func(), kScanDeadline};

  // Sends body as the request stream to /api/adb/scan with the given method and context, and
  // returns the reply once scanADB returns.
  service::Reply run(std::string method, std::string body, Context ctx = Context::background()) {
    service::Request request(std::move(method), "/api/adb/scan", {}, std::move(ctx),
                             std::make_shared<support::StringReader>(std::move(body)));
    service::Reply reply;
    scanADB(bridge, request, reply, seams);
    return reply;
  }
};

struct BodyCase {
  std::string body;
  int status;
  std::string contains;  // a piece of the reply body
};

// Names the case in test listings and failure messages.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.body); }

class ScanRequestBody : public ScanHandler, public testing::WithParamInterface<BodyCase> {};

TEST_P(ScanRequestBody, DecodesStrictly) {
  const auto& c = GetParam();
  auto reply = run("POST", c.body);
  EXPECT_EQ(reply.status, c.status) << reply.body;
  EXPECT_NE(reply.body.find(c.contains), std::string::npos) << reply.body;
  // Whether the request succeeds or is refused, it must leave the bridge free for the next
  // operation.
  EXPECT_FALSE(bridge.busy());
}

const std::string kInvalidReq = R"({"error":"invalid scan request","kind":"invalid_request"})";
const std::string kExpectedOne =
    R"({"error":"expected one scan request","kind":"invalid_request"})";
const std::string kPortErr =
    R"({"error":"port must be between 1 and 65535","kind":"invalid_port"})";
const std::string kHintErr =
    R"x({"error":"scan hint must be a private IPv4 address (10/8, 172.16/12, or 192.168/16)","kind":"invalid_scan_hint"})x";

INSTANTIATE_TEST_SUITE_P(
    ScanHandler, ScanRequestBody,
    testing::Values(
        BodyCase{"{}", 200, R"("port":5555,"networks":["192.168.1.0/24"],"scannedHosts":254)"},
        BodyCase{"null", 200, R"("port":5555,)"},
        BodyCase{R"({"host":"","port":0})", 200, R"("port":5555,)"},
        BodyCase{" \r\n{\"HOST\":\" 10.0.5.77 \",\"Port\":5556}\n\t", 200,
                 R"("port":5556,"networks":["10.0.5.0/24","192.168.1.0/24"],"scannedHosts":508)"},
        BodyCase{std::string(4094, ' ') + "{}", 200, R"("state":"empty")"},
        BodyCase{"", 400, kInvalidReq}, BodyCase{"   ", 400, kInvalidReq},
        BodyCase{R"({"host":"10.0.0.1")", 400, kInvalidReq},
        BodyCase{R"({"extra":1})", 400, kInvalidReq},
        BodyCase{R"({"host":"","extra":null})", 400, kInvalidReq},
        BodyCase{R"({"port":5555.0})", 400, kInvalidReq},
        BodyCase{R"({"port":"5555"})", 400, kInvalidReq},
        BodyCase{R"({"port":1e3})", 400, kInvalidReq}, BodyCase{R"({"host":5})", 400, kInvalidReq},
        BodyCase{R"({"port":18446744073709551615})", 400, kInvalidReq},
        BodyCase{"[]", 400, kInvalidReq}, BodyCase{std::string(4095, ' ') + "{}", 400, kInvalidReq},
        BodyCase{"{} {}", 400, kExpectedOne}, BodyCase{"{}x", 400, kExpectedOne},
        BodyCase{"{}" + std::string(4095, ' '), 400, kExpectedOne},
        BodyCase{R"({"port":-1})", 400, kPortErr}, BodyCase{R"({"port":65536})", 400, kPortErr},
        BodyCase{R"({"port":-1,"host":"8.8.8.8"})", 400, kPortErr},
        BodyCase{R"({"host":"169.254.1.1"})", 400, kHintErr}));

TEST_F(ScanHandler, OnlyPost) {
  auto reply = run("GET", "{}");
  EXPECT_EQ(reply.status, 405);
  // Refused before decoding, with a plain-text body and no dial.
  EXPECT_EQ(reply.body, "method not allowed\n");
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(dial.addresses.empty());
}

TEST_F(ScanHandler, RepliesWithTheRecordAndPublishesIt) {
  dial.open = {"192.168.1.2", "192.168.1.10"};
  // An earlier status that the scan's record must replace.
  bridge.update(service::Step::installing, "earlier");
  auto reply = run("POST", R"({"port":5555})");
  EXPECT_EQ(reply.status, 200);
  std::string suggestion =
      "ADB's TCP port is reachable. Select this host to connect through the Bridge and approve "
      "the debugging prompt on the device if asked.";
  EXPECT_EQ(reply.body, R"({"state":"success","message":")" + std::string(kFoundText) +
                            R"(","port":5555,"networks":["192.168.1.0/24"],"scannedHosts":254,)"
                            R"("results":[{"host":"192.168.1.10","port":5555,)"
                            R"("status":"adb_port_reachable","suggestion":")" +
                            suggestion +
                            R"("},{"host":"192.168.1.2","port":5555,)"
                            R"("status":"adb_port_reachable","suggestion":")" +
                            suggestion + "\"}]}\n");
  EXPECT_EQ(bridge.currentStatus().State, "success");
  EXPECT_EQ(bridge.currentStatus().Message, kFoundText);
  EXPECT_EQ(bridge.currentStatus().Op, service::Operation::scan);
  EXPECT_EQ(bridge.currentStatus().CurrentStep, service::Step::done);
  EXPECT_FALSE(bridge.currentStatus().Kind);
  EXPECT_FALSE(bridge.busy());
}

TEST_F(ScanHandler, RefusedWhileAnotherOperationRuns) {
  // Holds the bridge with another operation so the scan finds it busy.
  ASSERT_TRUE(bridge.begin(service::Operation::uploadInstall));
  bridge.update(service::Step::installing, "Installing…");
  auto reply = run("POST", "{}");
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body, "{\"error\":\"another ADB operation is running\",\"kind\":\"busy\"}\n");
  // The refused scan leaves the running operation's status and its claim on the bridge untouched.
  EXPECT_EQ(bridge.currentStatus().State, "installing");
  EXPECT_EQ(bridge.currentStatus().Message, "Installing…");
  EXPECT_TRUE(bridge.busy());
  EXPECT_TRUE(dial.addresses.empty());
}

TEST_F(ScanHandler, RequestEndingMidScanCancelsIt) {
  auto requestCtx = support::withCancel(Context::background());
  // The scan's attempt ends once the request context is cancelled, so blackhole returns instead of
  // waiting out its dial time.
  seams.dial = [&](const Context& ctx, const support::IPv4Endpoint& a) {
    requestCtx.cancel();  // the client goes away while the first host is dialled
    return blackhole(ctx, a);
  };
  auto reply = run("POST", "{}", requestCtx);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(
      reply.body.find(R"({"state":"actionable_failure","message":")" + std::string(kCancelledText) +
                      R"(","port":5555,)"
                      R"("networks":["192.168.1.0/24"],)"),
      std::string::npos)
      << reply.body;
  EXPECT_EQ(bridge.currentStatus().State, "actionable_failure");
  EXPECT_EQ(bridge.currentStatus().Message, kCancelledText);
  // The status keeps the canceled kind, while the JSON body writes it as "cancelled".
  EXPECT_EQ(bridge.currentStatus().Kind, support::ErrorKind::canceled);
  EXPECT_NE(reply.body.find(R"("kind":"cancelled")"), std::string::npos) << reply.body;
  EXPECT_FALSE(bridge.busy());
}

TEST_F(ScanHandler, BridgeClosingCancelsIt) {
  // Cancelling the bridge's operations before the request still stops this scan before its first
  // dial.
  bridge.cancelOperations();
  auto reply = run("POST", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(std::string(kCancelledText)), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find(R"("scannedHosts":0)"), std::string::npos) << reply.body;
  EXPECT_TRUE(dial.addresses.empty());
  EXPECT_EQ(bridge.currentStatus().Message, kCancelledText);
  EXPECT_FALSE(bridge.busy());
}

TEST_F(ScanHandler, OwnDeadlineKeepsTheSweepOutcome) {
  // Only the scan's own deadline passes here, so the reply keeps recordSweep's stopped wording
  // rather than the cancellation text.
  seams.deadline = std::chrono::milliseconds(100);
  seams.dial = blackhole;
  auto reply = run("POST", "{}");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(
      reply.body.find(R"({"state":"actionable_failure","message":")" + std::string(kStoppedText)),
      std::string::npos)
      << reply.body;
  EXPECT_EQ(bridge.currentStatus().Message, kStoppedText);
  EXPECT_EQ(bridge.currentStatus().Kind, support::ErrorKind::deadlineExceeded);
  EXPECT_FALSE(bridge.busy());
}

}  // namespace
}  // namespace kestrova::network
