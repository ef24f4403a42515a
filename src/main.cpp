// Process entry: without arguments, the job in the current directory (see job/job.h); with
// arguments, the command line for people (see cli/command_line.h).
#include "cli/command_line.h"

int main(int argc, char** argv) { return rg::RunCommandLine(argc, argv); }
