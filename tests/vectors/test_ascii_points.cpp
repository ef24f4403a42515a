/*
 * Checks the import of ASCII point lists from the inside out: a number, a line, the polyline
 * rules, whole files, the finished relief and at last the converter run as a program. The lower
 * tests call the parse functions on strings, which take what they read off the front of the line.
 * The file tests go through ReadList, which writes a list, has it turned into vector records and
 * reads those back, and Describe makes them comparable as one text. AsciiReader and ResultState
 * are globals that outlive a call, so tests that depend on a fresh value set it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "../common/converter.h"
#include "test_vector_file_fixture.h"
#include "vectors/ascii_points.h"
#include "vectors/vector_file.h"

using namespace rg;
using rgtest::ReadBytes;
using rgtest::ReadStoredRelief;
using rgtest::ReadVectors;
using rgtest::WriteBytes;

namespace {

class AsciiTest : public rgtest::ScratchDirTest {};

// Sends the text through a real file, so line ends and end of file are handled as in an import.
// The count starts at -1, which as a size_t matches no record count, so a reader that leaves it
// unset fails here.
std::vector<VectorRecord> ReadList(const std::string& text, int16_t rule) {
  WriteBytes("PTS.ASC", text);
  int32_t count = -1;
  ReadAsciiPointFile("PTS.ASC", "VekAR2.TMP", rule, count);
  std::vector<VectorRecord> records = ReadVectors("VekAR2.TMP");
  EXPECT_EQ(size_t(count), records.size());
  return records;
}

// "M x y" for a MoveTo, "D x y z" for a DrawTo3D.
std::string Describe(const std::vector<VectorRecord>& records) {
  std::string out;
  char buf[96];
  for (const VectorRecord& r : records) {
    if (r.code == MoveTo)
      std::snprintf(buf, sizeof buf, "M%g,%g ", double(r.x), double(r.y));
    else
      std::snprintf(buf, sizeof buf, "D%g,%g,%g ", double(r.x), double(r.y), double(r.z));
    out += buf;
  }
  // Each record adds a blank after itself; the last one goes so that the expected texts need none.
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace

// Each call takes one run off the front of the line together with the character that ends it, so
// "1.5 2" leaves "2". A malformed run is consumed as well: "1-2 3" fails but leaves "3", and the
// next call can go on from there.
TEST(ParseAsciiNumber, RunsOfNumberCharacters) {
  struct Case {
    const char* line;
    bool ok;
    float value;
    const char* rest;
  };
  const float inf = INFINITY;
  // Too large an exponent is no failure: 1E99999 gives infinity with its sign, and 1E-99999 gives
  // 0.
  const Case cases[] = {
      {"1.5 2", true, 1.5f, "2"},
      {"X-2.25Y3", true, -2.25f, "3"},  // letters separate; the Y goes with the run
      {"1.5e3 2", true, 1.5f, "3 2"},   // the small e ends the run and is consumed
      {"2E-1,", true, 0.2f, ""},
      {".5", true, 0.5f, ""},
      {"7.", true, 7.0f, ""},
      {"-0.1", true, -0.1f, ""},
      {"1-2 3", false, 0.0f, "3"},
      {"1.2.3", false, 0.0f, ""},
      {"1E x", false, 0.0f, "x"},
      {"+ 4", false, 0.0f, "4"},
      {"abc", false, 0.0f, ""},
      {"123456789012345678901234", true, 1.2345679e23f, ""},
      {"0.00000000000000000000000000000012345", true, 1.2345e-31f, ""},
      {"1E99999", true, inf, ""},
      {"-1E99999", true, -inf, ""},
      {"1E-99999", true, 0.0f, ""},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    // No case expects -99, so this shows that a refused run still sets the value, to 0.
    float value = -99.0f;
    EXPECT_EQ(ParseAsciiNumber(line, value), c.ok) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(line, c.rest) << c.line;
  }
}

// A line gives a point once three numbers are read, and what follows them is ignored. A comma
// separates, so "1,5 2,5 3,5" gives 1, 5 and 2. A line with too few numbers is noted as unreadable
// only while no new polyline is pending, which is why "1 2" appears twice with different results.
TEST(ParseAsciiPointLine, NumbersMarkersAndUnreadableLines) {
  struct Case {
    const char* line;
    bool pendingBefore;  // new-polyline flag before the line
    bool point;
    float x, y, z;
    bool pendingAfter, unreadable;
  };
  const Case cases[] = {
      {"1.5 2.5 3.5", false, true, 1.5f, 2.5f, 3.5f, false, false},
      {"X1.5 Y2.5 Z3.5", false, true, 1.5f, 2.5f, 3.5f, false, false},
      {"   4 5 6 and more text", false, true, 4, 5, 6, false, false},
      {"1,5 2,5 3,5", false, true, 1, 5, 2, false, false},
      {"1.5e3 2 3", false, true, 1.5f, 3, 2, false, false},
      {"1-2 3 4", false, false, 0, 0, 0, false, true},
      {"1 2", false, false, 0, 0, 0, false, true},
      {"1 2", true, false, 0, 0, 0, true, false},
      {"", false, false, 0, 0, 0, false, true},
      {"M02", false, false, 0, 0, 0, true, false},
      {"M 1 2 3", false, false, 0, 0, 0, true, false},  // M, blank and 1 go
      {"1 2 M 3", false, false, 0, 0, 0, true, false},
      {"NEWROW 1 2 3", false, true, 1, 2, 3, true, false},
      {"N10 1 2 3", false, true, 10, 1, 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The reader state is global; without a new one the unreadable flag of one case would show up
    // in the next.
    AsciiReader = AsciiPointState{};
    AsciiReader.newPolyline = c.pendingBefore;
    std::string line = c.line;
    EXPECT_EQ(ParseAsciiPointLine(line), c.point);
    if (c.point) {
      EXPECT_EQ(AsciiReader.x, c.x);
      EXPECT_EQ(AsciiReader.y, c.y);
      EXPECT_EQ(AsciiReader.z, c.z);
    }
    EXPECT_EQ(AsciiReader.newPolyline, c.pendingAfter);
    EXPECT_EQ(AsciiReader.unreadableLine, c.unreadable);
  }
}

// The value is rounded first and cut to 16 bits after: 65537 is 0x10001, of which 1 remains.
TEST(AsciiDirectionRule, RoundsHalfToEvenAndKeepsLow16Bits) {
  EXPECT_EQ(AsciiDirectionRule(2.0f), 2);
  EXPECT_EQ(AsciiDirectionRule(2.5f), 2);
  EXPECT_EQ(AsciiDirectionRule(3.5f), 4);
  EXPECT_EQ(AsciiDirectionRule(65537.0f), 1);
  EXPECT_EQ(AsciiDirectionRule(NAN), 0);
}

// Rule 2 starts a new polyline where X falls, 3 where X grows, 4 where Y falls and 5 where Y
// grows; rule 1 keeps one line. A new polyline is a move followed by a draw to the same point,
// since the move shows no Z. Under rule 2 the X values 0, 1, 0.5 draw on to 1 and then restart at
// 0.5; under rule 3 they restart at 1 and draw on to 0.5.
TEST_F(AsciiTest, DirectionRulesSplitPolylines) {
  struct Case {
    int16_t rule;
    const char* text;
    const char* records;
  };
  const Case cases[] = {
      {2, "0 0 1\n1 0 1\n0.5 0 1\n", "M0,0 D0,0,1 D1,0,1 M0.5,0 D0.5,0,1"},
      {3, "0 0 1\n1 0 1\n0.5 0 1\n", "M0,0 D0,0,1 M1,0 D1,0,1 D0.5,0,1"},
      {1, "0 0 1\n1 0 1\n0.5 0 1\n", "M0,0 D0,0,1 D1,0,1 D0.5,0,1"},
      {4, "0 0 1\n0 1 2\n0 0.5 3\n", "M0,0 D0,0,1 D0,1,2 M0,0.5 D0,0.5,3"},
      {5, "0 0 1\n0 1 2\n0 -1 3\n", "M0,0 D0,0,1 M0,1 D0,1,2 D0,-1,3"},
      // Other rules: only the first point and the first after each marker.
      {0, "0 0 1\n1 0 1\nNEWROW\n2 0 1\n3 0 1\n", "M0,0 D0,0,1 M2,0 D2,0,1"},
      {6, "0 0 1\n1 0 1\n", "M0,0 D0,0,1"},
      // Within 0.001 of the last written point: dropped whatever its Z.
      {1, "0 0 1\n0.0005 0.0005 9\n0.5 0 2\n", "M0,0 D0,0,1 D0.5,0,2"},
      // A skipped point under rule 6 still becomes the last written point.
      {6, "0 0 1\n5 0 1\n5.0005 0 1\nM\n1 1 1\n", "M0,0 D0,0,1 M1,1 D1,1,1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(ReadList(c.text, c.rule)), c.records) << "rule " << c.rule;
  }
}

TEST_F(AsciiTest, LineEndsLongLinesAndEndOfFile) {
  struct Case {
    const char* what;
    std::string text;
    const char* records;
  };
  // Five characters and 250 blanks fill the limit exactly, so "7 8 9" lies just beyond it. Taken
  // as a line of its own it would add a third point.
  const std::string longLine = "1 2 3" + std::string(250, ' ') + "7 8 9\n";  // 255 kept
  // The Ctrl-Z text is joined from two pieces because a 4 right after \x1a would be read as part
  // of the hex escape.
  const Case cases[] = {
      {"LF", "1 2 3\n4 5 6\n", "M1,2 D1,2,3 D4,5,6"},
      {"CR LF", "1 2 3\r\n4 5 6\r\n", "M1,2 D1,2,3 D4,5,6"},
      {"no final line end", "1 2 3\n4 5 6", "M1,2 D1,2,3 D4,5,6"},
      {"rest of a long line is skipped", longLine + "4 5 6\n", "M1,2 D1,2,3 D4,5,6"},
      {"Ctrl-Z ends the text", std::string("1 2 3\n\x1a") + "4 5 6\n", "M1,2 D1,2,3"},
      {"header line", "X Y Z\n1 2 3\n", "M1,2 D1,2,3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Describe(ReadList(c.text, 2)), c.records);
  }
}

// Lines that cross the reader's 64 KiB blocks, with CR LF ends and an overlong line among them.
TEST_F(AsciiTest, LinesAcrossReadBlocks) {
  std::string text;
  std::vector<float> xs;
  // 300000 characters span more than four blocks, and the varying line lengths move the block
  // edges to different places within a line. X grows by 0.01 per line, well above the 0.001 under
  // which a point is dropped as a repeat.
  for (int i = 0; text.size() < 300000; ++i) {
    if (i == 7000) text += "8 8 8" + std::string(400, ' ') + "9 9 9\r\n";  // 255 kept
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%02d 0 1\r\n", i / 100, i % 100);
    text += buf;
    xs.push_back(float(std::strtold(buf, nullptr)));
  }
  std::vector<VectorRecord> records = ReadList(text, 1);
  // The first point is a move and a draw; the long line gives one point.
  ASSERT_EQ(records.size(), xs.size() + 2);
  // Record 0 is the move, so point k stands in record k + 1: xs[6999] is in record 7000. The long
  // line takes 7001 and shifts the points after it by one more.
  EXPECT_EQ(records[7000].x, xs[6999]);
  EXPECT_EQ(records[7001].x, 8.0f);
  EXPECT_EQ(records[7002].x, xs[7000]);
  EXPECT_EQ(records.back().x, xs.back());
  // A line torn at a block edge could leave a piece with fewer than three numbers, which would set
  // this flag.
  EXPECT_FALSE(AsciiReader.unreadableLine);
}

TEST_F(AsciiTest, UnreadableLinesAreNotedAfterAPointOnly) {
  ReadList("x y z\n1 2 3\n", 2);
  EXPECT_FALSE(AsciiReader.unreadableLine);
  ReadList("1 2 3\nbad\n4 5 6\n", 2);
  EXPECT_TRUE(AsciiReader.unreadableLine);
}

// The name has two points, and the middle part V2 drops out of the title. The points span 1 by
// 0.5, which at a step of 0.05 gives the 20 columns and 10 rows.
TEST_F(AsciiTest, ImportBuildsTheReliefWithItsTitle) {
  WriteBytes("PARTS.V2.ASC", "0 0 0\n1 0 -1\n1 0.5 0\n");
  ImportAsciiPoints("PARTS.V2.ASC", 0.05f, 0.05f, 1.0f);
  ASSERT_EQ(ResultState, 0);
  rgtest::StoredRelief r = ReadStoredRelief("RELAR0.TMR");
  EXPECT_EQ(ReliefName(r.header), "Import ASCII PARTS.ASC");
  ASSERT_EQ(r.header.columnCount, 20);
  ASSERT_EQ(r.header.rowCount, 10);
  // KeepHigher from the highest Z down: (1, 0) at z -1 is the deepest point.
  EXPECT_EQ(r.At(19, 9), 10000);
  // Row 9 holds y = 0, so this is the point (0, 0) at z 0, the highest in the list. Lower Z means
  // a larger stored number.
  EXPECT_EQ(r.At(0, 9), 0);
}

// None of the texts has three numbers on one line; "1 2" and "3 4" show that numbers are not
// gathered across lines. ResultState holds 912 where the job file of a list without points says
// FEHLER=12.
TEST_F(AsciiTest, NothingReadGivesCode12) {
  const char* texts[] = {"", "1", "just text\nand more\n", "1 2\n3 4\n", "M\nNEWROW\n"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    WriteBytes("PTS.ASC", text);
    // The case before leaves 912 here, which would hide an import that sets nothing.
    ResultState = 0;
    ImportAsciiPoints("PTS.ASC", 0.05f, 0.05f, 2.0f);
    EXPECT_EQ(ResultState, 912);
    EXPECT_FALSE(std::filesystem::exists("RELAR0.TMR"));
  }
  ResultState = 0;
  ImportAsciiPoints("MISSING.ASC", 0.05f, 0.05f, 2.0f);
  EXPECT_EQ(ResultState, 912);
}

namespace {

// Runs the converter on one point list in the scratch directory; returns the job file after it.
std::string RunJob(const std::string& source, const std::string& extra = "") {
  // The job file is both order and answer: the converter's result line is looked for in the same
  // file, so it is read again only after the run.
  WriteBytes("MorvexDa.TXT", "QUELLE=" + source + "\r\n" + extra);
  // The timeout command ends a hanging converter after 120 seconds with a nonzero exit code, so
  // the test fails instead of blocking.
  EXPECT_EQ(rgtest::RunConverter(".", "timeout 120 "), 0) << source;
  std::vector<uint8_t> job = ReadBytes("MorvexDa.TXT");
  return std::string(job.begin(), job.end());
}

}  // namespace

TEST_F(AsciiTest, JobResultLines) {
  WriteBytes("GOOD.ASC", "0 0 1\r\n2 1 0\r\n");
  EXPECT_NE(RunJob("GOOD.ASC").find("FEHLER=0\r\n"), std::string::npos);
  EXPECT_EQ(ReliefName(ReadStoredRelief("RELAR0.TMR").header), "Import ASCII GOOD.ASC");
  WriteBytes("TEXT.ASC", "no points here\n");
  EXPECT_NE(RunJob("TEXT.ASC").find("FEHLER=12\r\n"), std::string::npos);
  // A grid too large for the relief: refused with code 1, the old relief kept.
  std::vector<uint8_t> before = ReadBytes("RELAR0.TMR");
  // The bytes taken before this run are those of the relief from GOOD.ASC, which the run of
  // TEXT.ASC has already followed.
  WriteBytes("WIDE.ASC", "0 0 1\n1 0 0\n1 5000 0\n");
  // The line end belongs to the search text: "FEHLER=1" alone would also be found in "FEHLER=12".
  EXPECT_NE(RunJob("WIDE.ASC").find("FEHLER=1\r\n"), std::string::npos);
  EXPECT_EQ(ReadBytes("RELAR0.TMR"), before);
}

// Every real point list converts and leaves a result line.
TEST_F(AsciiTest, CorpusFilesConvert) {
  const std::filesystem::path corpus =
      std::filesystem::path(RG_SOURCE_DIR) / ".." / "shared" / "corpus" / "asc";
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // The job names its source without a directory and the converter runs in the scratch
    // directory, so each list is copied there first.
    std::filesystem::copy_file(entry.path(), name,
                               std::filesystem::copy_options::overwrite_existing);
    const std::string job = RunJob(name);
    // Any result code will do, since a real list may rightly be refused; what counts is that the
    // run ends with an answer.
    EXPECT_NE(job.find("FEHLER="), std::string::npos) << name;
    std::filesystem::remove(name);
    ++files;
  }
  // A corpus directory without files fails here instead of passing with nothing tested.
  EXPECT_GT(files, 0);
}

// The fast conversions must give exactly what the decimal value rounded to extended precision
// and then to single precision gives, near float midpoints too.
TEST(ParseAsciiNumber, MatchesExtendedThenSingleRounding) {
  // The fixed start value gives the same texts in every run. It must not be 0, because shifts and
  // exclusive ors of 0 only give 0 again.
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  // 16777217 lies midway between the floats 16777216 and 16777218 and goes to the even 16777216;
  // 16777219 goes up to 16777220 by the same rule.
  std::vector<std::string> texts = {"16777217",
                                    "16777219",
                                    "0.1",
                                    "33554435",
                                    "8388609.5",
                                    "1.00000005960464477539",
                                    "0.30000001192092895508"};
  for (int n = 0; n < 200000; ++n) {
    const uint64_t r = next();
    const int digits = 1 + int(r % 18);
    std::string s = (r >> 8) % 3 == 0 ? "-" : "";
    std::string body;
    for (int i = 0; i < digits; ++i) body += char('0' + next() % 10);
    // The point may stand at either end: three digits give ".123" for 0 and "123." for 3.
    const int point = int((r >> 16) % (digits + 1));
    body.insert(size_t(point), ".");
    s += body;
    if ((r >> 24) % 5 == 0) s += "E" + std::to_string(int((r >> 32) % 61) - 30);
    texts.push_back(s);
  }
  // Floats and midpoints between neighbouring floats, printed exactly.
  for (int n = 0; n < 20000; ++n) {
    const float f = float(next() % 100000000) / 1024.0f;
    const double mid = (double(f) + double(std::nextafter(f, 1e30f))) / 2;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", mid);
    texts.push_back(buf);
    // Nine significant digits are enough to tell any two floats apart, so this text must read back
    // as f itself.
    std::snprintf(buf, sizeof buf, "%.9g", double(f));
    texts.push_back(buf);
  }
  int checked = 0;
  for (const std::string& text : texts) {
    // The number parser takes only a capital E as an exponent and would stop at a small one, which
    // %g writes for very small values.
    std::string e = text;
    for (char& c : e)
      if (c == 'e') c = 'E';
    std::string lower = e;
    for (char& c : lower)
      if (c == 'E') c = 'e';
    const float expected = float(std::strtold(lower.c_str(), nullptr));
    std::string line = e + " ";
    float value = 0;
    if (!ParseAsciiNumber(line, value)) continue;  // "." alone and the like
    // Comparing the bytes also tells -0 from 0, which == would treat as equal.
    ASSERT_EQ(std::memcmp(&value, &expected, 4), 0) << text << " " << value << " " << expected;
    ++checked;
  }
  // Refused texts are skipped above, so without this a parser that refuses everything would pass.
  // About 240000 texts go in.
  EXPECT_GT(checked, 200000);
}
