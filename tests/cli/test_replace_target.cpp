// A conversion replaces its target in one step: after every failure the person's old target is
// there byte for byte and no file of ours is left beside it; after success the target is the
// complete new file, with the old one's permissions. A full disk is reported as one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/relief_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace rgtest;

Bytes Relief(uint16_t columns, uint16_t rows) {
  rg::ReliefHeader h = ReliefHeaderOfSize(columns, rows, 0.05f, 0.05f, 0.001f);
  std::vector<int16_t> cells;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) cells.push_back(int16_t((c * 13 + r * 5) % 900 - 300));
  h.lowestHeight = -300;
  h.highestHeight = 599;
  return ReliefFileBytes(h, cells);
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ReplaceTarget : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path.empty());
    dir_ = scratch_.path;
    fs::create_directory(dir_ / "out");
    fs::create_directory(dir_ / "tmp");
    WriteBytes(dir_ / "in.qrl", Relief(12, 10));
    ASSERT_EQ(RunConverter(dir_, "TMPDIR=" + ShellQuote((dir_ / "tmp").string()) + " ",
                           {"convert", "in.qrl", "ref.stl", "--quiet"}),
              0);
    ref_ = ReadBytes(dir_ / "ref.stl");
  }
  // Runs the conversion onto out/t.stl with the work folder under tmpDir; the exit status, and
  // the message in err.
  int Convert(const fs::path& tmpDir, const std::string& env, std::string& err) {
    const int status =
        RunConverter(dir_, "TMPDIR=" + ShellQuote(tmpDir.string()) + " " + env + " ",
                     {"convert", "in.qrl", "out/t.stl", "--quiet"}, "/dev/null", dir_ / "err");
    err = ReadText(dir_ / "err");
    return status;
  }
  TempDir scratch_;
  fs::path dir_;
  Bytes ref_;
};

// The disk fills up at the Nth write or create, for every N the conversion makes, with the
// work folder on the target's file system (the finished file is renamed into place) and, where
// the machine has one, on another (it is copied beside the target first).
TEST_F(ReplaceTarget, OldTargetSurvivesEveryFullDisk) {
  const Bytes old(5000, 0x5A);
  std::vector<fs::path> workPlaces{dir_ / "tmp"};
  struct stat here, shm;
  if (stat(dir_.c_str(), &here) == 0 && stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      access("/dev/shm", W_OK) == 0)
    workPlaces.push_back("/dev/shm");
  else
    std::printf("no second file system at /dev/shm: the copy beside the target is not tried\n");
  for (const fs::path& work : workPlaces) {
    const bool copied = work != dir_ / "tmp";
    for (const char* kind : {"RG_FAULT_WRITE", "RG_FAULT_CREATE"}) {
      SCOPED_TRACE(std::string(kind) + (copied ? " copied" : " renamed"));
      std::string lastFailure;
      int n = 1;
      for (;; ++n) {
        ASSERT_LT(n, 500);
        WriteBytes(dir_ / "out/t.stl", old);
        std::string err;
        const int status =
            Convert(work, std::string(kind) + "=" + std::to_string(n) + " RG_FAULT_PERSIST=1", err);
        EXPECT_EQ(Names(dir_ / "out"), std::vector<std::string>{"t.stl"}) << n;
        if (status == 0) break;
        ASSERT_EQ(status, 1) << n << ": " << err;
        ASSERT_EQ(ReadBytes(dir_ / "out/t.stl"), old) << n << ": " << err;
        lastFailure = err;
      }
      EXPECT_EQ(ReadBytes(dir_ / "out/t.stl"), ref_);
      EXPECT_GT(n, 1) << "no fault was reached";
      // The last failing event was the target's own: the copy beside it.
      if (copied) {
        EXPECT_NE(lastFailure.find("cannot write " + (dir_ / "out/t.stl").string() +
                                   ": no space left on device"),
                  std::string::npos)
            << lastFailure;
      }
    }
  }
}

TEST_F(ReplaceTarget, NewTargetKeepsTheOldOnesPermissions) {
  WriteBytes(dir_ / "out/t.stl", Bytes(10, 1));
  fs::permissions(dir_ / "out/t.stl", fs::perms(0640));
  std::string err;
  ASSERT_EQ(Convert(dir_ / "tmp", "", err), 0) << err;
  EXPECT_EQ(ReadBytes(dir_ / "out/t.stl"), ref_);
  EXPECT_EQ(fs::status(dir_ / "out/t.stl").permissions(), fs::perms(0640));
}

// A real full file system: a small tmpfs in a mount namespace of its own holds the old target;
// the new one does not fit. Skipped where no such namespace can be made (no privilege).
TEST_F(ReplaceTarget, RealFullDiskKeepsTheOldTarget) {
  fs::create_directory(dir_ / "small");
  WriteBytes(dir_ / "old.qrl", Bytes(100000, 0x33));
  WriteBytes(dir_ / "big.qrl", Relief(300, 200));  // 120 128 bytes: no room beside the old one
  const std::string script =
      "mount -t tmpfs -o size=192k tmpfs \"$1/small\" 2>/dev/null || exit 77\n"
      "cp \"$1/old.qrl\" \"$1/small/t.qrl\"\n"
      "cd \"$1\" && TMPDIR=\"$1/tmp\" \"$2\" convert big.qrl small/t.qrl --quiet 2>err\n"
      "echo $? >code\n"
      "cmp -s old.qrl small/t.qrl && echo same >same\n"
      "ls -A small >list\n";
  if (std::system("unshare -rm true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  const std::string cmd = "unshare -rm sh -c " + ShellQuote(script) + " sh " +
                          ShellQuote(dir_.string()) + " " + ShellQuote(RG_BINARY) +
                          " >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  if (WIFEXITED(st) && WEXITSTATUS(st) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "unshare failed";
  EXPECT_EQ(ReadText(dir_ / "code"), "1\n");
  EXPECT_NE(ReadText(dir_ / "err").find("no space left on device"), std::string::npos)
      << ReadText(dir_ / "err");
  EXPECT_TRUE(fs::exists(dir_ / "same")) << "the old target was changed";
  EXPECT_EQ(ReadText(dir_ / "list"), "t.qrl\n");
}

}  // namespace
