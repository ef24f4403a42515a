// Elevation models through the command line: GeoTIFFs as GDAL writes them, SRTM tiles, Esri
// grids; sizing for the machine, solids with their holes cut out, and the preview of a terrain.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "heightmap/bounded_mesh.h"
#include "heightmap/height_maps.h"
#include "relief/memory_relief.h"

namespace rg {
namespace {

using rgtest::ReadBytes;
using rgtest::ReadText;
using rgtest::WriteText;

bool CiRun() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}

// GDAL's Python bindings, which write the GeoTIFFs of these tests; skipped without them, a
// failure in CI.
#define REQUIRE_GDAL()                                                                      \
  do {                                                                                      \
    if (std::system("/usr/bin/python3 -c 'from osgeo import gdal' >/dev/null 2>&1") != 0) { \
      if (CiRun()) FAIL() << "python3-gdal is missing in CI";                               \
      GTEST_SKIP() << "python3-gdal not installed (the GeoTIFFs are written with it)";      \
    }                                                                                       \
  } while (0)

struct CliRun {
  int status = -1;
  std::string out, err;
};

class TerrainTest : public rgtest::ScratchDirTest {
 protected:
  CliRun Reliefgate(const std::string& args) {
    const std::string cmd = "TMPDIR=" + dir_.string() + " timeout -s KILL 120 '" RG_BINARY "' " +
                            args + " </dev/null >out.txt 2>err.txt";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadText("out.txt"), ReadText("err.txt")};
  }
  // Runs a Python script; its output in out.
  int Python(const std::string& script, std::string& out) {
    WriteText("script.py", script);
    const int st = std::system("/usr/bin/python3 -W ignore script.py > py.out 2>&1");
    out = ReadText("py.out");
    return st;
  }
};

// Writes the DEMs: a smooth terrain of 60 x 40 pixels from 254 to 1050 m with a rectangle of no
// data, in several sample types and georeferences; NAME.f64 holds the heights each file should
// give in metres (NaN where empty) as little-endian doubles.
const char* const WriteDems = R"(
from osgeo import gdal, osr
import numpy as np
gdal.UseExceptions()
def write(name, arr, dtype, nodata, gt, epsg, opts=(), vertical_feet=False):
    d = gdal.GetDriverByName('GTiff').Create(name, arr.shape[1], arr.shape[0], 1, dtype, list(opts))
    d.SetGeoTransform(gt)
    s = osr.SpatialReference(); s.ImportFromEPSG(epsg); d.SetProjection(s.ExportToWkt())
    b = d.GetRasterBand(1)
    if nodata is not None: b.SetNoDataValue(nodata)
    b.WriteArray(arr); d = None
    expect = arr.astype(np.float64)
    if nodata is not None: expect[arr == nodata] = np.nan
    expect.astype('<f8').tofile(name[:-4] + '.f64')
y, x = np.mgrid[0:40, 0:60]
h = 254 + 796 * (0.5 + 0.5 * np.sin(x / 9.0) * np.cos(y / 7.0))
f = h.astype(np.float32); f[5:9, 10:20] = -9999
utm = (500000, 10, 0, 5200000, 0, -10)
write('f32.tif', f, gdal.GDT_Float32, -9999, utm, 32632)
i = np.round(h).astype(np.int16); i[20:25, 30:40] = -32768
write('i16.tif', i, gdal.GDT_Int16, -32768, (500000, 30, 0, 5200000, 0, -20), 32632)
write('geo.tif', f, gdal.GDT_Float32, -9999, (11.0, 1 / 3600., 0, 48.0, 0, -1 / 3600.), 4326)
write('lzw.tif', f, gdal.GDT_Float32, -9999, utm, 32632,
      ['TILED=YES', 'COMPRESS=LZW', 'PREDICTOR=3', 'BLOCKXSIZE=16', 'BLOCKYSIZE=16'])
write('f64.tif', h, gdal.GDT_Float64, None, utm, 32632, ['ENDIANNESS=BIG'])
write('i32.tif', np.round(h).astype(np.int32), gdal.GDT_Int32, -1, utm, 32632)
write('u32.tif', np.round(h).astype(np.uint32), gdal.GDT_UInt32, None, utm, 32632)
write('u16.tif', np.round(h).astype(np.uint16), gdal.GDT_UInt16, 0, utm, 32632)
write('ft.tif', f, gdal.GDT_Float32, -9999, (6000000, 10, 0, 2000000, 0, -10), 2227)  # US feet
print('written')
)";

std::vector<double> ReadDoubles(const std::string& name) {
  const std::string b = ReadText(name);
  std::vector<double> v(b.size() / 8);
  std::memcpy(v.data(), b.data(), v.size() * 8);
  return v;
}

TEST_F(TerrainTest, GeoTiffsComeInAtTheirShapeWithTheirHoles) {
  REQUIRE_GDAL();
  std::string out;
  ASSERT_EQ(Python(WriteDems, out), 0) << out;
  // The pixel on the ground in metres; geographic: 1" at 47.994 N (a sphere of 6371 km gives
  // 20.70 x 30.88 m, within 0.5 % of the ellipsoid).
  const struct {
    const char* name;
    double pixelX, pixelY, within;
  } cases[] = {
      {"f32", 10, 10, 1e-6},
      {"i16", 30, 20, 1e-6},
      {"geo", 20.70, 30.88, 0.005},
      {"lzw", 10, 10, 1e-6},
      {"f64", 10, 10, 1e-6},
      {"i32", 10, 10, 1e-6},
      {"u32", 10, 10, 1e-6},
      {"u16", 10, 10, 1e-6},
      {"ft", 10 * 1200 / 3937.0, 10 * 1200 / 3937.0, 1e-6},  // a projection in US survey feet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeightMap m;
    const HeightMapStatus st = ReadHeightMapFile(std::string(c.name) + ".tif", {}, m);
    ASSERT_TRUE(st.Ok()) << st.message;
    ASSERT_EQ(m.Columns(), 60);
    ASSERT_EQ(m.Rows(), 40);
    const ReliefHeader& h = m.header;
    // True scale: the step is the pixel in mm, the aspect of a non-square pixel kept.
    EXPECT_NEAR(h.xStep, c.pixelX * 1000, c.pixelX * 1000 * c.within);
    EXPECT_NEAR(h.yStep, c.pixelY * 1000, c.pixelY * 1000 * c.within);
    const std::vector<double> expect = ReadDoubles(std::string(c.name) + ".f64");
    ASSERT_EQ(expect.size(), m.cells.size());
    size_t wrong = 0, empty = 0;
    for (size_t k = 0; k < expect.size(); ++k) {
      if (std::isnan(expect[k])) {
        wrong += m.cells[k] != EmptyCell;
        ++empty;
        continue;
      }
      // Heights in mm, exact within half a height unit.
      const double mm = double(h.zOrigin) + double(m.cells[k]) * double(h.zStep);
      wrong += !IsValidHeight(m.cells[k]) || std::fabs(mm - expect[k] * 1000) > h.zStep * 0.5001;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(m.terrain.emptyCells, empty);
    EXPECT_TRUE(m.terrain.terrain);
  }
  // info shows what the file said.
  CliRun r = Reliefgate("info i16.tif");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("GeoTIFF, projected, metres; heights in metres"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ground     1800 m x 800 m (pixel 30 x 20 m)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("elevation  254 .. 1050 m"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no data    50 of 2400 cells (2.08333 %), value -32768"), std::string::npos)
      << r.out;
  r = Reliefgate("info geo.tif --json");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"coordinates\": \"geographic, degrees (converted at 47.9944 N)\""),
            std::string::npos)
      << r.out;
  WriteText("info.json", r.out);
  ASSERT_EQ(Python("import json\nd = json.load(open('info.json'))\n"
                   "print(d['rows'], d['columns'], round(d['terrain']['pixel_m']['y'], 1))",
                   out),
            0)
      << out;
  EXPECT_EQ(out, "40 60 30.9\n");
}

// Reads a binary STL: three corners per facet.
struct Corner {
  float x, y, z;
  bool operator<(const Corner& o) const { return std::tie(x, y, z) < std::tie(o.x, o.y, o.z); }
  bool operator==(const Corner& o) const { return x == o.x && y == o.y && z == o.z; }
};
std::vector<Corner> ReadStl(const std::string& name) {
  const std::string b = ReadText(name);
  std::vector<Corner> c;
  if (b.size() < 84) return c;
  uint32_t n;
  std::memcpy(&n, b.data() + 80, 4);
  if (b.size() != 84 + size_t(n) * 50) return c;
  for (uint32_t t = 0; t < n; ++t)
    for (int k = 0; k < 3; ++k) {
      Corner v;
      std::memcpy(&v, b.data() + 84 + size_t(t) * 50 + 12 + size_t(k) * 12, 12);
      c.push_back(v);
    }
  return c;
}

// Every directed edge once and its reverse once: a closed surface, consistently wound.
size_t UnpairedEdges(const std::vector<Corner>& c) {
  std::map<std::pair<Corner, Corner>, int> edges;
  for (size_t t = 0; t + 2 < c.size(); t += 3)
    for (int k = 0; k < 3; ++k) ++edges[{c[t + size_t(k)], c[t + size_t((k + 1) % 3)]}];
  size_t bad = 0;
  for (const auto& [e, n] : edges) {
    const auto back = edges.find({e.second, e.first});
    bad += n != 1 || back == edges.end() || back->second != 1;
  }
  return bad;
}

TEST_F(TerrainTest, ASizedSolidOfADemHasItsBaseUnderTheLowestValidHeight) {
  REQUIRE_GDAL();
  std::string out;
  ASSERT_EQ(Python(WriteDems, out), 0) << out;
  const std::string sizing = " --size 150 --z-scale 2 ";
  CliRun r = Reliefgate("convert f32.tif dem.qrl" + sizing + "--quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  HeightMap relief;
  ASSERT_TRUE(ReadReliefFile("dem.qrl", relief).Ok());
  const ReliefHeader& h = relief.header;
  // 59 steps span 150 mm; the heights keep the pixel's proportions, doubled.
  EXPECT_NEAR(h.xStep * 59, 150.0, 1e-3);
  EXPECT_NEAR(h.yStep, h.xStep, 1e-6);
  const double lowestMm = double(h.zOrigin) + double(h.lowestHeight) * double(h.zStep);
  const double factor = 150.0 / 590000.0;
  EXPECT_NEAR(h.highestHeight * double(h.zStep) + h.zOrigin, 1049.95 * 1000 * factor * 2, 0.05);
  std::vector<uint8_t> valid(relief.cells.size());
  for (size_t k = 0; k < valid.size(); ++k) valid[k] = IsValidHeight(relief.cells[k]);
  const int W = relief.Columns(), H = relief.Rows();

  for (const char* empty : {"cut", "fill"}) {
    SCOPED_TRACE(empty);
    const std::string stl = std::string(empty) + ".stl";
    r = Reliefgate("convert f32.tif " + stl + sizing +
                   "--mesh bounded --tolerance 0.05 --solid 3 --empty " + empty);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<Corner> c = ReadStl(stl);
    ASSERT_FALSE(c.empty());
    float xlo = 1e30f, xhi = -1e30f, zlo = 1e30f;
    for (const Corner& v : c)
      xlo = std::min(xlo, v.x), xhi = std::max(xhi, v.x), zlo = std::min(zlo, v.z);
    EXPECT_NEAR(xhi - xlo, 150.0, h.xStep);
    EXPECT_NEAR(zlo, lowestMm - 3, 1e-3);
    EXPECT_EQ(UnpairedEdges(c), 0u);
    if (std::string(empty) == "fill") continue;
    // Cut out: the tops of the walls are exactly the grid edges between a cell with four valid
    // corners and one without (or the outside).
    auto cellIn = [&](int cx, int cy) {
      if (cx < 0 || cy < 0 || cx >= W - 1 || cy >= H - 1) return false;
      auto ok = [&](int x, int y) { return valid[size_t(y) * W + size_t(x)] != 0; };
      return ok(cx, cy) && ok(cx + 1, cy) && ok(cx, cy + 1) && ok(cx + 1, cy + 1);
    };
    std::set<std::tuple<int, int, int, int>> expected, walls;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (x + 1 < W && cellIn(x, y - 1) != cellIn(x, y)) expected.insert({x, y, x + 1, y});
        if (y + 1 < H && cellIn(x - 1, y) != cellIn(x, y)) expected.insert({x, y, x, y + 1});
      }
    auto grid = [&](const Corner& v) {
      return std::pair<int, int>(int(std::lround((v.x - h.xOrigin) / h.xStep)),
                                 H - 1 - int(std::lround((v.y - h.yOrigin) / h.yStep)));
    };
    for (size_t t = 0; t < c.size(); t += 3) {
      std::vector<Corner> top;
      bool vertical = false;
      for (int k = 0; k < 3; ++k) {
        const Corner& v = c[t + size_t(k)];
        if (v.z > zlo + 1e-4f) top.push_back(v);
        for (int j = k + 1; j < 3; ++j)
          vertical |= v.x == c[t + size_t(j)].x && v.y == c[t + size_t(j)].y;
      }
      if (!vertical || top.size() != 2) continue;  // the upper triangle of each wall quad
      auto a = grid(top[0]), b = grid(top[1]);
      if (b < a) std::swap(a, b);
      walls.insert({a.first, a.second, b.first, b.second});
    }
    EXPECT_EQ(walls, expected);
    // The hole of no data is in the solid: no facet over its middle.
    const float hx = float(14 * h.xStep + h.xOrigin), hy = float((H - 1 - 7) * h.yStep + h.yOrigin);
    for (const Corner& v : c)
      EXPECT_FALSE(std::fabs(v.x - hx) < 0.5f * h.xStep && std::fabs(v.y - hy) < 0.5f * h.yStep);
  }
}

TEST_F(TerrainTest, SrtmTilesAndEsriGrids) {
  // A 1" tile... at 3" (1201 x 1201): voids, heights from the name's corner up.
  const int n = 1201;
  std::string hgt(size_t(n) * n * 2, '\0');
  auto height = [](int c, int r) { return (c * 7 + r * 3) % 2500 - 100; };
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const int v = (r > 600 && r < 610 && c > 100 && c < 130) ? -32768 : height(c, r);
      hgt[(size_t(r) * n + c) * 2] = char(uint16_t(v) >> 8);
      hgt[(size_t(r) * n + c) * 2 + 1] = char(uint16_t(v) & 0xFF);
    }
  WriteText("N47E011.hgt", hgt);
  HeightMap m;
  HeightMapStatus st = ReadHeightMapFile("N47E011.hgt", {}, m);
  ASSERT_TRUE(st.Ok()) << st.message;
  ASSERT_EQ(m.Columns(), n);
  // 3" at 47.5 N: 62.7 m east-west, 92.7 m north-south.
  EXPECT_NEAR(m.header.xStep, 62.7e3, 0.2e3);
  EXPECT_NEAR(m.header.yStep, 92.7e3, 0.2e3);
  size_t wrong = 0, empty = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const int16_t v = m.cells[size_t(r) * n + c];
      if (r > 600 && r < 610 && c > 100 && c < 130) {
        empty += v == EmptyCell;
        continue;
      }
      const double mm = m.header.zOrigin + double(v) * m.header.zStep;
      wrong += std::fabs(mm - height(c, r) * 1000.0) > m.header.zStep / 2;
    }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(empty, 9u * 29u);
  WriteText("tile.hgt", hgt);
  EXPECT_NE(ReadHeightMapFile("tile.hgt", {}, m).message.find("N47E011"), std::string::npos);
  WriteText("N47E011x.hgt", hgt.substr(0, 1000));
  EXPECT_EQ(ReadHeightMapFile("N47E011x.hgt", {}, m).code, 1);

  // An Esri grid: the header in any case and order, the values row by row from the top.
  WriteText("grid.asc",
            "NCOLS 4\nnrows 3\nxllcorner 100\nyllcorner 200\ncellsize 25\nNODATA_value -9999\n"
            "1 2 3 4\n5 -9999 7 8\n9 10 11 12.5\n");
  st = ReadHeightMapFile("grid.asc", {}, m);
  ASSERT_TRUE(st.Ok()) << st.message;
  EXPECT_EQ(m.Columns(), 4);
  EXPECT_EQ(m.Rows(), 3);
  EXPECT_FLOAT_EQ(m.header.xStep, 25000);
  EXPECT_EQ(m.cells[5], EmptyCell);
  EXPECT_NEAR(m.header.zOrigin + m.cells[11] * double(m.header.zStep), 12500, m.header.zStep / 2);
  EXPECT_NEAR(m.header.zOrigin + m.cells[0] * double(m.header.zStep), 1000, m.header.zStep / 2);
  for (const char* bad :
       {"ncols 4\nnrows 3\ncellsize 1\n1 2 3\n", "ncols 2\nnrows 1\n1 2\n",
        "ncols 99999\nnrows 1\ncellsize 1\n1\n", "ncols 2\nnrows 1\ncellsize 1\n1 x\n"}) {
    WriteText("bad.asc", bad);
    EXPECT_EQ(ReadHeightMapFile("bad.asc", {}, m).code, 1) << bad;
  }
  // Through the command line: the grid is a terrain, a point list stays the batch mode's.
  CliRun r = Reliefgate("convert grid.asc grid.qrl --size 30 --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(ReadReliefFile("grid.qrl", m).Ok());
  EXPECT_FLOAT_EQ(m.header.xStep, 10.0f);
  r = Reliefgate("info grid.asc");
  EXPECT_NE(r.out.find("Esri ASCII grid"), std::string::npos) << r.out << r.err;
  std::filesystem::copy_file(RG_FIXTURES "/ascii/MIXED.ASC", "MIXED.ASC");
  r = Reliefgate("convert MIXED.ASC points.qrl --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  WriteText("MorvexDa.TXT", "QUELLE=MIXED.ASC\r\nZIEL=BATCH.QRL\r\n");
  ASSERT_EQ(rgtest::RunConverter(dir_), 0);
  EXPECT_EQ(ReadText("MorvexDa.TXT").find("FEHLER=0") != std::string::npos, true);
  EXPECT_EQ(ReadBytes("points.qrl"), ReadBytes("BATCH.QRL"));
  // --size and --z-scale apply to any source: the point list's 199 steps span 20 mm, and the
  // heights are scaled alike, then tripled; the step it asked for is no cause for a warning.
  HeightMap plain, sized;
  ASSERT_TRUE(ReadReliefFile("points.qrl", plain).Ok());
  r = Reliefgate("convert MIXED.ASC sized.qrl --size 20 --z-scale 3 --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(ReadReliefFile("sized.qrl", sized).Ok());
  const double f = 20.0 / (199 * plain.header.xStep);
  EXPECT_NEAR(sized.header.xStep * 199, 20.0, 1e-4);
  EXPECT_NEAR(sized.header.zStep, plain.header.zStep * f * 3, 1e-9);
  EXPECT_EQ(sized.cells, plain.cells);
}

// The mesher with points cut out: the triangles cover exactly the cells with four valid corners,
// each once, within the tolerance, on tiles that are whole, cut and next to cut ones.
TEST_F(TerrainTest, CutOutMeshesCoverTheValidCellsOnly) {
  const int W = 70, H = 45;
  std::vector<int16_t> h(size_t(W) * H);
  std::vector<uint8_t> valid(h.size(), 1);
  for (int r = 0; r < H; ++r)
    for (int c = 0; c < W; ++c) {
      h[size_t(r) * W + c] = int16_t(std::lround(800 * std::sin(c * 0.3) * std::cos(r * 0.2)));
      const bool hole = (c - 20) * (c - 20) + (r - 12) * (r - 12) < 30 || (c > 60 && r < 4) ||
                        (c == 40 && r == 30) || (c == 42 && r == 32) || c + r < 3;
      if (hole) valid[size_t(r) * W + c] = 0;
    }
  for (double tol : {0.5, 40.0}) {
    SCOPED_TRACE(tol);
    GridMesh mesh;
    BoundedMeshSettings s;
    s.tolerance = tol, s.tileSize = 16;
    BuildBoundedMesh({h.data(), W, H, valid.data()}, s, mesh);
    long long twiceArea = 0;
    bool cornersValid = true;
    for (size_t t = 0; t < mesh.TriangleCount(); ++t) {
      long long x[3], y[3];
      for (int k = 0; k < 3; ++k) {
        const uint32_t key = mesh.triangles[3 * t + size_t(k)];
        cornersValid &= valid[key] != 0;
        x[k] = key % W, y[k] = key / W;
      }
      const long long a = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
      EXPECT_GT(a, 0);  // counter-clockwise, none degenerate
      twiceArea += a;
    }
    long long cells = 0;
    for (int r = 0; r + 1 < H; ++r)
      for (int c = 0; c + 1 < W; ++c)
        cells += valid[size_t(r) * W + c] && valid[size_t(r) * W + c + 1] &&
                 valid[size_t(r + 1) * W + c] && valid[size_t(r + 1) * W + c + 1];
    EXPECT_TRUE(cornersValid);
    EXPECT_EQ(twiceArea, 2 * cells);
    EXPECT_LE(MeasureMeshError({h.data(), W, H}, mesh), tol);
  }
}

// Holes that touch corner to corner (single empty points two apart on a diagonal, a diagonal
// row of them) still give a solid with every edge on exactly two facets.
TEST_F(TerrainTest, CutOutSolidsStayManifoldWhereHolesTouchAtCorners) {
  HeightMap m;
  m.header.formatByte = 1;
  m.header.columnCount = 40, m.header.rowCount = 30;
  m.header.xStep = m.header.yStep = 0.5f, m.header.zStep = 0.001f;
  for (int r = 0; r < 30; ++r)
    for (int c = 0; c < 40; ++c) {
      const bool hole = (c == 10 && r == 10) || (c == 12 && r == 12) ||
                        (c >= 20 && c - 20 == r - 5 && r < 20 && (c % 2 == 0));
      m.cells.push_back(hole ? EmptyCell : int16_t(300 * std::sin(c * 0.4) + 20 * r));
    }
  UpdateHeightRange(m);
  ASSERT_TRUE(WriteReliefFile("DIAG.QRL", m).Ok());
  const CliRun r =
      Reliefgate("convert DIAG.QRL diag.stl --mesh bounded --tolerance 0.01 --solid 1 --empty cut");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Corner> c = ReadStl("diag.stl");
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(UnpairedEdges(c), 0u);
}

// Plain TIFFs (no geo keys) of real-valued samples: the values are millimetres, here far from 0
// and 12.5 apart (whole numbers for the integer types), in every sample type people write.
template <typename T>
void WritePlainTiff(const char* name, uint16_t format, bool bigEndian) {
  TIFF* t = TIFFOpen(name, bigEndian ? "wb" : "wl");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 8u);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8 * sizeof(T)));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
  T rows[2][8];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 8; ++c) rows[r][c] = T(1500 + 12.5 * double(r * 8 + c));
  for (uint32_t r = 0; r < 2; ++r) ASSERT_GE(TIFFWriteScanline(t, rows[r], r, 0), 0);
  TIFFClose(t);
}

TEST_F(TerrainTest, RealValuedTiffsKeepTheirValues) {
  WritePlainTiff<float>("f32.tif", SAMPLEFORMAT_IEEEFP, false);
  WritePlainTiff<double>("f64.tif", SAMPLEFORMAT_IEEEFP, true);
  WritePlainTiff<int32_t>("i32.tif", SAMPLEFORMAT_INT, false);
  WritePlainTiff<uint32_t>("u32.tif", SAMPLEFORMAT_UINT, true);
  const struct {
    const char* name;
    float zStep;  // 0: the data's own range
    int code;
  } cases[] = {{"f32.tif", 0, 0}, {"f32.tif", 0.1f, 0}, {"f32.tif", 0.01f, 1},
               {"f64.tif", 0, 0}, {"i32.tif", 0, 0},    {"u32.tif", 0.5f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.zStep));
    HeightMapReadOptions o;
    o.zStepGiven = c.zStep > 0, o.zStep = c.zStep;
    HeightMap m;
    const HeightMapStatus st = ReadHeightMapFile(c.name, o, m);
    ASSERT_EQ(st.code, c.code) << st.message;
    if (c.code != 0) {
      EXPECT_NE(st.message.find("give a larger --z-step"), std::string::npos) << st.message;
      continue;
    }
    EXPECT_FALSE(m.terrain.terrain);
    EXPECT_FLOAT_EQ(m.header.xStep, 0.05f);
    const bool integer = c.name[0] != 'f';
    for (size_t k = 0; k < 16; ++k) {
      const double v = integer ? std::trunc(1500 + 12.5 * double(k)) : 1500 + 12.5 * double(k);
      EXPECT_NEAR(m.header.zOrigin + m.cells[k] * double(m.header.zStep), v,
                  m.header.zStep * 0.5001);
    }
  }
}

TEST_F(TerrainTest, ThePreviewOfADemIsAHillShade) {
  REQUIRE_GDAL();
  // Gentle hills on 30 m pixels: at true proportions the shade is neither flat nor saturated,
  // so numpy's hill shade of the same heights is the reference.
  std::string out;
  ASSERT_EQ(Python(R"(
from osgeo import gdal, osr
import numpy as np
gdal.UseExceptions()
y, x = np.mgrid[0:80, 0:120]
h = (300 + 250 * np.sin(x / 11.0) * np.cos(y / 8.0) + 2 * x).astype(np.float32)
h[30:38, 50:62] = -9999
d = gdal.GetDriverByName('GTiff').Create('hills.tif', 120, 80, 1, gdal.GDT_Float32)
d.SetGeoTransform((400000, 30, 0, 5000000, 0, -30))
s = osr.SpatialReference(); s.ImportFromEPSG(32632); d.SetProjection(s.ExportToWkt())
d.GetRasterBand(1).SetNoDataValue(-9999); d.GetRasterBand(1).WriteArray(h); d = None
)",
                   out),
            0)
      << out;
  ASSERT_EQ(Reliefgate("convert hills.tif hills.qrl --quiet").status, 0);
  ASSERT_EQ(Reliefgate("preview hills.tif true.png --size 120 --z-scale 1 --quiet").status, 0);
  ASSERT_EQ(Reliefgate("preview hills.tif auto.png --size 120 --quiet").status, 0);
  ASSERT_EQ(Reliefgate("preview hills.tif steep.png --size 120 --z-scale 40 --quiet").status, 0);
  ASSERT_EQ(Python(R"(
import numpy as np
from PIL import Image
b = open('hills.qrl', 'rb').read()
rows, cols = np.frombuffer(b, '<u2', 2, 2)
xs, ys, zs, xo, yo, zo = np.frombuffer(b, '<f4', 6, 10).astype(float)
q = np.frombuffer(b, '<i2', rows * cols, 128).reshape(rows, cols)
ok = q != -32767
z = zo + q * zs
# numpy's hill shade: light from the north-west (azimuth 315) at 45 degrees; rows run south.
dzdy, dzdx = np.gradient(z, ys, xs)
gx, gy = dzdx, -dzdy
az, al = np.radians(315), np.radians(45)
l = np.array([np.sin(az) * np.cos(al), np.cos(az) * np.cos(al), np.sin(al)])
shade = np.maximum(0, (-gx * l[0] - gy * l[1] + l[2]) / np.sqrt(gx * gx + gy * gy + 1)) * 255
inner = ok.copy()
for dr, dc in ((1, 0), (-1, 0), (0, 1), (0, -1)): inner &= np.roll(ok, (dr, dc), (0, 1))
inner[0, :] = inner[-1, :] = inner[:, 0] = inner[:, -1] = False
t = np.asarray(Image.open('true.png')).astype(float)
assert t.shape == (80, 120, 2), t.shape
worst = np.abs(t[..., 0] - shade)[inner].max()
holes = (t[..., 1] == 0) == ~ok
def spread(name):
    a = np.asarray(Image.open(name)).astype(float)
    g = a[..., 0][a[..., 1] > 0]
    return g.std(), ((g <= 2) | (g >= 253)).mean()
print('worst %.1f holes %s' % (worst, holes.all()))
for name in ('auto.png', 'steep.png'): print(name, 'std %.0f saturated %.2f' % spread(name))
)",
                   out),
            0)
      << out;
  float worst = 99;
  char holes[8] = "";
  ASSERT_EQ(std::sscanf(out.c_str(), "worst %f holes %7s", &worst, holes), 2) << out;
  EXPECT_LE(worst, 3.0f) << out;
  EXPECT_STREQ(holes, "True") << out;
  // The chosen scale gives a spread of greys, not black and white; forty times the height does.
  float std = 0, saturated = 1;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("auto.png"), "auto.png std %f saturated %f", &std,
                        &saturated),
            2)
      << out;
  EXPECT_GT(std, 15.0f) << out;
  EXPECT_LT(saturated, 0.05f) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find("steep.png"), "steep.png std %f saturated %f", &std,
                        &saturated),
            2)
      << out;
  EXPECT_GT(saturated, 0.2f) << out;
}

}  // namespace
}  // namespace rg
