// Runs every file of the corpus folders named on the command line once through the
// target's LLVMFuzzerTestOneInput: the seed corpora as ordinary tests, built by the
// project's own compiler without libFuzzer. A target reports a finding by aborting; a
// folder that is missing or holds no input fails too, so a replay never passes by
// running nothing.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  namespace fs = std::filesystem;
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::vector<fs::path> inputs;
    for (const auto& e : fs::directory_iterator(argv[i], ec)) {
      if (e.is_regular_file()) inputs.push_back(e.path());
    }
    if (ec || inputs.empty()) {
      std::fprintf(stderr, "%s: no corpus inputs in %s\n", argv[0], argv[i]);
      return 1;
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& path : inputs) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // A copy of exactly the input's size, as libFuzzer passes it: reads past the end are
      // caught by AddressSanitizer.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      std::printf("%s\n", path.filename().string().c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(data.empty() ? nullptr : data.data(), data.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
