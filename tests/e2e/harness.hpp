#pragma once

// Runs the real bridge as a process inside a network namespace of the test's own, with
// its own temporary, home and PATH folders, and talks to it over loopback there.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helpers/raw_http.hpp"

namespace kestrova::e2e {

// Runs a command line through /bin/sh and returns its exit status (output discarded
// unless captured).
int sh(const std::string& command, std::string* output = nullptr);

// A network namespace made for one test (`ip netns`), removed with the object.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  const std::string& name() const { return name_; }
  // Runs a shell command inside the namespace.
  int exec(const std::string& command, std::string* output = nullptr) const;

 private:
  std::string name_;
};

// A fresh folder tree for one test: tmp/ (TMPDIR), home/ (HOME), bin/ (PATH, holding a
// fake xdg-open that records the address it was asked to open).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  std::filesystem::path root, tmp, home, bin;
  std::string browserOpened() const;
  // Names in tmp/ that start with "kestrova-bridge-".
  std::vector<std::string> workspaces() const;
};

class Bridge {
 public:
  // Starts the binary in ns with the sandbox's folders and the extra variables.
  Bridge(const Netns& ns, const Sandbox& box, std::map<std::string, std::string> env = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Waits for the ready line; false if the process exited or the time passed first.
  bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits for the process to exit; its exit status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  void signal(int sig);
  std::string log() const;
  pid_t pid() const { return pid_; }

  // The CSRF token from the page.
  std::string token();
  std::optional<testing::RawResponse> send(const std::string& requestBytes, bool headOnly = false);
  std::optional<testing::RawResponse> get(const std::string& path);
  std::optional<testing::RawResponse> postJSON(const std::string& path, const std::string& body);
  const Netns& ns() const { return ns_; }

 private:
  const Netns& ns_;
  std::filesystem::path logPath_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::string token_;
};

// The directory holding the test helper programs (fake adb, fake relay).
std::string testProgram(const std::string& name);

}  // namespace kestrova::e2e
