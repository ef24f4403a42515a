// Whole jobs with NC program sources, run through the built converter.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& name) {
  std::ifstream f(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class DinIsoJobTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Writes the job, runs the converter in the directory and gives the code after "FEHLER="
  // (-1 when there is no result line, -2 when the process did not end with 0).
  int RunJob(const std::string& source, const std::string& target, float step = 0.05f) {
    std::ofstream(dir_ / "MorvexDa.TXT", std::ios::binary)
        << "[JOB]\r\nQUELLE=" << source << "\r\nRASTAUFLX=" << step << "\r\nRASTAUFLY=" << step
        << "\r\n"
        << (target.empty() ? "" : "ZIEL=" + target + "\r\n");
    if (rgtest::RunConverter(dir_) != 0) return -2;
    std::string job = ReadText(dir_ / "MorvexDa.TXT");
    size_t at = job.find("FEHLER=");
    if (at == std::string::npos) return -1;
    return std::atoi(job.c_str() + at + 7);
  }
  rgtest::TempDir scratch_;
  const fs::path dir_ = scratch_.path;
};

TEST_F(DinIsoJobTest, StoppedReadAfterAGoodJobEndsWith11) {
  std::ofstream(dir_ / "GOOD.ISO") << "G0 X0 Y0\nG1 Z-1\nG1 X10 Y0\nG2 X20 Y0 I15 J0\nG1 Y5\n";
  ASSERT_EQ(RunJob("GOOD.ISO", "", 0.1f), 0);
  ASSERT_TRUE(fs::exists(dir_ / "RELAR0.TMR"));
  EXPECT_GT(fs::file_size(dir_ / "VekAR1.TMP"), 0u);

  // A number error in the second program: its own tool path is incomplete, and the earlier
  // program's vectors must not be drawn in its place.
  std::ofstream(dir_ / "BAD.ISO") << "G0 X0 Y0\nG1 Z-3\nG1 X50 Y50\nG1 X\nG1 X0\n";
  EXPECT_EQ(RunJob("BAD.ISO", ""), 11);
  EXPECT_EQ(fs::file_size(dir_ / "VekAR1.TMP"), 0u);

  // The K question is answered yes in a batch run: the read goes on.
  std::ofstream(dir_ / "K.ISO") << "G0 X0 Y0\nG1 Z-1 K1\nG1 X10 Y10\n";
  EXPECT_EQ(RunJob("K.ISO", ""), 0);
}

TEST_F(DinIsoJobTest, GridStepsAreChecked) {
  std::ofstream(dir_ / "A.ISO") << "G1 X0 Y0 Z0\nG1 X1 Y1\n";
  EXPECT_EQ(RunJob("A.ISO", "", 0.0001f), 2);
  EXPECT_EQ(RunJob("MISSING.ISO", ""), 3);
}

TEST_F(DinIsoJobTest, FixtureProgramsConvert) {
  const fs::path fixtures = fs::path(RG_FIXTURES) / "iso" / "programs";
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    SCOPED_TRACE(entry.path().filename().string());
    fs::copy_file(entry.path(), dir_ / entry.path().filename(),
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(RunJob(entry.path().filename().string(), "", 0.05f), 0);
    EXPECT_GT(fs::file_size(dir_ / "RELAR0.TMR"), 128u);
  }
}

TEST_F(DinIsoJobTest, CorpusProgramsConvert) {
  const fs::path corpus = fs::path(RG_SOURCE_DIR) / ".." / "shared" / "corpus" / "iso";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    fs::copy_file(file, dir_ / file.filename(), fs::copy_options::overwrite_existing);
    auto start = std::chrono::steady_clock::now();
    int code = RunJob(file.filename().string(), "", 0.1f);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 1: a relief too large for the grid; 11: a program that draws nothing.
    EXPECT_TRUE(code == 0 || code == 1 || code == 11) << "code " << code;
    EXPECT_LT(seconds, 20.0);
    fs::remove(dir_ / file.filename());
  }
}

}  // namespace
