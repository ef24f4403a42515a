#pragma once
// The command line for people: `convert`, `info`, `--help`, `--version`. Without arguments the
// process runs the job file of the current directory instead (RunProcess), unchanged.
namespace rg {

// Runs the command given by argv[1..]; returns the exit status (the result code for convert,
// cli::UsageStatus for a malformed command line).
int RunCommandLine(int argc, char** argv);

}  // namespace rg
