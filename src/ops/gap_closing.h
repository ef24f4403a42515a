#pragma once
// Gap closing: a closing of the height grid with a flat disk of radius R (half the gap
// tolerance). The relief is widened by a margin at its lowest height, dilated, inverted,
// dilated again, inverted back, and the area of the relief as it was is cut out again with its
// lowest height moved to 0. Work files: "RELAR0.TMR", "RELAR0.BAK", "RELAR1.TMR", "RELAR1.BAK".
//
// Disk positions in the cell's own row and own column take no part in a dilation.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/workfiles.h"
#include "relief/relief_file.h"

namespace rg {

// Reach table marker for a position outside the disk: 31767 = 32767 - 1000, the highest height
// less 1000. A tool offset is a height in Z steps and the flat tool's are all 0, so no entry of a
// position inside the disk equals it; entries are compared with it before one is subtracted.
inline constexpr int32_t ReachNoContact = 32767 - 1000;
// Tests set it to false to run the step-by-step file chain for every relief.
inline bool GapClosingInMemory = true;
// Bytes of the pieces the in-memory gap closing works in (tests make it small): chunks of the
// dilation of up to 64 rows within this, the rows read and written in blocks of a quarter of it.
inline size_t GapWaveBytes = size_t(2) << 20;

// ---- entries -----------------------------------------------------------------------------

void CloseGaps(float r);
void AddReliefMargin(const std::string& sourceName, const std::string& targetName, float r,
                     float lowestZ);
void DilateRelief(const std::string& sourceName, const std::string& targetName, float r);
void InvertRelief(const std::string& sourceName, const std::string& targetName);
bool CutOutRelief(const std::string& sourceName, const std::string& targetName,
                  uint16_t firstColumn, uint32_t firstRow, uint16_t columns, uint16_t rows);

// Height of the margin cells: lowestZ in the relief's height units, rounded (halves to even)
// and clamped to 16 bits; a value that is no number (a Z step of 0 with lowestZ at the origin)
// gives the relief's lowest height.
int16_t MarginHeight(const ReliefHeader& h, float lowestZ);
// The header of the relief with a margin of m cells on every side: the origin moved out by m
// steps (in extended precision, stored as float), m more rows and columns on each side. The
// caller has checked that the counts fit.
ReliefHeader WidenedHeader(const ReliefHeader& h, int32_t m);

// Margin width in cells: Round(R / X step), 1 when that gives 0. A width that does not fit in
// 16 bits (or a negative one) gives -1: no relief can take such a margin.
int32_t MarginWidth(float r, float xStep);

// ---- dilation kernels --------------------------------------------------------------------

// Kernel half-width along one axis: Int(2R / step), raised by 1 when even, div 2; clamped to
// [0, limit] (positions further out than the relief is wide cannot be inside it).
int32_t ReachHalfWidth(float r, float step, int32_t limit);
// True if the position (dx, dy) lies inside the disk: its distance, computed in extended
// precision and rounded to single precision, is at most R.
bool InsideDisk(float r, float xStep, float yStep, int32_t dx, int32_t dy);

// The reach table: rows dy = -hy..hy of 2hx + 1 entries; 0 inside the disk, ReachNoContact
// outside.
struct ReachTable {
  int32_t hx = 0, hy = 0;
  std::vector<int32_t> entries;
  int32_t At(int32_t dx, int32_t dy) const {
    return entries[size_t(dy + hy) * size_t(2 * hx + 1) + size_t(dx + hx)];
  }
};
ReachTable BuildReachTable(float r, float xStep, float yStep, float zStep, int32_t columns,
                           int32_t rows);

// A whole relief in memory, file order (row 0 = top).
struct HeightGrid {
  int32_t rows = 0, columns = 0;
  std::vector<int16_t> cells;
  const int16_t* Row(int32_t i) const { return cells.data() + size_t(i) * size_t(columns); }
};

// The dilation by the table, position by position: the reference method.
void DilateGridDirect(const HeightGrid& source, const ReachTable& table, HeightGrid& target);

// The same dilation from the runs of inside positions: for each row offset b the inside
// columns form the runs 1..K(b) on both sides of the cell, whose maxima come from per-row
// tables of running maxima over power-of-two spans, so the cost per cell and row offset does
// not grow with the run length.
struct FastDilation {
  const HeightGrid* source = nullptr;
  std::vector<int32_t> runs;  // runs[b - 1] = K(b) >= 1, non-increasing
  int32_t kmax = 0, levels = 0, stride = 0, slots = 0;
  std::vector<int16_t> ring;     // slots row tables of levels * stride heights
  std::vector<int32_t> slotRow;  // source row held by each slot, -1 none
};
// Sets up the runs and the row-table cache (at most memoryBudget bytes; a smaller cache only
// rebuilds row tables more often).
void PrepareFastDilation(FastDilation& fast, const HeightGrid& source, float r, float xStep,
                         float yStep, size_t memoryBudget = size_t(256) << 20);
// Output row i (0-based) into out (columns cells).
void FastDilationRow(FastDilation& fast, int32_t i, int16_t* out);
void DilateGridFast(const HeightGrid& source, float r, float xStep, float yStep, HeightGrid& target,
                    size_t memoryBudget = size_t(256) << 20);

// The run lengths K(1), K(2), ... of the dilation of a relief of rows x columns.
std::vector<int32_t> DilationRuns(int32_t rows, int32_t columns, float r, float xStep, float yStep);
// Output rows first .. last - 1, columns colFirst .. colLast - 1 (colLast -1: to the end) of
// the dilation into out (row after row, outStride cells apart, 0: the width), the source rows
// given by rowAt (0 .. rows - 1). Pure computation: calls may run on several threads at once.
void DilateRowRange(const std::vector<int32_t>& runs, int32_t rows, int32_t columns,
                    const std::function<const int16_t*(int32_t)>& rowAt, int32_t first,
                    int32_t last, int16_t* out, int32_t colFirst = 0, int32_t colLast = -1,
                    size_t outStride = 0);

// The whole gap closing in memory, for a relief it can take (whole, within the row and column
// limits with its margin): the files it leaves are those of the step-by-step operation, and
// none of the intermediate ones is written. False, with nothing done, for any other relief.
// Called after the backup with L, C and N as noted from the relief work file; true when it ran
// (ResultState then says how it ended: 10 for a cancelled dilation).
bool CloseGapsInMemory(float r, float lowestZ, uint16_t columns, uint16_t rows);

}  // namespace rg
