// Height maps, the shaded preview and the error-bounded meshes of the command line.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "heightmap/bounded_mesh.h"
#include "heightmap/height_maps.h"
#include "heightmap/mesh_files.h"
#include "heightmap/preview.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"

namespace rg {
namespace {

using rgtest::Bytes;
using rgtest::ReadBytes;
using rgtest::ReadText;
using rgtest::WriteText;
namespace fs = std::filesystem;

// The tests read and write by bare file names, so everything lands in the current directory. Names
// such as T.STL would clash if two tests ran in the same one.
class HeightMapTest : public rgtest::ScratchDirTest {};

HeightMap MakeRelief(int w, int h, const std::function<int(int, int)>& height) {
  // Cells are stored row by row, and the height function is called with the column first. Both
  // sizes must fit the 16-bit counts of the header.
  HeightMap m;
  m.header.formatByte = 1;
  m.header.columnCount = uint16_t(w);
  m.header.rowCount = uint16_t(h);
  m.header.xStep = 0.05f, m.header.yStep = 0.05f, m.header.zStep = 0.001f;
  SetReliefName(m.header, "test relief");
  m.cells.resize(size_t(w) * h);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) m.cells[size_t(r) * w + c] = int16_t(height(c, r));
  // The range is worked out from the cells, so this has to follow the fill. A test that changes
  // cells and then writes the relief calls it again.
  UpdateHeightRange(m);
  return m;
}

// Smooth hills, a sharp step, a single-cell spike, and hills with empty cells.
int Smooth(int c, int r) {
  // The steepest slope along a row is about 3000 * 0.11 + 40 = 370 units per cell, so even the
  // coarsest mesh tolerance used below, 300, still needs detail.
  return int(std::lround(3000 * std::sin(c * 0.11) * std::cos(r * 0.07) + 40.0 * c));
}
// The division is between integers, so the edge moves one column to the left every three rows: row
// 0 is high from column 41, row 3 from column 40. The step therefore never lies along one straight
// grid line.
int Step(int c, int r) { return c + r / 3 > 40 ? 2500 : -300; }
int Spike(int c, int r) { return c == 23 && r == 17 ? 5000 : 100; }
int Holes(int c, int r) {
  // The disc, about 6 cells in radius around column 20, row 15, is a hole inside the relief. The
  // strip right of column 50 in the first six rows is one that touches the border.
  if ((c - 20) * (c - 20) + (r - 15) * (r - 15) < 40 || (c > 50 && r < 6)) return EmptyCell;
  return Smooth(c, r);
}

// A plain function pointer rather than std::function, because a test compares it with Spike to
// recognise that relief.
struct NamedRelief {
  const char* name;
  int (*height)(int, int);
};
const NamedRelief Reliefs[] = {
    {"smooth", Smooth}, {"step", Step}, {"spike", Spike}, {"holes", Holes}};

// ---- external checkers ----------------------------------------------------------------------

bool CiRun() {
  // An unset or empty CI variable and the value "false" all count as a local run.
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}
bool HaveModule(const char* module) {
  // The same interpreter path is used to run the scripts, so a module found here is also found
  // there.
  return std::system(("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1")
                         .c_str()) == 0;
}
// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, which must
// be the test itself. A missing module skips the test locally but fails it in CI, so the check
// cannot quietly drop out there.
#define REQUIRE_PYTHON(module)                                             \
  do {                                                                     \
    if (!HaveModule(module)) {                                             \
      if (CiRun()) FAIL() << "python3 module " module " is missing in CI"; \
      GTEST_SKIP() << "python3 module " module " not installed";           \
    }                                                                      \
  } while (0)

int RunPython(const std::string& script, std::string& out) {
  WriteText("check.py", script);
  // Warnings are silenced because some tests compare the output as a whole, and stderr is joined
  // in so that a traceback shows up in the failure message. A failed assert in the script gives a
  // non-zero status.
  const int st = std::system("/usr/bin/python3 -W ignore check.py > py.out 2>&1");
  out = ReadText("py.out");
  return st;
}

int Shell(const std::string& cmd, std::string& out) {
  // The redirection binds to the last command in cmd, so pass a single command if its output is to
  // be kept.
  const int st = std::system((cmd + " > sh.out 2>&1").c_str());
  out = ReadText("sh.out");
  return st;
}

// ---- PNG and TIFF ---------------------------------------------------------------------------

TEST_F(HeightMapTest, OwnImagesGiveTheReliefBackByteForByte) {
  // Both rounds matter: with empty cells the image also has to carry which pixels are no height,
  // and without them it must not invent any.
  for (bool holes : {false, true}) {
    HeightMap m = MakeRelief(61, 37, holes ? Holes : Smooth);
    m.cells[0] = LowestValidHeight, m.cells[1] = 32767;  // both ends of the height range
    m.cells[2] = -32768;  // not a height, but a relief file may hold it: kept as it is
    UpdateHeightRange(m);
    // These header values differ from what MakeRelief sets, down to the reserved bytes. A reader
    // that filled in defaults instead of restoring the stored header would fail the byte
    // comparison at the end.
    m.header.formatByte = 255;
    m.header.xStep = 0.0371f, m.header.yStep = 0.125f, m.header.zStep = 0.00025f;
    m.header.xOrigin = -12.5f, m.header.yOrigin = 3.25f, m.header.zOrigin = 0.75f;
    m.header.reserved[3] = 0x5A, m.header.reserved51[1] = 0x77;
    m.header.label = {3, 'a', 'b', 'c'};
    SetReliefName(m.header, "Lid top\nsecond line");
    ASSERT_TRUE(WriteReliefFile("A.QRL", m).Ok());
    const Bytes original = ReadBytes("A.QRL");
    // The mixed case of the extensions checks that the format is chosen without regard to case.
    for (const char* name : {"a.png", "B.TIF", "c.Tiff"}) {
      SCOPED_TRACE(std::string(name) + (holes ? " with empty cells" : ""));
      HeightMap in, back;
      // The relief is read from the file for each format, so a writer that changed its input could
      // not spoil the next round.
      ASSERT_TRUE(ReadReliefFile("A.QRL", in).Ok());
      const HeightMapStatus w = WriteHeightMapFile(name, in);
      ASSERT_TRUE(w.Ok()) << w.message;
      const HeightMapStatus r = ReadHeightMapFile(name, {}, back);
      ASSERT_TRUE(r.Ok()) << r.message;
      ASSERT_TRUE(WriteReliefFile("BACK.QRL", back).Ok());
      EXPECT_EQ(ReadBytes("BACK.QRL"), original);
    }
  }
}

TEST_F(HeightMapTest, ImagesWrittenByPillowGiveExactHeights) {
  REQUIRE_PYTHON("PIL");
  REQUIRE_PYTHON("numpy");
  std::string out;
  // The script keeps g16 within 2 to 65535, so each grey maps straight to a valid height: 2
  // becomes -32766. LOW.PNG stays below 60000 and has one grey 0, which leaves room above for the
  // shift of two units. Nine significant digits are enough to bring a 32-bit float back exactly
  // from text.
  ASSERT_EQ(RunPython(R"(
import numpy as np
from PIL import Image
w, h = 53, 29
y, x = np.mgrid[0:h, 0:w]
g16 = (2 + (x * 1237 + y * 9973) % 65534).astype(np.uint16)
Image.fromarray(g16).save('G16.PNG')
Image.fromarray(g16).save('G16.TIF')
Image.fromarray(g16).save('G16Z.TIF', compression='tiff_deflate')
low = (g16 % 60000).astype(np.uint16); low[3, 4] = 0
Image.fromarray(low).save('LOW.PNG')
g8 = ((x * 7 + y * 13) % 256).astype(np.uint8)
Image.fromarray(g8).save('G8.PNG')
a = np.where((x + y) % 5 == 0, 0, 255).astype(np.uint8)
Image.fromarray(np.dstack([g8, a]), 'LA').save('LA.PNG')
f = ((x - 20) * 0.25 + (y - 9) * 1.5).astype(np.float32)
f[2, 2] = np.nan
Image.fromarray(f, 'F').save('F.TIF')
for name, arr in (('g16', g16), ('low', low), ('g8', g8), ('a', a), ('f', f)):
    np.savetxt(name + '.txt', arr.reshape(-1), fmt='%.9g')
)",
                      out),
            0)
      << out;
  auto load = [](const char* name) {
    std::vector<double> v;
    std::ifstream in(name);
    std::string s;
    while (in >> s) v.push_back(s == "nan" ? NAN : std::stod(s));
    return v;
  };
  const auto g16 = load("g16.txt"), low = load("low.txt"), g8 = load("g8.txt"),
             alpha = load("a.txt"), fl = load("f.txt");
  const size_t n = 53 * 29;
  // A text file that is missing loads as an empty list, so the size is checked before it is
  // indexed by pixel.
  ASSERT_EQ(g16.size(), n);
  struct Case {
    const char* file;
    std::function<int(size_t)> expect;  // height of pixel k
    float zStep, zOrigin;
  };
  // An 8-bit grey step is 257 times the 16-bit one, 65535 / 255, so 0.001 becomes 0.257 mm and
  // black to white spans the same 65.535 mm. A grey shifted up by two units is balanced by a Z
  // origin of -2 * 0.001 = -0.002 mm.
  const Case cases[] = {
      {"G16.PNG", [&](size_t k) { return int(g16[k]) - 32768; }, 0.001f, 0.0f},
      {"G16.TIF", [&](size_t k) { return int(g16[k]) - 32768; }, 0.001f, 0.0f},
      {"G16Z.TIF", [&](size_t k) { return int(g16[k]) - 32768; }, 0.001f, 0.0f},
      // Grey 0 is shifted onto the lowest valid height; the Z origin keeps the millimetres.
      {"LOW.PNG", [&](size_t k) { return int(low[k]) - 32766; }, 0.001f, -0.002f},
      {"G8.PNG", [&](size_t k) { return int(g8[k]) - 128; }, 0.257f, 0.0f},
      {"LA.PNG", [&](size_t k) { return alpha[k] == 0 ? EmptyCell : int(g8[k]) - 128; }, 0.257f,
       0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HeightMap m;
    const HeightMapStatus st = ReadHeightMapFile(c.file, {}, m);
    ASSERT_TRUE(st.Ok()) << st.message;
    ASSERT_EQ(m.Columns(), 53);
    ASSERT_EQ(m.Rows(), 29);
    EXPECT_FLOAT_EQ(m.header.zStep, c.zStep);
    EXPECT_NEAR(m.header.zOrigin, c.zOrigin, 1e-7);
    EXPECT_FLOAT_EQ(m.header.xStep, 0.05f);
    const std::string file = c.file;
    EXPECT_EQ(ReliefName(m.header), file.substr(0, file.rfind('.')));  // named after the file
    // Mismatches are counted so that a wrong mapping gives one failure, not one for each of the
    // 1537 pixels.
    size_t wrong = 0;
    for (size_t k = 0; k < n; ++k) wrong += m.cells[k] != c.expect(k);
    EXPECT_EQ(wrong, 0u);
  }
  // Float millimetres: with --z-step 0.25 every value lands on a height exactly; without, the
  // data's own range spreads over the heights and each value is kept within half a unit.
  for (bool given : {true, false}) {
    SCOPED_TRACE(given ? "--z-step 0.25" : "own range");
    HeightMapReadOptions o;
    // The data runs from -18.5 to 36.5 mm in multiples of 0.25, which is why that step can hold it
    // exactly. Spread over the 65533 steps between the valid heights, the same 55 mm gives about
    // 0.00084 mm per unit.
    o.zStepGiven = given, o.zStep = 0.25f;
    HeightMap m;
    const HeightMapStatus st = ReadHeightMapFile("F.TIF", o, m);
    ASSERT_TRUE(st.Ok()) << st.message;
    double worst = 0;
    for (size_t k = 0; k < n; ++k) {
      if (std::isnan(fl[k])) {
        EXPECT_EQ(m.cells[k], EmptyCell);
        continue;
      }
      // The sum is formed in double so that the check adds no rounding of its own to the float
      // step and origin.
      const double z = double(m.header.zOrigin) + double(m.cells[k]) * m.header.zStep;
      worst = std::max(worst, std::fabs(z - fl[k]));
    }
    // Rounding to the nearest height is off by half a step at most; the extra 0.01 leaves room for
    // the header's floats.
    EXPECT_LE(worst, given ? 1e-6 : 0.51 * m.header.zStep);
  }
  // --z-range fixes the mapping: LOW is the lowest valid height.
  HeightMapReadOptions o;
  // The data reaches down to -18.5 mm, below the given low end, and the read must still succeed
  // with exactly this mapping.
  o.zRangeGiven = true, o.zLow = -10, o.zHigh = 60;
  HeightMap m;
  ASSERT_TRUE(ReadHeightMapFile("F.TIF", o, m).Ok());
  EXPECT_NEAR(m.header.zOrigin + LowestValidHeight * double(m.header.zStep), -10.0, 1e-4);
  EXPECT_NEAR(m.header.zStep, 70.0 / 65533, 1e-9);
}

TEST_F(HeightMapTest, InterlacedPngWithTransparentGrey) {
  // Written with libpng directly: Adam7 interlacing, 16-bit grey, one grey level transparent.
  const int w = 29, h = 19;
  FILE* f = std::fopen("ADAM7.PNG", "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color_16 clear{};
  // The other greys end at 1000 + 28 * 1000 + 18 * 13 = 29234, so 40000 cannot occur by chance and
  // the empty cells are known exactly.
  clear.gray = 40000;
  // The transparent grey has to be set before png_write_info, which writes the chunks that come
  // ahead of the image data.
  png_set_tRNS(png, info, nullptr, 0, &clear);
  png_write_info(png, info);
  auto grey = [](int x, int y) { return (x + y) % 7 == 0 ? 40000 : 1000 + x * 1000 + y * 13; };
  // PNG stores 16-bit samples with the high byte first, so the bytes are placed by hand and do not
  // depend on the machine. The rows get their full size here; the pointers collected below would
  // dangle if a row were resized later.
  std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(size_t(w) * 2));
  std::vector<png_bytep> pointers;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      rows[size_t(y)][size_t(2 * x)] = uint8_t(grey(x, y) >> 8),
                                 rows[size_t(y)][size_t(2 * x + 1)] = uint8_t(grey(x, y));
    pointers.push_back(rows[size_t(y)].data());
  }
  // Adam7 goes over the picture in seven passes, so libpng is given all rows at once rather than
  // one after the other.
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  // The file must be closed before it is read back, or its last bytes may still sit in the
  // stream's buffer.
  std::fclose(f);
  HeightMap m;
  const HeightMapStatus st = ReadHeightMapFile("ADAM7.PNG", {}, m);
  ASSERT_TRUE(st.Ok()) << st.message;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(m.cells[size_t(y * w + x)], grey(x, y) == 40000 ? EmptyCell : grey(x, y) - 32768)
          << x << "," << y;
}

TEST_F(HeightMapTest, TiledAndWhiteIsZeroTiffs) {
  // Written with libtiff directly: 16-bit tiles of 16 x 16 over a 40 x 20 image.
  const int w = 40, h = 20;
  TIFF* t = TIFFOpen("TILED.TIF", "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  // With this setting 0 is white, so the reader has to turn each sample into 65535 minus its
  // value.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  std::vector<uint16_t> tile(16 * 16);
  // The image needs 3 x 2 tiles. Those at the right and lower edges reach past it and are filled
  // with further values, which would show up as wrong cells if the reader did not cut them off.
  for (int ty = 0; ty < h; ty += 16)
    for (int tx = 0; tx < w; tx += 16) {
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          tile[size_t(y * 16 + x)] = uint16_t(1000 + (tx + x) * 50 + (ty + y));
      ASSERT_GE(TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, 0), 0);
    }
  // Closing writes the TIFF directory, without which the file cannot be read.
  TIFFClose(t);
  HeightMap m;
  const HeightMapStatus st = ReadHeightMapFile("TILED.TIF", {}, m);
  ASSERT_TRUE(st.Ok()) << st.message;
  ASSERT_EQ(m.Columns(), w);
  // Pixel (0, 0) holds 1000, which inverts to 64535 and becomes height 31767.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(m.cells[size_t(y * w + x)], (65535 - (1000 + x * 50 + y)) - 32768) << x << "," << y;
}

TEST_F(HeightMapTest, BrokenAndUnsuitableFilesAreRefusedWithAReason) {
  // Large enough that a cut at half the file falls into the image data and not into the header.
  HeightMap good = MakeRelief(300, 200, Smooth);
  ASSERT_TRUE(WritePngHeightMap("GOOD.PNG", good).Ok());
  ASSERT_TRUE(WriteTiffHeightMap("GOOD.TIF", good).Ok());
  const Bytes png = ReadBytes("GOOD.PNG"), tif = ReadBytes("GOOD.TIF");
  auto cut = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + ptrdiff_t(n)); };
  Bytes flipped = png;
  flipped[png.size() / 2] ^= 0x55;  // a damaged data stream
  Bytes tifFlip = tif;
  // The damage starts right behind the 8-byte TIFF header, so the file is still recognised as a
  // TIFF and fails later on.
  for (size_t k = 8; k < 40; ++k) tifFlip[k] ^= 0xA5;
  // A wide image: more columns than a relief can hold.
  HeightMap wide = MakeRelief(17000, 1, Smooth);
  // The writers accept this width, so the refusal below is the reader's own limit, even though the
  // 16-bit column count could hold 17000.
  ASSERT_TRUE(WritePngHeightMap("WIDE.PNG", wide).Ok());
  ASSERT_TRUE(WriteTiffHeightMap("WIDE.TIF", wide).Ok());
  const struct {
    const char* name;
    Bytes bytes;
  } files[] = {
      {"EMPTY.PNG", {}},
      {"SIG.PNG", cut(png, 8)},
      {"HALF.PNG", cut(png, png.size() / 2)},
      {"FLIP.PNG", flipped},
      {"TEXT.PNG", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"EMPTY.TIF", {}},
      {"HEAD.TIF", cut(tif, 8)},
      {"HALF.TIF", cut(tif, tif.size() / 2)},
      {"FLIP.TIF", tifFlip},
      {"TEXT.TIFF", Bytes{'I', 'I', 42, 0, 'x'}},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    // The bytes go to disk under the matching extension, since that decides which reader gets
    // them.
    rgtest::WriteBytes(f.name, f.bytes);
    HeightMap m;
    const HeightMapStatus st = ReadHeightMapFile(f.name, {}, m);
    EXPECT_EQ(st.code, 1) << st.message;
    EXPECT_FALSE(st.message.empty());
  }
  for (const char* name : {"WIDE.PNG", "WIDE.TIF"}) {
    SCOPED_TRACE(name);
    HeightMap m;
    EXPECT_EQ(ReadHeightMapFile(name, {}, m).code, 1);
  }
  // Colour images are refused, a cell limit is kept, a missing file is code 3.
  HeightMapReadOptions small;
  // The good images have 300 * 200 = 60000 cells, far over this limit.
  small.maxCells = 1000;
  HeightMap m;
  EXPECT_EQ(ReadHeightMapFile("GOOD.PNG", small, m).code, 1);
  EXPECT_EQ(ReadHeightMapFile("GOOD.TIF", small, m).code, 1);
  EXPECT_EQ(ReadHeightMapFile("MISSING.PNG", {}, m).code, 3);
  EXPECT_EQ(ReadHeightMapFile("MISSING.TIF", {}, m).code, 3);
  // A relief file cut short keeps its complete rows; one without a whole row is no relief.
  ASSERT_TRUE(WriteReliefFile("GOOD.QRL", good).Ok());
  const Bytes qrl = ReadBytes("GOOD.QRL");
  // The cut leaves the 128-byte header, two rows of 600 bytes and 77 bytes of a third row, which
  // must be dropped.
  rgtest::WriteBytes("CUT.QRL", cut(qrl, 128 + 2 * 300 * 2 + 77));
  ASSERT_TRUE(ReadReliefFile("CUT.QRL", m).Ok());
  EXPECT_EQ(m.Rows(), 2);
  EXPECT_EQ(m.cells, std::vector<int16_t>(good.cells.begin(), good.cells.begin() + 600));
  // 299 cells are one short of the first row.
  rgtest::WriteBytes("CUT.QRL", cut(qrl, 128 + 2 * 299));
  EXPECT_EQ(ReadReliefFile("CUT.QRL", m).code, 9);
  // Grid steps outside 0.001 .. 10 are code 2, as for the other sources.
  HeightMapReadOptions step;
  // One step outside the limits is enough for a refusal, even when the other is fine.
  step.stepGiven = true, step.stepX = 0.05f, step.stepY = 11;
  EXPECT_EQ(ReadHeightMapFile("GOOD.PNG", step, m).code, 2);
  step.stepY = 0.2f;
  ASSERT_TRUE(ReadHeightMapFile("GOOD.PNG", step, m).Ok());
  EXPECT_FLOAT_EQ(m.header.yStep, 0.2f);
  EXPECT_EQ(m.cells, good.cells);
}

// ---- the bounded mesh -----------------------------------------------------------------------

BoundedMeshSettings Settings(double tolerance, int tile) {
  // The tolerance is in height units here, because the grid view carries no Z step.
  // WriteBoundedMesh takes millimetres instead.
  BoundedMeshSettings s;
  s.tolerance = tolerance, s.tileSize = tile;
  return s;
}

// Directed edges of a grid mesh: each used once, the inner ones once in each direction, the
// rest exactly the outer border loop's edges. Triangles counter-clockwise in (column, row).
void ExpectSoundMesh(const HeightGridView& g, const GridMesh& mesh) {
  // Counting edges by direction finds several faults at once: a doubled or flipped triangle uses
  // an edge twice, and a vertex in the middle of a neighbour's edge leaves edges without a
  // partner.
  std::map<std::pair<uint32_t, uint32_t>, int> edges;
  const uint32_t W = uint32_t(g.columns);
  size_t clockwise = 0;
  for (size_t t = 0; t < mesh.TriangleCount(); ++t) {
    const uint32_t* v = &mesh.triangles[3 * t];
    // A vertex index is row * columns + column. The coordinates are signed because unsigned
    // differences would wrap below zero.
    const long long x0 = v[0] % W, y0 = v[0] / W, x1 = v[1] % W, y1 = v[1] / W, x2 = v[2] % W,
                    y2 = v[2] / W;
    // This is twice the signed area: the corners (0,0), (1,0), (0,1) give 1. Zero is counted as
    // wrong too, so triangles without area are caught.
    clockwise += (x1 - x0) * (y2 - y0) - (y1 - y0) * (x2 - x0) <= 0;
    for (int k = 0; k < 3; ++k) ++edges[{v[k], v[(k + 1) % 3]}];
  }
  EXPECT_EQ(clockwise, 0u);
  std::set<std::pair<uint32_t, uint32_t>> lonely;
  for (const auto& [e, count] : edges) {
    EXPECT_EQ(count, 1);
    // An edge without its opposite lies on the rim of the mesh. A crack or T-junction inside would
    // add more of them, and the comparison with the border loop would fail.
    if (!edges.count({e.second, e.first})) lonely.insert(e);
  }
  std::set<std::pair<uint32_t, uint32_t>> border;
  // The modulo joins the last border vertex to the first, as the loop is stored without repeating
  // it.
  for (size_t i = 0; i < mesh.border.size(); ++i)
    border.insert({mesh.border[i], mesh.border[(i + 1) % mesh.border.size()]});
  EXPECT_EQ(lonely, border);
}

TEST_F(HeightMapTest, BoundedMeshHoldsItsToleranceWithoutTJunctions) {
  // Tiles of 7 and 16 leave narrower ones at the edges of the 67 x 45 grid, while 256 puts
  // everything into one tile.
  for (const NamedRelief& rel : Reliefs)
    for (int tile : {7, 16, 256})
      for (double tol : {0.5, 40.0, 300.0}) {
        SCOPED_TRACE(std::string(rel.name) + " tile " + std::to_string(tile) + " tol " +
                     std::to_string(tol));
        HeightMap m = MakeRelief(67, 45, rel.height);
        for (int16_t& v : m.cells)
          if (v == EmptyCell) v = 0;  // the mesher itself takes no empty cells
        // The view only points at the cells, so the relief must stay alive and keep its size while
        // the view is used.
        HeightGridView g{m.cells.data(), 67, 45};
        GridMesh mesh;
        BuildBoundedMesh(g, Settings(tol, tile), mesh);
        ExpectSoundMesh(g, mesh);
        // The error is measured over the finished mesh, so the bound does not rest on the
        // builder's own word.
        EXPECT_LE(MeasureMeshError(g, mesh), tol);
        if (rel.height == Spike) {  // the spike is a vertex
          // The spike stands 4900 units above its surroundings, far over the largest tolerance, so
          // no mesh can leave it out. Its index is 17 * 67 + 23 = 1162.
          const uint32_t key = 17 * 67 + 23;
          EXPECT_NE(std::find(mesh.triangles.begin(), mesh.triangles.end(), key),
                    mesh.triangles.end());
        }
      }
  // A flat relief is two triangles a tile; tiny grids mesh too.
  HeightMap flat = MakeRelief(20, 3, [](int, int) { return 7; });
  GridMesh mesh;
  BuildBoundedMesh({flat.cells.data(), 20, 3}, Settings(1.0, 256), mesh);
  EXPECT_EQ(mesh.TriangleCount(), 2u);
  // The smallest grid that can be meshed has one square cell between four heights.
  HeightMap two = MakeRelief(2, 2, [](int c, int r) { return c * 100 + r * 7; });
  BuildBoundedMesh({two.cells.data(), 2, 2}, Settings(0.5, 256), mesh);
  EXPECT_EQ(mesh.TriangleCount(), 2u);
  ExpectSoundMesh({two.cells.data(), 2, 2}, mesh);
}

TEST_F(HeightMapTest, BoundedMeshDoesNotDependOnTheThreadCount) {
  // Slopes and repeated steps over many tiles give the workers uneven amounts of work, so tiles
  // are likely to finish out of order.
  HeightMap m =
      MakeRelief(700, 520, [](int c, int r) { return Smooth(c, r) + Step(c % 90, r % 70); });
  HeightGridView g{m.cells.data(), 700, 520};
  GridMesh one, many;
  SetWorkerCount(1);
  BuildBoundedMesh(g, Settings(3.3, 64), one);
  SetWorkerCount(5);
  BuildBoundedMesh(g, Settings(3.3, 64), many);
  // The worker count outlasts this test, so it is put back for the tests that follow.
  SetWorkerCount(0);
  // The lists are compared element by element: the order must match, not just the set of
  // triangles.
  EXPECT_EQ(one.triangles, many.triangles);
  EXPECT_EQ(one.border, many.border);
}

TEST_F(HeightMapTest, MeshFilesPassTheNumpyCheck) {
  REQUIRE_PYTHON("numpy");
  const std::string checker = RG_SOURCE_DIR "/tests/heightmap/check_mesh.py";
  for (const NamedRelief& rel : Reliefs)
    for (bool solid : {false, true}) {
      SCOPED_TRACE(std::string(rel.name) + (solid ? " solid" : " surface"));
      HeightMap m = MakeRelief(67, 45, rel.height);
      // Each origin has its own value and the two grid steps differ, so a swapped axis or a
      // forgotten offset moves the mesh away from the relief and the checker sees it.
      m.header.xOrigin = 5, m.header.yOrigin = -3, m.header.zOrigin = 0.5f;
      m.header.yStep = 0.08f;
      ASSERT_TRUE(WriteReliefFile("R.QRL", m).Ok());
      BoundedMeshOptions o;
      // The tolerance and base are repeated in the checker's arguments below and must be changed
      // together.
      o.tolerance = 0.02f, o.solid = solid, o.base = 2.5f, o.tileSize = 16;
      size_t facets = 0;
      const HeightMapStatus st = WriteBoundedMesh(m, "R.STL", o, facets);
      ASSERT_TRUE(st.Ok()) << st.message;
      std::string out;
      EXPECT_EQ(
          Shell("/usr/bin/python3 " + checker + " R.QRL R.STL 0.02" + (solid ? " --solid 2.5" : ""),
                out),
          0)
          << out;
      // The checker's output has to begin with its own facet count, which ties the number the
      // writer returned to what is in the file.
      EXPECT_EQ(out.rfind("OK facets " + std::to_string(facets), 0), 0u) << out;
    }
}

TEST_F(HeightMapTest, AdmeshFindsNothingToRepairInTheSolid) {
  if (std::system("command -v admesh >/dev/null 2>&1") != 0) {
    if (CiRun()) FAIL() << "admesh is missing in CI";
    GTEST_SKIP() << "admesh not installed";
  }
  for (const NamedRelief& rel : Reliefs) {
    SCOPED_TRACE(rel.name);
    HeightMap m = MakeRelief(67, 45, rel.height);
    BoundedMeshOptions o;
    o.tolerance = 0.01f, o.solid = true, o.base = 1, o.tileSize = 16;
    size_t facets = 0;
    ASSERT_TRUE(WriteBoundedMesh(m, "S.STL", o, facets).Ok());
    std::string out;
    ASSERT_EQ(Shell("admesh S.STL", out), 0) << out;
    // Reads the number after the first colon behind the label. A missing label gives -1, so a
    // report with other wording fails the test instead of passing as 0.
    auto figure = [&](const std::string& label) {
      const auto at = out.find(label);
      if (at == std::string::npos) return -1L;
      return std::atol(out.c_str() + out.find(':', at) + 1);
    };
    // Even the relief with holes must come out as one connected body.
    EXPECT_EQ(figure("Number of parts"), 1) << out;
    EXPECT_EQ(figure("Facets reversed"), 0) << out;
    EXPECT_EQ(figure("Normals fixed"), 0) << out;
    EXPECT_EQ(figure("Edges fixed"), 0) << out;
    EXPECT_EQ(figure("Backwards edges"), 0) << out;
    EXPECT_EQ(figure("Degenerate facets"), 0) << out;
    EXPECT_EQ(figure("Facets removed"), 0) << out;
    EXPECT_EQ(figure("Facets added"), 0) << out;
    EXPECT_EQ(figure("Number of facets"), long(facets)) << out;
  }
}

TEST_F(HeightMapTest, DxfAndObjHoldTheSameTriangles) {
  HeightMap m = MakeRelief(67, 45, Holes);
  BoundedMeshOptions o;
  o.tolerance = 0.05f, o.tileSize = 16;
  size_t stl = 0, dxf = 0, obj = 0;
  ASSERT_TRUE(WriteBoundedMesh(m, "M.STL", o, stl).Ok());
  ASSERT_TRUE(WriteBoundedMesh(m, "M.DXF", o, dxf).Ok());
  // The lower-case name also checks that the mesh format is chosen without regard to case.
  ASSERT_TRUE(WriteBoundedMesh(m, "m.obj", o, obj).Ok());
  EXPECT_EQ(stl, dxf);
  EXPECT_EQ(stl, obj);
  // OBJ: each vertex once, faces by index, every inner edge shared by two faces.
  std::istringstream in(ReadText("m.obj"));
  std::string line;
  std::vector<std::array<double, 3>> verts;
  std::map<std::pair<int, int>, int> edges;
  size_t faces = 0;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string tag;
    l >> tag;
    if (tag == "v") {
      std::array<double, 3> p;
      l >> p[0] >> p[1] >> p[2];
      verts.push_back(p);
    } else if (tag == "f") {
      int a, b, c;
      l >> a >> b >> c;
      // OBJ counts vertices from 1, and the faces here may refer only to vertices already read.
      ASSERT_TRUE(a >= 1 && b >= 1 && c >= 1);
      ASSERT_TRUE(size_t(std::max({a, b, c})) <= verts.size());
      // The edges keep their direction, so two neighbours with opposite winding would use one edge
      // twice the same way and fail the count below.
      ++edges[{a, b}], ++edges[{b, c}], ++edges[{c, a}];
      ++faces;
    }
  }
  EXPECT_EQ(faces, obj);
  // A set drops equal points, so equal sizes mean that no vertex was written twice.
  EXPECT_EQ((std::set<std::array<double, 3>>(verts.begin(), verts.end()).size()), verts.size());
  for (const auto& [e, n] : edges) EXPECT_EQ(n, 1);
  // DXF: 3DFACE entities with the third corner repeated.
  const std::string d = ReadText("M.DXF");
  size_t count = 0;
  for (size_t at = d.find("3DFACE"); at != std::string::npos; at = d.find("3DFACE", at + 1))
    ++count;
  EXPECT_EQ(count, dxf);
  // Without this ending a DXF reader would take the file as cut short.
  EXPECT_NE(d.find("0\r\nENDSEC\r\n0\r\nEOF\r\n"), std::string::npos);
}

TEST_F(HeightMapTest, EzdxfReadsTheBoundedDxf) {
  REQUIRE_PYTHON("ezdxf");
  HeightMap m = MakeRelief(67, 45, Step);
  BoundedMeshOptions o;
  o.tolerance = 0.05f;
  size_t faces = 0;
  ASSERT_TRUE(WriteBoundedMesh(m, "M.DXF", o, faces).Ok());
  std::string out;
  // The script prints the number of faces and whether each repeats its third corner, so one
  // comparison checks an independent reader's view of both.
  ASSERT_EQ(RunPython("import ezdxf\n"
                      "doc = ezdxf.readfile('M.DXF')\n"
                      "f = doc.modelspace().query('3DFACE')\n"
                      "print(len(f), all(x.dxf.vtx2 == x.dxf.vtx3 for x in f))\n",
                      out),
            0)
      << out;
  EXPECT_EQ(out, std::to_string(faces) + " True\n");
}

TEST_F(HeightMapTest, MeshTargetsRefuseWhatTheyCannotMesh) {
  size_t n = 0;
  HeightMap m = MakeRelief(10, 10, Smooth);
  BoundedMeshOptions o;
  // Half of one height unit at this Z step of 0.001 mm. Each case below changes one setting and
  // expects its own code, so the settings must be put back to usable values in between.
  o.tolerance = 0.0005f;
  EXPECT_EQ(WriteBoundedMesh(m, "A.STL", o, n).code, 8);
  o.tolerance = 0.1f;
  EXPECT_EQ(WriteBoundedMesh(m, "A.VDA", o, n).code, 7);
  // A solid needs a base with some thickness; the same 0 does no harm once solid is off again.
  o.solid = true, o.base = 0;
  EXPECT_EQ(WriteBoundedMesh(m, "A.STL", o, n).code, 1);
  o.solid = false;
  // A single row has no square cell to put triangles on, and neither has a relief of empty cells.
  HeightMap line = MakeRelief(10, 1, Smooth);
  EXPECT_EQ(WriteBoundedMesh(line, "A.STL", o, n).code, 9);
  HeightMap none = MakeRelief(5, 5, [](int, int) { return EmptyCell; });
  EXPECT_EQ(WriteBoundedMesh(none, "A.STL", o, n).code, 9);
  EXPECT_EQ(WriteBoundedMesh(m, "no/such/dir/A.STL", o, n).code, 1);
}

// The STL goes out tile by tile as tiles finish, its count put in the head last: the same bytes
// at any worker count, a head that counts what follows it, and a failed write reported.
TEST_F(HeightMapTest, BoundedMeshStlGoesOutInTileOrderAtEveryThreadCount) {
  for (const NamedRelief& rel : Reliefs)
    for (int shape = 0; shape < 4; ++shape) {
      SCOPED_TRACE(std::string(rel.name) + " shape " + std::to_string(shape));
      HeightMap m = MakeRelief(131, 77, rel.height);
      BoundedMeshOptions o;
      o.tolerance = 0.02f, o.tileSize = 9, o.base = 1.5f;
      // Bit 0 of shape makes the solid and bit 1 cuts out the empty cells, so 0 to 3 run through
      // the four combinations.
      o.solid = shape & 1, o.cutEmpty = shape & 2;
      std::vector<uint8_t> first;
      // One worker comes first because its file is what the others are compared with.
      for (int threads : {1, 2, 5}) {
        SetWorkerCount(threads);
        size_t facets = 0;
        ASSERT_TRUE(WriteBoundedMesh(m, "T.STL", o, facets).Ok());
        const std::vector<uint8_t> bytes = ReadBytes("T.STL");
        // A binary STL is an 80-byte head, a 4-byte count and 50 bytes per facet.
        ASSERT_EQ(bytes.size(), 84 + 50 * facets);
        // The count is stored with the low byte first.
        EXPECT_EQ(size_t(bytes[80] | bytes[81] << 8 | bytes[82] << 16 | bytes[83] << 24), facets);
        if (threads == 1)
          first = bytes;
        else
          EXPECT_TRUE(bytes == first) << threads << " threads";
      }
      SetWorkerCount(0);
      // The DXF writer takes the whole mesh at once: the same corners in the same order.
      size_t faces = 0;
      ASSERT_TRUE(WriteBoundedMesh(m, "T.DXF", o, faces).Ok());
      std::istringstream dxf(ReadText("T.DXF"));
      std::string code, value, corners;
      // A DXF is pairs of lines, a group code and its value. The lines end in CR LF, so getline
      // leaves a CR behind: a corner code such as 10 or 33 is three characters long, and the CR is
      // cut off the value before it is kept.
      while (std::getline(dxf, code) && std::getline(dxf, value))
        if (code.size() == 3 && code[0] >= '1' && code[0] <= '3' && code[1] >= '0' &&
            code[1] <= '3' && code[2] == '\r')
          corners += value.substr(0, value.size() - 1) + " ";
      std::string fromStl;
      for (size_t t = 0; t * 50 + 84 < first.size(); ++t)
        for (int k = 0; k < 4; ++k)  // the third corner twice, as the DXF has it
          for (int i = 0; i < 3; ++i) {
            float f;
            // The 12 bytes of the facet's normal come before its corners, so the first coordinate
            // of the first facet is at 84 + 12 = 96. Facets of 50 bytes leave the floats
            // unaligned, hence the memcpy.
            std::memcpy(&f, &first[84 + 50 * t + 12 * size_t(1 + std::min(k, 2)) + 4 * size_t(i)],
                        4);
            char text[40];
            // The coordinates are compared as text, so this format must match the six decimals of
            // the DXF writer.
            std::snprintf(text, sizeof text, "%.6f ", double(f));
            fromStl += text;
          }
      EXPECT_EQ(faces * 50 + 84, first.size());
      EXPECT_TRUE(corners == fromStl);
    }
  std::error_code ec;
  if (fs::exists("/dev/full", ec)) {
    // Writing to /dev/full fails as on a full disk. The link gives it a name with the extension
    // that selects the STL writer.
    fs::create_symlink("/dev/full", "FULL.STL", ec);
    size_t facets = 0;
    BoundedMeshOptions o;
    o.tolerance = 0.01f, o.solid = true;
    EXPECT_EQ(WriteBoundedMesh(MakeRelief(300, 200, Smooth), "FULL.STL", o, facets).code, 1);
    // A failed write must not report the facets it had already made.
    EXPECT_EQ(facets, 0u);
  }
}

// The loader keeps what ReadReliefFile keeps (the complete rows), over several blocks of the
// parallel read, with the facts of one pass over the heights.
TEST_F(HeightMapTest, BoundedMeshGridLoadsWhatTheReliefFileHolds) {
  struct Case {
    int columns, rows;
    int extraBytes;  // after the rows (negative: cut short)
    bool loads;
  };
  // The first three cases hold 2.2 MB of heights each: whole, with the last row cut, and with
  // stray bytes behind it. Taking one byte from a single row leaves no complete row, and 70 bytes
  // are all the heights of 7 x 5, so those two must not load.
  const Case cases[] = {{1100, 1000, 0, true}, {1100, 1000, -3, true}, {1100, 1000, 5, true},
                        {3, 2, 0, true},       {2000, 1, -1, false},   {7, 5, -70, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows) + " extra " +
                 std::to_string(c.extraBytes));
    // Both ends of the 16-bit range, empty cells and the lowest valid height.
    HeightMap m = MakeRelief(c.columns, c.rows, [](int x, int y) {
      const int v = (x * 7919 + y * 104729) % 65536 - 32768;
      // The lowest valid height is planted at one cell so that the lower bound is met exactly; the
      // values below it must not count as heights.
      return x == 5 && y == 1 ? LowestValidHeight : v;
    });
    ASSERT_TRUE(WriteReliefFile("G.QRL", m).Ok());
    // A negative extra wraps in the unsigned sum and comes out right: adding -3 gives a size three
    // bytes smaller.
    fs::resize_file("G.QRL", fs::file_size("G.QRL") + c.extraBytes);
    HeightMap want;
    const bool readable = ReadReliefFile("G.QRL", want).Ok();
    ReliefGrid g;
    ASSERT_EQ(LoadReliefGrid("G.QRL", g).Ok(), c.loads);
    // Both readers have to agree on which files are no relief, not just on the cells of good ones.
    ASSERT_EQ(readable, c.loads);
    if (!c.loads) continue;
    EXPECT_EQ(g.Rows(), want.Rows());
    EXPECT_EQ(g.Columns(), want.Columns());
    ASSERT_EQ(g.cells, want.cells.size());
    EXPECT_TRUE(std::equal(want.cells.begin(), want.cells.end(), g.heights.get()));
    // The limits start at the wrong ends, so the first valid height replaces both.
    int lo = 32767, hi = -32768;
    bool empty = false;
    for (int16_t v : want.cells)
      if (IsValidHeight(v))
        lo = std::min<int>(lo, v), hi = std::max<int>(hi, v);
      else
        empty = true;
    EXPECT_EQ(g.lowest, lo);
    EXPECT_EQ(g.highest, hi);
    EXPECT_EQ(g.anyEmpty, empty);
    EXPECT_TRUE(g.anyValid);
  }
  ReliefGrid none;
  EXPECT_FALSE(LoadReliefGrid("NO.QRL", none).Ok());
}

// The estimate and the export share one load of an unchanged file; a changed file is read anew.
TEST_F(HeightMapTest, BoundedMeshGridHeldFollowsTheFile) {
  ASSERT_TRUE(WriteReliefFile("H.QRL", MakeRelief(40, 30, Smooth)).Ok());
  const ReliefGrid* held = HeldReliefGrid("H.QRL");
  ASSERT_NE(held, nullptr);
  // The same address means that the second call did not load the file again.
  EXPECT_EQ(HeldReliefGrid("H.QRL"), held);
  // The new relief has one more row, so the file differs in size as well as in content. The
  // earlier pointer is not used after this, since the grid it points to may be gone.
  ASSERT_TRUE(WriteReliefFile("H.QRL", MakeRelief(40, 31, Step)).Ok());
  const ReliefGrid* again = HeldReliefGrid("H.QRL");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->Rows(), 31);
  // Taking hands the grid to the caller, who owns it from then on.
  const std::unique_ptr<ReliefGrid> taken = TakeReliefGrid("H.QRL");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->heights[0], Step(0, 0));
  fs::remove("H.QRL");
  // A grid loaded earlier must not stand in for a file that no longer exists.
  EXPECT_EQ(HeldReliefGrid("H.QRL"), nullptr);
  EXPECT_EQ(TakeReliefGrid("H.QRL"), nullptr);
}

// ---- preview --------------------------------------------------------------------------------

TEST_F(HeightMapTest, PreviewShadesAPyramidAsExpected) {
  REQUIRE_PYTHON("PIL");
  REQUIRE_PYTHON("numpy");
  // A four-sided pyramid, 1 mm per cell, rising 0.5 mm per cell, with a hole in one corner.
  HeightMap m = MakeRelief(81, 81, [](int c, int r) {
    // The cast gives both returns of the lambda the same type, which its deduced return type
    // requires.
    if (c < 8 && r > 72) return int(EmptyCell);
    // The larger of the two distances makes square contours: 20000 at the apex in cell (40, 40),
    // falling to 0 at the border.
    return 20000 - 500 * std::max(std::abs(c - 40), std::abs(r - 40));
  });
  // 500 units of 0.001 mm over a 1 mm cell make the slope of 0.5 that the script uses for its
  // expected shades.
  m.header.xStep = m.header.yStep = 1, m.header.zStep = 0.001f;
  ASSERT_TRUE(WritePreview(m, "P.PNG", {}).Ok());
  PreviewOptions big;
  // 81 cells over 27 pixels are exactly 3 x 3 cells each, so the script can average whole blocks.
  big.size = 27;
  ASSERT_TRUE(WritePreview(m, "SMALL.PNG", big).Ok());
  // The expected picture: each face lit by n . l, light from the north-west at 45 degrees.
  std::string out;
  // The light vector is (-0.5, 0.5, 0.707), which gives about 218 of 255 on the west and north
  // faces and 104 on the other two. The patches lie well inside each face, away from the ridges.
  // Two grey levels of difference are allowed for rounding.
  ASSERT_EQ(RunPython(R"(
import numpy as np
from PIL import Image
im = Image.open('P.PNG'); assert im.mode == 'LA', im.mode
assert im.size == (1024, 1024), im.size
a = np.asarray(im).astype(float)
l = np.array([-np.sqrt(0.5) * np.sqrt(0.5), np.sqrt(0.5) * np.sqrt(0.5), np.sqrt(0.5)])
def shade(dzdx, dzdy):
    n = np.array([-dzdx, -dzdy, 1.0]); n /= np.linalg.norm(n); return 255 * max(0.0, n @ l)
# faces by where the pixel lies: east/west/north/south of the apex (rows grow southwards)
exp = {'east': shade(-0.5, 0), 'west': shade(0.5, 0), 'north': shade(0, -0.5), 'south': shade(0, 0.5)}
bad = 0
for name, (px, py) in {'east': (900, 512), 'west': (120, 512), 'north': (512, 120), 'south': (512, 900)}.items():
    patch = a[py - 20:py + 20, px - 20:px + 20, 0]
    if np.abs(patch - exp[name]).max() > 2: bad += 1; print(name, patch.mean(), exp[name])
# the hole: transparent; the rest opaque
assert a[1010, 10, 1] == 0, a[1010, 10]
assert a[512, 300, 1] == 255
s = np.asarray(Image.open('SMALL.PNG')).astype(float)
assert s.shape == (27, 27, 2), s.shape
# The small picture against one computed here: shades per cell from central differences (one-
# sided next to empty cells and at the border), averaged over the 3 x 3 cells of each pixel.
c, r = np.meshgrid(np.arange(81), np.arange(81))
h = 20000 - 500 * np.maximum(abs(c - 40), abs(r - 40)).astype(float)
ok = ~((c < 8) & (r > 72))
def diff(a, b, ha, hb, step):  # a: lower index neighbour, b: higher
    both = ha & hb
    return np.where(both, (b - a) / 2, np.where(hb, b - h, np.where(ha, h - a, 0.0))) * 0.001 / step
pad = lambda m, v: np.pad(m, 1, constant_values=v)
H, K = pad(h, 0), pad(ok, False)
left, right = H[1:-1, :-2], H[1:-1, 2:]
up, down = H[:-2, 1:-1], H[2:, 1:-1]
dx = diff(left, right, K[1:-1, :-2], K[1:-1, 2:], 1.0)
dy = diff(down, up, K[2:, 1:-1], K[:-2, 1:-1], 1.0)  # rows run towards lower Y
n = np.stack([-dx, -dy, np.ones_like(dx)], -1)
sh = np.maximum(0, (n @ l) / np.linalg.norm(n, axis=-1)) * 255 * ok
blocks = lambda m: m.reshape(27, 3, 27, 3).sum(axis=(1, 3))
valid = blocks(ok.astype(float))
grey = np.where(valid > 0, blocks(sh) / np.maximum(valid, 1), 0)
alpha = np.rint(255 * valid / 9)
seen = valid > 0
worst = max(np.abs(s[..., 0] - grey)[seen].max(), np.abs(s[..., 1] - alpha).max())
print('bad', bad, 'small', 'ok' if worst <= 2 else 'off by %g' % worst)
)",
                      out),
            0)
      << out;
  EXPECT_EQ(out, "bad 0 small ok\n");
}

TEST_F(HeightMapTest, PreviewOfALargeReliefIsQuick) {
  HeightMap m = MakeRelief(4096, 4096, Smooth);
  PreviewOptions o;
  o.colour = true;
  // The clock starts after the relief has been made, so it times the rendering alone.
  const auto t0 = std::chrono::steady_clock::now();
  PreviewImage im;
  RenderPreview(m, o, im);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(im.width, 1024);
  EXPECT_EQ(im.height, 1024);
#ifndef RG_SANITIZED
  EXPECT_LT(s, 2.0);  // generous: the machine is shared; about 0.1 s on an idle one
#endif
  // Colour: somewhere the channels differ (a grey picture has them equal everywhere).
  size_t coloured = 0;
  for (size_t k = 0; k < im.rgba.size(); k += 4)
    coloured += im.rgba[k] != im.rgba[k + 1] || im.rgba[k + 1] != im.rgba[k + 2];
  // There are four bytes a pixel, so an eighth of the bytes is half the pixels: more than 524288
  // of the 1048576 must show colour.
  EXPECT_GT(coloured, im.rgba.size() / 8);
}

}  // namespace
}  // namespace rg
