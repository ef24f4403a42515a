#pragma once
// Mesh targets of the command line built on the error-bounded mesher: binary STL, DXF 3DFACE
// and Wavefront OBJ, as a surface or as a closed solid.
//
// Empty cells are filled at the lowest valid height of the relief before meshing: the surface
// stays one sheet with a flat floor where nothing was measured, and a solid keeps the full base
// thickness there (a fill at the base itself would leave faces of zero thickness).
//
// The solid: the surface, vertical walls along its border down to a flat base BASE mm below the
// lowest height, and the base, fanned from its centre. Every edge is used by exactly two facets
// in opposite directions, normals point outwards, and it is one part.
#include <cstddef>
#include <string>

#include "heightmap/height_maps.h"

namespace rg {

struct BoundedMeshOptions {
  float tolerance = 0.1f;  // mm, vertical
  bool solid = false;
  float base = 1.0f;  // mm below the lowest height (solid only, > 0)
  int tileSize = 256;
};

bool IsBoundedMeshExtension(const std::string& upperExtension);  // ".STL" ".DXF" ".OBJ"

// Meshes the relief and writes the file chosen by the extension. facets receives the number of
// triangles written.
HeightMapStatus WriteBoundedMesh(const HeightMap& relief, const std::string& path,
                                 const BoundedMeshOptions& options, size_t& facets);

}  // namespace rg
