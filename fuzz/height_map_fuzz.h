#pragma once
// Shared body of the height map fuzz targets: the reader must refuse or accept any bytes without
// a crash; an accepted image written back as this program's own image must read back as the
// same relief, and small ones (FuzzMeshCells) are meshed and previewed.
#include <cstdint>
#include <cstdlib>

#include "grid_cap.h"
#include "heightmap/bounded_mesh.h"
#include "heightmap/height_maps.h"
#include "heightmap/preview.h"
#include "relief/memory_relief.h"
#include "scratch_dir.h"

inline int FuzzHeightMap(const char* tag, const char* name, const char* back, const uint8_t* data,
                         size_t size) {
  if (!EnterScratchWith(tag, name, data, size)) return 0;
  rg::HeightMapReadOptions options;
  // Keeps each input quick (a limit of the fuzz targets alone); the limit itself is tested.
  options.maxCells = size_t(fuzz_cap::FuzzGridCells);
  rg::HeightMap relief;
  if (!rg::ReadHeightMapFile(name, options, relief).Ok()) return 0;
  if (relief.cells.size() != size_t(relief.Columns()) * size_t(relief.Rows())) std::abort();
  rg::HeightMap again;
  if (!rg::WriteHeightMapFile(back, relief).Ok()) return 0;
  if (!rg::ReadHeightMapFile(back, options, again).Ok()) std::abort();
  if (again.cells != relief.cells) std::abort();
  if (relief.cells.size() <= size_t(fuzz_cap::FuzzMeshCells)) {
    // 32 pixels a side: larger and smaller than the grids meshed here.
    rg::PreviewImage image;
    rg::PreviewOptions po;
    po.size = 32;
    rg::RenderPreview(relief, po, image);
    std::vector<int16_t> filled = relief.cells;
    std::vector<uint8_t> valid(filled.size());
    bool cut = false;
    for (size_t k = 0; k < filled.size(); ++k) {
      valid[k] = rg::IsValidHeight(filled[k]);
      if (!valid[k]) filled[k] = 0, cut = true;
    }
    rg::GridMesh mesh;
    rg::BoundedMeshSettings settings;
    settings.tolerance = 2.0, settings.tileSize = 16;
    // One mesh an input: with empty cells cut out where there are any (every triangle has its
    // three corners valid), else of the whole grid.
    if (!cut) {
      rg::BuildBoundedMesh({filled.data(), relief.Columns(), relief.Rows()}, settings, mesh);
    } else {
      rg::BuildBoundedMesh({filled.data(), relief.Columns(), relief.Rows(), valid.data()}, settings,
                           mesh);
      for (uint32_t key : mesh.triangles)
        if (!valid[key]) std::abort();
    }
  }
  return 0;
}
