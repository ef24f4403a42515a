// Triangle mesh export: block layout, order of tries, flatness rule, exact STL and DXF bytes,
// hostile headers, and the files read back by the mesh readers users have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "../common/converter.h"
#include "../common/scratch_dir.h"
#include "display/text.h"
#include "export/triangle_mesh.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {
namespace {

namespace fs = std::filesystem;
using Piece = std::tuple<int, int, int, int>;  // c0, r0, c1, r1

using MeshDir = rgtest::ScratchDirTest;

// A file that cannot be opened gives an empty vector and no error, so tests that index into the
// bytes check the size first.
std::vector<uint8_t> ReadAll(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
void WriteAll(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The steps and origins make the expected coordinates exact in binary: X step 4 with a rise of 3
// units per column gives a slope length of 5, and halves need no rounding. With a Z step of 1, a
// tolerance passed to the exporter has the same number in height units.
ReliefHeader Header(uint16_t columns, uint16_t rows) {
  ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = columns;
  h.rowCount = rows;
  h.xStep = 4;
  h.yStep = 0.5f;
  h.zStep = 1;
  h.xOrigin = 1;
  h.yOrigin = 2;
  h.zOrigin = 0.5f;
  SetReliefName(h, "DEFREL");
  return h;
}

// Heights by (column, file row).
template <class F>
void WriteRelief(const std::string& name, const ReliefHeader& h, F height) {
  std::vector<uint8_t> b(ReliefHeaderBytes);
  EncodeReliefHeader(h, b.data());
  // Cells follow the header row by row, low byte first, in two's complement. The height function
  // may return int; the value is cut to 16 bits here, so -7 becomes 0xFFF9 and is stored as F9 FF.
  for (int r = 0; r < h.rowCount; ++r)
    for (int c = 0; c < h.columnCount; ++c) {
      uint16_t v = uint16_t(int16_t(height(c, r)));
      b.push_back(uint8_t(v & 0xFF));
      b.push_back(uint8_t(v >> 8));
    }
  WriteAll(name, b);
}

// Builds the relief without a file, so the tessellation tests depend neither on the loader nor on
// the folder. The height is a plain function pointer, so a lambda passed here cannot capture
// anything.
MemoryRelief InMemory(uint16_t columns, uint16_t rows, int16_t (*height)(int, int)) {
  MemoryRelief m;
  m.header = Header(columns, rows);
  m.columns = columns;
  m.rows = rows;
  m.cells = std::make_unique<int16_t[]>(size_t(columns) * rows);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m.At(c, r) = height(c, r);
  return m;
}

// Keeps the pieces in the order the tessellation reports them, since the tests compare that order
// as well as the set. The tolerance is in height units, not in millimetres.
std::vector<Piece> Pieces(const MemoryRelief& m, float tolU, int32_t divisor = 6) {
  std::vector<Piece> out;
  TessellateRelief(m, divisor, tolU, [&](uint16_t c0, uint16_t r0, uint16_t c1, uint16_t r1) {
    out.emplace_back(c0, r0, c1, r1);
  });
  return out;
}

// The coarse blocks of a relief that is flat within each of them.
std::vector<Piece> CoarseBlocks(int columns, int rows, int s) {
  std::vector<Piece> out;
  // Blocks share their edge rows and columns, so none may start on the last one: it would have no
  // extent. The last block of a row is cut short. With 61 columns and s = 11 the starts are 0, 11,
  // 22, 33, 44 and 55, and the last block spans 55 to 60. A single row or column gives no block.
  for (int r0 = 0; r0 < rows - 1; r0 += s)
    for (int c0 = 0; c0 < columns - 1; c0 += s)
      out.emplace_back(c0, r0, std::min(c0 + s, columns - 1), std::min(r0 + s, rows - 1));
  return out;
}

// Copies the bytes because floats in an STL facet are not aligned: records are 50 bytes long, so
// the second one starts at 134. The bytes are taken in the host's order, which has to be
// little-endian as the file is.
float F32(const std::vector<uint8_t>& b, size_t at) {
  float f;
  std::memcpy(&f, b.data() + at, 4);
  return f;
}
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// ---- layout and order of tries --------------------------------------------------------------

TEST(MeshLayout, CoarseBlocksFollowTheBlockSize) {
  // The sizes equal the smaller side divided by 6 and rounded up: 61 gives 11, and 13 x 100 gives
  // 3. The block count then follows from the cells, not the points: 12 / 3 = 4 across times 99 / 3
  // = 33 down is 132.
  struct Case {
    int columns, rows, s, blocks;
  } cases[] = {{61, 61, 11, 36}, {7, 7, 2, 9},  {13, 100, 3, 132}, {101, 60, 10, 60},
               {2, 2, 1, 1},     {1, 50, 1, 0}, {50, 1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.columns << " x " << c.rows);
    EXPECT_EQ(MeshBlockSize(c.columns, c.rows, 6), uint32_t(c.s));
    // Constant heights keep every block flat even at tolerance 0, so the pieces reported are the
    // coarse blocks themselves with no splitting mixed in.
    MemoryRelief m =
        InMemory(uint16_t(c.columns), uint16_t(c.rows), [](int, int) -> int16_t { return 7; });
    std::vector<Piece> got = Pieces(m, 0.0f);
    EXPECT_EQ(got, CoarseBlocks(c.columns, c.rows, c.s));
    EXPECT_EQ(int(got.size()), c.blocks);
  }
  // 13 x 100: every block 3 x 3 cells, none starting on the last column or row.
  MemoryRelief m = InMemory(13, 100, [](int, int) -> int16_t { return 0; });
  for (const Piece& p : Pieces(m, 0.0f)) {
    EXPECT_EQ(std::get<2>(p) - std::get<0>(p), 3);
    EXPECT_EQ(std::get<3>(p) - std::get<1>(p), 3);
  }
  EXPECT_EQ(MeshBlockSize(0, 10, 6), 0u);
  EXPECT_EQ(MeshBlockSize(10, 10, 0), 10u);  // a divisor below 1 counts as 1
}

// The spike lies inside block (10, 10)-(15, 15), which is cut at 13 as the odd side gives its
// larger part to the first half. The bottom half is flat and is written first. The top half is
// not, so its left quadrant (10, 10)-(13, 13) is cut again, at row 12. The spike now lies on the
// edge between the two halves, where it is not measured, and both count as flat.
TEST(MeshLayout, SpikeOnASharedEdgeIsNotInTheMesh) {
  MemoryRelief m =
      InMemory(25, 25, [](int c, int r) -> int16_t { return c == 12 && r == 12 ? 100 : 0; });
  std::vector<Piece> got = Pieces(m, 99.0f);
  std::vector<Piece> expected = CoarseBlocks(25, 25, 5);
  auto at = std::find(expected.begin(), expected.end(), Piece{10, 10, 15, 15});
  at = expected.erase(at);
  expected.insert(at, {{10, 13, 15, 15}, {10, 10, 13, 12}, {10, 12, 13, 13}, {13, 10, 15, 13}});
  EXPECT_EQ(got, expected);
  // Checks the property itself, apart from the fixed list: no piece has a corner at (12, 12), so
  // the height 100 is never used as a vertex.
  for (const Piece& p : got) {
    const bool cornerOnSpike = (std::get<0>(p) == 12 || std::get<2>(p) == 12) &&
                               (std::get<1>(p) == 12 || std::get<3>(p) == 12);
    EXPECT_FALSE(cornerOnSpike);
  }
}

TEST(MeshLayout, SpikeInsideATwoByTwoPieceGivesFourCells) {
  MemoryRelief m =
      InMemory(25, 25, [](int c, int r) -> int16_t { return c == 1 && r == 1 ? 100 : 0; });
  // Block (0, 0)-(5, 5) shrinks around the spike to (0, 0)-(3, 3), then (0, 0)-(3, 2), then (0,
  // 0)-(2, 2). Halves of that last piece would have no interior point and would pass as flat, yet
  // the expected result is four single cells: a 2 x 2 piece that is not flat is divided into its
  // cells at once. The flat remainders at each level appear before or after them according to the
  // order of tries.
  std::vector<Piece> got = Pieces(m, 99.0f);
  std::vector<Piece> firstBlock(got.begin(), got.begin() + 8);
  EXPECT_EQ(firstBlock, (std::vector<Piece>{{0, 3, 5, 5},
                                            {0, 2, 3, 3},
                                            {0, 0, 1, 1},
                                            {1, 0, 2, 1},
                                            {0, 1, 1, 2},
                                            {1, 1, 2, 2},
                                            {2, 0, 3, 2},
                                            {3, 0, 5, 3}}));
  // The 25 x 25 relief has 5 x 5 coarse blocks; the other 24 stay whole and the first gives 8
  // pieces.
  EXPECT_EQ(got.size(), 24u + 8u);
}

// The cases fix the order: top and bottom halves first, then left and right. If one half of a pair
// is flat it is written at once, and the other is handled as two quadrants. If all four halves
// fail, the quadrants follow as top left, top right, bottom left, bottom right. A spike at the
// centre of a quadrant makes that quadrant split into a top and a bottom half, with the spike on
// their common edge.
TEST(MeshLayout, OrderOfTriesThroughHalvesAndQuadrants) {
  // One coarse block (0, 0)-(8, 8) with spikes of 50 at the given points, tolerance 1.
  auto pieces = [](std::vector<std::pair<int, int>> spikes) {
    MemoryRelief m;
    m.header = Header(9, 9);
    m.columns = m.rows = 9;
    m.cells = std::make_unique<int16_t[]>(81);
    for (int i = 0; i < 81; ++i) m.cells[i] = 0;
    for (auto [c, r] : spikes) m.At(c, r) = 50;
    // With divisor 1 the block size is 9, cut to the 8 cells the relief has, which leaves the
    // single block the cases start from.
    return Pieces(m, 1.0f, 1);
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> spikes;
    std::vector<Piece> expected;
  } cases[] = {
      {"top written, bottom split into its quadrants",
       {{2, 6}},
       {{0, 0, 8, 4}, {0, 4, 4, 6}, {0, 6, 4, 8}, {4, 4, 8, 8}}},
      {"left written, right split",
       {{6, 2}, {6, 6}},
       {{0, 0, 4, 8}, {4, 0, 8, 2}, {4, 2, 8, 4}, {4, 4, 8, 6}, {4, 6, 8, 8}}},
      {"bottom written, top quadrants",
       {{2, 2}},
       {{0, 4, 8, 8}, {0, 0, 4, 2}, {0, 2, 4, 4}, {4, 0, 8, 4}}},
      {"right written, left quadrants",
       {{2, 2}, {2, 6}},
       {{4, 0, 8, 8}, {0, 0, 4, 2}, {0, 2, 4, 4}, {0, 4, 4, 6}, {0, 6, 4, 8}}},
      {"every half fails: four quadrants",
       {{2, 2}, {6, 6}},
       {{0, 0, 4, 2}, {0, 2, 4, 4}, {4, 0, 8, 4}, {0, 4, 4, 8}, {4, 4, 8, 6}, {4, 6, 8, 8}}},
      {"a spike on the middle row lies on the halves' common edge",
       {{4, 4}},
       {{0, 0, 8, 4}, {0, 4, 8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pieces(c.spikes), c.expected);
  }
}

// All four corners of the block are 0, so the surface through them is 0 as well and the deviation
// at (2, 2) is simply the centre value. The constant 2.9999998f is the next float below 3, which
// shows that a deviation equal to the tolerance still passes and the smallest excess does not.
TEST(MeshFlatness, ToleranceEdgesAndBilinearSurfaces) {
  // 5 x 5 block of zeros with one interior value d at (2, 2) and an edge value at (2, 0).
  auto block = [](int16_t centre, int16_t edge) {
    MemoryRelief m;
    m.header = Header(5, 5);
    m.columns = m.rows = 5;
    m.cells = std::make_unique<int16_t[]>(25);
    for (int i = 0; i < 25; ++i) m.cells[i] = 0;
    m.At(2, 2) = centre;
    m.At(2, 0) = edge;
    return m;
  };
  struct Case {
    int16_t centre, edge;
    float tolU;
    bool flat;
  } cases[] = {
      {3, 0, 3.0f, true},         // exactly the tolerance: flat
      {3, 0, 2.9999998f, false},  // slightly more: split
      {-3, 0, 3.0f, true},
      {0, 1000, 0.5f, true},  // a deviation on an edge alone does not count
      {1, 0, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.centre << " " << c.edge << " " << c.tolU);
    EXPECT_EQ(IsBlockFlat(block(c.centre, c.edge), c.tolU, 0, 0, 4, 4), c.flat);
  }
  // A bilinear surface is flat at tolerance 0; blocks without interior points always are.
  MemoryRelief bil =
      InMemory(9, 9, [](int c, int r) -> int16_t { return int16_t(3 * c - 5 * r + 2 * c * r); });
  // The blocks have sides of 8 and 4, so the interpolation weights are eighths and quarters, which
  // binary floating point holds exactly. That is why tolerance 0 can be asked for. The second
  // block starts away from the origin to catch an offset left out of the interpolation.
  EXPECT_TRUE(IsBlockFlat(bil, 0.0f, 0, 0, 8, 8));
  EXPECT_TRUE(IsBlockFlat(bil, 0.0f, 1, 3, 5, 7));
  MemoryRelief rough =
      InMemory(9, 9, [](int c, int r) -> int16_t { return int16_t((c * 7919 + r * 104729) % 97); });
  EXPECT_TRUE(IsBlockFlat(rough, 0.0f, 0, 0, 1, 8));
  EXPECT_TRUE(IsBlockFlat(rough, 0.0f, 2, 2, 8, 3));
  EXPECT_FALSE(IsBlockFlat(rough, 0.0f, 0, 0, 8, 8));
}

// ---- exact files -------------------------------------------------------------------------

// 61 x 61 plane rising 3 units per column; X step 4, Y step 0.5, Z step 1, origins (1, 2, 0.5).
int16_t Plane(int c, int) { return int16_t(3 * c); }

// Builds the whole file from the plane's formula, without calling the exporter, so that the
// comparison covers the header, the facet count, the corner order and the last bit of every
// number.
std::vector<uint8_t> ExpectedPlaneStl() {
  std::vector<uint8_t> b(80, 0);
  std::memcpy(b.data(), "KOTU: DEFREL", 12);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto f32 = [&](float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    u32(v);
  };
  std::vector<Piece> blocks = CoarseBlocks(61, 61, 11);
  u32(uint32_t(2 * blocks.size()));
  // Every edge along X rises 3 per 4: sine 0.6; edges along Y are level.
  const float nx = 0.6f;
  // The root is taken in long double from the already rounded nx and rounded to float once. Since
  // 0.6f is slightly above 0.6, the root falls just under the midpoint between two floats and
  // becomes the one below 0.8f. Writing 0.8f here would differ in the last bit and break the byte
  // comparison.
  const float nz = float(std::sqrt(1.0L - (long double)nx * nx));
  for (const Piece& p : blocks) {
    auto [c0, r0, c1, r1] = p;
    const float X0 = float(c0 * 4 + 1), X1 = float(c1 * 4 + 1);
    // File rows run against Y: row 0 lies at 60 * 0.5 + 2 = 32 and row 60 at 2.
    const float Y0 = float((60 - r0) * 0.5 + 2), Y1 = float((60 - r1) * 0.5 + 2);
    const float z0 = float(3 * c0 + 0.5), z1 = float(3 * c1 + 0.5);
    // Both triangles contain the diagonal from (X0, Y0) to (X1, Y1) and list its ends first and
    // last. The order of the corners is part of the expected bytes, so it must not be rearranged.
    const float facets[2][3][3] = {{{X0, Y0, z0}, {X1, Y0, z1}, {X1, Y1, z1}},
                                   {{X0, Y0, z0}, {X0, Y1, z0}, {X1, Y1, z1}}};
    for (const auto& f : facets) {
      f32(nx);
      f32(0.0f);
      f32(nz);
      for (const auto& v : f)
        for (float x : v) f32(x);
      b.push_back(0);
      b.push_back(0);
    }
  }
  return b;
}

TEST_F(MeshDir, StlOfThe61By61ReliefIsExact) {
  WriteRelief("RELAR0.TMR", Header(61, 61), Plane);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "OUT.STL", 6, 0.1f, MeshFormatStl));
  EXPECT_EQ(ResultState, 0);
  std::vector<uint8_t> got = ReadAll("OUT.STL");
  std::vector<uint8_t> want = ExpectedPlaneStl();
  // The sizes are compared first, so the reads at offset 80 and the iterators below stay inside
  // the file. The 36 blocks give 72 facets and 84 + 72 * 50 = 3684 bytes.
  ASSERT_EQ(got.size(), want.size());
  EXPECT_EQ(U32(got, 80), 72u);
  EXPECT_TRUE(got == want);
  // Header: "KOTU: DEFREL" and 68 zero bytes.
  EXPECT_EQ(std::string(got.begin(), got.begin() + 12), "KOTU: DEFREL");
  EXPECT_EQ(std::count(got.begin() + 12, got.begin() + 80, 0), 68);
}

std::string Fixed4(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", double(v));
  return buf;
}

TEST_F(MeshDir, DxfOfThe61By61ReliefIsExact) {
  WriteRelief("RELAR0.TMR", Header(61, 61), Plane);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "OUT.DXF", 6, 0.1f, MeshFormatDxf));
  std::string got;
  {
    std::vector<uint8_t> b = ReadAll("OUT.DXF");
    got.assign(b.begin(), b.end());
  }
  // The second comment carries the time of the export.
  std::smatch stamp;
  // The time stamp is checked for its form and then copied from the output into the expected text,
  // since its value cannot be known beforehand. Everything else is compared character by
  // character.
  ASSERT_TRUE(std::regex_search(
      got, stamp,
      std::regex("\r\n999\r\n(DEFREL / \\d\\d\\.\\d\\d\\.\\d\\d  \\d\\d:\\d\\d h )\r\n")));
  // The extent in the third comment is points times step, not cells times step: 61 * 4 = 244 and
  // 61 * 0.5 = 30.5.
  std::string want = "999\r\n" + ProductCaption() + " / Version 5.33 #KT2093847\r\n" + "999\r\n" +
                     stamp[1].str() + "\r\n" +
                     "999\r\n61Pkte. x 61Pkte. / 244.0000mm x 30.5000mm\r\n" +
                     "0\r\nSECTION\r\n2\r\nENTITIES\r\n";
  for (const Piece& p : CoarseBlocks(61, 61, 11)) {
    auto [c0, r0, c1, r1] = p;
    // The corner digit is the second digit of the group codes, so corner 2 is written under 12, 22
    // and 32. The four corners go round the block, and a block is one face here where the STL has
    // two facets.
    auto corner = [&](int digit, int c, int r) {
      std::string d = std::to_string(digit);
      return "1" + d + "\r\n" + Fixed4(float(c * 4 + 1)) + "\r\n2" + d + "\r\n" +
             Fixed4(float((60 - r) * 0.5 + 2)) + "\r\n3" + d + "\r\n" + Fixed4(float(3 * c + 0.5)) +
             "\r\n";
    };
    want += "0\r\n3DFACE\r\n8\r\nRelief\r\n" + corner(0, c0, r0) + corner(1, c1, r0) +
            corner(2, c1, r1) + corner(3, c0, r1);
  }
  want += "0\r\nENDSEC\r\n0\r\nEOF\r\n";
  EXPECT_EQ(got, want);
}

TEST_F(MeshDir, DxfExtentCommentAndNegativeCoordinates) {
  ReliefHeader h = Header(500, 400);
  h.xStep = h.yStep = 0.05f;
  h.xOrigin = -0.25f;
  h.zStep = 0.01f;
  h.zOrigin = 0;
  // A height of -7 at a Z step of 0.01 must come out as -0.0700, and the negative X origin as
  // -0.2500, so the sign is covered for both the scaled and the added part.
  WriteRelief("RELAR0.TMR", h, [](int, int) { return -7; });
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "E.DXF", 6, 0.1f, MeshFormatDxf));
  std::vector<uint8_t> b = ReadAll("E.DXF");
  std::string text(b.begin(), b.end());
  EXPECT_NE(text.find("\r\n999\r\n500Pkte. x 400Pkte. / 25.0000mm x 20.0000mm\r\n"),
            std::string::npos);
  // First face, corner A: column 0, first file row (the highest Y).
  EXPECT_NE(text.find("0\r\n3DFACE\r\n8\r\nRelief\r\n10\r\n-0.2500\r\n20\r\n" +
                      Fixed4(float(399 * (long double)0.05f + 2)) + "\r\n30\r\n-0.0700\r\n"),
            std::string::npos);
}

TEST_F(MeshDir, TinyOrMissingReliefs) {
  // Missing relief: message 42, no target, ResultState unchanged.
  ResultState = 0;
  EXPECT_FALSE(WriteTriangleMeshFile("RELAR0.TMR", "X.STL", 6, 0.1f, MeshFormatStl));
  EXPECT_FALSE(fs::exists("X.STL"));
  EXPECT_EQ(ResultState, 0);

  // 200 bytes: a relief by the 128-byte rule but too small to load: treated as empty.
  std::vector<uint8_t> small(200, 0);
  WriteAll("RELAR0.TMR", small);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "S.STL", 6, 0.1f, MeshFormatStl));
  std::vector<uint8_t> stl = ReadAll("S.STL");
  std::vector<uint8_t> want(84, 0);
  std::memcpy(want.data(), "KOTU: ", 6);
  EXPECT_EQ(stl, want);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "S.DXF", 6, 0.1f, MeshFormatDxf));
  std::vector<uint8_t> dxf = ReadAll("S.DXF");
  std::string text(dxf.begin(), dxf.end());
  EXPECT_NE(text.find("\r\n999\r\n0Pkte. x 0Pkte. / 0.0000mm x "
                      "0.0000mm\r\n0\r\nSECTION\r\n2\r\nENTITIES\r\n0\r\nENDSEC\r\n0\r\nEOF\r\n"),
            std::string::npos);

  // A target that cannot be created: the file services record the failure, nothing crashes.
  WriteRelief("RELAR0.TMR", Header(30, 30), [](int c, int r) { return c * r; });
  ResultState = 0;
  // The result is true although no target could be created: it tells that a relief was there to
  // export, while the failed write shows up in ResultState. Callers have to look at both.
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "NODIR/X.STL", 6, 0.1f, MeshFormatStl));
  EXPECT_NE(ResultState, 0);
  EXPECT_FALSE(fs::exists("NODIR"));
  ResultState = 0;

  // One column: loaded, but no block.
  WriteRelief("RELAR0.TMR", Header(1, 300), [](int, int) { return 5; });
  // Unlike the 200-byte file, this relief is loaded, so its name reaches the STL header although
  // the facet count is 0.
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "C.STL", 6, 0.1f, MeshFormatStl));
  stl = ReadAll("C.STL");
  ASSERT_EQ(stl.size(), 84u);
  EXPECT_EQ(U32(stl, 80), 0u);
  EXPECT_EQ(std::string(stl.begin(), stl.begin() + 12), "KOTU: DEFREL");
}

TEST_F(MeshDir, HostileHeadersGiveFiniteNumbersAndNoCrash) {
  const float nan = std::nanf(""), inf = INFINITY;
  struct Case {
    const char* what;
    float xs, ys, zs, xo, yo, zo;
  } cases[] = {
      {"zero steps", 0, 0, 0, 0, 0, 0},
      {"NaN steps", nan, nan, nan, 1, 1, 1},
      {"infinite steps", inf, -inf, inf, 1, 1, 1},
      {"NaN origins", 1, 1, 1, nan, 0, 0},
      {"huge steps and origins", 3e38f, 3e38f, 3e38f, 3e38f, -3e38f, 3e38f},
      {"denormal steps", 1e-45f, 1e-45f, 1e-45f, 5, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReliefHeader h = Header(20, 20);
    h.xStep = c.xs, h.yStep = c.ys, h.zStep = c.zs;
    h.xOrigin = c.xo, h.yOrigin = c.yo, h.zOrigin = c.zo;
    WriteRelief("RELAR0.TMR", h,
                [](int col, int row) { return (col * 31 + row * 17) % 200 - 100; });
    ResultState = 0;
    ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "H.STL", 6, 0.1f, MeshFormatStl));
    std::vector<uint8_t> stl = ReadAll("H.STL");
    ASSERT_GE(stl.size(), 84u);
    ASSERT_EQ(stl.size(), 84u + 50u * U32(stl, 80));
    // Without a facet the loop below would check nothing, so a file that merely dropped its
    // geometry must not pass. The loop reads the 12 floats of each 50-byte record and leaves out
    // its last two bytes.
    EXPECT_GT(U32(stl, 80), 0u);
    for (size_t f = 84; f < stl.size(); f += 50)
      for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(std::isfinite(F32(stl, f + 4 * i))) << "facet at " << f;
    ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "H.DXF", 6, 0.1f, MeshFormatDxf));
    std::vector<uint8_t> dxf = ReadAll("H.DXF");
    std::string text(dxf.begin(), dxf.end());
    // The C library's %f prints such values as nan or inf, with or without a sign, so a search for
    // the bare words finds them.
    EXPECT_EQ(text.find("nan"), std::string::npos);
    EXPECT_EQ(text.find("inf"), std::string::npos);
    EXPECT_NE(text.find("3DFACE"), std::string::npos);
  }

  // Random header and cell bytes: a file always results, never a crash.
  std::mt19937 rng(12345);
  for (int i = 0; i < 40; ++i) {
    // At least 129 bytes, so every round is past the 128-byte rule and the exporter has to deal
    // with the contents. The fixed seed makes a failing round repeatable.
    std::vector<uint8_t> bytes(129 + rng() % 3000);
    for (auto& x : bytes) x = uint8_t(rng());
    // Odd rounds turn bytes 2 to 5 into two little-endian numbers below 40 instead of values up to
    // 65535. The same parity selects the format passed below, so the small numbers go with format
    // 1 and the fully random ones with format 0.
    if (i % 2)
      bytes[2] = uint8_t(rng() % 40), bytes[3] = 0, bytes[4] = uint8_t(rng() % 40), bytes[5] = 0;
    WriteAll("RELAR0.TMR", bytes);
    ResultState = 0;
    ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "R.STL", 6, 0.1f, uint8_t(i % 2)));
    EXPECT_TRUE(fs::exists("R.STL"));
  }
}

TEST_F(MeshDir, ExportPausesHalfASecondAfterWriting) {
  WriteRelief("RELAR0.TMR", Header(7, 7), [](int c, int r) { return (c * r) % 5; });
  // A steady clock is not moved by changes of the system time. Only a lower limit is checked, so a
  // slow machine cannot fail the test.
  auto t0 = std::chrono::steady_clock::now();
  ExportTriangleMesh("RELAR0.TMR", "P.STL", 6, 0.1f, MeshFormatStl);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 0.5);
  ASSERT_TRUE(fs::exists("P.STL"));
  std::vector<uint8_t> a = ReadAll("P.STL");
  // WriteTriangleMeshFile is the part without the pause; equal bytes show that ExportTriangleMesh
  // adds nothing to the file.
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "Q.STL", 6, 0.1f, MeshFormatStl));
  EXPECT_EQ(a, ReadAll("Q.STL"));
  EXPECT_EQ(a.size(), 84u + 50u * U32(a, 80));
}

// ---- whole jobs ------------------------------------------------------------------------------

std::string RunJob(const std::string& job) {
  // The stream is a temporary and closes at the end of this statement, so the job is on disk
  // before the converter starts. The converter reports in the same file, which is why it is read
  // back. The text from FEHLER= to the end is returned, so comparing it also proves that nothing
  // follows the result line; without a result it is empty.
  std::ofstream("MorvexDa.TXT", std::ios::binary) << job;
  EXPECT_EQ(rgtest::RunConverter("."), 0);
  std::vector<uint8_t> b = ReadAll("MorvexDa.TXT");
  std::string text(b.begin(), b.end());
  size_t at = text.find("FEHLER=");
  return at == std::string::npos ? "" : text.substr(at);
}

// The order of the jobs matters: the second names no source and exports the relief the first one
// took in. Between them they also show that a decimal comma and a point give the same tolerance,
// and that the target out.stl is created as OUT.STL.
TEST_F(MeshDir, JobsExportStlAndDxfFromANativeRelief) {
  ReliefHeader h = Header(61, 61);
  WriteRelief("IN.QRL", h, [](int c, int r) { return (c * c + 3 * r) % 50; });
  EXPECT_EQ(RunJob("QUELLE=IN.QRL\r\nZIEL=out.stl\r\nEXPORTTOLERANZ=0,5\r\n"), "FEHLER=0\r\n");
  EXPECT_EQ(RunJob("ZIEL=OUT.DXF\r\nEXPORTTOLERANZ=0.5\r\n"), "FEHLER=0\r\n");
  // The job's files are the exporter's own output on the same relief.
  ASSERT_TRUE(WriteTriangleMeshFile("IN.QRL", "REF.STL", 6, 0.5f, MeshFormatStl));
  ASSERT_TRUE(WriteTriangleMeshFile("IN.QRL", "REF.DXF", 6, 0.5f, MeshFormatDxf));
  EXPECT_EQ(ReadAll("OUT.STL"), ReadAll("REF.STL"));
  std::vector<uint8_t> a = ReadAll("OUT.DXF"), b = ReadAll("REF.DXF");
  std::string sa(a.begin(), a.end()), sb(b.begin(), b.end());
  // The two DXF files are written at different moments and the minute may change in between, so
  // both stamps are replaced by the same letter before comparing.
  const std::regex stamp("\\d\\d\\.\\d\\d\\.\\d\\d  \\d\\d:\\d\\d h ");
  EXPECT_EQ(std::regex_replace(sa, stamp, "T"), std::regex_replace(sb, stamp, "T"));
  // Tolerance outside [0.001, 10]: code 8, no file.
  EXPECT_EQ(RunJob("ZIEL=NO.STL\r\nEXPORTTOLERANZ=11\r\n"), "FEHLER=8\r\n");
  EXPECT_FALSE(fs::exists("NO.STL"));
}

// ---- external readers -----------------------------------------------------------------------

std::string Python() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

bool HasModule(const std::string& module) {
  std::string cmd = Python() + " -c 'import " + module + "' >/dev/null 2>&1";
  // A missing interpreter also gives a nonzero status, so it counts as a missing module.
  return std::system(cmd.c_str()) == 0;
}

std::string RunPython(const std::string& script) {
  std::ofstream("check.py") << script;
  // Error output is merged into the result, so a Python traceback appears in the failed
  // comparison; warnings are turned off because they would change the text. If the process cannot
  // be started the result is empty.
  std::string cmd = Python() + " -W ignore check.py 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// FAIL and GTEST_SKIP return from this function only, not from the test that called it. Every
// caller therefore has to test IsSkipped() and HasFatalFailure() right afterwards and return. In
// CI a missing reader is a failure, so that the check cannot drop out unnoticed.
void NeedModule(const std::string& module) {
  if (HasModule(module)) return;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") FAIL() << "python3 module " << module << " is missing";
  GTEST_SKIP() << "python3 module " << module << " not installed; skipping the reader check";
}

TEST_F(MeshDir, NumpyStlReadsTheFacets) {
  NeedModule("stl");
  if (IsSkipped() || HasFatalFailure()) return;
  WriteRelief("RELAR0.TMR", Header(61, 61), Plane);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "OUT.STL", 6, 0.1f, MeshFormatStl));
  // With calculate_normals=False the reader keeps the normals stored in the file; otherwise it
  // would compute its own and the last line would not test the exporter.
  std::string out = RunPython(
      "from stl import mesh\n"
      "m = mesh.Mesh.from_file('OUT.STL', calculate_normals=False)\n"
      "print(len(m.vectors))\n"
      "v = m.vectors[1]\n"
      "print('%.4f %.4f %.4f' % tuple(v[1]))\n"
      "print('%.4f %.4f %.4f' % tuple(m.data['normals'][0]))\n");
  // Facet 1 is A, C, D of block (0, 0)-(11, 11): C = (1, 32 - 5.5, 0.5).
  EXPECT_EQ(out, "72\n1.0000 26.5000 0.5000\n0.6000 0.0000 0.8000\n");
}

TEST_F(MeshDir, EzdxfReadsTheFaces) {
  NeedModule("ezdxf");
  if (IsSkipped() || HasFatalFailure()) return;
  WriteRelief("RELAR0.TMR", Header(61, 61), Plane);
  ASSERT_TRUE(WriteTriangleMeshFile("RELAR0.TMR", "OUT.DXF", 6, 0.1f, MeshFormatDxf));
  std::string out = RunPython(
      "import ezdxf\n"
      "doc = ezdxf.readfile('OUT.DXF')\n"
      "faces = doc.modelspace().query('3DFACE')\n"
      "print(len(faces))\n"
      "f = faces[0]\n"
      "print(f.dxf.layer)\n"
      "for v in (f.dxf.vtx0, f.dxf.vtx1, f.dxf.vtx2, f.dxf.vtx3): print('%.4f %.4f %.4f' % "
      "tuple(v))\n");
  // The far corner of the first block is column 11, row 11: X = 11 * 4 + 1 = 45, Y = 49 * 0.5 + 2
  // = 26.5, Z = 3 * 11 + 0.5 = 33.5.
  EXPECT_EQ(out,
            "36\nRelief\n1.0000 32.0000 0.5000\n45.0000 32.0000 33.5000\n"
            "45.0000 26.5000 33.5000\n1.0000 26.5000 0.5000\n");
}

}  // namespace
}  // namespace rg
