/*
 * Runs the Python ADB device emulator as a child process with its standard output on a pipe, and
 * learns the port it bound by reading the first line it prints. The child gets this process's
 * whole environment plus the extra entries passed in, and writes its events as JSON lines to a
 * file in a temporary directory that the object owns. ok() reports whether a port was read;
 * target() and address() build the local endpoint from it. stop(), also run by the destructor,
 * sends SIGTERM and reaps the child with waitpid, so no zombie stays behind.
 */
#pragma once

// The ADB device emulator (tests/fakes/adb_emulator.py) as a child process on
// 127.0.0.1 with an ephemeral port, stopped by its pid; POSIX only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_relay_harness.hpp"
#include "support/endpoint.hpp"

extern char** environ;

namespace kestrova::adb::client::testing {

class Emulator {
 public:
  explicit Emulator(std::vector<std::string> options, std::vector<std::string> env = {})
      : dir_("kestrova-emulator") {
    std::vector<std::string> args = {
        "python3",     std::string(KESTROVA_TESTS_SOURCE_DIR) + "/fakes/adb_emulator.py",
        "--host",      "127.0.0.1",
        "--port",      "0",
        "--event-log", events()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) envStrings.emplace_back(*e);
    // Extra entries go after the inherited ones, so a name in both appears twice in the child's
    // environment.
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    // If the pipe cannot be made, the constructor returns with pid -1 and port 0, so ok() is false
    // and stop() has nothing to do.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the child's standard output is redirected; the pipe's own descriptors are
    // close-on-exec, while the dup2 copy on descriptor 1 survives the exec.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
    std::string line;
    pollfd p{out_, POLLIN, 0};
    // Reads until a newline arrives, the pipe ends or fails, or ten seconds pass with no data;
    // after a failed spawn the loop is skipped.
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
      char buf[64];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // For a first line "listening 43121\n", atoi from offset 10 gives 43121; any other first line
    // leaves the port at 0.
    if (line.starts_with("listening ")) port_ = std::atoi(line.c_str() + 10);
  }
  ~Emulator() { stop(); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  pid_t pid() const { return pid_; }
  bool ok() const { return port_ > 0; }
  std::string target() const { return address().text(); }
  support::IPv4Endpoint address() const {
    return {{127, 0, 0, 1}, static_cast<std::uint16_t>(port_)};
  }
  std::string events() const { return dir_.file("events.jsonl"); }
  // The event log so far, one JSON object a line.
  std::string eventLog() const {
    std::ifstream in(events());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string file(std::string_view name) const { return dir_.file(name); }

 private:
  kestrova::testing::TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

}  // namespace kestrova::adb::client::testing
