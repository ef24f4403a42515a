// Fault loops over whole jobs: for a table of jobs -- every source kind to .QRL, every target
// kind from a .QRL, every operation -- the Nth write, create or seek fails with a full disk (once,
// and from the Nth on), and the Nth cancel poll sees a quit, for N = 1, 2, ... up to the number of
// such events the job makes. After every run:
// - code 0: the target and RELAR0.TMR are exactly those of the run without a fault;
// - any other code: RELAR0.TMR is byte-identical to the relief before the job;
// - the result line is there once, at the end (or, when the fault hit the writing of the result
//   line itself, the job file is as it was); after a quit there is none, and exit code 255;
// - a rename, unlink or link that fails (once, and from the Nth on) ends the job with code 1 or
//   without a result line; where it stopped the rollback itself, the next job completes it; where
//   it stopped the result line after the commit, the relief is the job's (the one window);
// - no file is left that the job has no business leaving.
// The converter runs as a process: a quit ends the process, and its files are what it left.
// Proves invariants 5, 6 and 7 (commit before report, a result line that cannot tear, rollback)
// for every failure a stage or the transaction itself can meet.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/relief_bytes.h"
#include "job_sources.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

// Runs the converter in dir with the given environment additions; returns the exit code (-1:
// ended by a signal).
int RunWith(const fs::path& dir, const std::string& env) {
  return RunConverter(dir, "env " + env + " ");
}

struct JobCase {
  std::string name;
  std::string job;     // job file text without the result line
  std::string target;  // "" for none
};

struct Totals {
  int runs = 0;
};

class FaultLoops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    WriteJobSources(fixtures_->path);
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }

  // The directory a run starts from: the sources and a relief of its own in RELAR0.TMR.
  void Prepare(const fs::path& dir, const JobCase& c) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(fixtures_->path))
      fs::copy_file(e.path(), dir / e.path().filename());
    WriteBytes(dir / "RELAR0.TMR", Before());
    WriteText(dir / "MorvexDa.TXT", c.job);
  }
  static Bytes Before() { return SmallRelief(9, 8, 3); }

  // Files a job may leave besides those it found: its target, the job's own work files, the lock.
  static bool MayLeave(const std::string& name, const JobCase& c) {
    static const std::set<std::string> work = {"VekAR1.TMP", "VekAR2.TMP", "ROSICH.TMR",
                                               "MorvexDa.LCK"};
    return name == c.target || work.count(name) > 0;
  }

  void CheckRun(const fs::path& dir, const JobCase& c, const FileSet& good, int exitCode, bool quit,
                bool nameFault, const std::string& what) {
    SCOPED_TRACE(c.name + " " + what);
    const std::string jobText = ReadText(dir / "MorvexDa.TXT");
    const bool record = fs::exists(dir / "RELAR0.KEP") || fs::exists(dir / "RELAR0.NEU") ||
                        fs::exists(dir / "RELAR0.KOP");
    bool leftovers = record || fs::exists(dir / "RELAR0.BAK");
    for (const auto& e : fs::directory_iterator(dir))
      leftovers = leftovers || e.path().filename().string().rfind(".rgtmp-", 0) == 0;
    if (nameFault && leftovers) {
      // The rollback, or the removal of a temporary file or of the backup, could not be
      // completed: the job did not say 0 over an undone relief, and the next job puts the
      // folder right.
      if (record) {
        EXPECT_NE(ResultLine(jobText), "FEHLER=0\r\n");
      }
      WriteText(dir / "MorvexDa.TXT", "[RECOVERY]\r\n");
      EXPECT_EQ(RunWith(dir, ""), 0);
      WriteText(dir / "MorvexDa.TXT", jobText);
    }
    const FileSet after = FilesIn(dir);
    for (const auto& [name, bytes] : after) {
      (void)bytes;
      if (name == "MorvexDa.TXT" || name == "RELAR0.TMR" || start_.count(name)) continue;
      EXPECT_TRUE(MayLeave(name, c)) << "stray file " << name;
    }
    // The files the job found, sources and all, are untouched (the job file and the relief aside).
    for (const auto& [name, bytes] : start_) {
      if (name == "MorvexDa.TXT" || name == "RELAR0.TMR") continue;
      EXPECT_TRUE(after.count(name) && after.at(name) == bytes) << "changed " << name;
    }
    const Bytes relief = after.count("RELAR0.TMR") ? after.at("RELAR0.TMR") : Bytes{};
    if (quit) {
      EXPECT_EQ(exitCode, 255);
      EXPECT_EQ(jobText, c.job) << "a quit writes no result line";
      EXPECT_TRUE(relief == Before()) << "the relief found is back after a quit";
      return;
    }
    EXPECT_EQ(exitCode, 0);
    if (jobText == c.job) {
      // The fault hit the writing of the result line: the job file stays as it was, and so does
      // the relief -- without a result the caller takes the job as failed -- unless the rename of
      // the job file failed after the commit.
      EXPECT_TRUE(relief == Before() || (nameFault && relief == good.at("RELAR0.TMR")))
          << "no result line, but the relief changed";
      return;
    }
    ASSERT_EQ(jobText.substr(0, c.job.size()), c.job);
    const std::string line = jobText.substr(c.job.size());
    ASSERT_TRUE(line.rfind("\r\nFEHLER=", 0) == 0 && line.find("FEHLER=", 3) == std::string::npos &&
                line.size() >= 12 && line.substr(line.size() - 2) == "\r\n")
        << "result line " << line;
    const std::string code = line.substr(9, line.size() - 11);
    if (code == "0") {
      EXPECT_TRUE(relief == good.at("RELAR0.TMR")) << "code 0 with another relief";
      if (!c.target.empty()) {
        EXPECT_TRUE(after.count(c.target) &&
                    WithoutDate(after.at(c.target)) == WithoutDate(good.at(c.target)))
            << "code 0 with an incomplete target";
      }
    } else {
      EXPECT_TRUE(relief == Before()) << "code " << code << " changed the relief";
    }
  }

  // Runs one job without faults, then every fault point of every kind.
  void Loop(const JobCase& c) {
    if (HasFailure()) return;
    TempDir d;
    Prepare(d.path, c);
    start_ = FilesIn(d.path);
    const fs::path counts = d.path.parent_path() / (d.path.filename().string() + ".counts");
    ASSERT_EQ(RunWith(d.path, "RG_FAULT_COUNTS='" + counts.string() + "'"), 0);
    ASSERT_EQ(ResultLine(ReadText(d.path / "MorvexDa.TXT")), "FEHLER=0\r\n") << c.name;
    const FileSet good = FilesIn(d.path);
    long long n[5] = {0, 0, 0, 0, 0};
    {
      std::ifstream in(counts);
      in >> n[0] >> n[1] >> n[2] >> n[3] >> n[4];
    }
    fs::remove(counts);
    ASSERT_GT(n[0], 0) << c.name;
    ASSERT_GT(n[3], 0) << c.name << ": the job never polls";
    struct Kind {
      const char* env;
      long long events;
      bool persistent, quit;
    } kinds[] = {
        {"RG_FAULT_RENAME", n[4], false, false}, {"RG_FAULT_RENAME", n[4], true, false},
        {"RG_FAULT_WRITE", n[0], false, false},  {"RG_FAULT_WRITE", n[0], true, false},
        {"RG_FAULT_CREATE", n[1], false, false}, {"RG_FAULT_CREATE", n[1], true, false},
        {"RG_FAULT_SEEK", n[2], false, false},   {"RG_FAULT_SEEK", n[2], true, false},
        {"RG_FAULT_POLL", n[3], false, true},
    };
    std::vector<std::string> envs;
    std::vector<bool> quits, nameFaults;
    for (const Kind& k : kinds)
      for (long long i = 1; i <= k.events; ++i) {
        envs.push_back(std::string(k.env) + "=" + std::to_string(i) +
                       (k.persistent ? " RG_FAULT_PERSIST=1" : ""));
        quits.push_back(k.quit);
        nameFaults.push_back(std::string(k.env) == "RG_FAULT_RENAME");
      }
    // The runs are independent, each in a directory of its own; the exports pause half a second
    // at their end, so several run at once (they mostly sleep).
    std::atomic<size_t> next{0};
    std::atomic<bool> broken{false};
    std::mutex report;
    auto worker = [&] {
      TempDir w;
      for (size_t r; !broken && (r = next++) < envs.size();) {
        Prepare(w.path, c);
        const int code = RunWith(w.path, envs[r]);
        ++runs_;
        std::lock_guard<std::mutex> lock(report);
        if (broken) return;
        CheckRun(w.path, c, good, code, quits[r], nameFaults[r], envs[r]);
        if (HasFailure()) {  // the first broken run says enough
          broken = true;
          if (const char* keep = std::getenv("RG_FAULT_LOOP_KEEP"))
            fs::copy(w.path, keep,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        }
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
  }

  static TempDir* fixtures_;
  static std::atomic<int> runs_;
  FileSet start_;
};

TempDir* FaultLoops::fixtures_ = nullptr;
std::atomic<int> FaultLoops::runs_{0};

}  // namespace

TEST_F(FaultLoops, EverySourceKindToQrl) {
  const auto t0 = std::chrono::steady_clock::now();
  const int before = runs_;
  const char* grid = "RASTAUFLX=0.1\r\nRASTAUFLY=0.1\r\n";
  for (const char* ext : {".QRL", ".QRP", ".ISO", ".ASC", ".STL", ".DXF", ".PCX", ".BMP"})
    Loop({std::string("A") + ext,
          std::string("QUELLE=A") + ext + "\r\n" + grid + "ZIEL=OUT.QRL\r\n", "OUT.QRL"});
  std::printf("source loops: %d runs, %.1f s\n", runs_ - before,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(FaultLoops, EveryTargetKindFromQrl) {
  const auto t0 = std::chrono::steady_clock::now();
  const int before = runs_;
  for (const char* ext : {".QRL", ".QRP", ".STL", ".DXF", ".VDA", ".VBI", ".PCX", ".BMP"})
    Loop({std::string("OUT") + ext, std::string("QUELLE=A.QRL\r\nZIEL=OUT") + ext + "\r\n",
          std::string("OUT") + ext});
  std::printf("target loops: %d runs, %.1f s\n", runs_ - before,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}

TEST_F(FaultLoops, EveryOperation) {
  const auto t0 = std::chrono::steady_clock::now();
  const int before = runs_;
  for (int op = 1; op <= 8; ++op)
    Loop({"EDITOP=" + std::to_string(op),
          "QUELLE=A.QRL\r\nEDITOP=" + std::to_string(op) +
              "\r\nLUECKENTOL=0.3\r\nABMESSUNGX=20\r\nNULLPUNKTX=5\r\nZIEL=OUT.QRL\r\n",
          "OUT.QRL"});
  // Operations on the relief found, without an import (7 and 8 keep its header alone).
  Loop({"EDITOP=6 alone", "EDITOP=6\r\nLUECKENTOL=0.3\r\nZIEL=OUT.QRP\r\n", "OUT.QRP"});
  Loop({"EDITOP=7 alone", "EDITOP=7\r\nABMESSUNGX=20\r\nZIEL=OUT.QRP\r\n", "OUT.QRP"});
  Loop({"EDITOP=8 alone", "EDITOP=8\r\nNULLPUNKTX=5\r\nZIEL=OUT.QRP\r\n", "OUT.QRP"});
  std::printf("operation loops: %d runs, %.1f s\n", runs_ - before,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
}
