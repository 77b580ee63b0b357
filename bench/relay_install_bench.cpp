// The relay-code install done one step after the other: the relay client downloads the
// APK of a code into a file, then the built-in ADB engine installs that file, exactly the
// two calls the install runs when it cannot overlap them. The serial reference of
// relay_pipeline_bench.sh; it prints the time of each step and the peak resident memory.
//
//   relay_install_bench ORIGIN CODE TARGET APK_PATH
//
// APK_PATH is made (empty) first and removed at the end, whatever the outcome.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "adb/client/engine.hpp"
#include "no_auth_signer.hpp"
#include "sources/relay.hpp"
#include "target_arg.hpp"

using namespace kestrova;

namespace {

struct RemoveAtEnd {
  std::filesystem::path path;
  ~RemoveAtEnd() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: relay_install_bench ORIGIN CODE TARGET APK_PATH\n");
    return 2;
  }
  auto client = sources::newRelayClient(argv[1]);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  const std::string apkPath = argv[4];
  RemoveAtEnd removeApk{apkPath};
  std::ofstream(apkPath).flush();  // download needs the file to exist, as the install makes it

  auto start = std::chrono::steady_clock::now();
  auto got = (*client)->download(support::Context::background(), argv[2], apkPath);
  double downloadSeconds = secondsSince(start);
  if (!got) {
    std::fprintf(stderr, "download failed: %s\n", got.error().text().c_str());
    return 1;
  }

  auto target = bench::targetArg(argv[3]);
  if (!target) {
    std::fprintf(stderr, "not an address and port: %s\n", argv[3]);
    return 2;
  }
  adb::client::BuiltInEngine engine(bench::noAuthSigner());
  auto installStart = std::chrono::steady_clock::now();
  adb::InstallReport report{[](service::Step, std::string_view) {},
                            [](std::uint64_t, std::uint64_t) {}};
  auto outcome =
      engine.install(support::Context::background(), *target, adb::ApkSource{apkPath}, report);
  double installSeconds = secondsSince(installStart);
  double totalSeconds = secondsSince(start);

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "state=%s seconds=%.3f download_seconds=%.3f install_seconds=%.3f bytes=%lld "
      "peak_rss_kib=%ld message=%s\n",
      outcome.state.c_str(), totalSeconds, downloadSeconds, installSeconds,
      static_cast<long long>(got->SizeBytes), usage.ru_maxrss, outcome.message.c_str());
  return outcome.state == "success" ? 0 : 1;
}
