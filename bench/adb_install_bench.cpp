// Installs one APK into an ADB device through the bridge's built-in engine, exactly as the
// upload install runs it, and prints the outcome, the wall time and the process's peak
// resident memory. Driven by adb_install_bench.sh.
//   adb_install_bench TARGET APK

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "adb/client/engine.hpp"
#include "no_auth_signer.hpp"
#include "target_arg.hpp"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: adb_install_bench TARGET APK\n");
    return 2;
  }
  auto target = bench::targetArg(argv[1]);
  if (!target) {
    std::fprintf(stderr, "not an address and port: %s\n", argv[1]);
    return 2;
  }
  adb::client::BuiltInEngine engine(bench::noAuthSigner());
  std::uint64_t reports = 0;
  auto start = std::chrono::steady_clock::now();
  auto transferStart = start;
  adb::InstallReport report{[&transferStart](service::Step step, std::string_view) {
                              if (step == service::Step::transferring) {
                                transferStart = std::chrono::steady_clock::now();
                              }
                            },
                            [&reports](std::uint64_t, std::uint64_t) { ++reports; }};
  auto outcome =
      engine.install(support::Context::background(), *target, adb::ApkSource{argv[2]}, report);
  auto end = std::chrono::steady_clock::now();
  std::chrono::duration<double> took = end - start;
  // The connection and handshake, which adb's server had done before its timed install.
  std::chrono::duration<double> connecting = transferStart - start;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "state=%s seconds=%.3f connect_seconds=%.3f peak_rss_kib=%ld progress_reports=%llu "
      "message=%s\n",
      outcome.state.c_str(), took.count(), connecting.count(), usage.ru_maxrss,
      static_cast<unsigned long long>(reports), outcome.message.c_str());
  return outcome.state == "success" ? 0 : 1;
}
