#pragma once
// Replays the kept inputs of a fuzz target through the target's own code, each input in a child
// process of its own. A target aborts when it finds a fault (and a crash ends the process too),
// so how the child ends is the verdict: the call returned and the child exited with 0, or the
// input is reported with the way the child ended and what it wrote to stderr. The parent runs
// none of the target's code: its worker threads and scratch directory live in the children.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rgtest {

#ifdef RG_SANITIZED
inline constexpr unsigned ReplaySeconds = 600;
#else
inline constexpr unsigned ReplaySeconds = 120;
#endif

using FuzzEntry = int (*)(const uint8_t* data, size_t size);

// Runs entry on the bytes in a child; returns "" when it returned 0 and the child ended
// normally, else what happened and the child's stderr.
inline std::string ReplayInChild(FuzzEntry entry, const std::string& bytes) {
  namespace fs = std::filesystem;
  char errName[] = "/tmp/rg-replay-err-XXXXXX";
  const int errFd = mkstemp(errName);
  if (errFd < 0) return "no file for the child's stderr";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(errFd);
    std::remove(errName);
    return "fork failed";
  }
  if (pid == 0) {
    dup2(errFd, 2);
    alarm(ReplaySeconds);
    const int r = entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // The target works in a scratch directory of its own under /tmp: it goes with the child.
    std::error_code ec;
    const fs::path entered = fs::current_path(ec);
    if (!ec && entered.filename().string().rfind("rg-fuzz-", 0) == 0) {
      fs::current_path(fs::temp_directory_path(), ec);
      fs::remove_all(entered, ec);
    }
    std::fflush(nullptr);
    _exit(r == 0 ? 0 : 100);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  std::string err;
  {
    std::ifstream in(errName, std::ios::binary);
    err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  close(errFd);
  std::remove(errName);
  std::string verdict;
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    verdict = "ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    if (sig == SIGALRM) verdict += ", still running after " + std::to_string(ReplaySeconds) + " s";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 100) {
    verdict = "the target returned non-zero";
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    verdict = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  if (verdict.empty()) return "";
  if (err.size() > 4000) err = err.substr(0, 4000) + "...";
  return verdict + (err.empty() ? "" : "; stderr:\n" + err);
}

// Every regular file of tests/fixtures/fuzz/<target>, in name order, through entry: one
// failure per input that goes wrong.
inline void ReplayKeptInputs(const std::string& target, FuzzEntry entry) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(RG_FIXTURES) / "fuzz" / target;
  std::vector<fs::path> inputs;
  for (const auto& f : fs::directory_iterator(dir))
    if (f.is_regular_file()) inputs.push_back(f.path());
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty()) << "no kept inputs in " << dir;
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string problem = ReplayInChild(entry, bytes);
    EXPECT_EQ(problem, "") << target << "/" << p.filename().string();
  }
}

}  // namespace rgtest
