// Times one real discovery scan (system interface list, system TCP dialer) and prints the
// figures beside the bound the worker pool allows. Run it only through scan_bench.sh,
// which gives it a private network namespace with test networks; it refuses to run in
// the machine's own namespace, where it would sweep a real LAN.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "network/scan.hpp"

namespace {

using namespace kestrova;

// scan_bench.sh names the namespace it was started in; ours must be another one.
bool inPrivateNamespace() {
  const char* host = std::getenv("KESTROVA_BENCH_HOST_NETNS");
  std::error_code ec;
  auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec);
  return host != nullptr && *host != '\0' && !ec && own.string() != host;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LABEL BUDGET_SECONDS\n", argv[0]);
    return 2;
  }
  if (!inPrivateNamespace()) {
    std::fprintf(stderr, "scan_bench: refusing to scan outside a private network namespace\n");
    return 2;
  }
  std::string label = argv[1];
  double budget = std::stod(argv[2]);

  auto scan = support::withDeadline(support::Context::background(), network::kScanDeadline);
  auto start = std::chrono::steady_clock::now();
  auto reply = network::performADBScan(scan, std::nullopt, 5555, network::systemDial);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::string nets;
  for (const auto& n : reply.Networks) nets += (nets.empty() ? "" : ",") + n;
  // With every attempt running to its limit, the pool needs ceil(hosts / workers) rounds.
  double rounds = std::ceil(static_cast<double>(reply.ScannedHosts) / network::kScanWorkers);
  double bound = rounds * std::chrono::duration<double>(network::kScanDialTimeout).count();
  std::printf(
      "%-9s networks=%s scannedHosts=%d results=%zu state=%s\n"
      "%-9s time %.3f s | budget %.1f s (%.2fx of budget) | all-silent bound %.1f s (%.2fx)\n",
      label.c_str(), nets.c_str(), reply.ScannedHosts, reply.Results.size(), reply.State.c_str(),
      label.c_str(), seconds, budget, seconds / budget, bound, seconds / bound);
  return seconds <= budget ? 0 : 1;
}
