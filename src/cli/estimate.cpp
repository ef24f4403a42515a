// The size of a surface target before it is written. What a mesh or a patch file holds depends
// on the surface far more than on its size, so no rule of thumb bounds it: the estimate exports
// samples of the relief with the target's own exporter and scales their bytes up to the whole
// relief, with a margin. The job's exporters halve coarse blocks (six per side): a sample is one
// such block exactly, which the exporter then meshes or fits as it does inside the whole
// relief. The bounded mesh is made of small tiles: nine windows spread over the relief are
// meshed (not written), and the bytes the format takes at most for their triangles are scaled up.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "cli/cli.h"
#include "display/display.h"
#include "display/notes.h"
#include "export/bezier_patches.h"
#include "export/triangle_mesh.h"
#include "heightmap/bounded_mesh.h"
#include "heightmap/mesh_files.h"
#include "platform/globals.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"

namespace rg::cli {

namespace {

constexpr int WindowsPerSide = 3;
constexpr int SmallestWindow = 96;  // cells per side, when the relief has them
constexpr double Margin = 1.3;

// The most a cell can cost in the target: no target holds more than two faces or one patch a
// cell. Below the limit even at this cost, no estimate is needed.
double MostBytesPerCell(const std::string& extension) {
  if (extension == ".STL") return 100;
  if (extension == ".DXF") return 700;
  if (extension == ".OBJ") return 150;
  if (extension == ".VDA") return 1100;
  return 220;  // .VBI
}

HeightMap Window(const HeightMap& relief, int c0, int r0, int columns, int rows) {
  HeightMap w;
  w.header = relief.header;
  w.header.columnCount = uint16_t(columns);
  w.header.rowCount = uint16_t(rows);
  w.cells.reserve(size_t(columns) * size_t(rows));
  for (int r = r0; r < r0 + rows; ++r) {
    const auto row = relief.cells.begin() + ptrdiff_t(size_t(r) * size_t(relief.Columns()));
    w.cells.insert(w.cells.end(), row + c0, row + c0 + columns);
  }
  UpdateHeightRange(w);
  return w;
}

// Characters of a number written with %.6f: sign, whole digits, point, six decimals.
double FixedWidth(double magnitude) { return 9 + std::floor(std::log10(std::max(1.0, magnitude))); }

struct SampleWindow {
  int c0, r0, columns, rows;
};

// The bounded mesh of the windows, meshed on the workers without writing anything: their
// triangles scaled up to the whole relief, and the bytes the format takes for that many at most.
double BoundedMeshBytes(const ReliefGrid& relief, const std::vector<SampleWindow>& windows,
                        const ConvertOptions& o, const std::string& ext) {
  const int C = relief.Columns(), R = relief.Rows();
  if (!relief.anyValid) return 0;
  const int lowest = relief.lowest;
  const int16_t* heights = relief.heights.get();
  const ReliefHeader& h = relief.header;
  const long double zs = h.zStep == 0 ? 1.0L : std::fabs((long double)h.zStep);
  BoundedMeshSettings settings;
  settings.tolerance = double((long double)o.tolerance / zs);
  std::vector<double> triangles(windows.size(), 0.0), borders(windows.size(), 0.0);
  ParallelFor(int64_t(windows.size()), [&](int64_t n) {
    // Empty cells are meshed at the lowest height, as the export fills them.
    const SampleWindow& s = windows[size_t(n)];
    std::vector<int16_t> cells;
    cells.reserve(size_t(s.columns) * size_t(s.rows));
    for (int r = s.r0; r < s.r0 + s.rows; ++r)
      for (int c = s.c0; c < s.c0 + s.columns; ++c) {
        const int16_t v = heights[size_t(r) * size_t(C) + size_t(c)];
        cells.push_back(IsValidHeight(v) ? v : int16_t(lowest));
      }
    GridMesh mesh;
    BuildBoundedMesh(HeightGridView{cells.data(), s.columns, s.rows}, settings, mesh);
    triangles[size_t(n)] = double(mesh.TriangleCount());
    borders[size_t(n)] = double(mesh.border.size());
  });
  double sampledCells = 0, sampledTriangles = 0, sampledBorder = 0, sampledPerimeter = 0;
  for (size_t n = 0; n < windows.size(); ++n) {
    sampledCells += double(windows[n].columns) * windows[n].rows;
    sampledTriangles += triangles[n];
    sampledBorder += borders[n];
    sampledPerimeter += 2.0 * (double(windows[n].columns) + windows[n].rows);
  }
  if (sampledCells == 0 || sampledPerimeter == 0) return 0;
  // The outer border's points, as many per length as the windows' borders have.
  const double border = sampledBorder * 2.0 * (double(C) + double(R)) / sampledPerimeter * Margin;
  const double facets = sampledTriangles * double(C) * double(R) / sampledCells * Margin +
                        (o.formats.solid ? 3 * border : 0);
  if (ext == ".STL") return 84 + 50 * facets;
  const float xs = h.xStep == 0 ? 1.0f : h.xStep, ys = h.yStep == 0 ? 1.0f : h.yStep;
  const double x = std::max(std::fabs(double(h.xOrigin)), std::fabs(h.xOrigin + double(xs) * C));
  const double y = std::max(std::fabs(double(h.yOrigin)), std::fabs(h.yOrigin + double(ys) * R));
  const double z = std::fabs(double(h.zOrigin)) + 32768.0 * double(zs) + o.formats.base;
  if (ext == ".DXF")  // a 3DFACE: its head and four corners of three groups each
    return 200 + facets * (22 + 4 * (18 + FixedWidth(x) + FixedWidth(y) + FixedWidth(z)));
  // .OBJ: a triangulated sheet has (faces + border points) / 2 + 1 vertices; at most 9 digits a
  // coordinate.
  const double vertices = (facets + border) / 2 + 1;
  return 100 + vertices * 38 + facets * (2 + 3 * (2 + std::floor(std::log10(vertices + 1))));
}

}  // namespace

double EstimateTargetBytes(const FileKind& kind, const ConvertOptions& o,
                           const std::string& reliefFile, const fs::path& scratch, double limit,
                           const std::function<void(float)>& progress) {
  const std::string ext = kind.extension;
  const bool mesh = ext == ".STL" || ext == ".DXF";
  const bool bounded = ext == ".OBJ" || (mesh && o.formats.meshBounded);
  // The bounded mesh's export takes over the grid loaded here; the other exporters read the
  // relief file themselves.
  HeightMap relief;
  const ReliefGrid* grid = nullptr;
  if (bounded) {
    grid = HeldReliefGrid(reliefFile);
    if (grid == nullptr) return 0;
    relief.header = grid->header;
  } else if (!ReadReliefFile(reliefFile, relief).Ok()) {
    return 0;
  }
  const int C = relief.Columns(), R = relief.Rows();
  const double cells = double(C) * double(R);
  if (C < 2 || R < 2 || cells * MostBytesPerCell(ext) < limit) return 0;

  using Sample = SampleWindow;
  std::vector<Sample> samples;
  double standsFor = cells;  // what all samples together stand for: cells, or blocks
  if (bounded) {
    const int wc = std::min(C, std::max(SmallestWindow, C / (4 * WindowsPerSide)));
    const int wr = std::min(R, std::max(SmallestWindow, R / (4 * WindowsPerSide)));
    for (int j = 0; j < WindowsPerSide; ++j)
      for (int i = 0; i < WindowsPerSide; ++i)
        samples.push_back(
            {(C - wc) * i / (WindowsPerSide - 1), (R - wr) * j / (WindowsPerSide - 1), wc, wr});
  } else {
    // The coarse blocks as the exporters lay them: square ones for the mesh, patch blocks of at
    // most 200 cells a side; a grid of them spread over the relief.
    auto up = [](int a) { return a / 6 + (a % 6 > 0 ? 1 : 0); };
    const int bw = mesh ? int(MeshBlockSize(uint32_t(C), uint32_t(R), 6)) : std::min(up(C), 200);
    const int bh = mesh ? bw : std::min(up(R), 200);
    const int perRow = (C - 2) / bw + 1, blockRows = (R - 2) / bh + 1;
    const int64_t blocks = int64_t(perRow) * blockRows;
    const int k = int(std::ceil(std::sqrt(double(std::clamp<int64_t>(blocks / 16, 4, 16)))));
    const int kc = std::min(k, perRow), kr = std::min(k, blockRows);
    for (int j = 0; j < kr; ++j)
      for (int i = 0; i < kc; ++i) {
        const int c0 = int((i + 0.5) * perRow / kc) * bw, r0 = int((j + 0.5) * blockRows / kr) * bh;
        samples.push_back(
            {c0, r0, std::min(c0 + bw, C - 1) - c0 + 1, std::min(r0 + bh, R - 1) - r0 + 1});
      }
    standsFor = double(blocks);
  }
  const std::string windowRelief = (scratch / "ESTIMATE.QRL").string();
  const std::string windowTarget = (scratch / ("ESTIMATE" + ext)).string();

  if (progress) progress(0);
  if (bounded) return BoundedMeshBytes(*grid, samples, o, ext);
  const int16_t state = ResultState;
  double bytes = 0, sampled = 0;
  std::error_code ec;
  for (size_t n = 0; n < samples.size(); ++n) {
    const Sample& s = samples[n];
    const HeightMap w = Window(relief, s.c0, s.r0, s.columns, s.rows);
    ResultState = 0;
    // One block: with a divisor of 1 the exporter takes the whole window as its one block.
    if (!WriteReliefFile(windowRelief, w).Ok()) continue;
    if (mesh)
      WriteTriangleMeshFile(windowRelief, windowTarget, 1, o.tolerance,
                            ext == ".STL" ? MeshFormatStl : MeshFormatDxf);
    else
      ExportBezierPatches(windowRelief, windowTarget, 1, o.tolerance, ext == ".VDA" ? 2 : 4, 0);
    const uintmax_t size = fs::file_size(windowTarget, ec);
    if (ec || ResultState != 0) continue;
    bytes += double(size);
    sampled += 1.0;
    if (progress) progress(100.0f * float(n + 1) / float(samples.size()));
  }
  fs::remove(windowRelief, ec);
  fs::remove(windowTarget, ec);
  ResultState = state;
  ClearExportCount();
  if (sampled == 0) return 0;
  return bytes * standsFor / sampled * Margin;
}

}  // namespace rg::cli
