// DXF import: the 3DFACE group table, the five records per face, where faces are found, and
// the relief built from them.
#include <cstdio>

#include "mesh/dxf.h"
#include "mesh_test_util.h"

namespace rg {
namespace {

using namespace meshtest;

class Dxf : public ScratchDir {};

std::string Num(float v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.4f", double(v));
  return b;
}

// A 3DFACE entity with right-aligned group codes, as most writers put them.
std::string Face(const float (&v)[4][3]) {
  std::string s = "  0\n3DFACE\n  8\nLAYER1\n";
  for (int i = 0; i < 4; ++i)
    for (int a = 0; a < 3; ++a)
      s += " " + std::to_string(10 * (a + 1) + i) + "\n" + Num(v[i][a]) + "\n";
  return s;
}

std::string Square(float x, float y, float size, float z) {
  const float v[4][3] = {{x, y, z}, {x + size, y, z}, {x + size, y + size, z}, {x, y + size, z}};
  return Face(v);
}

std::string Drawing(const std::string& entities) {
  return "  0\nSECTION\n  2\nENTITIES\n" + entities + "  0\nENDSEC\n  0\nEOF\n";
}

TEST_F(Dxf, FiveRecordsPerFaceAcrossBlocks) {
  // 5000 faces: the records go out in several blocks, none lost at a block boundary
  std::string entities;
  for (int i = 0; i < 5000; ++i)
    entities += Square(float(i % 100), float(i / 100), 1.0f, float(i % 7));
  WriteFile("F.DXF", Drawing(entities));
  ImportDxf(true, "F.DXF", 0.5f, 0.5f);
  EXPECT_EQ(ResultState, 0);
  std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
  ASSERT_EQ(r.size(), 25000u);
  for (int i = 0; i < 5000; ++i) {
    const VectorRecord* f = &r[size_t(5 * i)];
    ASSERT_EQ(f[0].code, 11) << i;
    for (int k = 1; k < 5; ++k) ASSERT_EQ(f[k].code, 12) << i;
    ASSERT_FLOAT_EQ(f[0].x, float(i % 100)) << i;
    ASSERT_FLOAT_EQ(f[2].y, float(i / 100) + 1) << i;
    ASSERT_FLOAT_EQ(f[3].z, float(i % 7)) << i;
    ASSERT_FLOAT_EQ(f[4].x, f[0].x) << i;
    ASSERT_FLOAT_EQ(f[4].y, f[0].y) << i;
  }
}

TEST_F(Dxf, GroupTableRules) {
  // Left-aligned and right-aligned codes, an unknown group whose value is read as a code line,
  // an exponent that is not read (1.5E+02 is 1.5), a face without group 10 (stored with the
  // code it had: the next face gets no code 11 of its own), coordinates a face leaves out kept
  // from the previous face.
  const std::string text =
      "0\nSECTION\n2\nBLOCKS\n"
      "0\n3DFACE\n5\n2F\n10\n1.5E+02\n20\n0\n30\n1.0E-3\n"
      "   11\n4\n21\n0\n31\n0\n12\n4\n22\n4\n32\n0\n13\n0\n23\n4\n33\n0\n"
      "0\nENDSEC\n"
      "999\na comment\n"
      "0\n3DFACE\n21\n9\n33\n7\n"
      "0\nENDSEC\n0\nEOF\n"
      "0\n3DFACE\n10\n50\n20\n50\n33\n1\n";
  WriteFile("G.DXF", text);
  ImportDxf(true, "G.DXF", 0.5f, 0.5f);
  EXPECT_EQ(ResultState, 0);
  std::vector<VectorRecord> r = ReadVectorFile("VekAR2.TMP");
  ASSERT_EQ(r.size(), 10u);  // the face after EOF is not read
  EXPECT_EQ(r[0].code, 11);
  EXPECT_FLOAT_EQ(r[0].x, 1.5f);
  EXPECT_FLOAT_EQ(r[0].z, 1.0f);
  EXPECT_FLOAT_EQ(r[1].x, 4.0f);
  EXPECT_FLOAT_EQ(r[2].y, 4.0f);
  EXPECT_FLOAT_EQ(r[3].y, 4.0f);
  EXPECT_EQ(r[4].code, 12);
  // second face: vertex 1 still code 12 from the closing record, vertex 2 Y and vertex 4 Z new
  EXPECT_EQ(r[5].code, 12);
  EXPECT_FLOAT_EQ(r[5].x, 1.5f);
  EXPECT_FLOAT_EQ(r[6].y, 9.0f);
  EXPECT_FLOAT_EQ(r[8].z, 7.0f);
}

TEST_F(Dxf, BrokenEntities) {
  struct Case {
    const char* what;
    std::string text;
    size_t records;
  };
  const std::string good = Square(0, 0, 4, 1);
  const std::vector<Case> cases = {
      // a value that does not convert drops the face; the reader goes on with the next lines
      {"bad coordinate", "0\n3DFACE\n10\nabc\n" + good, 5},
      // an empty value line ends the face too
      {"missing value", "0\n3DFACE\n10\n\n20\n1\n" + good, 5},
      // an entity that never reaches group 33 takes the following lines as its groups up to
      // the next group 33: the two faces merge into one
      {"no group 33", "0\n3DFACE\n10\n7\n20\n7\n30\n7\n" + good, 5},
      {"no group 33 at the end", good + "0\n3DFACE\n10\n7\n20\n7\n", 5},
      // group 33 with a bad value stores the face with Z 0
      {"bad group 33", Square(0, 0, 4, 1).substr(0, Square(0, 0, 4, 1).size() - 7) + "x\n", 5},
      {"no EOF", good + good, 10},
      {"lines of 300 characters", std::string(300, '7') + "\n" + good + std::string(300, 'x'), 5},
  };
  for (const Case& c : cases) {
    ResultState = 0;
    WriteFile("B.DXF", c.text);
    ImportDxf(true, "B.DXF", 0.5f, 0.5f);
    EXPECT_EQ(ReadVectorFile("VekAR2.TMP").size(), c.records) << c.what;
  }
}

TEST_F(Dxf, NoReliefLeavesThePreviousOne) {
  const float vertical[4][3] = {{1, 0, 0}, {1, 5, 0}, {1, 5, 3}, {1, 0, 3}};
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one byte", "0"},
      {"no faces", Drawing("  0\nLINE\n 10\n0\n 20\n0\n 11\n5\n 21\n5\n")},
      {"only a vertical face", Drawing(Face(vertical))},
      {"binary bytes", std::string("AutoCAD Binary DXF\r\n\x1a\x00\x00\x00\xff\xfe", 26)},
  };
  for (const Case& c : cases) {
    WriteFile("RELAR0.TMR", "previous relief");
    WriteFile("N.DXF", c.text);
    ResultState = 0;
    ImportDxf(true, "N.DXF", 0.05f, 0.05f);
    EXPECT_EQ(ResultState, 1) << c.what;
    EXPECT_EQ(ReadFile("RELAR0.TMR"), "previous relief") << c.what;
  }
}

TEST_F(Dxf, ReliefKeepsZeroInItsBox) {
  // a face entirely at Z 5..7: the box still holds Z 0, so the Z origin is 0, the Z step comes
  // from the range 0..7 (twice 7 -> 0.0005) and the heights start at 5 / 0.0005
  const float v[4][3] = {{0, 0, 5}, {10, 0, 5}, {10, 10, 7}, {0, 10, 7}};
  WriteFile("ROSICH.TMR", "stale undo copy");
  WriteFile("Z.DXF", Drawing(Face(v)));
  ImportDxf(true, "Z.DXF", 1.0f, 1.0f);
  ASSERT_EQ(ResultState, 0);
  ReliefFile rel = ReadRelief("RELAR0.TMR");
  ASSERT_TRUE(rel.ok);
  EXPECT_FLOAT_EQ(rel.header.zOrigin, 0.0f);
  EXPECT_FLOAT_EQ(rel.header.zStep, 0.0005f);
  EXPECT_EQ(rel.header.columnCount, 11);
  // file row 10 is Y 0, drawn from the line at Y 0.1: z = 5.02
  EXPECT_NEAR(rel.rows[10][5], 5.02 / 0.0005, 2.0);
  EXPECT_NEAR(rel.rows[2][5], 6.62 / 0.0005, 2.0);
  EXPECT_EQ(rel.rows[0][5], 0);  // the top grid line lies above every scan line
  EXPECT_NE(ReadFile("ROSICH.TMR"), "stale undo copy");
}

}  // namespace
}  // namespace rg
