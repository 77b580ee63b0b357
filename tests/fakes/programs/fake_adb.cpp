// fake_adb: a stand-in for the adb client, scripted per test.
//
// Environment:
//   KESTROVA_FAKE_ADB_SCRIPT  path of the script file (required; without it every call
//                             prints an error and exits 1)
//   KESTROVA_FAKE_ADB_LOG     path of the call log (optional). Every call appends one line
//                             before it acts: its arguments as a JSON array of strings,
//                             e.g. ["-s","192.168.77.50:5555","get-state"].
//
// Script: lines of tokens separated by spaces. A token is a bare word or a double-quoted
// string with the escapes \n \r \t \\ \" and \xHH. Blank lines and lines starting with
// '#' are ignored.
//
//   match ARG...     starts a rule. It applies when its tokens match the leading
//                    arguments of the call ("*" matches any one argument); a rule
//                    without tokens matches every call. The first rule that applies wins.
//   call N           (inside a rule) applies only to the Nth call with exactly these
//                    arguments, counted in the log (1 for the first); "call N+" applies
//                    to the Nth call and every later one.
//
// The other lines of a rule are its actions, run in order:
//   out TEXT         writes TEXT to standard output (unbuffered)
//   err TEXT         writes TEXT to standard error (unbuffered)
//   repeat N TEXT    writes TEXT N times to standard output
//   sleep MS         sleeps MS milliseconds
//   copy DEST        copies the file named by the last argument (the APK of
//                    "install -r PATH") to DEST
//   fds DEST         (POSIX) writes to DEST one line "N TARGET" for each descriptor this
//                    process holds open (TARGET as /proc/self/fd/N reads), e.g. "0 /dev/null"
//   handles DEST H NAME
//                    (Windows) writes to DEST the kinds of the standard handles, one line
//                    each ("stdin char", "stdout pipe", "stderr pipe"), "shared yes" when
//                    standard output and error are one handle, and "H open" when the
//                    handle value H (decimal) names an open file whose path ends with NAME
//                    (a handle the test made inheritable), else "H closed"
//   daemon MS        starts a child that keeps standard output and error open and sleeps
//                    MS milliseconds before it exits, as adb start-server's server does
//   signal N         (POSIX) kills this process with signal N
//   exit N           exits at once with status N (a rule that runs out of actions exits 0);
//                    on Windows N may be any 32-bit code, such as 3221225477 (0xC0000005)
//
// A call that no rule matches writes "fake adb: no rule for ARGS" to standard error and
// exits 1.
//
// Example, an approval that arrives on the third poll:
//   match start-server
//   err "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"
//   match connect
//   out "failed to authenticate to 192.168.77.50:5555\n"
//   match -s * get-state
//   call 3+
//   out "device\n"
//   match -s * get-state
//   err "error: device unauthorized.\n..."
//   exit 1

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Action {
  std::vector<std::string> words;
};

struct Rule {
  std::vector<std::string> pattern;
  int call = 0;  // 0: any call
  bool andLater = false;
  std::vector<Action> actions;
};

void writeAll(int fd, const std::string& text);

[[noreturn]] void die(const std::string& text) {
  writeAll(2, "fake adb: " + text + "\n");
  std::_Exit(1);
}

#ifdef _WIN32
void writeAll(int fd, const std::string& text) {
  HANDLE h = ::GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  std::size_t off = 0;
  while (off < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + off, static_cast<DWORD>(text.size() - off), &n, nullptr)) {
      std::_Exit(1);
    }
    off += n;
  }
}

std::string utf8(const wchar_t* w) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The arguments as the bridge meant them: the command line split by the system's rules,
// in UTF-8.
std::vector<std::string> arguments() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) out.push_back(utf8(argv[i]));
  ::LocalFree(argv);
  return out;
}
#else
void writeAll(int fd, const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(1);
    }
    off += static_cast<std::size_t>(n);
  }
}
#endif

std::vector<std::string> tokenize(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    std::string tok;
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        tok += line[i++];
      }
      out.push_back(tok);
      continue;
    }
    ++i;
    bool closed = false;
    while (i < line.size()) {
      char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\' || i >= line.size()) {
        tok += c;
        continue;
      }
      char e = line[i++];
      switch (e) {
        case 'n':
          tok += '\n';
          break;
        case 'r':
          tok += '\r';
          break;
        case 't':
          tok += '\t';
          break;
        case 'x':
          if (i + 2 > line.size()) die("bad \\x escape in: " + line);
          tok += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
          i += 2;
          break;
        default:
          tok += e;
      }
    }
    if (!closed) die("unterminated string in: " + line);
    out.push_back(tok);
  }
  return out;
}

std::vector<Rule> readScript(const char* path) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot read script ") + path);
  std::vector<Rule> rules;
  std::string line;
  while (std::getline(in, line)) {
    auto words = tokenize(line);
    if (words.empty() || words[0].starts_with("#")) continue;
    if (words[0] == "match") {
      rules.push_back(Rule{{words.begin() + 1, words.end()}, 0, false, {}});
      continue;
    }
    if (rules.empty()) die("action before the first match: " + line);
    if (words[0] == "call") {
      if (words.size() != 2) die("bad call line: " + line);
      std::string n = words[1];
      if (n.ends_with("+")) {
        rules.back().andLater = true;
        n.pop_back();
      }
      rules.back().call = std::stoi(n);
      continue;
    }
    rules.back().actions.push_back(Action{words});
  }
  return rules;
}

std::string jsonArray(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (unsigned char c : args[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

// Counts the earlier calls with the same arguments, then logs this one.
int logCall(const std::vector<std::string>& args) {
  const char* path = std::getenv("KESTROVA_FAKE_ADB_LOG");
  std::string line = jsonArray(args);
  if (path == nullptr || *path == '\0') return 1;
  int seen = 0;
  {
    std::ifstream in(path);
    std::string l;
    while (std::getline(in, l)) {
      if (l == line) ++seen;
    }
  }
  std::ofstream log(path, std::ios::app | std::ios::binary);
  if (!log) die(std::string("cannot open log ") + path);
  log << line << "\n";
  return seen + 1;
}

bool applies(const Rule& r, const std::vector<std::string>& args, int nth) {
  if (r.pattern.size() > args.size()) return false;
  for (std::size_t i = 0; i < r.pattern.size(); ++i) {
    if (r.pattern[i] != "*" && r.pattern[i] != args[i]) return false;
  }
  if (r.call == 0) return true;
  return r.andLater ? nth >= r.call : nth == r.call;
}

void need(const Action& a, std::size_t n) {
  if (a.words.size() != n) die("wrong number of words in action " + a.words[0]);
}

#ifdef _WIN32
std::string handleKind(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return "invalid";
  switch (::GetFileType(h)) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return ::GetLastError() == NO_ERROR ? "unknown" : "invalid";
  }
}

void listHandles(const std::string& dest, const std::string& probe, const std::string& name) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  auto h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(probe)));
  // A handle value of this process may name something else of its own: only the file
  // itself counts.
  wchar_t path[MAX_PATH * 2] = {};
  DWORD n = ::GetFileType(h) == FILE_TYPE_DISK
                ? ::GetFinalPathNameByHandleW(h, path, MAX_PATH * 2, FILE_NAME_NORMALIZED)
                : 0;
  std::string held = n > 0 && n < MAX_PATH * 2 ? utf8(path) : "";
  bool open = !held.empty() && held.ends_with(name);
  std::ofstream(dest, std::ios::binary)
      << "stdin " << handleKind(in) << "\nstdout " << handleKind(out) << "\nstderr "
      << handleKind(err) << "\nshared " << (out == err ? "yes" : "no") << "\n"
      << probe << (open ? " open" : " closed") << "\n";
}

void startDaemon(long ms) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring line = L"fake_adb --daemon-sleep " + std::to_wstring(ms);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inherits every inheritable handle, the output pipe among them, as adb's server does.
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    die("cannot start the daemon");
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
}
#else
void listFds(const std::string& dest) {
  std::ostringstream text;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) die("cannot list /proc/self/fd");
  int own = ::dirfd(d);
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) {
    char target[512] = {};
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    text << fd << ' ' << (n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?") << '\n';
  }
  std::ofstream(dest) << text.str();
}
#endif

void run(const Action& a, const std::vector<std::string>& args) {
  const std::string& op = a.words[0];
  if (op == "out" || op == "err") {
    need(a, 2);
    writeAll(op == "out" ? 1 : 2, a.words[1]);
  } else if (op == "repeat") {
    need(a, 3);
    std::string text;
    for (long i = std::stol(a.words[1]); i > 0; --i) text += a.words[2];
    writeAll(1, text);
  } else if (op == "sleep") {
    need(a, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(a.words[1])));
  } else if (op == "copy") {
    need(a, 2);
    if (args.empty()) die("copy without arguments");
    std::ifstream in(args.back(), std::ios::binary);
    if (!in) die("cannot read " + args.back());
    std::ofstream(a.words[1], std::ios::binary) << in.rdbuf();
#ifdef _WIN32
  } else if (op == "handles") {
    need(a, 4);
    listHandles(a.words[1], a.words[2], a.words[3]);
  } else if (op == "daemon") {
    need(a, 2);
    startDaemon(std::stol(a.words[1]));
#else
  } else if (op == "fds") {
    need(a, 2);
    listFds(a.words[1]);
  } else if (op == "daemon") {
    need(a, 2);
    long ms = std::stol(a.words[1]);
    pid_t pid = ::fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
      ::setsid();
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(0);
    }
  } else if (op == "signal") {
    need(a, 2);
    int sig = std::stoi(a.words[1]);
    ::signal(sig, SIG_DFL);
    ::kill(::getpid(), sig);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    die("signal did not end the process");
#endif
  } else if (op == "exit") {
    need(a, 2);
#ifdef _WIN32
    ::ExitProcess(static_cast<UINT>(std::stoul(a.words[1])));
#else
    std::_Exit(std::stoi(a.words[1]));
#endif
  } else {
    die("unknown action " + op);
  }
}

}  // namespace

// Under the sanitizer build the leak check at exit costs more than the whole call, and the
// tests start this program hundreds of times.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> args = arguments();
  if (args.size() == 2 && args[0] == "--daemon-sleep") {
    ::Sleep(static_cast<DWORD>(std::stoul(args[1])));
    return 0;
  }
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  int nth = logCall(args);
  const char* script = std::getenv("KESTROVA_FAKE_ADB_SCRIPT");
  if (script == nullptr || *script == '\0') die("KESTROVA_FAKE_ADB_SCRIPT is not set");
  for (const auto& rule : readScript(script)) {
    if (!applies(rule, args, nth)) continue;
    for (const auto& a : rule.actions) run(a, args);
    return 0;
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  die("no rule for " + joined);
}
