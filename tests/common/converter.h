#pragma once
// Runs the built converter (RG_BINARY) in a directory, the way a calling program does (no
// arguments, no terminal, output thrown away) or, with arguments, as a person would.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace rgtest {

// A word quoted for the shell.
inline std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// prefix is put before the program on the shell line (e.g. "timeout 10 ", "TMPDIR=... "); args
// follow it, each quoted. Standard output and error go to the files named (the same file takes
// both), /dev/null by default. Returns the exit code, -1 when the process did not exit by itself
// (a signal, the timeout's KILL).
inline int RunConverter(const std::filesystem::path& dir, const std::string& prefix = "",
                        const std::vector<std::string>& args = {},
                        const std::filesystem::path& out = "/dev/null",
                        const std::filesystem::path& err = "/dev/null") {
  std::string cmd = "cd " + ShellQuote(dir.string()) + " && " + prefix + ShellQuote(RG_BINARY);
  for (const auto& a : args) cmd += " " + ShellQuote(a);
  cmd += " </dev/null >" + ShellQuote(out.string());
  cmd += err == out ? std::string(" 2>&1") : " 2>" + ShellQuote(err.string());
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Starts the converter with args in dir, all three standard streams on /dev/null, TMPDIR set to
// tmpDir unless that is empty, and the "NAME=value" settings of env, and returns without waiting
// (the pid; below 0: no process).
inline pid_t StartConverter(const std::filesystem::path& dir,
                            const std::vector<std::string>& args = {},
                            const std::string& tmpDir = {},
                            const std::vector<std::string>& env = {}) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv{const_cast<char*>(RG_BINARY)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::string where = dir.string();
  std::vector<std::string> settings = env;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(where.c_str()) != 0) _exit(120);
    if (!tmpDir.empty()) setenv("TMPDIR", tmpDir.c_str(), 1);
    for (std::string& setting : settings) putenv(setting.data());
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
    execv(RG_BINARY, argv.data());
    _exit(121);
  }
  return pid;
}

// Waits for a started converter: its exit code, or 1000 + the signal that ended it.
inline int WaitConverter(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

}  // namespace rgtest
