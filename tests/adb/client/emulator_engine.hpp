#pragma once

// What the built-in engine's tests against the device emulator share: a signer for devices
// that ask for none, timings short enough for a test, and a file's digest as the emulator
// logs it.

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "adb/client/engine.hpp"

namespace kestrova::adb::client::testing {

// The emulator runs without authentication here: a key that signs nothing serves.
inline Signer unusedSigner() {
  return Signer{
      [](std::string_view) { return support::Result<std::string>(std::string(256, 's')); },
      [] { return std::string("AAAA nobody@nowhere", 20); }};
}

inline BuiltInTimings quickTimings() {
  using namespace std::chrono_literals;
  BuiltInTimings t;
  t.connect = 2s;
  t.approval = 2s;
  t.shellApproval = 1s;
  t.install = 20s;
  t.shell = 5s;
  t.retryPause = 50ms;
  return t;
}

// sha256sum's digest of the file at path, in hex.
inline std::string sha256File(const std::string& path) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + path + "'").c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out.substr(0, 64);
}

}  // namespace kestrova::adb::client::testing
