#pragma once
// Relief work file as an adaptive quadrilateral mesh: binary STL (two facets per piece) or DXF
// 3DFACE entities (one face per piece). A coarse grid of square blocks is laid over the relief;
// each block is halved until no interior grid point deviates from the bilinear interpolation of
// the piece's corners by more than the export tolerance.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "relief/memory_relief.h"

namespace rg {

inline constexpr uint8_t MeshFormatStl = 0;
inline constexpr uint8_t MeshFormatDxf = 1;
// Formatted face bytes a worker keeps per coarse block (about 2 MB); the block's other pieces
// are formatted by the writing thread. Tests make it small.
inline size_t MeshBlockFaceBytes = size_t(2) << 20;

// reliefFile must be a relief (more than 128 bytes), else message 42 and no target file.
// divisor: coarse blocks per side (the batch driver passes 6); tolerance in millimetres.
void ExportTriangleMesh(const std::string& reliefFile, const std::string& targetPath,
                        int32_t divisor, float tolerance, uint8_t format);

// The export without the closing half-second pause: false (and no target) when reliefFile is
// no relief.
bool WriteTriangleMeshFile(const std::string& reliefFile, const std::string& targetPath,
                           int32_t divisor, float tolerance, uint8_t format);

// The tessellation alone, on a loaded relief (row 0 = first file row). emit receives every
// accepted piece (c0, r0, c1, r1) in file order; afterBlock is called after each coarse block
// and may return false to stop (the cancel of the export). tolU is in height units.
using MeshPieceSink = std::function<void(uint16_t c0, uint16_t r0, uint16_t c1, uint16_t r1)>;
void TessellateRelief(const MemoryRelief& relief, int32_t divisor, float tolU,
                      const MeshPieceSink& emit, const std::function<bool()>& afterBlock = nullptr);

// Flatness of one piece: every interior point within tolU of the bilinear interpolation.
bool IsBlockFlat(const MemoryRelief& relief, float tolU, uint32_t c0, uint32_t r0, uint32_t c1,
                 uint32_t r1);

// Coarse block size: min(ceil(columns / divisor), ceil(rows / divisor)); a divisor below 1 is 1.
uint32_t MeshBlockSize(uint32_t columns, uint32_t rows, int32_t divisor);

// Steps and origins the export computes with: a zero or non-finite step, or one so large that
// grid coordinates would overflow, is taken as 1; a non-finite or overflowing origin sets all
// three origins to 0 (as the header repair does for an out-of-range origin).
void SanitiseExportGeometry(ReliefHeader& header);

}  // namespace rg
