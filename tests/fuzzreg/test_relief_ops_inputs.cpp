// The kept inputs of the relief operations fuzz target, replayed through the target's own code
// (every edit operation and every export of the relief made from the bytes, with its checks:
// a good operation leaves a relief of the size its header names, both vector paths agree).
#include "replay_inputs.h"

#define LLVMFuzzerTestOneInput ReplayReliefOpsInput
#include "../../fuzz/fuzz_relief_ops.cpp"
#undef LLVMFuzzerTestOneInput

TEST(ReliefOpsInputs, EveryKeptInputRuns) {
  rgtest::ReplayKeptInputs("relief_ops", ReplayReliefOpsInput);
}

// The harness itself: a target that aborts on some input is reported with that input's signal
// and what it said; one that returns is not.
TEST(ReplayHarness, ReportsTheFailureItFinds) {
  const rgtest::FuzzEntry abortsOnThree = [](const uint8_t*, size_t size) {
    if (size == 3) {
      std::fprintf(stderr, "three bytes are a fault\n");
      std::abort();
    }
    return 0;
  };
  EXPECT_EQ(rgtest::ReplayInChild(abortsOnThree, "ab"), "");
  const std::string problem = rgtest::ReplayInChild(abortsOnThree, "abc");
  EXPECT_NE(problem.find("signal " + std::to_string(SIGABRT)), std::string::npos) << problem;
  EXPECT_NE(problem.find("three bytes are a fault"), std::string::npos) << problem;
}
