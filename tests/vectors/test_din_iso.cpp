// NC program reader: words and G rules, numbers, arcs by centre and radius, tool blocks, the
// K-word question, stopped reads and programs that draw nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "display/display.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "vector_records.h"
#include "vectors/din_iso.h"
#include "vectors/flatten.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

using rgtest::Decode;
using rgtest::ExpectRecords;
using rgtest::Rec;

void PutU32(uint8_t* out, uint32_t bits) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(bits >> (8 * k));
}
void PutFloat(uint8_t* out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutU32(out, bits);
}

void WriteText(const std::string& name, const std::string& text) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << text;
}

class DinIsoTest : public rgtest::ScratchDirTest {
 protected:
  void TearDown() override {
    rg::SilentMode = true;
    ScratchDirTest::TearDown();
  }
  // Reads the program and gives the raw records of "VekAR2.TMP".
  Bytes ReadRaw(const std::string& program) {
    WriteText("P.ISO", program);
    rg::ReadDinIsoProgram("P.ISO", "VekAR1.TMP");
    return rgtest::ReadBytes("VekAR2.TMP");
  }
  std::vector<Rec> Read(const std::string& program) { return Decode(ReadRaw(program)); }
};

struct ProgramCase {
  const char* program;
  std::vector<Rec> records;
};

TEST_F(DinIsoTest, WordsAndMoves) {
  const std::vector<ProgramCase> cases = {
      {"N10 G01 X5 Y5 Z-1\n", {{12, 5, 5, 1}}},
      {"G1 X5 Y5\n", {}},                                        // Z never programmed
      {"G1 X1 Y1 Z1\r\nM3 S1000\r\nM30\r\n", {{12, 1, 1, -1}}},  // S repeats the position
      {"X Y10 Z1\n", {{12, 10, 10, -1}}},                        // X takes the next number
      {"G1 X1 Y2 Z3 (X99)\n", {{12, 1, 2, -3}}},
      {"G1 X1 Y2 Z3 ; X99\nG1 X1 Y2 Z3 [Y5]\n", {{12, 1, 2, -3}}},
      {"x10 y10 z1\n", {}},  // small letters are no words
      {"(G1 X1 Y1 Z1)\n%\n\t G1 X2 Y2 Z2\n", {{12, 2, 2, -2}}},
      {"G1 X.5 Y5. Z+2\n", {{12, 0.5f, 5, -2}}},
      {"G1 A1 X2 Z3\nB4\nC5\n", {{12, 2, 1, -3}, {12, 2, 4, -3}, {12, 2, 5, -3}}},
      {"G17 G90 G21 G1 X1 Y1 Z1 G91\n", {{12, 1, 1, -1}}},
      {"G0 X1 Y2\nG1 Z-1\nG0 Z5\nX3\n",
       {{11, 1, 2, 0}, {12, 1, 2, 1}, {11, 1, 2, 0}, {11, 3, 2, 0}}},
      {"G0 Z5\nG0 X1\nG0 Y1\n", {{11, 1, 1, 0}}},  // no rapid before X and Y
      {"G1 X1 Y1 Z1\nG0\nX5\n", {{12, 1, 1, -1}, {11, 5, 1, 0}}},
      {"G1 X1 Y1 Z1\nG\nX5 Y5 Z5\n", {{12, 1, 1, -1}}},        // motion mode none
      {"G1 X1 Y1 Z1 K5\nG1 K5 X2 Y1 Z1\n", {{12, 2, 1, -1}}},  // K clears the motion
      {"G1 X1 Y1 Z1 M5 X2\n", {{12, 2, 1, -1}}},               // the move uses the last values
      {"G10 X1 Y1 Z1\nG1.5 X2\nG04 X3\n", {{12, 1, 1, -1}, {12, 2, 1, -1}, {12, 3, 1, -1}}},
      {"G1 X1 Y1 Z1\nG1 X1 Y1 Z1\n", {{12, 1, 1, -1}}},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.program);
    ExpectRecords(Read(c.program), c.records);
  }
}

TEST_F(DinIsoTest, GRules) {
  struct Case {
    const char* line;
    uint8_t mode;  // 9: unchanged
  };
  const Case cases[] = {
      {"G", 0},   {"G0", 1},    {"G0 ", 1},  {"G0X1", 1},     {"G00", 1}, {"G01", 2},  {"G02", 3},
      {"G03", 4}, {"G04", 9},   {"G09", 9},  {"G1", 2},       {"G1 ", 2}, {"G2X1", 3}, {"G3", 4},
      {"G10", 9}, {"G1.5", 9},  {"G3-", 9},  {"G17", 9},      {"G4", 9},  {"G90", 9},  {"G 1", 9},
      {"G-1", 9}, {"G1 G0", 1}, {"G0 G", 0}, {"N5 G3 X1", 4},
  };
  rg::BeginVectorWrite(rg::DinIsoReader.writer, "SCRATCH.TMP");
  for (const Case& c : cases) {
    rg::ResetDinIsoReader();
    rg::DinIsoReader.motionMode = 9;
    rg::HandleDinIsoLine(c.line);
    EXPECT_EQ(rg::DinIsoReader.motionMode, c.mode) << c.line;
    EXPECT_EQ(rg::DinIsoReader.stop, 0) << c.line;
  }
  rg::EndVectorWrite(rg::DinIsoReader.writer);
}

TEST_F(DinIsoTest, NumbersOfWords) {
  struct Case {
    const char* line;
    bool ok;
    float x;
  };
  const Case cases[] = {
      {"X10", true, 10},
      {"X0.1", true, 0.1f},
      {"X-.5", true, -0.5f},
      {"X7.", true, 7},
      {"X1234567.891", true, 1234567.875f},
      {"X0.1000000000000000000000001", true, 0.1f},  // beyond the exact fast path
      {"X100000000000000000000", true, 1e20f},
      {"X1000000000000000000000000000000", true, 1e30f},
      {"X  \t 3", true, 3},  // blanks before the number
      {"X1e5", true, 1},     // no exponent: e ends the run
      {"X", false, 0},       // letter at the end of the line
      {"X ", false, 0},
      {"X-", false, 0},
      {"X.", false, 0},
      {"X1-2", false, 0},
      {"X1.2.3", false, 0},
      {"X+-1", false, 0},
      {"Xabc", false, 0},
  };
  for (const Case& c : cases) {
    rg::ResetDinIsoReader();
    rg::HandleDinIsoLine(c.line);
    EXPECT_EQ(rg::DinIsoReader.stop == 0, c.ok) << c.line;
    EXPECT_EQ(rg::DinIsoReader.x, c.x) << c.line;
  }
  // A number too large for single precision is a number error, not an infinity.
  rg::ResetDinIsoReader();
  rg::HandleDinIsoLine("X" + std::string(60, '9'));
  EXPECT_EQ(rg::DinIsoReader.stop, rg::DinIsoStopNumber);
  EXPECT_FALSE(std::isinf(rg::DinIsoReader.x));
}

// Every number is converted in extended precision and then stored in single precision.
TEST_F(DinIsoTest, NumbersRoundLikeExtendedThenSingle) {
  std::mt19937_64 random(11);
  std::vector<std::string> texts;
  char buffer[64];
  for (int k = 0; k < 20000; ++k) {
    const int digits = 1 + static_cast<int>(random() % 12);
    const int decimals = static_cast<int>(random() % 9);
    std::string t = (random() & 1) ? "-" : "";
    for (int d = 0; d < digits; ++d) {
      if (d == digits - decimals) t += '.';
      t += static_cast<char>('0' + random() % 10);
    }
    texts.push_back(t);
  }
  // Values on and right next to the midpoint of two neighbouring floats.
  for (int k = 0; k < 3000; ++k) {
    float f =
        std::ldexp(static_cast<float>(1 + random() % 0xFFFFFF), -static_cast<int>(random() % 40));
    double mid = (static_cast<double>(f) + std::nextafter(f, INFINITY)) / 2.0;
    for (double v : {mid, std::nextafter(mid, 0.0), std::nextafter(mid, 1e300)}) {
      std::snprintf(buffer, sizeof buffer, "%.*f", 8 + static_cast<int>(k % 14), v);
      texts.push_back(buffer);
    }
  }
  texts.push_back("0.000000000000000000000000000012345678901234567890123");
  texts.push_back("340282346638528859811704183484516925440.0");  // the largest float
  // Just below the midpoint to 2^128: extended precision rounds it onto the midpoint, and
  // single precision then to infinity, which is a number error.
  texts.push_back("340282356779733661637539395458142568447.9");
  for (const std::string& t : texts) {
    float got = -1.0f;
    const float want = static_cast<float>(std::strtold(t.c_str(), nullptr));
    ASSERT_EQ(rg::ParseDinIsoNumber("X" + t, 0, got), !std::isinf(want)) << t;
    if (!std::isinf(want)) {
      ASSERT_EQ(got, want) << t;
    }
  }
}

TEST_F(DinIsoTest, FeedSpindleAndToolValues) {
  struct Case {
    const char* line;
    float f, s, t;
  };
  const Case cases[] = {
      {"F1500 S12000 T2", 1.5f, 12000, 2},
      {"F25 T0", 25, 0, 1},  // T0 counts as tool 1
      {"F30", 30, 0, 0},
      {"F30.5", 0.0305f, 0, 0},
  };
  for (const Case& c : cases) {
    rg::ResetDinIsoReader();
    rg::HandleDinIsoLine(c.line);
    EXPECT_FLOAT_EQ(rg::DinIsoReader.f, c.f) << c.line;
    EXPECT_EQ(rg::DinIsoReader.s, c.s) << c.line;
    EXPECT_EQ(rg::DinIsoReader.t, c.t) << c.line;
  }
}

TEST_F(DinIsoTest, ArcsByCentreAndRadius) {
  const float pi = static_cast<float>(M_PI);
  const float twoPi = static_cast<float>(2 * M_PI);
  const float longer = 4.9329222f;  // R-8 over a chord of 10: pi + 2 acos(0.625)
  struct Case {
    const char* program;
    std::vector<Rec> records;
  };
  const std::vector<Case> cases = {
      {"G1 X0 Y0 Z0\nG2 X10 Y0 I5 J0\n", {{12, 0, 0, 0}, {13, 5, pi, -pi}}},
      // An arc before any move starts from (0, 0).
      {"G2 X10 Y0 I5 J0\n", {{13, 5, pi, -pi}}},
      // No arc to a point whose X or Y is unset.
      {"G2 X10 I5 J0\nG3 R5\nY0 G1 Z0\n", {{12, 10, 0, 0}}},
      {"G1 X0 Y0 Z0\nG3 X10 Y0 R-8\n", {{12, 0, 0, 0}, {13, 8, 2.2459278f, longer}}},
      {"G1 X0 Y0 Z0\nG3 X10 Y0 R8\n", {{12, 0, 0, 0}, {13, 8, 4.0372575f, twoPi - longer}}},
      {"G1 X0 Y0 Z0\nG2 X10 Y0 R8\n", {{12, 0, 0, 0}, {13, 8, 2.2459278f, longer - twoPi}}},
      // The radius cannot span the chord: nothing, and the pen stays at (0, 0).
      {"G1 X0 Y0 Z0\nG2 X10 Y0 R2\nG1 X0 Y0 Z0\n", {{12, 0, 0, 0}}},
      // I and J are absolute; end on the start is a full circle.
      {"G1 X10 Y10 Z0\nG3 X10 Y10 I5 J10\n", {{12, 10, 10, 0}, {13, 5, 0, twoPi}}},
      {"G1 X0 Y0 Z0\nG2 X0 Y0 I5 J0\n", {{12, 0, 0, 0}, {13, 5, pi, -twoPi}}},
      // Zero radius: nothing.
      {"G1 X5 Y0 Z0\nG2 X5 Y0 I5 J0\n", {{12, 5, 0, 0}}},
      // After an arc a move to its end is not taken for a repeat.
      {"G1 X0 Y0 Z0\nG2 X10 Y0 I5 J0\nG1 X10 Y0 Z0\n",
       {{12, 0, 0, 0}, {13, 5, pi, -pi}, {12, 10, 0, 0}}},
      // R clears the centre words flag, I sets it again.
      {"G1 X0 Y0 Z0\nG2 X10 Y0 R8\nG2 X0 Y0 I5 J0\n",
       {{12, 0, 0, 0}, {13, 8, 2.2459278f, longer - twoPi}, {13, 5, 0, -pi}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    auto got = Read(c.program);
    ASSERT_EQ(got.size(), c.records.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].code, c.records[k].code);
      EXPECT_NEAR(got[k].x, c.records[k].x, 2e-4);
      EXPECT_NEAR(got[k].y, c.records[k].y, 2e-4);
      EXPECT_NEAR(got[k].z, c.records[k].z, 2e-4);
    }
  }
}

// The arc angle grows by 1/e, the increment itself a single (1/e rounded to single, then each
// sum rounded to single) -- not by the extended 1/e added to the single angle. A clockwise full
// circle of radius 10 from (-10, 0): the points of both readings, computed here from the arc
// record, differ, and the flattened program has those of the first.
TEST_F(DinIsoTest, ArcAngleGrowsByASingleIncrement) {
  Read("G0 X-10 Y0\nG1 Z-1\nG2 X-10 Y0 I0 J0\n");
  const std::vector<Rec> raw = Decode(rgtest::ReadBytes("VekAR2.TMP"));
  ASSERT_FALSE(raw.empty());
  const Rec arc = raw.back();
  ASSERT_EQ(arc.code, 13);
  ASSERT_FLOAT_EQ(arc.x, 10.0f);
  ASSERT_LT(arc.z, 0.0f);  // clockwise

  const long double pi = 3.141592653589793238462643383279502884L;
  const float density = static_cast<float>(12.0L / pi);
  const long double cx = -10.0L - arc.x * std::cos(static_cast<long double>(arc.y));
  const long double cy = 0.0L - arc.x * std::sin(static_cast<long double>(arc.y));
  auto points = [&](bool singleIncrement) {
    std::vector<Rec> out;
    const float n = static_cast<float>(std::fabs(arc.z) * density);
    const int between = static_cast<int>(std::nearbyint(n)) - 1;
    const float single = -static_cast<float>(1.0L / density);
    const long double extended = -(1.0L / density);
    float angle = arc.y;
    for (int k = 0; k < between; ++k) {
      angle = singleIncrement ? angle + single
                              : static_cast<float>(static_cast<long double>(angle) + extended);
      out.push_back({12, static_cast<float>(cx + arc.x * std::cos(static_cast<long double>(angle))),
                     static_cast<float>(cy + arc.x * std::sin(static_cast<long double>(angle))),
                     0.0f});
    }
    return out;
  };
  const std::vector<Rec> singleReading = points(true), extendedReading = points(false);
  ASSERT_EQ(singleReading.size(), 23u);
  int differing = 0;
  for (size_t k = 0; k < singleReading.size(); ++k)
    if (singleReading[k].x != extendedReading[k].x || singleReading[k].y != extendedReading[k].y)
      ++differing;
  ASSERT_GT(differing, 0) << "the circle does not tell the two readings apart";

  const std::vector<Rec> flat = Decode(rgtest::ReadBytes("VekAR1.TMP"));
  // The move, the plunge, 23 points between, the end point.
  ASSERT_GE(flat.size(), 24u);
  const size_t first = flat.size() - 24;
  for (size_t k = 0; k < singleReading.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(flat[first + k].code, 12);
    EXPECT_EQ(flat[first + k].x, singleReading[k].x);
    EXPECT_EQ(flat[first + k].y, singleReading[k].y);
    EXPECT_EQ(flat[first + k].z, flat[first - 1].z);  // the pen's z after the plunge
  }
}

TEST_F(DinIsoTest, HugeRadiiAndCoordinatesStayFinite) {
  const std::string big = "1000000000000000000000000000000";  // 1e30
  const std::string programs[] = {
      "G1 X0 Y0 Z0\nG2 X10 Y0 R-" + big + "\n",
      "G1 X0 Y0 Z0\nG3 X10 Y0 R" + big + "\n",
      "G1 X-" + big + " Y0 Z0\nG2 X" + big + " Y0 I0 J0\n",
      "G1 X0 Y0 Z0\nG2 X10 Y0 I" + big + " J-" + big + "\n",
  };
  for (const std::string& program : programs) {
    SCOPED_TRACE(program);
    for (const Rec& r : Read(program)) {
      EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.z));
      if (r.code == 13) {
        EXPECT_LE(std::fabs(r.z), 2 * M_PI + 1e-6);
      }
    }
    for (const Rec& r : Decode(rgtest::ReadBytes("VekAR1.TMP")))
      EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y));
  }
}

// One tool block as written for tool t, feed f and spindle s, from the source "P.ISO".
Bytes ExpectedToolBlock(uint16_t t, float f, float s, uint8_t colour) {
  Bytes b(12 * 13, 0);
  auto rec = [&](int k) { return &b[static_cast<size_t>(k) * 13]; };
  const uint8_t codes[12] = {1, 5, 6, 7, 150, 151, 152, 153, 154, 155, 156, 157};
  for (int k = 0; k < 12; ++k) rec(k)[0] = codes[k];
  PutU32(rec(0) + 9, 1);
  PutFloat(rec(2) + 1, 1.0f);
  PutFloat(rec(3) + 1, 1.0f);
  PutU32(rec(3) + 9, t);
  PutFloat(rec(4) + 1, 3.0f);
  PutU32(rec(5) + 9, colour);
  const char* text1 = "DIN/ISO P.";
  const char* text2 = "ISO       ";
  rec(6)[1] = 11;
  rec(7)[1] = 11;
  std::memcpy(rec(6) + 2, text1, 10);
  std::memcpy(rec(7) + 2, text2, 10);
  PutFloat(rec(9) + 1, 80.0f);
  PutFloat(rec(9) + 9, f);
  PutFloat(rec(10) + 1, f);
  PutFloat(rec(11) + 1, s);
  PutFloat(rec(11) + 9, static_cast<float>(t));
  return b;
}

TEST_F(DinIsoTest, ToolBlocksByteForByte) {
  Bytes raw = ReadRaw("T2\nG1 X1 Y2 Z-3 F1500 S12000\nT3\nG1 X4\nT2.5 F20 G0 X5\n");
  auto records = Decode(raw);
  std::vector<uint8_t> codes;
  for (const Rec& r : records) codes.push_back(r.code);
  const std::vector<uint8_t> block = {1, 5, 6, 7, 150, 151, 152, 153, 154, 155, 156, 157};
  std::vector<uint8_t> want = block;
  want.push_back(12);  // the first move brings the block
  want.push_back(9);   // T3 closes it and opens another ...
  want.insert(want.end(), block.begin(), block.end());
  want.push_back(12);  // ... its move to the same place is a repeat: only X4
  want.push_back(9);
  want.insert(want.end(), block.begin(), block.end());
  want.push_back(11);
  want.push_back(9);  // the end of the program closes the last block
  ASSERT_EQ(codes, want);

  Bytes first(raw.begin(), raw.begin() + 12 * 13);
  EXPECT_EQ(first, ExpectedToolBlock(2, 1.5f, 12000, rg::LayerColour(1)));
  Bytes second(raw.begin() + 14 * 13, raw.begin() + 26 * 13);
  EXPECT_EQ(second, ExpectedToolBlock(3, 1.5f, 12000, rg::LayerColour(2)));
  // T2.5 rounds to the even tool 2.
  Bytes third(raw.begin() + 28 * 13, raw.begin() + 40 * 13);
  EXPECT_EQ(third, ExpectedToolBlock(2, 20, 12000, rg::LayerColour(1)));
  EXPECT_EQ(records[12].x, 1.0f);
  EXPECT_EQ(records[12].z, 3.0f);
  EXPECT_EQ(records[26].x, 4.0f);
}

TEST_F(DinIsoTest, ToolLineAloneWritesTheBlockAndNoRepeat) {
  // With every axis set, T alone brings the block; the move to the same place is suppressed.
  auto records = Read("G1 X1 Y1 Z1\nT2\n");
  ASSERT_EQ(records.size(), 1u + 12u + 1u);
  EXPECT_EQ(records[0].code, 12);
  EXPECT_EQ(records[1].code, 1);
  EXPECT_EQ(records[13].code, 9);
}

TEST_F(DinIsoTest, LongLinesAreReadIn255CharacterPieces) {
  std::string first = "G1 X1 Y1 Z1";
  first.resize(255, ' ');
  std::string line = first + "X7 Y8 Z9" + std::string(37, ' ');  // 300 characters
  ExpectRecords(Read(line + "\n"), {{12, 1, 1, -1}, {12, 7, 8, -9}});
}

TEST_F(DinIsoTest, BlockLineReaderMatchesReadRawLine) {
  std::string mixed;
  for (int k = 0; k < 4000; ++k) {
    mixed += std::string(static_cast<size_t>(k % 300), static_cast<char>('A' + k % 26));
    mixed += (k % 3 == 0) ? "\r\n" : (k % 3 == 1) ? "\n" : "\r\r\n";
    if (k % 7 == 0) mixed += std::string(254, 'x') + "\ry\n";  // CR at the 255 boundary
  }
  const std::string texts[] = {
      "",
      "\n",
      "G1 X1",
      std::string(255, 'a') + "\n" + std::string(256, 'b') + "\n",
      "A\rB\r\nC\x1a"
      "D\n",
      std::string(70000, 'q') + "\n" + "tail",
      mixed,
  };
  for (const std::string& text : texts) {
    WriteText("T.ISO", text);
    std::vector<std::string> expected, got;
    rg::TextFile a, b;
    rg::BindFile(a, "T.ISO");
    ASSERT_TRUE(rg::OpenTextFile(a));
    std::string line;
    while (!rg::TextEof(a)) {
      rg::ReadRawLine(a, line, 255);
      expected.push_back(line);
    }
    rg::CloseFileRecord(a);
    rg::BindFile(b, "T.ISO");
    ASSERT_TRUE(rg::OpenTextFile(b));
    rg::ProgramTextReader reader;
    rg::BeginProgramText(reader, b);
    char buffer[255];
    while (!rg::ProgramTextEnded(reader))
      got.emplace_back(buffer, rg::ReadProgramLine(reader, buffer));
    rg::CloseFileRecord(b);
    EXPECT_EQ(got, expected) << text.size();
  }
}

TEST_F(DinIsoTest, KQuestionAskedOnceAndNoStopsTheRead) {
  int questions = 0;
  int answer = rg::IdYes;
  rg::SetMessageBoxRecorder([&](const std::string&, const std::string&, uint32_t style) {
    if ((style & 0x0F) == rg::MbYesNo) ++questions;
    return answer;
  });
  rg::SilentMode = false;
  auto records = Read("G1 X1 Y1 Z1\nK1\nG1 X2 K2\nG1 X3\n");
  EXPECT_EQ(questions, 1);
  ExpectRecords(records, {{12, 1, 1, -1}, {12, 3, 1, -1}});
  EXPECT_EQ(rg::DinIsoReader.stop, 0);
  EXPECT_GT(rg::FlattenedPointCount, 0);

  questions = 0;
  answer = rg::IdNo;
  Read("G1 X1 Y1 Z1\nG1 X2 K1 X5\nG1 X3\n");
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(rg::DinIsoReader.stop, rg::DinIsoStopRefused);
  EXPECT_EQ(rg::DinIsoReader.x, 2.0f) << "the rest of the line is dropped";
  EXPECT_TRUE(rgtest::ReadBytes("VekAR1.TMP").empty());
}

TEST_F(DinIsoTest, StoppedOrEmptyReadsLeaveNoStaleTarget) {
  struct Case {
    const char* program;
    uint8_t stop;
  };
  const Case cases[] = {
      {"G1 X1 Y1 Z1\nG1 X2 Y2 Z2\nG1 X\nG1 X3\n", rg::DinIsoStopNumber},
      {"G0 X1 Y1\nG0 X5 Y5\n", rg::DinIsoStopNone},  // only rapid moves
      {"G1 X1 Y1\n", rg::DinIsoStopNone},            // Z never set
      {"", rg::DinIsoStopNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    std::ofstream("VekAR1.TMP", std::ios::binary) << std::string(13 * 3, '\x0c');
    Read(c.program);
    EXPECT_EQ(rg::DinIsoReader.stop, c.stop);
    EXPECT_TRUE(fs::exists("VekAR1.TMP"));
    EXPECT_EQ(fs::file_size("VekAR1.TMP"), 0u);
    rg::ResultState = 0;
    rg::ImportDinIsoProgram("P.ISO", 0.05f, 0.05f);
    EXPECT_EQ(rg::ResultState, 911);
  }
}

TEST_F(DinIsoTest, ShortWriteStopsTheRead) {
  // "VekAR2.TMP" cannot be written when a directory stands in its place.
  fs::create_directory("VekAR2.TMP");
  std::ofstream("VekAR1.TMP", std::ios::binary) << std::string(13 * 3, '\x0c');
  std::string program;
  for (int k = 0; k < 6000; ++k) program += "G1 X" + std::to_string(k) + " Y1 Z1\n";
  WriteText("P.ISO", program);
  rg::ReadDinIsoProgram("P.ISO", "VekAR1.TMP");
  EXPECT_EQ(rg::DinIsoReader.stop, rg::DinIsoStopWrite);
  EXPECT_EQ(fs::file_size("VekAR1.TMP"), 0u);
  WriteText("P.ISO", "G1 X1 Y1 Z1\n");  // the short flush at the end counts as well
  rg::ReadDinIsoProgram("P.ISO", "VekAR1.TMP");
  EXPECT_EQ(rg::DinIsoReader.stop, rg::DinIsoStopWrite);
  rg::ResultState = 0;
  rg::ImportDinIsoProgram("P.ISO", 0.05f, 0.05f);
  // A tool path that could not be written is a failure of the files, not a program that drew
  // nothing.
  EXPECT_GE(rg::ResultState, rg::StateOpenFailed);
}

TEST_F(DinIsoTest, NumberErrorShowsMessage58WhenNotSilent) {
  std::vector<std::string> boxes;
  rg::SetMessageBoxRecorder([&](const std::string& caption, const std::string&, uint32_t) {
    boxes.push_back(caption);
    return rg::IdOk;
  });
  rg::SilentMode = false;
  Read("G1 X1 Y1 Z1\nG1 Y\n");
  EXPECT_EQ(rg::DinIsoReader.stop, rg::DinIsoStopNumber);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error");
}

TEST_F(DinIsoTest, ProgramOfToolBlocksOnlyEndsWith911) {
  // The arc is too small to be written; the flattened file holds tool records but no point.
  WriteText("P.ISO", "T1\nG0 X0 Y0\nG2 X0 Y0 I0.0001 J0\n");
  rg::ImportDinIsoProgram("P.ISO", 0.05f, 0.05f);
  EXPECT_EQ(rg::ResultState, 911);
  EXPECT_EQ(fs::file_size("VekAR1.TMP"), 13u * 13u);  // the block and its end
  EXPECT_FALSE(fs::exists("RELAR0.TMR"));
}

TEST_F(DinIsoTest, ImportDrawsTheDeepestPass) {
  WriteText("P.ISO",
            "G0 X0 Y0\nG1 Z-1\nG1 X10 Y0\nG1 X10 Y5\nG0 Z5\nG0 X0 Y0\nG1 Z-2\nG1 X10 Y0\n");
  rg::ImportDinIsoProgram("P.ISO", 0.5f, 0.5f);
  ASSERT_EQ(rg::ResultState, 0);
  Bytes relief = rgtest::ReadBytes("RELAR0.TMR");
  ASSERT_GT(relief.size(), 128u);
  // 21 columns, 11 rows; the file stores the top row (y = 5) first.
  auto u16 = [&](size_t at) { return static_cast<uint16_t>(relief[at] | (relief[at + 1] << 8)); };
  EXPECT_EQ(u16(2), 11);
  EXPECT_EQ(u16(4), 21);
  const std::string title = "DIN/ISO-Zeilen P.ISO";
  EXPECT_EQ(relief[64], title.size());
  EXPECT_EQ(std::string(relief.begin() + 65, relief.begin() + 65 + title.size()), title);
  auto height = [&](int column, int row) {
    size_t at = 128 + (static_cast<size_t>(10 - row) * 21 + column) * 2;
    return static_cast<int16_t>(u16(at));
  };
  // The pass at Z-2 is deeper than the one at Z-1 along y = 0; the edge x = 10 keeps Z-1.
  EXPECT_LT(height(5, 0), height(20, 5));
  EXPECT_EQ(height(5, 0), height(0, 0));
  EXPECT_EQ(height(20, 3), height(20, 5));
}

TEST_F(DinIsoTest, HostileInputEndsWithAResult) {
  std::mt19937 random(7);
  std::vector<std::string> inputs;
  std::string bytes(20000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  inputs.push_back(bytes);
  inputs.push_back(std::string(100000, 'X') + "\n");
  inputs.push_back("G1 X1 Y1 Z1 " + std::string(100000, '9') + "\n");
  inputs.push_back(std::string(5000, '\n') + "G2 X1 Y1 R0\nG3\nGGGG\nTTTT\nKKKK\n");
  const std::string big = "1000000000000000000000000000000";  // 1e30
  inputs.push_back("G1 X0 Y0 Z0\nG1 X" + big + " Y-" + big + " Z" + big + "\n");
  inputs.push_back("G1 X0 Y0 Z0\nG2 X10 Y0 R-" + big + "\nG3 X0 Y0 I" + big + " J0\n");
  std::string words;
  const char letters[] = "ABCFGIJKRSTXYZ(;[{ \t.-+0123456789\n";
  for (int k = 0; k < 30000; ++k) words += letters[random() % (sizeof letters - 1)];
  inputs.push_back(words);
  for (const std::string& input : inputs) {
    WriteText("P.ISO", input);
    rg::ResultState = 0;
    rg::ResetFileChannels();
    rg::ImportDinIsoProgram("P.ISO", 0.05f, 0.05f);
    EXPECT_TRUE(rg::ResultState == 0 || rg::ResultState == 1 || rg::ResultState == 911)
        << rg::ResultState;
  }
}

}  // namespace
