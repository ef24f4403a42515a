// A quit signal that comes at once after exec: the batch run, a conversion and the --jobs parent
// end by themselves with their quit status, never by the signal, and leave what they found.
// The converter is started with the quit signals blocked, as the --jobs parent starts its
// conversions: a signal sent at once then waits for the program's first instruction, which
// catches and unblocks them. (Between exec and that instruction only the dynamic loader runs.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/files.h"
#include "../common/relief_bytes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace rgtest;

Bytes Relief(uint16_t columns, uint16_t rows) {
  rg::ReliefHeader h = ReliefHeaderOfSize(columns, rows, 0.05f, 0.05f, 0.001f);
  std::vector<int16_t> cells;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) cells.push_back(int16_t((c * 7 + r * 3) % 500));
  h.lowestHeight = 0;
  h.highestHeight = 499;
  return ReliefFileBytes(h, cells);
}

// Starts the converter in dir with args, the quit signals blocked and TMPDIR set; sends signal
// after delay (0: at once, as soon as exec has happened); returns the wait status.
int StartAndSignal(const fs::path& dir, const std::vector<std::string>& args, int signal,
                   std::chrono::microseconds delay) {
  std::vector<std::string> words{RG_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText{"TMPDIR=" + (dir / "tmp").string()};
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) envText.push_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t quit;
  sigemptyset(&quit);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&quit, s);
  posix_spawnattr_setsigmask(&attr, &quit);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int e = posix_spawn(&pid, RG_BINARY, &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return -1;
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  kill(pid, signal);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct Mode {
  const char* name;
  std::vector<std::string> args;
  int quitStatus;  // the exit status after SIGTERM
};

// The batch run: its surface export pauses at its end, so every signal here comes before the
// job's end; each run ends with 255, no result line and the relief as it was.
TEST(EarlyQuitBatch, EndsWith255AndChangesNothing) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  fs::create_directory(d.path / "tmp");
  const Bytes before = Relief(40, 30);
  const std::string job = "QUELLE=A.QRL\r\nZIEL=OUT.STL\r\n";
  std::mt19937 rng(5);
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE(run);
    WriteBytes(d.path / "RELAR0.TMR", before);
    WriteBytes(d.path / "A.QRL", Relief(20, 10));
    WriteText(d.path / "MorvexDa.TXT", job);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP};
    const int signal = signals[run % 3];
    const auto delay = std::chrono::microseconds(run < 10 ? 0 : rng() % 3000);
    const int status = StartAndSignal(d.path, {}, signal, delay);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(ReadText(d.path / "MorvexDa.TXT"), job);
    EXPECT_EQ(ReadBytes(d.path / "RELAR0.TMR"), before);
    for (const char* gone : {"RELAR0.KEP", "RELAR0.BAK"})
      EXPECT_FALSE(fs::exists(d.path / gone)) << gone;
  }
}

// A conversion and the --jobs parent: each run either was interrupted (its quit status, no
// target, no scratch folder left) or had finished (status 0, the complete target); a run
// signalled at once is never one that finished unless the conversion was quicker than the
// signal, which a few of the runs at once must show it was not.
TEST(EarlyQuitCommandLine, EndsWithTheQuitStatusAndLeavesNothing) {
  TempDir d;
  ASSERT_FALSE(d.path.empty());
  fs::create_directory(d.path / "tmp");
  WriteBytes(d.path / "a.qrl", Relief(600, 500));
  WriteBytes(d.path / "b.qrl", Relief(500, 600));
  const Mode modes[] = {
      {"convert", {"convert", "a.qrl", "a.stl", "--smooth7", "--threads", "1"}, 143},
      {"--jobs", {"convert", "a.qrl", "b.qrl", "--to", "stl", "--smooth7", "--jobs", "2"}, 143},
  };
  std::mt19937 rng(9);
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    int interruptedAtOnce = 0;
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(run);
      fs::remove(d.path / "a.stl");
      fs::remove(d.path / "b.stl");
      const bool atOnce = run < 10;
      const auto delay = std::chrono::microseconds(atOnce ? 0 : rng() % 5000);
      const int status = StartAndSignal(d.path, m.args, SIGTERM, delay);
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_TRUE(fs::is_empty(d.path / "tmp")) << "a scratch folder was left";
      const int code = WEXITSTATUS(status);
      if (code == m.quitStatus) {
        if (atOnce) ++interruptedAtOnce;
        if (std::string(m.name) == "convert") {
          EXPECT_FALSE(fs::exists(d.path / "a.stl"));
        }
      } else {
        ASSERT_EQ(code, 0);
        EXPECT_TRUE(fs::exists(d.path / "a.stl"));
      }
    }
    EXPECT_GT(interruptedAtOnce, 0) << "no signal sent at once was taken";
  }
}

}  // namespace
