// Replays every file of the folders named on the command line through one
// fuzz target's LLVMFuzzerTestOneInput, in name order, without libFuzzer: so
// that every compiler and preset that builds the tests runs the committed
// seeds, findings included, and not only the Clang build of the fuzz suite.
// A target reports a broken invariant by aborting; the last line written
// then names the input. An empty or missing folder fails too, so that a
// corpus that has moved cannot pass unseen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& folder) {
  std::vector<fs::path> inputs;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::vector<std::uint8_t> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_FOLDER...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::vector<fs::path> inputs = inputs_in(argv[i]);
    if (inputs.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    for (const fs::path& input : inputs) {
      std::printf("replaying %s\n", input.c_str());
      std::fflush(stdout);
      const std::vector<std::uint8_t> data = contents(input);
      // libFuzzer never passes a null pointer, even for an empty input.
      static const std::uint8_t kNone = 0;
      LLVMFuzzerTestOneInput(data.empty() ? &kNone : data.data(), data.size());
    }
    std::printf("%zu inputs of %s passed\n", inputs.size(), argv[i]);
  }
  return 0;
}
