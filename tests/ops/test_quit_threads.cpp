// A quit signal while the workers compute: the converter ends with 255 within a second, writes
// no result line, and leaves the relief work file as it was before the job.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "../common/converter.h"
#include "ops_test_util.h"

namespace rg {
namespace {

using namespace opstest;
using Clock = std::chrono::steady_clock;

class QuitThreads : public OpsDir {};

TEST_F(QuitThreads, QuitDuringAThreadedStageEndsAtOnceAndKeepsTheRelief) {
  const uint16_t n = 3000;
  std::vector<int16_t> cells(size_t(n) * n);
  for (size_t i = 0; i < cells.size(); ++i) {
    const double x = double(i % n), y = double(i / n);
    cells[i] = int16_t(2000 * std::sin(x * 0.01) * std::cos(y * 0.013) +
                       ((i * 7919) % 997 == 0 ? -3000 : 0));
  }
  WriteRelief("GOOD.TMR", MakeHeader(n, n, 0.05f, 0.05f, 0.001f), cells);
  const std::vector<uint8_t> good = ReadBytes("GOOD.TMR");
  struct Stage {
    const char* job;
    const char* marker;  // appears when the stage has begun
  } stages[] = {
      {"EDITOP=2\r\n", "RELAR0.BAK"},
      {"EDITOP=5\r\n", "RELAR0.BAK"},
      {"EDITOP=6\r\nLUECKENTOL=5\r\n", "RELAR0.BAK"},
      {"ZIEL=OUT.STL\r\nEXPORTTOLERANZ=0.01\r\n", "OUT.STL"},
  };
  setenv("RG_THREADS", "4", 1);
  for (const Stage& stage : stages) {
    for (int delayMs : {0, 15}) {
      SCOPED_TRACE(std::string(stage.job) + " after " + std::to_string(delayMs) + " ms");
      for (const char* stale : {"RELAR0.BAK", "OUT.STL"}) fs::remove(stale);
      WriteBytes(ReliefWorkFile, good);
      WriteBytes("MorvexDa.TXT",
                 std::vector<uint8_t>(stage.job, stage.job + std::strlen(stage.job)));
      const pid_t pid = rgtest::StartConverter(fs::current_path());
      ASSERT_GT(pid, 0);
      const auto giveUp = Clock::now() + std::chrono::seconds(30);
      while (!Exists(stage.marker) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      const auto sent = Clock::now();
      kill(pid, SIGTERM);
      const int code = rgtest::WaitConverter(pid);
      const double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
      const std::vector<uint8_t> job = ReadBytes("MorvexDa.TXT");
      if (code == 0 && delayMs > 0) {
        // The stage is fast enough to have ended before the signal: the job must then stand
        // complete, with its result line.
        EXPECT_EQ(std::string(job.begin(), job.end()), std::string(stage.job) + "\r\nFEHLER=0\r\n");
        continue;
      }
      EXPECT_EQ(code, 255);
      EXPECT_LT(seconds, 1.0);
      EXPECT_EQ(std::string(job.begin(), job.end()), stage.job);  // no result line
      EXPECT_TRUE(ReadBytes(ReliefWorkFile) == good);
      EXPECT_FALSE(Exists("RELAR1.TMR"));
    }
  }
  unsetenv("RG_THREADS");
}

}  // namespace
}  // namespace rg
