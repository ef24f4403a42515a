#pragma once
// An in-memory relief of the given size with every cell empty, for the drawing tests.
#include <cstddef>
#include <cstdint>

#include "relief/memory_relief.h"

namespace rgtest {

inline rg::MemoryRelief MakeRelief(int columns, int rows) {
  rg::MemoryRelief r;
  r.columns = uint16_t(columns);
  r.rows = uint16_t(rows);
  r.header.columnCount = r.columns;
  r.header.rowCount = r.rows;
  r.cells.reset(new int16_t[size_t(columns) * rows]);
  for (int i = 0; i < columns * rows; ++i) r.cells[size_t(i)] = rg::EmptyCell;
  return r;
}

}  // namespace rgtest
