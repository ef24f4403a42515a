#pragma once
// Vector rasterisation: draws the pen path of a vector work file into a new relief work file.
// Heights are measured down from the highest Z of the vectors: z gets (zmax - z) / Z step.
#include <cstdint>
#include <string>

#include "relief/memory_relief.h"
#include "vectors/vector_file.h"

namespace rg {

constexpr uint8_t KeepHigher = 1;  // a cell takes a height only if it is greater
constexpr uint8_t KeepLower = 2;   // a cell takes a height if it is empty or the height is smaller

// Measures the file, saves the XYWindow, moves "RELAR0.TMR" aside as "RELAR0.BAK", defines a
// relief over the vectors' extent, draws every DrawTo2D/DrawTo3D into an in-memory relief with
// the keep rule, closes gaps of up to 3 along rows then columns and stores the result with the
// title as the relief name. On a cancel or a refused grid the previous relief and XYWindow come
// back; ResultState is then 1.
void RasteriseVectorFile(const std::string& vectorFile, const std::string& title, float stepX,
                         float stepY, uint8_t keepRule);

// Pen state and target of the running drawing. Rows are in built order (row 0 = lowest Y).
struct RasterPen {
  MemoryRelief* relief = nullptr;
  uint8_t keepRule = KeepHigher;
  uint8_t lastCode = MoveTo;
  int32_t lastColumn = 0;
  int32_t lastRow = 0;
  int32_t lastHeight = 0;
  float currentDepth = 0.0f;
  int32_t currentRow = 0;
  int16_t* currentRowCells = nullptr;
};
extern RasterPen RasterState;

// Points the drawing at a built relief and resets the pen (last code 11, last point and
// height 0, depth 0, current row 0).
void BeginRasterDrawing(MemoryRelief& relief, uint8_t keepRule);
void EndRasterDrawing();

// Plots (column, row, height) and, unless the pen was just moved, the cells between the last
// point and this one along the major axis with linearly interpolated heights. Column, row and
// height are clamped to the grid and to [-32767, 32767] first.
void DrawToCell(uint8_t code, int32_t column, int32_t row, int32_t height);

// Round half to even to a 64-bit integer, then its low 32 bits. A NaN or a value outside the
// 64-bit range gives the integer-indefinite value, whose low 32 bits are 0.
int32_t RoundLow32(long double v);

}  // namespace rg
