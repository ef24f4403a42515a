// The job as a transaction, rule by rule (the invariants at the top of src/job/transaction.cpp;
// the crash runs of test_crash.cpp prove what a kill or a power cut may leave): the lock, files
// that are other names of the folder's own files, links in place of work files, result lines
// that cannot be written, leftovers of killed jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "job_sources.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.path.empty());
    WriteBytes(d_.path / "A.QRL", SmallRelief(12, 10, 1));
    WriteBytes(d_.path / "RELAR0.TMR", Before());
  }
  static Bytes Before() { return SmallRelief(9, 8, 3); }
  fs::path Path(const std::string& name) const { return d_.path / name; }
  std::string Run(const std::string& job, const std::string& prefix = "") {
    WriteText(Path("MorvexDa.TXT"), job);
    RunConverter(d_.path, prefix);
    return ResultLine(ReadText(Path("MorvexDa.TXT")));
  }
  TempDir d_;
};

// Proves invariant 2: a source or target that is another name of one of the folder's own files
// is refused before anything is written, and no file changes.
TEST_F(Transaction, OtherNamesOfTheFoldersOwnFilesAreRefused) {
  struct Own {
    const char* name;
    bool exists;  // made before the job (the kept relief only exists while a job runs)
  } owns[] = {{"RELAR0.TMR", true},
              {"RELAR0.KEP", false},
              {"RELAR0.BAK", true},
              {"ROSICH.TMR", true},
              {"MorvexDa.TXT", true}};
  const std::vector<std::string> targetJobs = {
      "ZIEL=L.QRL\r\n",                              // an export alone
      "QUELLE=A.QRL\r\nEDITOP=1\r\nZIEL=L.QRL\r\n",  // import, operation, export
      "QUELLE=A.QRL\r\nZIEL=L.STL\r\n"};             // another target kind
  for (const Own& own : owns)
    for (bool hard : {false, true}) {
      if (hard && !own.exists) continue;  // no hard link to a file that is not there
      for (const std::string& job : targetJobs) {
        SCOPED_TRACE(std::string(own.name) + (hard ? " hard " : " symbolic ") + job);
        WriteBytes(Path("RELAR0.TMR"), Before());
        if (own.exists && std::string(own.name) != "RELAR0.TMR" &&
            std::string(own.name) != "MorvexDa.TXT")
          WriteBytes(Path(own.name), Bytes(300, 7));
        const std::string target = job.find("L.STL") != std::string::npos ? "L.STL" : "L.QRL";
        WriteText(Path("MorvexDa.TXT"), job);
        fs::remove(Path(target));
        if (hard)
          fs::create_hard_link(Path(own.name), Path(target));
        else
          fs::create_symlink(own.name, Path(target));
        RunConverter(d_.path);
        EXPECT_EQ(ResultLine(ReadText(Path("MorvexDa.TXT"))), "FEHLER=7\r\n");
        EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == Before());
        EXPECT_FALSE(fs::exists(Path("RELAR0.KEP")));
        fs::remove(Path(target));
        fs::remove(Path("ROSICH.TMR"));
        fs::remove(Path("RELAR0.BAK"));
      }
    }
  // As a source: code 3, the relief as it was.
  for (const char* own : {"RELAR0.TMR", "ROSICH.TMR", "MorvexDa.TXT"})
    for (bool hard : {false, true}) {
      SCOPED_TRACE(std::string("source ") + own + (hard ? " hard" : " symbolic"));
      WriteBytes(Path("RELAR0.TMR"), Before());
      if (std::string(own) == "ROSICH.TMR") WriteBytes(Path(own), SmallRelief(5, 5, 4));
      WriteText(Path("MorvexDa.TXT"), "QUELLE=S.QRL\r\nZIEL=OUT.QRL\r\n");
      fs::remove(Path("S.QRL"));
      if (hard)
        fs::create_hard_link(Path(own), Path("S.QRL"));
      else
        fs::create_symlink(own, Path("S.QRL"));
      RunConverter(d_.path);
      EXPECT_EQ(ResultLine(ReadText(Path("MorvexDa.TXT"))), "FEHLER=3\r\n");
      EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == Before());
      EXPECT_FALSE(fs::exists(Path("OUT.QRL")));
    }
}

// Proves invariant 3: a relief work file that is a link is never written through; a job that
// fails puts the link back, one that succeeds leaves a file of its own in its place.
TEST_F(Transaction, AReliefWorkFileThatIsALinkIsNeverWrittenThrough) {
  WriteBytes(Path("U.QRL"), Before());
  fs::remove(Path("RELAR0.TMR"));
  fs::create_symlink("U.QRL", Path("RELAR0.TMR"));
  for (const char* job :
       {"QUELLE=A.QRL\r\nZIEL=X.XYZ\r\n", "QUELLE=A.QRL\r\nEDITOP=7\r\nABMESSUNGX=0\r\n",
        "EDITOP=1\r\nZIEL=X.XYZ\r\n"}) {
    SCOPED_TRACE(job);
    EXPECT_NE(Run(job), "FEHLER=0\r\n");
    EXPECT_TRUE(fs::is_symlink(Path("RELAR0.TMR")));
    EXPECT_TRUE(ReadBytes(Path("U.QRL")) == Before());
  }
  EXPECT_EQ(Run("QUELLE=A.QRL\r\nEDITOP=8\r\nNULLPUNKTX=5\r\n"), "FEHLER=0\r\n");
  EXPECT_FALSE(fs::is_symlink(Path("RELAR0.TMR")));
  EXPECT_TRUE(ReadBytes(Path("U.QRL")) == Before());
  EXPECT_FALSE(ReadBytes(Path("RELAR0.TMR")) == Before());
}

// Proves invariant 1: a second converter waits for the lock; one that cannot get it in time
// reports 1 and changes nothing.
TEST_F(Transaction, ASecondConverterWaitsForTheLock) {
  const int fd = ::open(Path("MorvexDa.LCK").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(Run("QUELLE=A.QRL\r\nZIEL=OUT.QRL\r\n", "env RG_LOCK_WAIT_MS=200 "), "FEHLER=1\r\n");
  EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == Before());
  EXPECT_FALSE(fs::exists(Path("OUT.QRL")));

  WriteText(Path("MorvexDa.TXT"), "QUELLE=A.QRL\r\nZIEL=OUT.QRL\r\n");
  const pid_t pid = StartConverter(d_.path);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ResultLine(ReadText(Path("MorvexDa.TXT"))), "") << "ran without the lock";
  EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == Before());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  EXPECT_EQ(WaitConverter(pid), 0);
  EXPECT_EQ(ResultLine(ReadText(Path("MorvexDa.TXT"))), "FEHLER=0\r\n");
  EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == ReadBytes(Path("A.QRL")));
}

// Proves invariant 1: two converters started together on one job file, one of them failing on
// its first write: the outcome is that of the two run one after the other, in some order.
TEST_F(Transaction, TwoConvertersInOneFolderActAsOneAfterTheOther) {
  WriteBytes(Path("RELAR0.TMR"), Before());
  WriteText(Path("MorvexDa.TXT"), "EDITOP=1\r\nZIEL=OUT.QRL\r\n");
  RunConverter(d_.path);
  const Bytes once = ReadBytes(Path("RELAR0.TMR"));
  RunConverter(d_.path);
  const Bytes twice = ReadBytes(Path("RELAR0.TMR"));
  ASSERT_FALSE(once == Before());
  ASSERT_FALSE(twice == once);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const bool oneFails = round % 2 == 1;
    WriteBytes(Path("RELAR0.TMR"), Before());
    WriteText(Path("MorvexDa.TXT"), "EDITOP=1\r\nZIEL=OUT.QRL\r\n");
    const pid_t a = StartConverter(d_.path);
    const pid_t b = StartConverter(
        d_.path, {}, {},
        oneFails ? std::vector<std::string>{"RG_FAULT_WRITE=1"} : std::vector<std::string>{});
    EXPECT_EQ(WaitConverter(a), 0);
    EXPECT_EQ(WaitConverter(b), 0);
    const std::string job = ReadText(Path("MorvexDa.TXT"));
    const std::string line = ResultLine(job);
    EXPECT_TRUE(line == "FEHLER=0\r\n" || (oneFails && line == "FEHLER=1\r\n")) << job;
    EXPECT_EQ(job, "EDITOP=1\r\nZIEL=OUT.QRL\r\n\r\n" + line);
    EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == (oneFails ? once : twice));
  }
}

// Proves invariant 6: a result line that cannot be written never stands as 0 over a relief put
// back: the job file
// stays whole (not cut after "FE" by a file-size limit), the relief as it was, or absent where
// there was none.
TEST_F(Transaction, AResultLineThatCannotBeWrittenLeavesTheJobUndone) {
  const std::string job = "QUELLE=A.QRL\r\nZIEL=OUT.QRL\r\n;" + std::string(5000, 'x') + "\r\n";
  for (bool reliefBefore : {true, false}) {
    SCOPED_TRACE(reliefBefore);
    fs::remove(Path("RELAR0.TMR"));
    if (reliefBefore) WriteBytes(Path("RELAR0.TMR"), Before());
    // A job file of 5 KiB does not fit a limit of 4 KiB: the job file's new copy cannot be made.
    EXPECT_EQ(Run(job, "trap '' XFSZ; ulimit -f 4; "), "");
    EXPECT_EQ(ReadText(Path("MorvexDa.TXT")), job);
    EXPECT_EQ(fs::exists(Path("RELAR0.TMR")), reliefBefore);
    if (reliefBefore) {
      EXPECT_TRUE(ReadBytes(Path("RELAR0.TMR")) == Before());
    }
    for (const auto& e : fs::directory_iterator(d_.path))
      EXPECT_NE(e.path().filename().string().rfind(".rgtmp-", 0), 0u) << e.path();
  }
}

// Proves invariant 8: a job finds what killed ones left -- a kept relief, the mark of a job that
// found none beside its half-written relief, temporary files -- and puts the folder right first.
TEST_F(Transaction, LeftoversOfKilledJobsAreClearedFirst) {
  struct Case {
    const char* name;
    bool kept, mark;
    const char* code;  // of the export alone that follows
  } cases[] = {{"kept relief", true, false, "FEHLER=0\r\n"},
               {"no relief before", false, true, "FEHLER=9\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path("RELAR0.TMR"), Bytes(1000, 5));  // half written
    if (c.kept) WriteBytes(Path("RELAR0.KEP"), Before());
    if (c.mark) WriteText(Path("RELAR0.NEU"), "");
    WriteText(Path(".rgtmp-RELAR0.TMR-77-1"), "x");
    WriteText(Path(".rgtmp-MorvexDa.TXT-77-2"), "y");
    EXPECT_EQ(Run("ZIEL=OUT.QRL\r\n"), c.code);
    EXPECT_EQ(fs::exists(Path("RELAR0.TMR")), c.kept);
    if (c.kept) {
      EXPECT_TRUE(ReadBytes(Path("OUT.QRL")) == Before());
    }
    for (const char* gone :
         {"RELAR0.KEP", "RELAR0.NEU", ".rgtmp-RELAR0.TMR-77-1", ".rgtmp-MorvexDa.TXT-77-2"})
      EXPECT_FALSE(fs::exists(Path(gone))) << gone;
    fs::remove(Path("OUT.QRL"));
  }
}

}  // namespace
