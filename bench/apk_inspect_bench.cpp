// Times inspect() on one APK and measures the memory it adds, for
// bench/apk_inspect_bench.sh. The file's bytes are read through the page cache by
// position (pread), so they never count as the process's own memory: what the peak
// resident size gains over the idle process is inspect()'s doing.
//   apk_inspect_bench APK [RUNS]
// Prints one line: median, fastest and slowest milliseconds, the peak memory added in
// KiB, the bytes read from the file, and what was found.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "apk/inspect.hpp"

using namespace kestrova;

namespace {

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

class CountingSource final : public apk::ByteSource {
 public:
  explicit CountingSource(const apk::ByteSource& base) : base_(base) {}
  std::uint64_t size() const override { return base_.size(); }
  support::Status readAt(std::uint64_t offset, std::span<char> out) const override {
    read_ += out.size();
    return base_.readAt(offset, out);
  }
  std::uint64_t read() const { return read_; }

 private:
  const apk::ByteSource& base_;
  mutable std::uint64_t read_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s APK [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? std::stoi(argv[2]) : 15;
  auto file = apk::FileSource::open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text().c_str());
    return 1;
  }
  // The peak so far is set back to what is resident now (Linux's clear_refs 5), so the
  // peak read after the runs is what they added on top of the idle process.
  std::ofstream("/proc/self/clear_refs") << "5";
  long idle = statusKiB("VmRSS:");

  std::vector<double> ms;
  std::uint64_t bytesRead = 0;
  std::string found;
  for (int i = 0; i < runs; ++i) {
    CountingSource counting(*file);
    auto start = std::chrono::steady_clock::now();
    auto details = apk::inspect(counting);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (!details) {
      std::fprintf(stderr, "%s\n", details.error().text().c_str());
      return 1;
    }
    bytesRead = counting.read();
    found = details->manifest.package + " label=" + details->label.value_or("-") +
            " icon=" + (details->icon ? details->icon->path : "-");
  }
  long added = statusKiB("VmHWM:") - idle;
  std::sort(ms.begin(), ms.end());
  std::printf("median_ms=%.3f min_ms=%.3f max_ms=%.3f added_peak_kib=%ld bytes_read=%llu %s\n",
              ms[ms.size() / 2], ms.front(), ms.back(), added,
              static_cast<unsigned long long>(bytesRead), found.c_str());
  return 0;
}
