#pragma once

// What several end-to-end tests share: a scripted fake adb, upload bodies, the fake relay,
// the emulated TV, a test LAN and shaped links between namespaces.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "e2e/harness.hpp"
#include "fakes/fake_relay_harness.hpp"
#include "support/json.hpp"

extern char** environ;

namespace kestrova::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls a condition that the program makes true; false when the time passed first.
inline bool waitUntil(const std::function<bool()>& ready,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// True while a scan in the namespace is under way: its dials to port 5555 wait for hosts
// that never answer.
inline bool scanDialling(const Netns& ns) {
  std::string out;
  ns.exec("ss -Htn state syn-sent", &out);
  return out.find(":5555") != std::string::npos;
}

inline std::string ipProgram() { return fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/sbin/ip"; }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The adb of a device that is already authorised: every step answers as the real client.
inline std::string happyAdb(const fs::path& copyTo) {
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

inline std::string multipart(
    const std::string& boundary,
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

inline std::optional<testing::RawResponse> upload(Bridge& bridge, const std::string& body,
                                                  const std::string& boundary) {
  return bridge.send(
      testing::buildRequest("POST", "/api/install/upload",
                            {{"Origin", "http://127.0.0.1:8765"},
                             {"X-CSRF-Token", bridge.token()},
                             {"Content-Type", "multipart/form-data; boundary=" + boundary}},
                            body));
}

// The operation's part of a status record: without what the bridge learned of the app and
// the TV, which the tests of those read on their own. Anything that is no JSON object is
// given back as it came.
inline std::string withoutFacts(const std::string& body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec || !value.is_object()) return body;
  for (const char* key : {"app", "appProblem", "tv", "verdict"}) value.as_object().erase(key);
  return support::encodeJSON(value) + "\n";
}

// Polls the status record until a final state appears; returns the last body seen,
// withoutFacts.
inline std::string waitForFinal(Bridge& bridge, std::chrono::seconds limit = 20s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last;
  std::regex final("\"state\":\"(success|indeterminate|actionable_failure|empty)\"");
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto r = bridge.get("/api/status")) {
      last = r->body;
      if (std::regex_search(last, final)) return withoutFacts(last);
    }
    std::this_thread::sleep_for(50ms);
  }
  return withoutFacts(last);
}

// An APK-looking body of size bytes; another seed gives other bytes.
inline std::string apkBytes(std::size_t size, int seed = 0) {
  std::string data = std::string("PK\x03\x04", 4);
  while (data.size() < size) data += static_cast<char>((data.size() * 7 + seed) % 251);
  return data;
}

// A relay child process inside the bridge's namespace, stopped by its pid.
class RelayInNamespace {
 public:
  // host: the address it listens on; empty for 127.0.0.1.
  RelayInNamespace(const Netns& ns, const testing::TestCertificates& certs,
                   const std::string& script, const fs::path& dir, const std::string& host = "")
      : dir_(dir) {
    std::ofstream(dir / "relay.script") << script;
    std::string ip = ipProgram();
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
    if (!host.empty()) args.insert(args.end(), {"--host", host});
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

// How long to wait for what the emulated TV and the bridge write (a log line, an event,
// the status record), which gives no other signal: a full key exchange and install take a
// while on a loaded machine.
constexpr std::chrono::seconds kPatience = 20s;

inline std::string sha256Of(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  std::string out;
  sh("sha256sum '" + scratch.string() + "'", &out);
  fs::remove(scratch);
  return out.substr(0, 64);
}

// The status record as JSON; empty when there is none.
inline boost::json::object statusOf(Bridge& bridge) {
  auto r = bridge.get("/api/status");
  boost::system::error_code ec;
  auto v = boost::json::parse(r ? r->body : "", ec);
  return !ec && v.is_object() ? v.as_object() : boost::json::object{};
}

// A text field of a JSON object; empty when it is absent or no text.
inline std::string text(const boost::json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

// Waits for the end of the operation numbered run (the status record's "run"): an earlier
// operation's outcome, still in the record when the next one starts, is never taken for it.
inline boost::json::object waitForRun(Bridge& bridge, std::int64_t run,
                                      std::chrono::seconds limit = 60s) {
  boost::json::object status;
  waitUntil(
      [&] {
        status = statusOf(bridge);
        auto it = status.find("run");
        return it != status.end() && it->value().is_int64() && it->value().as_int64() >= run &&
               text(status, "step") == "done";
      },
      limit);
  return status;
}

// A file of the APK test material (made by the build from tests/apk/fixtures).
inline std::string testApk(const std::string& name) {
  return slurp(fs::path(KESTROVA_TEST_APK_DIR) / name);
}

// The first entry of the test material's TV app: its manifest, whole. A generated relay
// APK that starts with it reads as that app from its first bytes, as real APKs do.
inline std::string appHead() { return testApk("tv.head.bin"); }

// Writes appHead to dir and gives the relay's `head` directive for it.
inline std::string headDirective(const fs::path& dir) {
  std::ofstream(dir / "head.bin", std::ios::binary) << appHead();
  return "head " + (dir / "head.bin").string() + "\n";
}

// An emulated TV's address: private, as the bridge accepts no other target, and held by
// the namespace's own loopback link, so nothing leaves the namespace.
inline const std::string kTv = "10.77.6.2";

// A namespace whose loopback link also holds the TV's private address.
struct TvNetns : Netns {
  TvNetns() { exec("ip addr add " + kTv + "/24 dev lo"); }
};

// adb_emulator.py started inside the namespace, stopped by its pid (`ip netns exec`
// replaces itself with python, so the pid is the emulator's own).
class EmulatedTv {
 public:
  EmulatedTv(const Netns& ns, const fs::path& dir, std::vector<std::string> options)
      : events_(dir / "tv-events.jsonl"), trusted_(dir / "tv-adb_keys") {
    fs::path out = dir / "tv.out";
    std::vector<std::string> args = {
        ipProgram(),           "netns",          "exec",       ns.name(),        KESTROVA_PYTHON3,
        KESTROVA_ADB_EMULATOR, "--host",         "0.0.0.0",    "--port",         "5555",
        "--event-log",         events_.string(), "--adb-keys", trusted_.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "tv.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (::posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid_ <= 0) return;
    // Up once it says so; an emulator that exits (a bad option, the port taken) never is.
    waitUntil(
        [&] {
          int st;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) pid_ = -1;
          return pid_ < 0 || slurp(out).starts_with("listening 5555\n");
        },
        kPatience);
    listening_ = pid_ > 0 && slurp(out).starts_with("listening 5555\n");
  }
  ~EmulatedTv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool listening() const { return listening_; }
  // The user presses "Allow" on the TV's prompt.
  void allow() {
    if (pid_ > 0) ::kill(pid_, SIGUSR1);
  }

  std::vector<boost::json::object> events(std::string_view name) const {
    std::vector<boost::json::object> found;
    std::istringstream lines(slurp(events_));
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      auto v = boost::json::parse(line, ec);
      if (!ec && v.is_object() && v.as_object().at("event").as_string() == name) {
        found.push_back(v.as_object());
      }
    }
    return found;
  }
  bool waitEvent(std::string_view name, std::size_t count = 1) const {
    return waitUntil([&] { return events(name).size() >= count; }, kPatience);
  }
  std::string log() const { return slurp(events_); }
  std::string trusted() const { return slurp(trusted_); }

 private:
  fs::path events_, trusted_;
  pid_t pid_ = -1;
  bool listening_ = false;
};

// Two namespaces joined by a veth pair: SUBNET.1/24 on the near side, SUBNET.2 on the far
// side. The egress of one end goes through a token bucket at `rate` (tc's units, such as
// "80mbit"; this kernel has tbf but no netem), so a transfer that way takes seconds and a
// test can look at it while it runs. The pair goes with the namespaces.
class ShapedLink {
 public:
  enum class Slow { nearToFar, farToNear };
  ShapedLink(const Netns& near, const Netns& far, const std::string& subnet, Slow slow,
             const std::string& rate)
      : subnet_(subnet) {
    std::string tag = subnet.substr(subnet.rfind('.') + 1);
    std::string nearEnd = "ksl" + tag + "n", farEnd = "ksl" + tag + "f";
    ok_ = near.exec("ip link add " + nearEnd + " type veth peer name " + farEnd + " netns " +
                    far.name() + " && ip addr add " + nearAddress() + "/24 dev " + nearEnd +
                    " && ip link set " + nearEnd + " up") == 0 &&
          far.exec("ip addr add " + farAddress() + "/24 dev " + farEnd + " && ip link set " +
                   farEnd + " up") == 0 &&
          (slow == Slow::nearToFar ? near : far)
                  .exec("tc qdisc add dev " + (slow == Slow::nearToFar ? nearEnd : farEnd) +
                        " root tbf rate " + rate + " burst 64kb latency 50ms") == 0;
  }
  bool ok() const { return ok_; }
  std::string nearAddress() const { return subnet_ + ".1"; }
  std::string farAddress() const { return subnet_ + ".2"; }

 private:
  std::string subnet_;
  bool ok_ = false;
};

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

}  // namespace kestrova::e2e
