#pragma once
// Shared body of the height map fuzz targets: the reader must refuse or accept any bytes without
// a crash; an accepted image written back as this program's own image must read back as the
// same relief, and small ones are meshed and previewed.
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
  if (relief.cells.size() <= 65536) {
    rg::HeightMap again;
    if (!rg::WriteHeightMapFile(back, relief).Ok()) return 0;
    if (!rg::ReadHeightMapFile(back, options, again).Ok()) std::abort();
    if (again.cells != relief.cells) std::abort();
    rg::PreviewImage image;
    rg::PreviewOptions po;
    po.size = 64;
    rg::RenderPreview(relief, po, image);
    std::vector<int16_t> filled = relief.cells;
    std::vector<uint8_t> valid(filled.size());
    for (size_t k = 0; k < filled.size(); ++k) {
      valid[k] = rg::IsValidHeight(filled[k]);
      if (!valid[k]) filled[k] = 0;
    }
    rg::GridMesh mesh;
    rg::BoundedMeshSettings settings;
    settings.tolerance = 2.0, settings.tileSize = 16;
    rg::BuildBoundedMesh({filled.data(), relief.Columns(), relief.Rows()}, settings, mesh);
    // Empty cells cut out: every triangle has its three corners valid.
    rg::BuildBoundedMesh({filled.data(), relief.Columns(), relief.Rows(), valid.data()}, settings,
                         mesh);
    for (uint32_t key : mesh.triangles)
      if (!valid[key]) std::abort();
  }
  return 0;
}
