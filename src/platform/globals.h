#pragma once
// Process-wide state shared by every subsystem.
#include <cstdint>

namespace rg {

// Processing state: 0 good; 1 cancelled or failed with its own report; 10/102 gap closing;
// 902..912 batch errors; 1001..1011 file-service failures.
extern int16_t ResultState;

// Set by the process entry: no message box is shown (the yes/no question is answered yes).
extern bool SilentMode;

}  // namespace rg
