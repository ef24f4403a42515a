// Faults around a job: a full disk, a missing folder, a directory the converter may not write,
// and the quit signals in the middle of an import, an operation and an export.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "../common/relief_bytes.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

// A relief file of rows x cols with a smooth terrain and a few sharp grooves.
void WriteRelief(const fs::path& p, int rows, int cols) {
  rg::ReliefHeader head = ReliefHeaderOfSize(uint16_t(cols), uint16_t(rows), 0.05f, 0.05f, 0.001f);
  head.highestHeight = 3000;
  std::vector<int16_t> cells;
  cells.reserve(size_t(rows) * size_t(cols));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      int h = 1500 + int(1000 * std::sin(r * 0.01) * std::cos(c * 0.013));
      if ((r + 3 * c) % 97 < 2) h -= 400;
      cells.push_back(int16_t(h));
    }
  WriteBytes(p, ReliefFileBytes(head, cells));
}

// An 8-bit run-length coded PCX of n x n pixels (bands of equal grey).
void WritePcx(const fs::path& p, int n) {
  std::vector<uint8_t> b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8;
  b[8] = uint8_t(n - 1), b[9] = uint8_t((n - 1) >> 8);
  b[10] = uint8_t(n - 1), b[11] = uint8_t((n - 1) >> 8);
  b[65] = 1;
  b[66] = uint8_t(n), b[67] = uint8_t(n >> 8);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; x += 63) {
      const int run = std::min(63, n - x);
      b.push_back(uint8_t(192 + run));
      b.push_back(uint8_t((x / 63 + y / 50) % 200));
    }
  }
  WriteBytes(p, b);
}

std::string ResultOf(const fs::path& dir) { return ResultLine(ReadText(dir / "MorvexDa.TXT")); }

const char* const AllTargets[] = {".QRL", ".QRP", ".STL", ".DXF", ".VDA", ".VBI", ".PCX", ".BMP"};

}  // namespace

TEST(Faults, FullDiskGivesCodeOne) {
  TempDir d;
  WriteRelief(d.path / "GOOD.QRL", 400, 500);
  for (const char* ext : AllTargets) {
    SCOPED_TRACE(ext);
    fs::copy_file(d.path / "GOOD.QRL", d.path / "RELAR0.TMR", fs::copy_options::overwrite_existing);
    const std::string target = std::string("FULL") + ext;
    fs::remove(d.path / target);
    fs::create_symlink("/dev/full", d.path / target);
    WriteText(d.path / "MorvexDa.TXT", "ZIEL=" + target + "\r\n");
    EXPECT_EQ(RunConverter(d.path), 0);
    EXPECT_EQ(ResultOf(d.path), "FEHLER=1\r\n");
    EXPECT_EQ(ReadText(d.path / "RELAR0.TMR"), ReadText(d.path / "GOOD.QRL"));
  }
}

TEST(Faults, MissingFolderGivesCodeOne) {
  TempDir d;
  WriteRelief(d.path / "RELAR0.TMR", 50, 60);
  for (const char* ext : AllTargets) {
    SCOPED_TRACE(ext);
    WriteText(d.path / "MorvexDa.TXT", std::string("ZIEL=NODIR\\OUT") + ext + "\r\n");
    EXPECT_EQ(RunConverter(d.path), 0);
    EXPECT_EQ(ResultOf(d.path), "FEHLER=1\r\n");
    EXPECT_FALSE(fs::exists(d.path / "NODIR"));
  }
}

TEST(Faults, UnwritableDirectoryEndsCleanly) {
  TempDir d;
  WriteRelief(d.path / "IN.QRL", 20, 20);
  const std::string job = "QUELLE=IN.QRL\r\nZIEL=OUT.QRL\r\n";
  WriteText(d.path / "MorvexDa.TXT", job);
  fs::permissions(d.path, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  fs::permissions(d.path / "MorvexDa.TXT",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root writes anywhere: run as an unprivileged user then.
  const std::string prefix =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  EXPECT_EQ(RunConverter(d.path, prefix), 0);
  EXPECT_EQ(ReadText(d.path / "MorvexDa.TXT"), job);  // could not be written: left as it was
  EXPECT_FALSE(fs::exists(d.path / "RELAR0.TMR"));
  EXPECT_FALSE(fs::exists(d.path / "OUT.QRL"));
}

namespace {

// Starts the converter in dir, waits until marker exists, stops the process there, sends sig,
// lets it go on, and returns its exit status.
int QuitWhen(const fs::path& dir, const fs::path& marker, int sig) {
  const pid_t pid = StartConverter(dir);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int st = 0;
  bool ended = false;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < give_up) {
    if (waitpid(pid, &st, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) {
    kill(pid, SIGSTOP);
    kill(pid, sig);
    kill(pid, SIGCONT);
    waitpid(pid, &st, 0);
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

TEST(Faults, QuitSignalsEndWithoutResultLineAndKeepTheRelief) {
  TempDir d;
  WriteRelief(d.path / "GOOD.TMR", 2500, 2500);
  WritePcx(d.path / "BIG.PCX", 6000);
  struct Stage {
    const char* name;
    std::string job;
    const char* marker;
  } stages[] = {
      {"import", "QUELLE=BIG.PCX\r\nZIEL=OUT.BMP\r\n", "RELAR0.BAK"},
      {"operation", "EDITOP=6\r\nLUECKENTOL=1\r\nZIEL=OUT.BMP\r\n", "RELAR0.BAK"},
      // Refinement writes the refined grid as "RELAR0.BAK", then smooths it into the relief
      // work file: that backup is no backup of the relief.
      {"refinement", "EDITOP=3\r\nZIEL=OUT.BMP\r\n", "RELAR0.BAK"},
      {"export", "ZIEL=OUT.STL\r\n", "OUT.STL"},
  };
  for (const auto& stage : stages) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(stage.name) + " " + strsignal(sig));
      fs::copy_file(d.path / "GOOD.TMR", d.path / "RELAR0.TMR",
                    fs::copy_options::overwrite_existing);
      for (const char* stale : {"RELAR0.BAK", "OUT.BMP", "OUT.STL"}) fs::remove(d.path / stale);
      WriteText(d.path / "MorvexDa.TXT", stage.job);
      EXPECT_EQ(QuitWhen(d.path, d.path / stage.marker, sig), 255);
      EXPECT_EQ(ReadText(d.path / "MorvexDa.TXT"), stage.job);  // no result line
      // The relief work file is the good one it was before the job, not a half-written one.
      EXPECT_TRUE(ReadText(d.path / "RELAR0.TMR") == ReadText(d.path / "GOOD.TMR"));
    }
  }
}
