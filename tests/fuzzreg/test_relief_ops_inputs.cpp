// The kept inputs of the relief operations fuzz target, replayed through the target's own code
// (every edit operation and every export of the relief made from the bytes, with its checks:
// a good operation leaves a relief of the size its header names, both vector paths agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#define LLVMFuzzerTestOneInput ReplayReliefOpsInput
#include "../../fuzz/fuzz_relief_ops.cpp"
#undef LLVMFuzzerTestOneInput

namespace fs = std::filesystem;

TEST(ReliefOpsInputs, EveryKeptInputRuns) {
  const fs::path dir = fs::path(RG_FIXTURES) / "fuzz" / "relief_ops";
  std::vector<fs::path> inputs;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.is_regular_file()) inputs.push_back(f.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(ReplayReliefOpsInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
  }  // The target works in a scratch directory of its own under /tmp: it goes with the test.
  const fs::path entered = fs::current_path();
  if (entered.filename().string().rfind("rg-fuzz-", 0) == 0) {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(entered);
  }
}
