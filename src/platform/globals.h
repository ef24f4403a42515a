#pragma once
// Process-wide state shared by every subsystem.
#include <cstdint>

namespace rg {

// Processing state: 0 good; 1 cancelled or failed with its own report; 10/102 gap closing;
// 902..912 batch errors; 1001..1011 file-service failures.
extern int16_t ResultState;

// Values of ResultState other than 0 (good). The job's result line gives 0 for 0, the value less
// 900 for 900..999 (BatchResultCode) and 1 for every other one.
constexpr int16_t StateAborted = 1;  // cancelled, or failed in a routine that reported it itself
constexpr int16_t StateDilationFailed = 10;    // gap closing: a dilation pass failed
constexpr int16_t StateInversionFailed = 102;  // gap closing: an inversion failed
// Batch errors.
constexpr int16_t StateBadGridStep = 902;         // grid step outside 0.001 .. 10
constexpr int16_t StateNoSource = 903;            // source missing or of an unknown kind
constexpr int16_t StateBadOperation = 904;        // edit operation not 1 .. 8
constexpr int16_t StateBadGapTolerance = 905;     // gap tolerance not in (0, 10)
constexpr int16_t StateBadSizes = 906;            // sizes out of range (scaling)
constexpr int16_t StateBadTarget = 907;           // target of an unknown kind
constexpr int16_t StateBadExportTolerance = 908;  // export tolerance outside 0.001 .. 10
constexpr int16_t StateNoRelief = 909;            // no relief (beyond its header) to work on
constexpr int16_t StateBadZeroPoint = 910;        // zero-point coordinate of 10000 or more
constexpr int16_t StateNoVectors = 911;           // the NC program drew nothing
constexpr int16_t StateNoPoints = 912;            // the point list held no point
// The result code of a batch error: 902 .. 912 give 2 .. 12.
constexpr uint16_t BatchResultCode(int16_t batchState) { return uint16_t(batchState - 900); }
// File-service failures.
constexpr int16_t StateOpenFailed = 1001;      // open for reading, twice
constexpr int16_t StateOpenTextFailed = 1003;  // open a text file for reading
constexpr int16_t StateCloseFailed = 1004;
constexpr int16_t StateEraseFailed = 1005;
constexpr int16_t StateRenameFailed = 1006;
constexpr int16_t StateNameOrLineFailed = 1007;  // an empty name bound, or a text line not read
constexpr int16_t StateCreateFailed = 1008;      // create, twice
constexpr int16_t StateQueryFailed = 1010;       // size or position
constexpr int16_t StateTransferFailed = 1011;    // read or write records

// Set by the process entry: no message box is shown (the yes/no question is answered yes).
extern bool SilentMode;

}  // namespace rg
