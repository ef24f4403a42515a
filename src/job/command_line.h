#pragma once
// The command line for people: `convert`, `info`, `--help`, `--version`. Without arguments the
// process runs the job file of the current directory instead (RunProcess), unchanged.
namespace rg {

// Exit status for a malformed command line; distinct from every result code.
inline constexpr int UsageExitStatus = 64;

// Runs the command given by argv[1..]; returns the exit status (the result code for convert).
int RunCommandLine(int argc, char** argv);

}  // namespace rg
