/*
 * Runs the bridge under test inside a throwaway network namespace and sandbox and talks HTTP to
 * it. Netns creates a uniquely named namespace through `ip netns` and runs shell commands in it
 * through sh. Sandbox makes a temporary root with tmp, home and a bin holding an xdg-open script
 * that records the URL it gets. Bridge spawns the bridge binary inside a Netns with that Sandbox's
 * TMPDIR, HOME and PATH, appends its output to a log file, and sends raw HTTP requests to port
 * 8765 in the namespace. Tests call waitReady before any request; the CSRF token is fetched from
 * the page once and reused.
 */
#include "e2e/harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrova::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the command through the shell with popen, merging stderr into the captured output when
// output is wanted and discarding both otherwise; returns the exit code, or -1 when popen fails or
// the command ended by a signal.
int sh(const std::string& command, std::string* output) {
  std::string cmd = command + (output ? " 2>&1" : " >/dev/null 2>&1");
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  std::size_t n;
  // The pipe is drained to the end before pclose, so the child never blocks writing to a full
  // pipe.
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
    if (output) output->append(buf, n);
  }
  int st = ::pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {
// Shared by Netns, Sandbox and Bridge so no two names made by one process repeat; the pid in each
// name keeps concurrent test processes apart too.
std::atomic<int> counter{0};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Netns::Netns() {
  name_ = "kbt-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  sh("ip netns add " + name_);
  // A new namespace's loopback link starts down, and every request to port 8765 in the namespace
  // goes over it.
  exec("ip link set lo up");
}

Netns::~Netns() { sh("ip netns del " + name_); }

int Netns::exec(const std::string& command, std::string* output) const {
  // The command is wrapped in single quotes, so it must contain no single quote of its own.
  return sh("ip netns exec " + name_ + " sh -c '" + command + "'", output);
}

Sandbox::Sandbox() {
  root = fs::temp_directory_path() /
         ("kbt-box-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  tmp = root / "tmp";
  home = root / "home";
  bin = root / "bin";
  fs::create_directories(tmp);
  fs::create_directories(home);
  fs::create_directories(bin);
  // The script writes its first argument to root/browser, which browserOpened reads; since Bridge
  // sets PATH to bin alone, this is the xdg-open the bridge finds.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$1\" > \"" << (root / "browser").string()
                                  << "\"\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(root, ec);
}

std::string Sandbox::browserOpened() const {
  // Polls 100 times 20 ms, about two seconds; an empty file counts as not yet written, since the
  // script may have created it without finishing its echo.
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(root / "browser")) {
      auto text = readFile(root / "browser");
      if (!text.empty()) return text;
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

std::vector<std::string> Sandbox::workspaces() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    auto name = e.path().filename().string();
    // rfind with position 0 is a prefix test: only names starting with kestrova-bridge- count.
    if (name.rfind("kestrova-bridge-", 0) == 0) out.push_back(name);
  }
  return out;
}

Bridge::Bridge(const Netns& ns, const Sandbox& box, std::map<std::string, std::string> env)
    : ns_(ns) {
  logPath_ = box.root / ("bridge-" + std::to_string(counter++) + ".log");
  // The bridge starts from these three variables alone, not the test's environment; sanitizer
  // settings are copied in next, and the env argument is applied last, so it overrides either.
  std::map<std::string, std::string> vars = {
      {"TMPDIR", box.tmp.string()}, {"HOME", box.home.string()}, {"PATH", box.bin.string()}};
  // Sanitizer settings of the test run reach the bridge too.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (kv.rfind("ASAN_", 0) == 0 || kv.rfind("UBSAN_", 0) == 0 || kv.rfind("TSAN_", 0) == 0 ||
        kv.rfind("LSAN_", 0) == 0) {
      // Split at the first '=', so a value that itself holds '=' stays whole.
      auto eq = kv.find('=');
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Named locals give posix_spawn mutable char pointers into storage that lives until the call
  // returns.
  std::string ip = "/usr/sbin/ip", netns = "netns", execWord = "exec", name = ns.name(),
              binary = KESTROVA_BINARY;
  if (!fs::exists(ip)) ip = "/sbin/ip";
  char* argv[] = {ip.data(), netns.data(), execWord.data(), name.data(), binary.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // `ip netns exec` replaces itself with the bridge, so this pid is the bridge's own.
  if (::posix_spawn(&pid_, ip.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Bridge::~Bridge() {
  // A bridge already reaped by waitExit is neither signalled nor waited for again.
  if (pid_ > 0 && !exitStatus_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

std::string Bridge::log() const { return readFile(logPath_); }

bool Bridge::waitReady(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log().find("setup page is ready at") != std::string::npos) return true;
    // A zero wait checks once, so a bridge that died at start ends the wait at once instead of
    // after the whole timeout.
    if (waitExit(0ms)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<int> Bridge::waitExit(std::chrono::milliseconds timeout) {
  // The cached status is returned because a pid can be reaped only once.
  if (exitStatus_) return exitStatus_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal is reported as 128 plus its number, the way shells do: SIGKILL gives 137.
      exitStatus_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return exitStatus_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Bridge::signal(int sig) {
  if (pid_ > 0 && !exitStatus_) ::kill(pid_, sig);
}

std::optional<testing::RawResponse> Bridge::send(const std::string& bytes, bool headOnly) {
  return testing::request(8765, bytes, ns_.name(), headOnly);
}

std::optional<testing::RawResponse> Bridge::get(const std::string& path) {
  return send(testing::buildRequest("GET", path));
}

std::string Bridge::token() {
  if (!token_.empty()) return token_;
  auto page = get("/");
  if (!page) return "";
  const std::string marker = "name=\"csrf-token\" content=\"";
  auto at = page->body.find(marker);
  if (at == std::string::npos) return "";
  // The token is the 64 characters after the meta tag's content attribute, cached for this Bridge;
  // a failed fetch returns empty and caches nothing, so the next call tries again.
  token_ = page->body.substr(at + marker.size(), 64);
  return token_;
}

std::optional<testing::RawResponse> Bridge::postJSON(const std::string& path,
                                                     const std::string& body) {
  return send(testing::buildRequest("POST", path,
                                    {{"Origin", "http://127.0.0.1:8765"},
                                     {"X-CSRF-Token", token()},
                                     {"Content-Type", "application/json"}},
                                    body));
}

std::string testProgram(const std::string& name) {
  return std::string(KESTROVA_TEST_BIN_DIR) + "/" + name;
}

}  // namespace kestrova::e2e
