#pragma once

// Test helpers for real HTTPS exchanges on loopback: a throwaway CA with a certificate for
// DNS:localhost, made at test time with the openssl tool, and the fake_relay program
// started as a child process and stopped by its pid.

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "helpers/temp_dir.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"

#ifndef _WIN32
extern char** environ;
#endif

namespace kestrova::testing {

namespace fs = std::filesystem;

// A helper program built beside the test executable.
inline fs::path testProgram(std::string_view name) {
  return fs::path(platform::parentFolder(platform::executablePath().value_or(""))) / name;
}

// Sets (or, with nullopt, unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// The fake relay is a Linux program: Windows builds test HTTPS end to end under Wine.
// A CA and a server certificate for DNS:localhost signed by it, valid for two days.
// extraNames adds subject alternative names in openssl's form ("IP:10.0.0.1",
// "DNS:relay.test"), for a relay reached by another name than localhost.
class TestCertificates {
 public:
  explicit TestCertificates(const std::vector<std::string>& extraNames = {})
      : dir_("kestrova-certs") {
    std::string names = "DNS:localhost";
    for (const auto& n : extraNames) names += "," + n;
    std::ofstream(dir_.file("server.ext")) << "subjectAltName=" << names << "\n"
                                           << "basicConstraints=CA:FALSE\n"
                                           << "keyUsage=critical,digitalSignature\n"
                                           << "extendedKeyUsage=serverAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ =
        run("openssl req -x509" + ec + " -keyout " + q("ca.key") + " -out " + q("ca.pem") +
            " -days 2 -subj '/CN=Kestrova Test CA'" + " -addext basicConstraints=critical,CA:TRUE" +
            " -addext keyUsage=critical,keyCertSign,cRLSign") &&
        run("openssl req" + ec + " -keyout " + q("server.key") + " -out " + q("server.csr") +
            " -subj /CN=localhost") &&
        run("openssl x509 -req -in " + q("server.csr") + " -CA " + q("ca.pem") + " -CAkey " +
            q("ca.key") + " -CAcreateserial -days 2 -out " + q("server.pem") + " -extfile " +
            q("server.ext"));
  }

  bool ok() const { return ok_; }
  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string certFile() const { return dir_.file("server.pem"); }
  std::string keyFile() const { return dir_.file("server.key"); }

 private:
  std::string q(std::string_view name) const { return "'" + dir_.file(name) + "'"; }
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string downloadID;  // "-" when the request had none
};

// The fake relay as a child process, scripted with the text given (see fake_relay.cpp for
// the format), on 127.0.0.1 with an ephemeral port.
class FakeRelay {
 public:
  FakeRelay(const TestCertificates& certs, std::string_view script) : dir_("kestrova-relay") {
    std::ofstream(dir_.file("script.txt")) << script;
    std::string program = testProgram("fake_relay").string();
    std::vector<std::string> args = {program,
                                     "--cert",
                                     certs.certFile(),
                                     "--key",
                                     certs.keyFile(),
                                     "--script",
                                     dir_.file("script.txt"),
                                     "--log",
                                     dir_.file("requests.log"),
                                     "--connections",
                                     dir_.file("connections.log")};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
      char buf[64];
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (line.find('\n') != std::string::npos) port_ = std::atoi(line.c_str());
  }

  ~FakeRelay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string origin(std::string_view path = "") const {
    return "https://localhost:" + std::to_string(port_) + std::string(path);
  }

  // TLS connections that completed their handshake so far.
  std::size_t connections() const {
    std::ifstream in(dir_.file("connections.log"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::vector<LoggedRequest> requests() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(dir_.file("requests.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      LoggedRequest r;
      words >> r.method >> r.path >> r.downloadID;
      out.push_back(r);
    }
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

#endif

// The first n bytes of the APKs the fake relay generates: "PK" 3 4, then byte i is i % 251.
inline std::string generatedAPK(std::size_t n, const std::string& head = "") {
  std::string period(251, '\0');
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<char>(i);
  std::string out;
  out.reserve(n + period.size());
  while (out.size() < n) out += period;
  out.resize(n);
  out.replace(0, std::min<std::size_t>(4, n), std::string("PK\x03\x04", 4), 0,
              std::min<std::size_t>(4, n));
  out.replace(0, std::min(head.size(), n), head, 0, std::min(head.size(), n));
  return out;
}

}  // namespace kestrova::testing
