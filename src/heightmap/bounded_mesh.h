#pragma once
// Error-bounded triangle meshes of a height grid, for the command line's mesh targets.
//
// The grid is cut into square tiles. The points on the tile borders are chosen first, one
// border line at a time, by recursive halving until the straight line between chosen points
// stays within the tolerance at every grid point of the border. Each tile is then meshed on its
// own, in parallel: a Delaunay triangulation of its border points, refined by greedy insertion
// of the grid point farthest (vertically) from the surface until every grid point of the tile
// lies within the tolerance. Neighbouring tiles share their border points and therefore their
// border edges: the mesh has no T-junctions, and its vertical error is bounded at every grid
// point. The result does not depend on the number of threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace rg {

// A height grid in memory order: row 0 first, column index fastest. No empty cells: callers
// fill them before meshing.
struct HeightGridView {
  const int16_t* heights = nullptr;
  int columns = 0;
  int rows = 0;
  // Optional, per grid point: 0 marks a point to cut out. Cells (squares of four points) with
  // such a corner get no triangle; a tile that holds such a point is meshed cell by cell, and
  // the border lines it shares keep every point, so its neighbours meet it without T-junctions.
  const uint8_t* valid = nullptr;
};

// Triangles by grid point keys (row * columns + column). Each triangle is counter-clockwise in
// (column, row) coordinates.
struct GridMesh {
  std::vector<uint32_t> triangles;  // three keys per triangle
  // The chosen points of the outer border, counter-clockwise in (column, row) coordinates from
  // point (0, 0): the border edges of the mesh run between consecutive ones (and from the last
  // back to the first).
  std::vector<uint32_t> border;
  // With points cut out: the rectangles of grid points the surface was meshed in, each with the
  // points of its border counter-clockwise from (x0, y0) in blockBorder[first, first + count).
  // Neighbouring blocks share the points of their common sides, so a flat base fanned block by
  // block meets the walls under the surface's open edges.
  struct Block {
    int x0, y0, x1, y1;
    uint32_t first, count;
  };
  std::vector<Block> blocks;
  std::vector<uint32_t> blockBorder;
  size_t TriangleCount() const { return triangles.size() / 3; }
};

struct BoundedMeshSettings {
  double tolerance = 1.0;  // largest vertical error, in height units (> 0)
  int tileSize = 256;      // cells per tile side (2 .. 4096)
  // Called on the calling thread with (0, tiles in all) at the start and (tiles done, tiles in
  // all) as tiles are done, in tile order: the place for progress reports and cancel polls.
  std::function<void(int64_t, int64_t)> progress;
  // Optional: called on the worker that meshed a tile, with the tile's number (tiles row by row
  // from the top left) and its triangles, as GridMesh::triangles would hold them. It returns
  // before the report (k + 1, tiles) of progress: output made here can be written there, in
  // order, while later tiles are meshed. Must not poll or touch files.
  std::function<void(int64_t tile, const std::vector<uint32_t>& triangles)> tileDone;
  // False: the tiles' triangles are only handed to tileDone, GridMesh::triangles stays empty.
  bool keepTriangles = true;
};

// Meshes the grid (at least 2 x 2 points) within the tolerance.
void BuildBoundedMesh(const HeightGridView& grid, const BoundedMeshSettings& settings,
                      GridMesh& mesh);

// The largest vertical error of the mesh over every grid point (height units); for checks and
// the benchmark.
double MeasureMeshError(const HeightGridView& grid, const GridMesh& mesh);

}  // namespace rg
