#pragma once
// Relief definition: lays a grid over the drawing's X/Y extent (the XYWindow) with the job's
// grid steps, picks a Z step from the Z range and writes a fresh all-zero "RELAR0.TMR".
#include <cstdint>
#include <string>

#include "relief/relief_file.h"

namespace rg {

// Z step for a value v (the callers pass twice the Z range); each bound belongs to the band
// below it: v <= 3 -> 0.0001, ... , v <= 1500 -> 0.05, above -> 0.1.
float ChooseZStep(float v);

// Reads the XYWindow; builds the header (name "DEFREL", lowest height 0) and writes the empty
// relief. A grid that cannot be held -- counts beyond 16 bits, more than 16384 rows, a
// non-finite or inverted extent, a non-positive or non-finite step -- is refused before
// anything is written: ResultState 1 and the relief work file is left as it was.
// Otherwise ResultState is 1 only when the file channels failed to set up the file.
void DefineReliefFromExtent(float lowestZ, float zRange, float stepX, float stepY);

// Fills a new header: format byte 1, every unset byte 0, name cut to 63 characters. More than
// 16383 columns widen the X step (stepX / 16383 * columnCount) and cap the columns at 16383.
void BuildReliefHeader(ReliefHeader& header, uint16_t rowCount, uint16_t columnCount,
                       int16_t lowestHeight, int16_t highestHeight, float stepX, float stepY,
                       float stepZ, float originX, float originY, float originZ,
                       const std::string& name);

// Writes "RELAR0.TMR": the header, then row count rows of column count cells of fillValue.
void WriteEmptyRelief(const ReliefHeader& header, int16_t fillValue);

}  // namespace rg
