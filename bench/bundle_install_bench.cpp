// Installs an app bundle into an ADB device through the bridge's built-in engine exactly as
// the upload install does (the TV's facts read, the parts chosen for it, one session), and
// prints the outcome, the wall time, the parts sent and the process's peak resident memory.
// Driven by bundle_install_bench.sh.
//   bundle_install_bench TARGET BUNDLE

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "adb/bundle_install.hpp"
#include "adb/client/engine.hpp"
#include "no_auth_signer.hpp"
#include "target_arg.hpp"

using namespace kestrova;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bundle_install_bench TARGET BUNDLE\n");
    return 2;
  }
  auto target = bench::targetArg(argv[1]);
  if (!target) {
    std::fprintf(stderr, "not an address and port: %s\n", argv[1]);
    return 2;
  }
  adb::client::BuiltInEngine engine(bench::noAuthSigner());
  service::app bridge("", "bench", nullptr);
  if (!bridge.begin(service::Operation::uploadInstall)) return 1;
  auto start = std::chrono::steady_clock::now();
  auto outcome = adb::installBundle(bridge, engine, bridge.ctx(), *target, argv[2]);
  auto end = std::chrono::steady_clock::now();
  bridge.finish(outcome);
  std::chrono::duration<double> took = end - start;
  auto app = bridge.currentStatus().App;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("state=%s seconds=%.3f parts=%zu peak_rss_kib=%ld message=%s\n",
              outcome.state.c_str(), took.count(), app && app->parts ? app->parts->chosen : 0,
              usage.ru_maxrss, outcome.message.c_str());
  return outcome.succeeded() ? 0 : 1;
}
