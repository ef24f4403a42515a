// Process entry: runs the job in the current directory (see job/job.h).
#include "job/job.h"

int main() { return rg::RunProcess(); }
