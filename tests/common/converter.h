#pragma once
// Runs the built converter (RG_BINARY) in a directory, the way a calling program does: no
// arguments, no terminal, output thrown away.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace rgtest {

// prefix is put before the program on the shell line (e.g. "timeout 10 "). Returns the exit
// code, -1 when the process did not exit by itself (a signal, the timeout's KILL).
inline int RunConverter(const std::filesystem::path& dir, const std::string& prefix = "") {
  const std::string cmd = "cd '" + dir.string() + "' && " + prefix + "'" RG_BINARY
                          "' </dev/null >/dev/null 2>&1";
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace rgtest
