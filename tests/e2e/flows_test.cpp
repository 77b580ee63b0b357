// The device flows as a user drives them over HTTP: an upload installed through a
// scripted adb, a shell command, a relay-code install from a loopback HTTPS relay, and a
// discovery scan over a test LAN made of veth addresses inside the bridge's namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/fake_relay_harness.hpp"

namespace kestrova::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The adb of a device that is already authorised: every step answers as the real client.
std::string happyAdb(const fs::path& copyTo) {
  return "match start-server\n"
         "err \"* daemon not running; starting now at tcp:5037\\n* daemon started "
         "successfully\\n\"\n"
         "match connect\n"
         "out \"connected to 10.77.0.5:5555\\n\"\n"
         "match -s * get-state\n"
         "out \"device\\n\"\n"
         "match -s * install -r\n"
         "copy " +
         copyTo.string() +
         "\n"
         "out \"Performing Streamed Install\\nSuccess\\n\"\n"
         "match -s * shell\n"
         "out \"hi <b>&</b>\\n\"\n";
}

struct AdbFixture {
  Sandbox box;
  fs::path script = box.root / "adb.script";
  fs::path log = box.root / "adb.log";
  fs::path copied = box.root / "installed.apk";
  std::map<std::string, std::string> env() const {
    return {{"KESTROVA_ADB_PATH", testProgram("fake_adb")},
            {"KESTROVA_FAKE_ADB_SCRIPT", script.string()},
            {"KESTROVA_FAKE_ADB_LOG", log.string()}};
  }
};

std::string multipart(const std::string& boundary,
                      const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n";
    if (!filename.empty()) body += "Content-Type: application/vnd.android.package-archive\r\n";
    body += "\r\n" + data + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

std::optional<testing::RawResponse> upload(Bridge& bridge, const std::string& body,
                                           const std::string& boundary) {
  return bridge.send(
      testing::buildRequest("POST", "/api/install/upload",
                            {{"Origin", "http://127.0.0.1:8765"},
                             {"X-CSRF-Token", bridge.token()},
                             {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            body));
}

// Polls the status record until a final state appears; returns the last body seen.
std::string waitForFinal(Bridge& bridge, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  std::regex final("\"state\":\"(success|indeterminate|actionable_failure|empty)\"");
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = bridge.get("/api/status")) {
      last = r->body;
      if (std::regex_search(last, final)) return last;
    }
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

std::string apkBytes(std::size_t size) {
  std::string data = std::string("PK\x03\x04", 4);
  while (data.size() < size) data += static_cast<char>(data.size() * 7 % 251);
  return data;
}

TEST(Flows, UploadInstallsTheExactBytesThroughAdb) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();

  std::string apk = apkBytes(3 << 20);
  auto r = upload(bridge,
                  multipart("XyZ", {{"host", "", " 10.77.0.5 "},
                                    {"port", "", ""},
                                    {"apk", "C:\\Users\\me\\Game.APK", apk}}),
                  "XyZ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(r->body, "{\"state\":\"installing\"}\n");
  EXPECT_EQ(waitForFinal(bridge),
            "{\"state\":\"success\",\"message\":\"APK installed successfully.\"}\n");
  EXPECT_EQ(slurp(fx.copied), apk);
  std::string log = slurp(fx.log);
  EXPECT_NE(log.find("[\"start-server\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"connect\",\"10.77.0.5:5555\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("[\"-s\",\"10.77.0.5:5555\",\"get-state\"]"), std::string::npos) << log;
  std::regex install(
      R"(\["-s","10\.77\.0\.5:5555","install","-r","[^"]*/kestrova-bridge-[^"/]+/upload\.apk"\])");
  EXPECT_TRUE(std::regex_search(log, install)) << log;
  EXPECT_TRUE(fx.box.workspaces().empty());
}

TEST(Flows, RefusedUploadsSayWhyAndLeaveNothing) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk.zip", apkBytes(10)}}),
       "only .apk files are accepted"},
      {multipart("b", {{"host", "", "8.8.8.8"}, {"apk", "game.apk", apkBytes(10)}}),
       "enter a private local-network IPv4 address"},
      {multipart("b", {{"host", "", "10.77.0.5"}, {"apk", "game.apk", "<html>"}}),
       "download is not a valid APK/ZIP file"},
      {multipart("b", {{"host", "", "10.77.0.5"}}),
       "multipart field \xE2\x80\x9C"
       "apk\xE2\x80\x9D is required"},
      {"--b\r\nContent-Disposition: form-data; name=\"apk\"; filename=\"a.apk\"\r\n\r\nPK\x03\x04 "
       "cut",
       "could not save upload"},
  };
  for (const auto& c : cases) {
    auto r = upload(bridge, c.body, "b");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"" + c.error + "\"}\n");
    auto status = bridge.get("/api/status");
    EXPECT_EQ(status->body, "{\"state\":\"actionable_failure\",\"message\":\"" + c.error + "\"}\n");
    EXPECT_TRUE(fx.box.workspaces().empty()) << c.error;
  }
  EXPECT_FALSE(fs::exists(fx.log)) << "adb never ran";
}

TEST(Flows, ShellCommandReturnsItsOutput) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  Bridge bridge(ns, fx.box, fx.env());
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto r = bridge.postJSON("/api/adb/shell",
                           R"({"host":"10.77.0.5","port":"","command":"  echo hi  "})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true,\"output\":\"hi \\u003cb\\u003e\\u0026\\u003c/b\\u003e\\n\"}\n");
  EXPECT_NE(slurp(fx.log).find("[\"-s\",\"10.77.0.5:5555\",\"shell\",\"echo hi\"]"),
            std::string::npos);
  EXPECT_EQ(bridge.get("/api/status")->body,
            "{\"state\":\"success\",\"message\":\"ADB shell command completed.\"}\n");
}

// A relay child process inside the bridge's namespace, stopped by its pid.
class RelayInNamespace {
 public:
  RelayInNamespace(const Netns& ns, const testing::TestCertificates& certs,
                   const std::string& script, const fs::path& dir)
      : dir_(dir) {
    std::ofstream(dir / "relay.script") << script;
    std::string ip = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip";
    std::vector<std::string> args = {ip,
                                     "netns",
                                     "exec",
                                     ns.name(),
                                     testProgram("fake_relay"),
                                     "--cert",
                                     certs.certFile(),
                                     "--key",
                                     certs.keyFile(),
                                     "--script",
                                     (dir / "relay.script").string(),
                                     "--log",
                                     (dir / "relay.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "relay.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn(&pid_, ip.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 300 && port_ == 0; ++i) {
      std::this_thread::sleep_for(20ms);
      auto out = slurp(dir / "relay.out");
      if (out.find('\n') != std::string::npos) port_ = std::atoi(out.c_str());
    }
  }
  ~RelayInNamespace() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  int port() const { return port_; }
  std::string requests() const { return slurp(dir_ / "relay.log"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(Flows, RelayCodeInstallsAndAMissingCodeSaysSo) {
  Netns ns;
  AdbFixture fx;
  std::ofstream(fx.script) << happyAdb(fx.copied);
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  RelayInNamespace relay(ns, certs,
                         "apk 123456 20971521 Demo\n"
                         "on /info/654321\nstatus 404 Not Found\nbody   no such code\\n\n",
                         fx.box.root);
  ASSERT_GT(relay.port(), 0);
  auto env = fx.env();
  env["KESTROVA_RELAY_ORIGIN"] = "https://localhost:" + std::to_string(relay.port());
  env["SSL_CERT_FILE"] = certs.caFile();
  Bridge bridge(ns, fx.box, env);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();

  auto r =
      bridge.postJSON("/api/install/code", R"({"code":"123456","host":"10.77.0.5","port":"5555"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202) << r->body;
  EXPECT_EQ(r->body, "{\"state\":\"downloading\"}\n");
  EXPECT_EQ(waitForFinal(bridge, 60s),
            "{\"state\":\"success\",\"message\":\"APK installed successfully.\"}\n");
  std::string installed = slurp(fx.copied);
  ASSERT_EQ(installed.size(), 20971521u);
  EXPECT_EQ(installed.substr(0, 4), std::string("PK\x03\x04", 4));
  std::regex chunks(
      R"(GET /download/123456/chunk/0 ([0-9a-f]{64})\nGET /download/123456/chunk/1 ([0-9a-f]{64})\n)");
  std::smatch m;
  auto requests = relay.requests();
  ASSERT_TRUE(std::regex_search(requests, m, chunks)) << requests;
  EXPECT_EQ(m[1], m[2]) << "one download identifier for every chunk";

  auto missing =
      bridge.postJSON("/api/install/code", R"({"code":"654321","host":"10.77.0.5","port":""})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 202);
  EXPECT_EQ(waitForFinal(bridge),
            "{\"state\":\"actionable_failure\",\"message\":\"Relay download failed: relay returned "
            "HTTP 404: no such code\"}\n");
  EXPECT_TRUE(fx.box.workspaces().empty());
}

// A test LAN: a veth pair in the bridge's namespace. The bridge's side holds .1; the
// "devices" are addresses on the other side, where this test listens; every other address
// of the /24 never answers.
class TestLan {
 public:
  explicit TestLan(const Netns& ns) : ns_(ns) {
    ns.exec(
        "ip link add kva type veth peer name kvb && ip addr add 10.77.5.1/24 dev kva && "
        "ip link set kva up && ip link set kvb up");
  }
  void listen(const std::string& ip) {
    int fd = -1;
    std::thread([&] {
      int nsfd = ::open(("/var/run/netns/" + ns_.name()).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return;
      ::close(nsfd);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(5555);
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        fd = -1;
      }
    }).join();
    if (fd >= 0) listeners_.push_back(fd);
  }
  void addDevice(const std::string& ip) {
    ns_.exec("ip addr add " + ip + "/24 dev kvb");
    // The address needs a moment before it can be bound (duplicate address checks are
    // for IPv6 only, but the kernel may still be bringing the link up).
    for (int i = 0; i < 50; ++i) {
      std::size_t before = listeners_.size();
      listen(ip);
      if (listeners_.size() > before) return;
      std::this_thread::sleep_for(20ms);
    }
  }
  ~TestLan() {
    for (int fd : listeners_) ::close(fd);
  }
  std::size_t listening() const { return listeners_.size(); }

 private:
  const Netns& ns_;
  std::vector<int> listeners_;
};

TEST(Flows, ScanListsTheListeningHostsInTextOrder) {
  Netns ns;
  Sandbox box;
  TestLan lan(ns);
  for (auto ip : {"10.77.5.2", "10.77.5.10", "10.77.5.100"}) lan.addDevice(ip);
  ASSERT_EQ(lan.listening(), 3u);
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  auto begun = std::chrono::steady_clock::now();
  auto r = bridge.postJSON("/api/adb/scan", "{}");
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  const std::string suggestion =
      "ADB's TCP port is reachable. Select this host to connect through the Bridge and approve "
      "the debugging prompt on the device if asked.";
  auto result = [&](const std::string& host) {
    return "{\"host\":\"" + host +
           "\",\"port\":5555,\"status\":\"adb_port_reachable\",\"suggestion\":\"" + suggestion +
           "\"}";
  };
  EXPECT_EQ(r->body,
            "{\"state\":\"success\",\"message\":\"Found reachable TCP endpoint(s). Discovery only "
            "checked the selected port; it did not connect to ADB or run shell "
            "commands.\",\"port\":5555,\"networks\":[\"10.77.5.0/24\"],\"scannedHosts\":254,"
            "\"results\":[" +
                result("10.77.5.10") + "," + result("10.77.5.100") + "," + result("10.77.5.2") +
                "]}\n");
  EXPECT_LT(took, 9s);
  EXPECT_NE(bridge.get("/api/status")->body.find("\"state\":\"success\""), std::string::npos);
}

TEST(Flows, ClientLeavingMidScanCancelsItAndFreesTheSlot) {
  Netns ns;
  Sandbox box;
  TestLan lan(ns);
  Bridge bridge(ns, box);
  ASSERT_TRUE(bridge.waitReady()) << bridge.log();
  {
    auto c = testing::RawConnection::open(8765, ns.name());
    ASSERT_TRUE(c.send(testing::buildRequest(
        "POST", "/api/adb/scan", {{"X-CSRF-Token", bridge.token()}}, "{\"host\":\"10.77.5.9\"}")));
    std::this_thread::sleep_for(1s);
  }
  std::string final = waitForFinal(bridge, 5s);
  EXPECT_EQ(final,
            "{\"state\":\"actionable_failure\",\"message\":\"Discovery was cancelled because the "
            "Bridge is closing or the request ended.\"}\n");
  auto again = bridge.postJSON("/api/adb/scan", "{\"port\":0,\"host\":\"  \"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << "the slot is free again";
}

}  // namespace
}  // namespace kestrova::e2e
