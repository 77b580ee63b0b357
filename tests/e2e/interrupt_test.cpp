// kestrova-test-label: concurrency
// Ctrl+C in the middle of each device operation, against the real binary. The bridge must
// stop what runs (its adb child ended, its workspace removed), write the operation's final
// status, answer a request that was under way when the signal came, and exit with status
// 0 well before any operation's own deadline would have ended it.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>

#include "e2e/fixtures.hpp"
#include "e2e/harness.hpp"

namespace kestrova::e2e {
namespace {

// The graceful shutdown may take 5 s; a little more for process start and exit on a
// busy machine. A bridge that does not cancel its operations waits for their own
// deadlines instead: 30 s or more for each of them.
constexpr auto kExitBound = 8s;

// The pids of the processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) out.push_back(std::stoi(name));
  }
  return out;
}

// A process that ended is gone, or at most a zombie nobody reaped.
bool running(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// True when the bridge has taken every byte sent to it off its sockets: a request begun on
// a kept-alive connection then counts as under way.
bool bridgeReadEverything(const Netns& ns) {
  std::string out;
  if (ns.exec("ss -Htn state established", &out) != 0) return false;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string recvQ, sendQ, local;
    fields >> recvQ >> sendQ >> local;
    if (local.ends_with(":8765") && recvQ != "0") return false;
  }
  return true;
}

// Status requests under way when the signal comes: keep-alive connections, each with its
// next request's header half sent, which the shutdown must let finish. A background
// operation may remove its workspace a moment before it writes its final status, so there
// are a few, finished one after another until one shows a final state.
class LateStatusRequests {
 public:
  explicit LateStatusRequests(const Netns& ns) {
    conns_.reserve(3);
    for (int i = 0; i < 3; ++i) {
      auto& c = conns_.emplace_back(testing::RawConnection::open(8765, ns.name()));
      if (!c.send(testing::buildRequest("GET", "/health")) || !c.readResponse() ||
          !c.send("GET /api/status HTTP/1.1\r\n")) {
        return;
      }
    }
    ready_ = waitUntil([&] { return bridgeReadEverything(ns); });
  }
  bool ready() const { return ready_; }
  std::optional<testing::RawResponse> finish() {
    static const std::regex running("\"state\":\"(disconnected|connected|installing)\"");
    std::optional<testing::RawResponse> last;
    while (next_ < conns_.size()) {
      auto& c = conns_[next_++];
      c.send("Host: 127.0.0.1:8765\r\n\r\n");
      last = c.readResponse(10s);
      if (!last || !std::regex_search(last->body, running)) break;
    }
    // The ones not needed leave, so the shutdown does not wait for their headers.
    for (; next_ < conns_.size(); ++next_) conns_[next_].close();
    return last;
  }

 private:
  std::vector<testing::RawConnection> conns_;
  std::size_t next_ = 0;
  bool ready_ = false;
};

// One operation to interrupt. start() begins it and returns once it is demonstrably under
// way; ended() turns true once it has wound up after the signal.
struct Operation {
  Bridge& bridge;
  AdbFixture& fx;
  std::optional<testing::RawConnection> conn;  // the request that carries the operation
  std::optional<testing::RawResponse> reply;   // its answer, for request-bound operations
  std::jthread sender;                         // streams an upload body
};

struct Case {
  const char* name;
  std::string adbScript;    // empty: no adb rules needed
  std::string relayScript;  // empty: no relay
  bool lan = false;
  std::function<bool(Operation&)> start;
  // Expected after the signal: the operation's own reply (request-bound operations) and
  // the final status record, as patterns.
  std::string replyPattern;
  std::string statusPattern;
  bool adbChild = false;  // adb runs as the bridge's child when the signal comes
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// adb that gets as far as the given command and hangs there until it is killed.
std::string adbHangingAt(const std::string& command) {
  return "match start-server\nout \"\"\n"
         "match connect\nout \"connected to 10.77.0.5:5555\\n\"\n"
         "match -s * get-state\nout \"device\\n\"\n"
         "match -s * " +
         command + "\nsleep 600000\n";
}

bool adbCalled(const AdbFixture& fx, const std::string& word) {
  return slurp(fx.log).find("\"" + word + "\"") != std::string::npos;
}

// The request that carries a request-bound operation, sent on a connection of its own
// whose reply is read after the signal.
bool sendOperation(Operation& run, const std::string& path, const std::string& body) {
  run.conn.emplace(testing::RawConnection::open(8765, run.bridge.ns().name()));
  return run.conn->send(testing::buildRequest("POST", path,
                                              {{"Origin", "http://127.0.0.1:8765"},
                                               {"X-CSRF-Token", run.bridge.token()},
                                               {"Content-Type", "application/json"}},
                                              body));
}

const std::string kCancelledScan =
    "Discovery was cancelled because the Bridge is closing or the request ended.";

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back(
      {"InstallWhoseAdbHangs", adbHangingAt("install"), "", false,
       [](Operation& run) {
         auto r = upload(
             run.bridge,
             multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk", apkBytes(4096)}}), "b");
         return r && r->status == 202 && waitUntil([&] { return adbCalled(run.fx, "install"); });
       },
       "",
       R"(\{"state":"actionable_failure","message":"Installation failed[^"]*exit status 1[^"]*","operation":"upload_install","step":"done","run":1,"kind":"[a-z_]+"\}\n)",
       true});
  out.push_back(
      {"ShellCommand", adbHangingAt("shell"), "", false,
       [](Operation& run) {
         return sendOperation(run, "/api/adb/shell",
                              R"({"host":"10.77.0.5","port":"","command":"sleep 999"})") &&
                waitUntil([&] { return adbCalled(run.fx, "shell"); });
       },
       R"((?=.*"ok":false)(?=.*"error":"command timed out or Bridge closed").*\n)",
       R"(\{"state":"actionable_failure","message":"ADB shell command failed\.","operation":"shell","step":"done","run":1,"kind":"cancelled"\}\n)",
       true});
  out.push_back({"Scan", "", "", true,
                 [](Operation& run) {
                   // Under way once its dials are out: connections to the LAN's port 5555 that no
                   // host there answers.
                   return sendOperation(run, "/api/adb/scan", "{}") &&
                          waitUntil([&] { return scanDialling(run.bridge.ns()); });
                 },
                 R"(\{"state":"actionable_failure","message":")" + kCancelledScan + R"(".*\n)",
                 R"(\{"state":"actionable_failure","message":")" + kCancelledScan +
                     R"(","operation":"scan","step":"done","run":1,"kind":"cancelled"\}\n)"});
  out.push_back(
      {"UploadStillStreaming", adbHangingAt("install"), "", false,
       [](Operation& run) {
         // The header promises 16 MiB; the body comes in small pieces until the bridge
         // stops reading.
         std::string head = multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk", ""}});
         head = head.substr(0, head.find("\r\n--b--"));
         std::string request = testing::buildRequest(
             "POST", "/api/install/upload",
             {{"Origin", "http://127.0.0.1:8765"},
              {"X-CSRF-Token", run.bridge.token()},
              {"Content-Type", "multipart/form-data; boundary=b"}},
             head + std::string("PK\x03\x04", 4) + std::string(16 << 20, 'k'));
         std::string headers = request.substr(0, request.find("\r\n\r\n") + 4);
         std::string body = request.substr(headers.size());
         run.conn.emplace(testing::RawConnection::open(8765, run.bridge.ns().name()));
         if (!run.conn->send(headers)) return false;
         run.sender = std::jthread([&run, body](std::stop_token stop) {
           for (std::size_t at = 0; at < body.size() && !stop.stop_requested(); at += 4096) {
             if (!run.conn->send(std::string_view(body).substr(at, 4096))) return;
             std::this_thread::sleep_for(5ms);  // a slow link, not a synchronisation
           }
         });
         // Under way once the APK's first bytes are on disk in the workspace.
         return waitUntil([&] {
           for (const auto& w : run.fx.box.workspaces()) {
             std::error_code ec;
             if (fs::file_size(run.fx.box.tmp / w / "upload.apk", ec) > 0 && !ec) return true;
           }
           return false;
         });
       },
       R"(\{"error":"could not save upload","kind":"cancelled"\}\n)",
       R"(\{"state":"actionable_failure","message":"could not save upload","operation":"upload_install","step":"done","run":1,"kind":"cancelled"\}\n)"});
  out.push_back(
      {"RelayDownload", adbHangingAt("install"),
       "on /info/123456\n"
       "header Content-Type: application/json\n"
       "body {\"appName\":\"Demo\",\"sizeBytes\":8000000}\n"
       "on /download/123456/chunk/0\n"
       "header Content-Type: application/octet-stream\n"
       "body-size 8000000\n"
       "slow 20 4096\n",
       false,
       [](Operation& run) {
         auto r = run.bridge.postJSON("/api/install/code",
                                      R"({"code":"123456","host":"10.77.0.5","port":""})");
         // Under way once the first chunk is being served.
         return r && r->status == 202 && waitUntil([&] {
                  return slurp(run.fx.box.root / "relay.log")
                             .find("GET /download/123456/chunk/0") != std::string::npos;
                });
       },
       "",
       R"(\{"state":"actionable_failure","message":"Relay download failed: [^"]+","operation":"relay_install","step":"done","run":1,"kind":"cancelled"\}\n)"});
  return out;
}

class Interrupt : public ::testing::TestWithParam<Case> {};

TEST_P(Interrupt, CtrlCEndsTheOperationAndExitsCleanly) {
  const Case& c = GetParam();
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << c.adbScript;
  std::optional<TestLan> lan;
  if (c.lan) lan.emplace(ns);
  std::optional<testing::TestCertificates> certs;
  std::optional<RelayInNamespace> relay;
  auto env = fx.env();
  if (!c.relayScript.empty()) {
    certs.emplace();
    ASSERT_TRUE(certs->ok());
    relay.emplace(ns, *certs, c.relayScript, fx.box.root);
    ASSERT_GT(relay->port(), 0);
    env["KESTROVA_RELAY_ORIGIN"] = "https://localhost:" + std::to_string(relay->port());
    env["SSL_CERT_FILE"] = certs->caFile();
  }
  Bridge bridge(ns, fx.box, env);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  ASSERT_FALSE(bridge.token().empty());

  Operation run{bridge, fx, {}, {}, {}};
  // On every way out the bridge goes first: its end closes the connections a sender may
  // still be blocked on.
  struct StopFirst {
    Bridge& bridge;
    ~StopFirst() { bridge.signal(SIGKILL); }
  } stopFirst{bridge};
  ASSERT_TRUE(c.start(run)) << "the operation never got under way; adb log: " << slurp(fx.log)
                            << "\nstatus: "
                            << bridge.get("/api/status").value_or(testing::RawResponse{}).body;
  std::vector<pid_t> children = childrenOf(bridge.pid());
  if (c.adbChild) ASSERT_FALSE(children.empty()) << "adb runs as the bridge's child";
  LateStatusRequests late(ns);
  ASSERT_TRUE(late.ready());

  auto signalled = std::chrono::steady_clock::now();
  bridge.signal(SIGINT);

  if (run.conn) {
    run.reply = run.conn->readResponse(kExitBound);
    ASSERT_TRUE(run.reply) << "the operation's request got no answer; status: "
                           << late.finish().value_or(testing::RawResponse{}).body << bridge.log();
    EXPECT_TRUE(std::regex_match(run.reply->body, std::regex(c.replyPattern))) << run.reply->body;
  } else {
    // A background operation has wound up once its workspace is gone.
    EXPECT_TRUE(waitUntil([&] { return fx.box.workspaces().empty(); }, kExitBound))
        << "the operation still runs";
  }
  auto status = late.finish();
  ASSERT_TRUE(status) << "the request under way at the signal got no answer";
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(std::regex_match(withoutFacts(status->body), std::regex(c.statusPattern)))
      << status->body;

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      kExitBound - (std::chrono::steady_clock::now() - signalled));
  auto exited = bridge.waitExit(std::max(left, 0ms));
  ASSERT_TRUE(exited) << "still running " << kExitBound.count() << " s after Ctrl+C";
  EXPECT_EQ(*exited, 0) << bridge.log();
  run.sender = {};  // stops and joins the upload's sender
  for (pid_t child : children) EXPECT_FALSE(running(child)) << "child " << child << " left";
  EXPECT_TRUE(fx.box.workspaces().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, Interrupt, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrova::e2e
