#pragma once
// Between the parts of the platform stand-in only.

namespace rg {

// Writes the buffered data of every open record file back (the end of the process).
void FlushOpenRecordFiles();

}  // namespace rg
