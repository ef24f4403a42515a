#pragma once
// Mesh targets of the command line built on the error-bounded mesher: binary STL, DXF 3DFACE
// and Wavefront OBJ, as a surface or as a closed solid.
//
// Empty cells are filled at the lowest valid height of the relief before meshing (the default):
// the surface stays one sheet with a flat floor where nothing was measured, and a solid keeps the
// full base thickness there (a fill at the base itself would leave faces of zero thickness).
// With cutEmpty they are cut out instead: a cell (four neighbouring grid points) with an empty
// corner gets no facet, so the surface ends at the border of the valid area (a point where two
// kept cells would touch only at their corners is left out too: every edge stays on two facets).
//
// The solid: the surface, vertical walls along its border down to a flat base BASE mm below the
// lowest valid height, and the base, fanned from its centre. Every edge is used by exactly two
// facets in opposite directions, normals point outwards, and it is one part. A cut-out solid has
// its walls along every border of the valid area (the coast, the rims of holes) and a base under
// exactly that area; each separate piece of land is a closed part of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "heightmap/height_maps.h"

namespace rg {

struct BoundedMeshOptions {
  float tolerance = 0.1f;  // mm, vertical
  bool solid = false;
  float base = 1.0f;      // mm below the lowest valid height (solid only, > 0)
  bool cutEmpty = false;  // empty cells cut out rather than filled
  int tileSize = 256;
};

bool IsBoundedMeshExtension(const std::string& upperExtension);  // ".STL" ".DXF" ".OBJ"

// Meshes the relief and writes the file chosen by the extension. facets receives the number of
// triangles written.
HeightMapStatus WriteBoundedMesh(const HeightMap& relief, const std::string& path,
                                 const BoundedMeshOptions& options, size_t& facets);

// A relief held for meshing: the header and the heights in memory order (row 0, the top row,
// first), in storage that nothing zero-fills: the loader writes every cell once. The facts are
// those of one pass over the heights as they came in.
struct ReliefGrid {
  struct Release {
    void operator()(int16_t* p) const;
  };
  ReliefHeader header;
  std::unique_ptr<int16_t[], Release> heights;
  size_t cells = 0;  // columns * rows
  bool anyValid = false, anyEmpty = false;
  int lowest = 32767, highest = -32768;  // of the valid heights
  int Columns() const { return header.columnCount; }
  int Rows() const { return header.rowCount; }
};

// Reads a relief file (the header, then little-endian rows) as ReadReliefFile does, keeping the
// complete rows it holds: in large blocks on the workers, straight into the grid, each block
// scanned as it arrives.
HeightMapStatus LoadReliefGrid(const std::string& path, ReliefGrid& grid);

// One relief file read once for the size estimate and the export of a conversion: HeldReliefGrid
// loads it, or gives the grid it holds when the file is the same and unchanged (device, inode,
// size and modification time); TakeReliefGrid hands that grid over to its last user (loading it
// when none is held) and holds nothing after. Both give nullptr when the file cannot be loaded.
const ReliefGrid* HeldReliefGrid(const std::string& path);
std::unique_ptr<ReliefGrid> TakeReliefGrid(const std::string& path);
void ReleaseHeldReliefGrid();

// WriteBoundedMesh on a loaded grid, whose empty cells it fills in place. A binary STL is written
// while the tiles are meshed: each tile's facets as soon as it is done, in order.
HeightMapStatus WriteBoundedMeshGrid(ReliefGrid& grid, const std::string& path,
                                     const BoundedMeshOptions& options, size_t& facets);

}  // namespace rg
