// The kept inputs of the command line fuzz target (argument lists split at NUL bytes), replayed
// through the target's own code in this process: an exception or crash fails the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/temp_dir.h"

#define RG_FUZZ_REPLAY 1
#define LLVMFuzzerTestOneInput ReplayCommandLineInput
#include "../../fuzz/fuzz_command_line.cpp"
#undef LLVMFuzzerTestOneInput

namespace fs = std::filesystem;

TEST(CommandLineInputs, EveryKeptInputRuns) {
  const fs::path dir = fs::path(RG_FIXTURES) / "fuzz" / "command_line";
  std::vector<fs::path> inputs;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.is_regular_file()) inputs.push_back(f.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(p.filename().string());
    EXPECT_EQ(ReplayCommandLineInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0);
  }  // The target works in a scratch directory of its own under /tmp: it goes with the test.
  const fs::path entered = fs::current_path();
  if (entered.filename().string().rfind("rg-fuzz-", 0) == 0) {
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(entered);
  }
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
