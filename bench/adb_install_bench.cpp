// Installs one APK into an ADB device through the bridge's built-in engine, exactly as the
// upload install runs it, and prints the outcome, the wall time and the process's peak
// resident memory. Driven by adb_install_bench.sh.
//   adb_install_bench TARGET APK

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "adb/engine.hpp"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: adb_install_bench TARGET APK\n");
    return 2;
  }
  // The bench device runs without authentication; a key that signs nothing serves.
  adb::SignerSource signer = [] {
    return support::Result<adb::Signer>(
        adb::Signer{[](std::string_view) { return support::Result<std::string>(std::string()); },
                    [] { return std::string(); }});
  };
  adb::BuiltInEngine engine(signer);
  std::uint64_t reports = 0;
  adb::InstallReport report{[](std::string_view, std::string_view) {},
                            [&reports](std::uint64_t, std::uint64_t) { ++reports; }};
  auto start = std::chrono::steady_clock::now();
  auto outcome = engine.install(support::Context::background(), argv[1], argv[2], report);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("state=%s seconds=%.3f peak_rss_kib=%ld progress_reports=%llu message=%s\n",
              outcome.state.c_str(), took.count(), usage.ru_maxrss,
              static_cast<unsigned long long>(reports), outcome.message.c_str());
  return outcome.state == "success" ? 0 : 1;
}
