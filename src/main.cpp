// Process entry: without arguments, the job in the current directory (see job/job.h); with
// arguments, the command line for people (see cli/command_line.h).
#include "cli/command_line.h"
#include "platform/platform.h"

namespace {

// The quit signals are caught from the program's first instruction: before the libraries' and
// the program's own initialisers run, and so before any file is touched. A quit that comes this
// early ends the run as any other does.
void CatchQuitSignalsFirst(int, char**, char**) { rg::CatchQuitSignalsAtStart(); }

}  // namespace

__attribute__((section(".preinit_array"),
               used)) static void (*const CatchFirst)(int, char**, char**) = CatchQuitSignalsFirst;

int main(int argc, char** argv) { return rg::RunCommandLine(argc, argv); }
