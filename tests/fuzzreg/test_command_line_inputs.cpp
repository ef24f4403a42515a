// The kept inputs of the command line fuzz target (argument lists split at NUL bytes), replayed
// through the target's own code, each in a child process.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/temp_dir.h"
#include "replay_inputs.h"

#define RG_FUZZ_REPLAY 1
#define LLVMFuzzerTestOneInput ReplayCommandLineInput
#include "../../fuzz/fuzz_command_line.cpp"
#undef LLVMFuzzerTestOneInput

namespace fs = std::filesystem;

TEST(CommandLineInputs, EveryKeptInputRuns) {
  rgtest::ReplayKeptInputs("command_line", ReplayCommandLineInput);
}

// The fault those inputs found, on the built program: a work directory name longer than the
// system allows ends with an error message and a failure status, not an abort.
TEST(CommandLineInputs, OverlongWorkDirectoryIsAnError) {
  const rgtest::TempDir scratch;
  const fs::path& dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  std::ofstream(dir / "A.QRL", std::ios::binary) << std::string(128 + 8, '\0');
  const int st = rgtest::RunConverter(
      dir, "", {"convert", "A.QRL", "B.QRL", "--keep-work", std::string(300, 'K')}, dir / "out.txt",
      dir / "out.txt");
  std::ifstream out(dir / "out.txt");
  const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  ASSERT_GE(st, 0) << text;
  EXPECT_NE(st, 0);
  EXPECT_NE(text.find("cannot create the work directory"), std::string::npos) << text;
}
