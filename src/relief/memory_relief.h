#pragma once
// Working copies of the relief work file and in-memory reliefs.
//
// Working copies: "RELAR0.TMR" is moved aside as "RELAR0.BAK" before an operation rewrites it,
// and can be put back. In-memory reliefs come in two row orders that must not be mixed:
//   built  (CreateEmptyMemoryRelief): memory row k is the grid line at Y = Y origin + k * Y step,
//          so row 0 is the lowest Y -- the order the drawing routines index by Y;
//   loaded (LoadWholeRelief): memory row r is file row r, so row 0 is the highest Y.
// StoreMemoryRelief maps built row k to file row (row count - 1 - k).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "relief/relief_file.h"

namespace rg {

inline constexpr int16_t EmptyCell = -32767;  // no geometry reached the cell
inline constexpr int16_t LowestValidHeight = -32766;

inline bool IsValidHeight(int16_t h) { return h >= LowestValidHeight; }

// Undo size limit in bytes; 0 = no limit (the value this program runs with).
extern uint32_t UndoSizeLimit;

// A relief held in memory: the header and the rows. The cells are one block of
// rows * columns heights (no per-row or per-cell allocation); Row(k) is the row table.
// rows/columns give the extent actually held: 0 means an empty relief (nothing loaded or
// allocated), which every user treats as "no cells".
struct MemoryRelief {
  ReliefHeader header;  // built: as read and repaired; loaded: as stored
  uint16_t rows = 0;
  uint16_t columns = 0;
  std::unique_ptr<int16_t[]> cells;
  int16_t* currentRow = nullptr;  // built reliefs: the row picked by SelectRowForY
  uint16_t currentRowIndex = 0;

  bool Empty() const { return rows == 0 || columns == 0 || !cells; }
  int16_t* Row(uint32_t k) { return cells.get() + size_t(k) * columns; }
  const int16_t* Row(uint32_t k) const { return cells.get() + size_t(k) * columns; }
  int16_t& At(uint32_t column, uint32_t row) { return Row(row)[column]; }
  int16_t At(uint32_t column, uint32_t row) const { return Row(row)[column]; }
};

// ---- working copies ----------------------------------------------------------------------

// Deletes "RELAR0.BAK"; renames "RELAR0.TMR" to it if it exists. Afterwards there is no relief
// work file.
void BackupRelief();
// MoveWorkFile("RELAR0.TMR", "RELAR0.BAK"): no existence test, a missing work file gives 1006.
void MoveReliefToBackup();
// If "RELAR0.BAK" is a relief: deletes "RELAR0.TMR" and renames the backup back.
void RestoreRelief();
// Recomputes the header's lowest/highest height from every complete row (empty marker
// included) and writes the repaired header back. Files of 256 bytes or less are left alone.
void RescanReliefHeights(const std::string& name);

// ---- in-memory reliefs -------------------------------------------------------------------

// ResultState := 0; reads and repairs the header of "RELAR0.TMR"; allocates a built relief with
// every cell empty; current row := row 0; undoFlag := 0. A header refused by the repair
// (ResultState 1) allocates nothing.
void CreateEmptyMemoryRelief(MemoryRelief& relief, int16_t& undoFlag);

// Current row := built row nearest to y (clamped to the grid); rowIndex receives it.
void SelectRowForY(MemoryRelief& relief, float y, uint16_t& rowIndex);

// Y of the grid line nearest to y within the grid.
float SnapYToGrid(const ReliefHeader& header, float y);

// Bridges gaps of at most d cells distance (q - p <= d) between valid cells by linear
// interpolation, along rows / along columns (from built row 0 upwards). No-op if ResultState > 0.
void CloseRowGaps(MemoryRelief& relief, int32_t d);
void CloseColumnGaps(MemoryRelief& relief, int32_t d);

// Fills an empty cell whose neighbours below and above (same column) are valid with their
// rounded mean; rows 1..rows-2 in order, columns 1..columns-2. No-op if ResultState > 0.
void FillSingleGaps(MemoryRelief& relief);

// Three-point median smoothing along rows, then across rows (first/last column unchanged).
// No-op if ResultState > 0.
void MedianSmooth(MemoryRelief& relief);

// If ResultState is 0: merges the valid cells into "RELAR0.TMR" (built row k -> file row
// rows - 1 - k), updates its lowest/highest height, and, if undoFlag >= 0, writes the undo copy
// "ROSICH.TMR". Frees the relief in every case.
void StoreMemoryRelief(MemoryRelief& relief, int16_t undoFlag);

// StoreMemoryRelief, then RescanReliefHeights("RELAR0.TMR"), with the same files as a result.
// When the merge wrote every row of the work file, the heights it saw are taken and only the
// repaired header is written back; otherwise the rescan reads the file.
void StoreMemoryReliefAndRescan(MemoryRelief& relief, int16_t undoFlag);

// Loads a relief file in file order (row 0 = highest Y), header as stored. A file of 256 bytes
// or less, a header with more than 16384 columns or rows, or a file that does not hold one whole
// row leaves the relief empty. A truncated file loads only its complete rows (rows is then
// smaller than header.rowCount): nothing is allocated beyond what the file holds.
void LoadWholeRelief(const std::string& name, MemoryRelief& relief);

void FreeMemoryRelief(MemoryRelief& relief);

// The 128 header bytes as written from memory: bytes 51..54 (where the row table reference is
// kept) are written as 0.
void EncodeMemoryReliefHeader(const ReliefHeader& header, uint8_t* bytes);

}  // namespace rg
