// Crash runs over whole jobs: for a table of jobs (every source kind, every target kind, every
// operation, with and without a relief before, an export alone), for every N up to the number of
// I/O calls the job makes, the converter stops dead at its Nth call and the folder is left as a
// power cut would leave it: every change that no sync made durable is dropped -- and, in the
// second mode, a random part of those changes is kept instead. Then a job with nothing to do runs
// in the folder (the recovery). Afterwards:
// - the job file is the one written before the run, or that with one complete result line
//   "FEHLER=0" (proves invariant 6);
// - the relief is the one from before the job, or the job's new one; the new one wherever the
//   result line survived, the one before wherever the record of the relief found survived
//   (proves invariants 4, 5 and 7);
// - no temporary file, no kept relief and no mark of a job without a relief is left (proves
//   invariant 8).
// RG_CRASH_STRIDE=K runs every Kth N only (for slow builds; the default runs every N).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "job_sources.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

struct CrashCase {
  std::string name;
  std::string job;  // job file text, without a result line
  bool reliefBefore;
};

using Relief = std::optional<Bytes>;  // empty: no relief work file

Relief ReliefIn(const fs::path& dir) {
  if (!fs::exists(dir / "RELAR0.TMR")) return std::nullopt;
  return ReadBytes(dir / "RELAR0.TMR");
}

class CrashRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    WriteJobSources(fixtures_->path);
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  static Bytes Before() { return SmallRelief(9, 8, 3); }

  static void Prepare(const fs::path& dir, const CrashCase& c) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    for (const auto& e : fs::directory_iterator(fixtures_->path))
      fs::copy_file(e.path(), dir / e.path().filename());
    if (c.reliefBefore) WriteBytes(dir / "RELAR0.TMR", Before());
    WriteText(dir / "MorvexDa.TXT", c.job);
  }

  // After a crashed run: the job file, then the recovery job, then the relief and the leftovers.
  static void Check(const fs::path& dir, const CrashCase& c, const Relief& good, int exitCode,
                    const std::string& what) {
    SCOPED_TRACE(c.name + " " + what);
    EXPECT_EQ(exitCode, 99) << "the run did not stop at its crash point";
    const std::string jobText = ReadText(dir / "MorvexDa.TXT");
    const bool reported = jobText != c.job;
    if (reported) {
      EXPECT_EQ(jobText, c.job + "\r\nFEHLER=0\r\n") << "a torn or foreign job file";
    }
    // A record of the relief found still there: the job never committed, so its relief must go.
    const bool uncommitted = fs::exists(dir / "RELAR0.KEP") || fs::exists(dir / "RELAR0.NEU") ||
                             fs::exists(dir / "RELAR0.KOP");
    EXPECT_FALSE(reported && uncommitted) << "a result line before the commit";
    WriteText(dir / "MorvexDa.TXT", "[RECOVERY]\r\n");
    EXPECT_EQ(WaitConverter(StartConverter(dir)), 0);
    EXPECT_EQ(ReadText(dir / "MorvexDa.TXT"), "[RECOVERY]\r\n\r\nFEHLER=0\r\n");
    const Relief relief = ReliefIn(dir);
    const Relief before = c.reliefBefore ? Relief(Before()) : std::nullopt;
    if (reported)
      EXPECT_TRUE(relief == good) << "FEHLER=0 survived, the relief did not";
    else if (uncommitted)
      EXPECT_TRUE(relief == before) << "not committed, yet the relief is not the one before";
    else
      EXPECT_TRUE(relief == before || relief == good) << "a relief that is neither";
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      EXPECT_FALSE(n.rfind(".rgtmp-", 0) == 0 || n == "RELAR0.KEP" || n == "RELAR0.NEU" ||
                   n == "RELAR0.KOP")
          << "left behind: " << n;
    }
  }

  void Loop(const CrashCase& c) {
    if (HasFailure()) return;
    TempDir d;
    Prepare(d.path, c);
    const fs::path counts = d.path.parent_path() / (d.path.filename().string() + ".counts");
    ASSERT_EQ(RunConverter(d.path, "env RG_FAULT_COUNTS='" + counts.string() + "' "), 0);
    ASSERT_EQ(ReadText(d.path / "MorvexDa.TXT"), c.job + "\r\nFEHLER=0\r\n") << c.name;
    const Relief good = ReliefIn(d.path);
    long long skip, calls = 0;
    {
      std::ifstream in(counts);
      in >> skip >> skip >> skip >> skip >> skip >> calls;
    }
    fs::remove(counts);
    ASSERT_GT(calls, 0) << c.name;
    long long stride = 1;
    if (const char* s = std::getenv("RG_CRASH_STRIDE")) stride = std::max(1LL, std::atoll(s));
    std::vector<std::vector<std::string>> envs;
    for (long long n = 1; n <= calls; n += stride) {
      const std::string at = "RG_CRASH_AT=" + std::to_string(n);
      envs.push_back({at});
      envs.push_back({at, "RG_CRASH_MODE=subset", "RG_CRASH_SEED=" + std::to_string(n)});
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> broken{false};
    std::mutex report;
    auto worker = [&] {
      TempDir w;
      for (size_t r; !broken && (r = next++) < envs.size();) {
        Prepare(w.path, c);
        const int code = WaitConverter(StartConverter(w.path, {}, {}, envs[r]));
        std::lock_guard<std::mutex> lock(report);
        if (broken) return;
        std::string what;
        for (const std::string& e : envs[r]) what += e + " ";
        Check(w.path, c, good, code, what);
        runs_++;
        if (HasFailure()) broken = true;  // the first broken run says enough
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) pool.emplace_back(worker);  // exports sleep at their end
    for (auto& t : pool) t.join();
  }

  void Table(const std::vector<CrashCase>& cases, const char* what) {
    const auto t0 = std::chrono::steady_clock::now();
    const int before = runs_;
    for (const CrashCase& c : cases) Loop(c);
    std::printf("%s: %d crash runs, %.1f s\n", what, runs_ - before,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }

  static TempDir* fixtures_;
  static int runs_;
};

TempDir* CrashRuns::fixtures_ = nullptr;
int CrashRuns::runs_ = 0;

}  // namespace

TEST_F(CrashRuns, EverySourceKindWithAndWithoutARelief) {
  std::vector<CrashCase> cases;
  const char* grid = "RASTAUFLX=0.1\r\nRASTAUFLY=0.1\r\n";
  for (const char* ext : {".QRL", ".QRP", ".ISO", ".ASC", ".STL", ".DXF", ".PCX", ".BMP"})
    for (bool relief : {true, false})
      cases.push_back({std::string("A") + ext + (relief ? " over a relief" : " into none"),
                       std::string("QUELLE=A") + ext + "\r\n" + grid + "ZIEL=OUT.QRL\r\n", relief});
  Table(cases, "sources");
}

TEST_F(CrashRuns, EveryTargetKindAndAnExportAlone) {
  std::vector<CrashCase> cases;
  for (const char* ext : {".QRL", ".QRP", ".STL", ".DXF", ".VDA", ".VBI", ".PCX", ".BMP"})
    cases.push_back(
        {std::string("OUT") + ext, std::string("QUELLE=A.QRL\r\nZIEL=OUT") + ext + "\r\n", false});
  cases.push_back({"export alone", "ZIEL=OUT.BMP\r\n", true});
  Table(cases, "targets");
}

TEST_F(CrashRuns, EveryOperationOnTheReliefFound) {
  std::vector<CrashCase> cases;
  for (int op = 1; op <= 8; ++op)
    cases.push_back({"EDITOP=" + std::to_string(op),
                     "EDITOP=" + std::to_string(op) +
                         "\r\nLUECKENTOL=0.3\r\nABMESSUNGX=20\r\nNULLPUNKTX=5\r\nZIEL=OUT.QRL\r\n",
                     true});
  Table(cases, "operations");
}
