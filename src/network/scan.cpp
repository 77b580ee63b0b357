/*
 * Answers the scan request: the handler checks the method, decodes a capped JSON body with an
 * optional host hint and port, fills in and range-checks the port, claims the bridge's operation
 * slot, and runs performADBScan under a deadline context that the request's own context can
 * cancel. performADBScan selects up to two private /24 networks from the hint and the active
 * interfaces, then sweeps hosts .1 to .254 of each with a pool of worker threads. A JobQueue feeds
 * those workers one host at a time. A host counts as reachable when a TCP connect to the port
 * succeeds, and the connection is closed at once. The outcome is worded into the reply's state and
 * message.
 */
#include "network/scan.hpp"

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "service/replies.hpp"
#include "support/json.hpp"

namespace kestrova::network {
namespace {

namespace state = service::state;

// The same status and suggestion go into every result entry, whatever host it names.
constexpr std::string_view kReachableStatus = "adb_port_reachable";
constexpr std::string_view kReachableSuggestion =
    "ADB's TCP port is reachable. Select this host to connect through the Bridge and approve "
    "the debugging prompt on the device if asked.";

// The interface error's own text is appended after this prefix.
constexpr std::string_view kInterfacesUnreadable = "Could not inspect local network interfaces: ";
constexpr std::string_view kNoNetwork =
    "No private IPv4 /24 network was found. Connect to a private Wi-Fi or Ethernet network and "
    "try again, or provide a private IPv4 host as a scan hint.";
constexpr std::string_view kFound =
    "Found reachable TCP endpoint(s). Discovery only checked the selected port; it did not "
    "connect to ADB or run shell commands.";
constexpr std::string_view kPartial =
    " The 12-second deadline was reached, so results may be partial.";
// A change to kScanDeadline stops the build here until kPartial's sentence is changed to match.
static_assert(kScanDeadline == std::chrono::seconds(12),
              "the partial-results sentence names the scan's deadline");
constexpr std::string_view kStoppedEarly =
    "Discovery stopped before completion. Retry while the Bridge remains open.";
constexpr std::string_view kNothingFound =
    "No reachable TCP ADB port was found on the scanned private networks. Enable Network ADB "
    "debugging on the device, confirm both devices are on the same Wi-Fi, then retry or enter "
    "the device's private IPv4 host as a hint.";
constexpr std::string_view kCancelled =
    "Discovery was cancelled because the Bridge is closing or the request ended.";

// Both of these are answered with 400 and invalidRequest: the first when the body's first value
// does not decode, the second when more follows it or the read failed.
constexpr std::string_view kInvalidRequest = "invalid scan request";
constexpr std::string_view kExpectedOne = "expected one scan request";

// A requested port of 0 is replaced by this before the 1 to 65535 range check.
constexpr std::int64_t kDefaultADBPort = 5555;

// Hands one job at a time straight to a free worker; nothing waits in a buffer, so once
// the scan ends no host is left queued behind it.
class JobQueue {
 public:
  // True once a worker has taken the job; false when the scan ended first, in which case
  // the job is withdrawn.
  bool put(IPv4Address job) {
    std::unique_lock lock(mu_);
    if (stopped_) return false;
    offered_ = std::move(job);
    workerCv_.notify_one();
    // The feeder sleeps until a worker has emptied offered_ in take, or until stop. Because
    // offered_ holds a single job, put has one feeding thread only.
    feederCv_.wait(lock, [&] { return !offered_ || stopped_; });
    // If a worker took the job before stop arrived, the slot is already empty and the job counts
    // as taken. Otherwise it is withdrawn here, so no worker dials it after the scan ended.
    if (!offered_) return true;
    offered_.reset();
    return false;
  }

  // The next job, or none once the queue is closed.
  std::optional<IPv4Address> take() {
    std::unique_lock lock(mu_);
    // A pending job wins over closed_, so a job offered before close is still handed out.
    workerCv_.wait(lock, [&] { return offered_.has_value() || closed_; });
    if (!offered_) return std::nullopt;
    std::optional<IPv4Address> job = offered_;
    offered_.reset();
    // This wakes the feeder blocked in put, which then returns true.
    feederCv_.notify_one();
    return job;
  }

  // This runs from the context's onDone callback. It only releases a blocked put and makes later
  // puts fail; idle workers keep waiting until close.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    feederCv_.notify_all();
  }

  // Called once feeding is over. Every idle worker wakes, take returns none, and each sweepWorker
  // loop ends.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    workerCv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable workerCv_;
  std::condition_variable feederCv_;
  // This holds at most one job between put and take; empty means the slot is free.
  std::optional<IPv4Address> offered_;
  // stopped_ ends feeding and closed_ ends taking. They are kept apart so that a stopped scan
  // still lets workers leave through close.
  bool stopped_ = false;
  bool closed_ = false;
};

// Runs on each worker thread until take returns none. It writes only its own hits vector; attempts
// is shared among the workers and counted atomically.
void sweepWorker(const support::Context& ctx, JobQueue& jobs, int port, const adbScanDialFunc& dial,
                 std::atomic<std::int32_t>& attempts, std::vector<IPv4Address>& hits) {
  while (auto host = jobs.take()) {
    if (ctx.done()) continue;  // drain what is left without dialling
    // Only hosts actually dialled are counted, so after cancellation ScannedHosts can be below the
    // number of hosts listed.
    attempts.fetch_add(1, std::memory_order_relaxed);
    auto conn = [&] {
      // Each attempt gets its own 500 ms deadline derived from ctx, so it also ends early when the
      // whole scan is cancelled.
      auto attempt = support::withDeadline(ctx, kScanDialTimeout);
      return dial(attempt, support::IPv4Endpoint{*host, static_cast<std::uint16_t>(port)});
    }();
    if (!conn) continue;
    conn->close();  // the handshake is all we wanted to know
    hits.push_back(*host);
  }
}

// Refuses an address with no prefix length, a negative one, or one wider than the address. For
// example, 33 is refused for a 4-byte address, which has 32 bits.
bool hasUsablePrefix(const platform::InterfaceAddress& a) {
  if (!a.prefixLength || *a.prefixLength < 0) return false;
  return static_cast<std::size_t>(*a.prefixLength) <= a.bytes.size() * 8;
}

struct BodyRead {
  std::string data;
  bool failed = false;  // a read failed, or would have gone past the cap
};

// Reads the body through the cap, keeping what arrived before a failing read: whether
// the failure hurts depends on whether the first value was already complete.
BodyRead readCappedBody(service::Request& request) {
  BodyRead out;
  // The reader stops at kMaxScanBody, 4096 bytes.
  auto body = service::capBody(request, kMaxScanBody);
  char buf[1024];
  for (;;) {
    auto n = body->read(buf);
    // An empty result from read means the read failed; the bytes that arrived before it are kept.
    if (!n) {
      out.failed = true;
      break;
    }
    // Zero bytes read marks the end of the body.
    if (*n == 0) break;
    out.data.append(buf, *n);
  }
  return out;
}

// Accepts one JSON object with an optional string host and an optional integer port, and refuses
// unknown keys.
support::Result<support::JsonRecord> decodeScanRequest(service::Request& request) {
  static constexpr support::JsonField fields[] = {{"host", support::JsonKind::string},
                                                  {"port", support::JsonKind::integer}};
  BodyRead body = readCappedBody(request);
  auto decoded = support::decodeRecord(body.data, fields, support::UnknownKeys::refuse);
  if (!decoded)
    return support::fail(std::string(kInvalidRequest), support::ErrorKind::invalidRequest);
  // An undecodable prefix reports invalid scan request even when the read failed. A complete first
  // value followed by non-space bytes, or by a failed read, reports expected one scan request.
  if (!support::onlyJsonSpace(std::string_view(body.data).substr(decoded->end)) || body.failed) {
    return support::fail(std::string(kExpectedOne), support::ErrorKind::invalidRequest);
  }
  return std::move(decoded->record);
}

}  // namespace

// Networks and results are written as arrays even when empty, and kind appears only when Failure
// is set.
boost::json::value toJSON(const adbScanResponse& response) {
  boost::json::object o;
  o["state"] = response.State;
  o["message"] = response.Message;
  o["port"] = response.Port;
  boost::json::array networks;
  for (const auto& n : response.Networks) networks.emplace_back(n);
  o["networks"] = std::move(networks);
  o["scannedHosts"] = response.ScannedHosts;
  boost::json::array results;
  for (const auto& r : response.Results) {
    boost::json::object e;
    e["host"] = r.Host;
    e["port"] = r.Port;
    e["status"] = r.Status;
    e["suggestion"] = r.Suggestion;
    results.emplace_back(std::move(e));
  }
  o["results"] = std::move(results);
  if (response.Failure) o["kind"] = support::errorKindName(*response.Failure);
  return o;
}

support::Result<platform::TcpConnection> systemDial(const support::Context& ctx,
                                                    const support::IPv4Endpoint& address) {
  return platform::dialTCP4(ctx, address);
}

std::string cidrText(const ScanNetwork& network) { return formatIPv4(network) + "/24"; }

// The hint is added first, so its network keeps one of the two places even when the interfaces
// bring more. When the interface list fails, the hint's network is returned together with err.
SelectedNetworks scanNetworks(std::optional<IPv4Address> hint,
                              const InterfaceListFunc& interfaces) {
  SelectedNetworks out;
  auto add = [&](std::span<const std::uint8_t> ip) {
    auto v4 = ipv4Form(ip);
    // Addresses that are not IPv4 or not RFC 1918 are dropped without error, and so is any network
    // past the cap of two.
    if (!v4 || !isRFC1918IPv4(*v4) || out.networks.size() >= kMaxScanNetworks) return;
    // Always the address's own /24, whatever prefix the interface has: a /8 would be
    // far too many hosts to sweep.
    ScanNetwork network{(*v4)[0], (*v4)[1], (*v4)[2], 0};
    if (std::find(out.networks.begin(), out.networks.end(), network) != out.networks.end()) {
      return;
    }
    out.networks.push_back(network);
  };

  if (hint) add(*hint);
  auto list = interfaces();
  // performADBScan treats err as a failure even when the hint's network is already selected.
  if (!list) {
    out.err = list.error();
    return out;
  }
  for (const auto& iface : *list) {
    if (out.networks.size() >= kMaxScanNetworks) break;
    // Interfaces that are down, loopback, or whose addresses could not be read are skipped.
    if (!iface.up || iface.loopback || iface.addressError) continue;
    for (const auto& a : iface.addresses) {
      if (!hasUsablePrefix(a)) continue;
      add(a.bytes);
      if (out.networks.size() >= kMaxScanNetworks) break;
    }
  }
  return out;
}

SweepOutcome scanADBNetworks(const support::Context& ctx, std::span<const ScanNetwork> networks,
                             int port, const adbScanDialFunc& dial) {
  std::vector<IPv4Address> hosts;
  hosts.reserve(kMaxScanHosts);
  for (const auto& n : networks) {
    // The network (.0) and broadcast (.255) addresses are left out. Two networks give 2 × 254 =
    // 508 hosts, under the 512 cap.
    for (int last = 1; last <= 254 && hosts.size() < kMaxScanHosts; ++last) {
      hosts.push_back(IPv4Address{n[0], n[1], n[2], static_cast<std::uint8_t>(last)});
    }
  }

  SweepOutcome out;
  std::atomic<std::int32_t> attempts{0};
  if (!hosts.empty()) {
    JobQueue jobs;
    // There are never more threads than hosts; a host list of 10 starts only 10 workers.
    std::size_t count = std::min(hosts.size(), kScanWorkers);
    // Each worker keeps its own hits, so reporting never waits and needs no lock.
    std::vector<std::vector<IPv4Address>> hits(count);
    {
      // When ctx ends, the callback makes put return false and the feeding loop stops.
      auto stopFeeding = ctx.onDone([&jobs] { jobs.stop(); });
      std::vector<std::jthread> workers;
      workers.reserve(count);
      try {
        for (std::size_t i = 0; i < count; ++i) {
          workers.emplace_back([&, i] { sweepWorker(ctx, jobs, port, dial, attempts, hits[i]); });
        }
      } catch (const std::system_error&) {
        // Out of threads: sweep with the workers that did start.
      }
      // With no worker started, put would block until the context ended, so feeding is skipped and
      // the sweep reports zero attempts.
      if (!workers.empty()) {
        for (const auto& host : hosts) {
          // put fails only after stop, that is once ctx has ended; the remaining hosts are never
          // offered.
          if (!jobs.put(host)) break;
        }
      }
      // close must follow feeding, or workers could leave while hosts remain. join then waits for
      // dials still in progress, each bounded by its 500 ms deadline.
      jobs.close();
      for (auto& w : workers) w.join();
      // Dropping the handle here, while jobs still exists, keeps the callback from reaching a
      // destroyed queue.
      stopFeeding.reset();
    }
    for (auto& list : hits) {
      for (const auto& host : list) {
        out.results.push_back(adbScanResult{formatIPv4(host), port, std::string(kReachableStatus),
                                            std::string(kReachableSuggestion)});
      }
    }
    std::sort(out.results.begin(), out.results.end(),
              [](const adbScanResult& a, const adbScanResult& b) { return a.Host < b.Host; });
  }
  out.attempts = attempts.load();
  // Records why ctx ended, so that recordSweep can tell a deadline from a cancellation; it is
  // empty if the sweep finished first.
  out.ended = ctx.err();
  return out;
}

// Any hit means success. The partial-results sentence is added only when the deadline passed. With
// no hits, an ended context is an actionable failure carrying the error's kind, and otherwise the
// state is empty.
void recordSweep(adbScanResponse& response, SweepOutcome sweep) {
  response.ScannedHosts = sweep.attempts;
  response.Results = std::move(sweep.results);
  if (!response.Results.empty()) {
    response.State = state::success;
    response.Message = kFound;
    if (sweep.deadlinePassed()) response.Message += kPartial;
  } else if (sweep.ended) {
    response.State = state::actionableFailure;
    response.Message = kStoppedEarly;
    response.Failure = sweep.ended->kind();
  } else {
    response.State = state::empty;
    response.Message = kNothingFound;
  }
}

adbScanResponse performADBScan(const support::Context& ctx, std::optional<IPv4Address> hint,
                               int port, const adbScanDialFunc& dial,
                               const InterfaceListFunc& interfaces) {
  SelectedNetworks selected = scanNetworks(hint, interfaces);
  adbScanResponse r;
  r.State = state::empty;
  r.Port = port;
  // Networks are listed in the reply even when the interface read fails, since the hint's network
  // may already be selected.
  for (const auto& n : selected.networks) r.Networks.push_back(cidrText(n));

  // Unreadable interfaces end the scan before any dial, even when a valid hint was given.
  if (selected.err) {
    r.State = state::actionableFailure;
    r.Message = std::string(kInterfacesUnreadable) + selected.err->text();
    r.Failure = support::ErrorKind::interfacesUnreadable;
    return r;
  }
  if (selected.networks.empty()) {
    r.Message = kNoNetwork;
    return r;
  }

  recordSweep(r, scanADBNetworks(ctx, selected.networks, port, dial));
  return r;
}

void scanADB(service::app& bridge, service::Request& request, service::Reply& reply,
             const ScanSeams& seams) {
  if (request.method() != "POST") {
    service::plainError(reply, 405, service::kMethodNotAllowed);
    return;
  }
  auto scanRequest = decodeScanRequest(request);
  if (!scanRequest) {
    service::writeError(reply, 400, scanRequest.error());
    return;
  }
  std::int64_t port = scanRequest->integer("port");
  if (port == 0) port = kDefaultADBPort;
  // The range check comes after the default, so 70000 or -1 are refused with invalidPort while 0
  // becomes 5555.
  if (port < 1 || port > 65535) {
    service::writeError(reply, 400,
                        support::Error(std::string(kPortRange), support::ErrorKind::invalidPort));
    return;
  }
  auto hint = validateScanHint(scanRequest->string("host"));
  if (!hint) {
    service::writeError(reply, 400, hint.error());
    return;
  }
  // Only one ADB operation runs at a time. A refused begin gets 409, and a claimed one is reported
  // to bridge.finish below.
  if (!bridge.begin(service::Operation::scan)) {
    service::writeError(reply, 409, service::anotherADBOperation());
    return;
  }

  adbScanResponse response;
  {
    // Destroyed in reverse order: the request link goes first, then the scan context is
    // cancelled, so the callback can never touch a released context.
    support::CancelableContext scan = support::withDeadline(bridge.ctx(), seams.deadline);
    support::OnDoneHandle link = request.ctx().onDone([&scan] { scan.cancel(); });

    response = performADBScan(scan, *hint, static_cast<int>(port), seams.dial, seams.interfaces);
    // A cancellation overrides whatever the sweep reported, found hosts included. An end by the
    // deadline keeps the sweep's own wording.
    if (scan.ctx().done() && !scan.ctx().deadlineExceeded()) {
      response.State = state::actionableFailure;
      response.Message = kCancelled;
      response.Failure = support::ErrorKind::canceled;
    }
    bridge.finish(
        service::Outcome{response.State, response.Message, response.Failure, std::nullopt});
    service::writeJSON(reply, 200, toJSON(response));
  }
}

}  // namespace kestrova::network
