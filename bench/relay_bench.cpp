// Downloads one APK from a relay with the bridge's relay client, as the relay-code install
// does, and prints the wall time and the process's peak resident memory.
//
//   relay_bench ORIGIN CODE APK_PATH

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "sources/relay.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_bench ORIGIN CODE APK_PATH\n");
    return 2;
  }
  auto client = kestrova::sources::newRelayClient(argv[1]);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  std::ofstream(argv[3]).flush();  // download needs the file to exist, as the install makes it
  auto start = std::chrono::steady_clock::now();
  auto got = (*client)->download(kestrova::support::Context::background(), argv[2], argv[3]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().text().c_str());
    return 1;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("seconds=%.3f bytes=%lld peak_rss_kib=%ld\n", took.count(),
              static_cast<long long>(got->SizeBytes), usage.ru_maxrss);
  return 0;
}
