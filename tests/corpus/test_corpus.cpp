// Every real file of the shared reader corpus through the converter: imported and written as
// .QRL, then the relief exported to .STL, .VDA and .BMP. Each job must end within its time limit
// with a result line, and a second run of the same jobs in a fresh directory must give the same
// bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "platform/workers.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

// The time a job may take. The slowest corpus job (iso/CM_CAMEO.ISO to .VDA, 400 MB of output)
// takes about 9 s alone on one processor; on a machine of two processors that runs this test
// and others beside it, it may take several times that. The limit only has to tell a hang from
// slow work: 120 s, and ten times that under the sanitizers, which slow everything down.
#ifdef RG_SANITIZED
constexpr int JobSeconds = 1200;
#else
constexpr int JobSeconds = 120;
#endif

const char* const Targets[] = {"OUT.QRL", "OUT.STL", "OUT.VDA", "OUT.BMP"};

// Runs the four jobs for one source in dir; returns a description of what went wrong, or "".
std::string ConvertAll(const fs::path& source, const fs::path& dir) {
  fs::create_directories(dir);
  fs::copy_file(source, dir / source.filename(), fs::copy_options::overwrite_existing);
  std::string problems;
  bool first = true;
  for (const char* target : Targets) {
    std::string job = first ? "QUELLE=" + source.filename().string() + "\r\n" : std::string();
    job += "ZIEL=" + std::string(target) + "\r\n";
    first = false;
    WriteText(dir / "MorvexDa.TXT", job);
    const auto start = std::chrono::steady_clock::now();
    const int code = RunConverter(dir, "timeout -s KILL " + std::to_string(JobSeconds) + " ");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      char what[64];
      if (code >= 0)
        std::snprintf(what, sizeof what, "exit status %d", code);
      else if (seconds >= JobSeconds)
        std::snprintf(what, sizeof what, "killed after %.0f s", seconds);
      else
        std::snprintf(what, sizeof what, "ended by a signal after %.1f s", seconds);
      problems += std::string(target) + ": " + what + "; ";
      continue;
    }
    const std::string after = ReadText(dir / "MorvexDa.TXT");
    const auto at = after.rfind("\r\nFEHLER=");
    if (at == std::string::npos || after.size() < at + 11 || after.back() != '\n')
      problems += std::string(target) + ": no result line; ";
  }
  return problems;
}

}  // namespace

TEST(Corpus, EveryFileEndsWithResultLineAndRepeatsExactly) {
  const fs::path corpus = fs::path(RG_SOURCE_DIR) / ".." / "shared" / "corpus";
  if (!fs::is_directory(corpus)) GTEST_SKIP() << "no shared corpus beside the project";
  std::vector<fs::path> sources;
  for (const auto& kind : fs::directory_iterator(corpus))
    if (kind.is_directory())
      for (const auto& f : fs::directory_iterator(kind.path()))
        if (f.is_regular_file()) sources.push_back(f.path());
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());

  const TempDir scratch;
  const fs::path& root = scratch.path;
  ASSERT_FALSE(root.empty());
  std::atomic<size_t> next{0};
  std::mutex lock;
  std::vector<std::string> failures;
  auto worker = [&] {
    for (size_t i = next++; i < sources.size(); i = next++) {
      const fs::path& src = sources[i];
      const std::string tag = src.parent_path().filename().string() + "/" + src.filename().string();
      const fs::path a = root / (std::to_string(i) + "a"), b = root / (std::to_string(i) + "b");
      std::string problem = ConvertAll(src, a);
      if (problem.empty()) problem = ConvertAll(src, b);
      if (problem.empty()) {
        for (const char* name : {"OUT.QRL", "OUT.STL", "OUT.VDA", "OUT.BMP", "RELAR0.TMR"}) {
          if (fs::exists(a / name) != fs::exists(b / name) ||
              (fs::exists(a / name) && ReadText(a / name) != ReadText(b / name)))
            problem += std::string(name) + " differs between two runs; ";
        }
      }
      fs::remove_all(a);
      fs::remove_all(b);
      if (!problem.empty()) {
        std::lock_guard<std::mutex> g(lock);
        failures.push_back(tag + ": " + problem);
      }
    }
  };
  // As many jobs at once as this process may use processors (taskset and container limits
  // count, not the machine's), at most 16; each job's own workers share them.
  const unsigned n = unsigned(std::clamp(rg::AllowedProcessorCount(), 1, 16));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < n; ++t) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  std::sort(failures.begin(), failures.end());
  for (const auto& f : failures) ADD_FAILURE() << f;
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << sources.size() << " files failed";
}
