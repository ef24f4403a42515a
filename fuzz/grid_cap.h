#pragma once
// A limit of the fuzz targets alone: an input whose header asks for a grid of more than
// FuzzGridCells cells is skipped, so that each run stays short and the fuzzer reaches the
// decoders' depths instead of filling huge grids. Sizes the readers refuse on their own stay in:
// their refusals are cheap and part of what is fuzzed.
#include <cstddef>
#include <cstdint>

namespace fuzz_cap {

inline constexpr int64_t FuzzGridCells = int64_t(1) << 16;
// Cells of a grid that is meshed, previewed or written as triangles after it was read: the work
// per cell there is many times a read's. 64 x 64 cells still give several tiles and export
// blocks a side, their borders and windows of many rows.
inline constexpr int64_t FuzzMeshCells = int64_t(1) << 12;
// Cells a side of the grids the targets choose a step for (the vector and mesh imports): enough
// for rows of spans, gaps between them and the windows of the smoothing that follows.
inline constexpr double FuzzGridSide = 32;

inline uint32_t U16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

// True when a grid of w x h cells (as the header gives them) is to be skipped: within the
// readers' own limits and larger than the cap.
inline bool TooLarge(int64_t w, int64_t h, int64_t limitW, int64_t limitH,
                     int64_t cap = FuzzGridCells) {
  if (w < 1 || h < 1 || w > limitW || h > limitH) return false;
  return w * h > cap;
}

// Cells of an image the image targets import and export twice: 128 x 128 pixels hold every row
// padding, long runs and lines of many runs.
inline constexpr int64_t FuzzImageCells = int64_t(1) << 14;

// PCX: columns xmax - xmin + 1 and rows ymax - ymin + 1 from the 16-bit fields at 4 .. 11.
inline bool SkipPcx(const uint8_t* data, size_t size) {
  if (size < 12) return false;
  const int64_t w = int64_t(U16(data + 8)) - int64_t(U16(data + 4)) + 1;
  const int64_t h = int64_t(U16(data + 10)) - int64_t(U16(data + 6)) + 1;
  return TooLarge(w, h, 16384, 16384, FuzzImageCells);
}

// BMP: width and height as 32-bit fields at 18 and 22.
inline bool SkipBmp(const uint8_t* data, size_t size) {
  if (size < 26) return false;
  const int64_t w = int32_t(U32(data + 18));
  const int64_t h = int32_t(U32(data + 22));
  return TooLarge(w, h, 8192, 16384, FuzzImageCells);
}

}  // namespace fuzz_cap
