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

}  // namespace rg
