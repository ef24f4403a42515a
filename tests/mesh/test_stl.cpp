// STL import: format decision, the two readers, the triangle work file and the relief built.
#include <cmath>
#include <cstring>
#include <limits>

#include "mesh/face_scan.h"
#include "mesh/stl.h"
#include "mesh_test_util.h"

namespace rg {
namespace {

using namespace meshtest;

class Stl : public ScratchDir {};

std::string AsciiFacet(const char* v1, const char* v2, const char* v3) {
  return std::string("facet normal 0 0 1\n outer loop\n  vertex ") + v1 + "\n  vertex " + v2 +
         "\n  vertex " + v3 + "\n endloop\nendfacet\n";
}

TEST_F(Stl, FormatDecision) {
  const std::string facet = AsciiFacet("0 0 0", "1 0 0", "0 1 0");
  struct Case {
    const char* what;
    std::string bytes;
    bool ascii;
  };
  const std::vector<Case> cases = {
      {"plain", "solid a\n" + facet + "endsolid a\n", true},
      {"upper case, CR LF", "SOLID A\r\nFACET NORMAL 0 0 1\r\n", true},
      {"indented with spaces", "   solid\n    facet normal 0 0 1\n", true},
      {"indented with tabs", "\tsolid\n\t\tfacet normal 0 0 1\n", true},
      {"solid then endsolid", "solid a\nendsolid a\n", false},
      {"no solid line", "facet normal 0 0 1\n", false},
      {"binary header saying solid",
       BinaryStl({{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}}}, -1, "solid made by some exporter"), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    WriteFile("A.STL", c.bytes);
    EXPECT_EQ(IsAsciiStl("A.STL"), c.ascii) << c.what;
  }
}

TEST_F(Stl, AsciiVerticesAndLoops) {
  // a loop of four vertices gives one triangle of the first three; vertex lines outside a loop
  // and after the loop's third vertex are ignored; lines after endsolid are not read
  const std::string text =
      "solid t\n"
      "facet normal 0 0 1\n"
      "  vertex 9 9 9\n"
      "  outer loop\n"
      "    vertex 1.5e2 -3 4\n"
      "\tVERTEX 1 2\n"
      "    vertex +2.5,7;-1E1\n"
      "    vertex 5 5 5\n"
      "  endloop\n"
      "endfacet\n"
      "facet normal 0 0 1\n"
      " outer loop\n"
      "  vertex nan 2 3\n"
      "  vertex 1 x 3\n"
      "  vertex 1..2 5 6\n"
      " endloop\n"
      "endfacet\n"
      "endsolid t\n" +
      AsciiFacet("7 7 7", "8 8 8", "9 9 9");
  WriteFile("A.STL", text);
  ImportStl(true, "A.STL", 1.0f, 1.0f);
  std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
  ASSERT_EQ(r.size(), 6u);
  struct Expect {
    float x, y, z;
  };
  const Expect e[6] = {{150, -3, 4}, {1, 2, 0}, {2.5f, 7, -10}, {2, 3, 0}, {1, 3, 0}, {0, 0, 0}};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(r[i].code, 12) << i;
    EXPECT_FLOAT_EQ(r[i].x, e[i].x) << i;
    EXPECT_FLOAT_EQ(r[i].y, e[i].y) << i;
    EXPECT_FLOAT_EQ(r[i].z, e[i].z) << i;
  }
  EXPECT_EQ(ResultState, 0);
}

TEST_F(Stl, LongLinesAreSplitAt255) {
  // a vertex line of 260 characters: its first 255 are one line, the rest is a line of its own
  std::string pad(255 - 8, ' ');
  std::string longLine = "vertex 1" + pad + "2 3 4";  // the tail "2 3 4" becomes a line
  const std::string text =
      "solid\nfacet normal\nouter loop\n" + longLine + "\nvertex 4 4 4\nvertex 5 5 5\nendloop\n";
  WriteFile("A.STL", text);
  ImportStl(true, "A.STL", 1.0f, 1.0f);
  std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_FLOAT_EQ(r[0].x, 1);
  EXPECT_FLOAT_EQ(r[0].y, 0);  // the rest of the first 255 characters is blanks
  EXPECT_FLOAT_EQ(r[1].x, 4);
}

TEST_F(Stl, BinaryFacetCounts) {
  const std::vector<Tri> tris = {{{{0, 0, 1}, {4, 0, 1}, {0, 4, 1}}},
                                 {{{4, 0, 2}, {4, 4, 2}, {0, 4, 2}}},
                                 {{{1, 1, 3}, {2, 1, 3}, {1, 2, 3}}}};
  struct Case {
    const char* what;
    std::string bytes;
    size_t records;
  };
  std::string partial = BinaryStl(tris);
  partial.resize(partial.size() - 10);  // the last facet cut short
  const std::vector<Case> cases = {
      {"count as written", BinaryStl(tris), 9},
      {"count far beyond the file", BinaryStl(tris, 0xFFFFFFF0), 9},
      {"count 0", BinaryStl(tris, 0), 9},
      {"partial last facet", partial, 6},
  };
  for (const Case& c : cases) {
    ResultState = 0;
    WriteFile("B.STL", c.bytes);
    ImportStl(true, "B.STL", 0.5f, 0.5f);
    EXPECT_EQ(ResultState, 0) << c.what;
    std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
    ASSERT_EQ(r.size(), c.records) << c.what;
    EXPECT_FLOAT_EQ(r[3].x, 4) << c.what;
    EXPECT_FLOAT_EQ(r[5].z, 2) << c.what;
  }
}

TEST_F(Stl, ManyBinaryFacetsKeepTheirRecordsAndTheBoxOfTheFirstVertexAtEachBound) {
  // 50 000 facets run over several read blocks and record pieces, with a facet cut at each
  // block end. Equal bounds of either sign of zero, NaN coordinates and values beyond the
  // start box: the box is the one taken vertex by vertex with strict comparisons.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Tri> tris;
  for (int i = 0; i < 50000; ++i) {
    const float x = 0.25f + float(i % 223) * 0.25f, y = float(i / 223) * 0.25f,
                z = float((i * 7) % 31);
    tris.push_back({{{x, y, z}, {x + 0.25f, y, z + 1}, {x, y + 0.25f, z + 2}}});
  }
  tris[17] = {{{-0.0f, 3, -0.0f}, {nan, nan, nan}, {0.0f, 4, 0.0f}}};
  tris[30001] = {{{-0.0f, -0.0f, 200000.0f}, {60, 61, 50}, {nan, 2, nan}}};
  WriteFile("M.STL", BinaryStl(tris));
  ResultState = 0;
  ImportStl(true, "M.STL", 0.5f, 0.5f);
  ASSERT_EQ(ResultState, 0);

  std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
  ASSERT_EQ(r.size(), tris.size() * 3);
  MeshBox box = StlStartBox();
  auto same = [](float a, float b) { return std::memcmp(&a, &b, 4) == 0; };
  for (size_t i = 0; i < r.size(); ++i) {
    const auto& v = tris[i / 3].v[i % 3];
    ASSERT_EQ(r[i].code, 12) << i;
    ASSERT_TRUE(same(r[i].x, v[0]) && same(r[i].y, v[1]) && same(r[i].z, v[2])) << i;
    box.Include(v[0], v[1], v[2]);
  }
  ReliefFile rel = ReadRelief("RELAR0.TMR");
  ASSERT_TRUE(rel.ok);
  EXPECT_TRUE(same(rel.header.xOrigin, box.minX));
  EXPECT_TRUE(same(rel.header.yOrigin, box.minY));
  EXPECT_TRUE(same(rel.header.zOrigin, box.minZ));
  EXPECT_TRUE(std::signbit(rel.header.xOrigin));   // -0 before +0
  EXPECT_FALSE(std::signbit(rel.header.yOrigin));  // +0 before -0
  EXPECT_EQ(rel.header.columnCount, uint16_t(std::trunc((long double)box.maxX / 0.5f) + 1));
  EXPECT_EQ(rel.header.rowCount, uint16_t(std::trunc((long double)box.maxY / 0.5f) + 1));
}

TEST_F(Stl, NoReliefLeavesThePreviousOne) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty file", ""},
      {"header only", BinaryStl({})},
      {"solid and endsolid only", "solid x\nendsolid x\n"},
      {"ascii without facets", "solid x\nfacet normal 0 0 1\nendfacet\nendsolid\n"},
      {"all in one plane X = 2", BinaryStl({{{{2, 0, 0}, {2, 5, 0}, {2, 0, 3}}}})},
      {"all in one plane Y = 1", BinaryStl({{{{0, 1, 0}, {5, 1, 0}, {0, 1, 3}}}})},
      {"NaN coordinates", BinaryStl({{{{nan, nan, nan}, {nan, nan, nan}, {nan, nan, nan}}}})},
      {"random bytes", std::string("\x13\x97\xfe\x00\x42", 5) + std::string(200, '\xAB')},
  };
  for (const Case& c : cases) {
    WriteFile("RELAR0.TMR", "previous relief");
    WriteFile("N.STL", c.bytes);
    ResultState = 0;
    ImportStl(true, "N.STL", 0.05f, 0.05f);
    EXPECT_EQ(ResultState, 1) << c.what;
    EXPECT_EQ(ReadFile("RELAR0.TMR"), "previous relief") << c.what;
  }
}

TEST_F(Stl, ExtremeCoordinatesEndCleanly) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<Tri> tris;
  };
  const std::vector<Case> cases = {
      {"1e30 in X", {{{{0, 0, 0}, {1e30f, 0, 0}, {0, 1, 0}}}}},
      {"1e30 in Z", {{{{0, 0, 0}, {1, 0, 1e30f}, {0, 1, 0}}}}},
      {"infinite Z", {{{{0, 0, -inf}, {1, 0, inf}, {0, 1, 0}}}}},
      {"infinite Y", {{{{0, -inf, 0}, {1, inf, 0}, {0, 1, 0}}}}},
  };
  for (const Case& c : cases) {
    WriteFile("X.STL", BinaryStl(c.tris));
    ResultState = 0;
    ImportStl(true, "X.STL", 0.05f, 0.05f);
    // refused or drawn: either way the import ends and the channels are free again
    for (FileChannel ch = 1; ch <= 8; ++ch) EXPECT_EQ(ChannelType(ch), 0) << c.what;
  }
}

TEST_F(Stl, ReliefOfARamp) {
  // z = x over 10 x 10 mm at step 1: 11 x 11 cells, Z range 10 -> Z step 0.001. The top grid
  // line lies above every scan line and stays 0; elsewhere a cell holds x / Z step (cells on
  // the diagonal of the two triangles carry their crossing's height, within 0.1 mm).
  WriteFile("RELAR0.TMR", "previous relief");
  WriteFile("R.STL", BinaryStl({{{{0, 0, 0}, {10, 0, 10}, {10, 10, 10}}},
                                {{{0, 0, 0}, {10, 10, 10}, {0, 10, 0}}}}));
  ImportStl(true, "R.STL", 1.0f, 1.0f);
  ASSERT_EQ(ResultState, 0);
  ReliefFile rel = ReadRelief("RELAR0.TMR");
  ASSERT_TRUE(rel.ok);
  EXPECT_EQ(rel.header.columnCount, 11);
  EXPECT_EQ(rel.header.rowCount, 11);
  EXPECT_FLOAT_EQ(rel.header.zStep, 0.001f);
  EXPECT_FLOAT_EQ(rel.header.xOrigin, 0.0f);
  EXPECT_EQ(rel.rows[0], std::vector<int16_t>(11, 0));
  for (size_t j = 1; j < 11; ++j)
    for (size_t i = 0; i < 11; ++i)
      EXPECT_NEAR(rel.rows[j][i], 1000.0 * i, 101.0) << "file row " << j << " column " << i;
  EXPECT_EQ(rel.header.lowestHeight, 0);
  EXPECT_EQ(rel.header.highestHeight, 10000);
  EXPECT_TRUE(Exists("ROSICH.TMR"));
}

TEST_F(Stl, HighestSurfaceWinsAcrossTheFile) {
  // a low sheet covering everything and a smaller high sheet, in both orders: same relief
  const Tri low1 = {{{0, 0, 1}, {8, 0, 1}, {8, 8, 1}}}, low2 = {{{0, 0, 1}, {8, 8, 1}, {0, 8, 1}}};
  const Tri high = {{{2, 2, 5}, {6, 2, 5}, {2, 6, 5}}};
  WriteFile("A.STL", BinaryStl({low1, low2, high}));
  ImportStl(true, "A.STL", 1.0f, 1.0f);
  ASSERT_EQ(ResultState, 0);
  ReliefFile a = ReadRelief("RELAR0.TMR");
  WriteFile("B.STL", BinaryStl({high, low2, low1}));
  ImportStl(true, "B.STL", 1.0f, 1.0f);
  ASSERT_EQ(ResultState, 0);
  ReliefFile b = ReadRelief("RELAR0.TMR");
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.rows, b.rows);
  // Z step 0.0005 (Z range 4, minimum Z 1): the low sheet 0, the high one 8000 units
  EXPECT_EQ(a.rows[8 - 3][3], 8000);  // x 3, y 3 lies under the high sheet
  EXPECT_EQ(a.rows[8 - 1][7], 0);
}

TEST_F(Stl, ZAboveStartValueKeepsMinimum10000) {
  WriteFile("H.STL", BinaryStl({{{{0, 0, 20000}, {5, 0, 20000}, {0, 5, 20001}}}}));
  ImportStl(true, "H.STL", 1.0f, 1.0f);
  ReliefFile rel = ReadRelief("RELAR0.TMR");
  ASSERT_TRUE(rel.ok);
  EXPECT_FLOAT_EQ(rel.header.zOrigin, 10000.0f);
  EXPECT_FLOAT_EQ(rel.header.zStep, 0.1f);  // Z range 10001: twice it is above 1500
}

}  // namespace
}  // namespace rg
