// Layouts of the patch files: the 16-character numbers, the 80-column lines, the flat relief
// written to VDA-FS and to the binary patch list.
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "export/bezier_patches.h"
#include "export/patch_files.h"
#include "export/vda_number.h"

namespace rg {
namespace {

TEST(BezierFiles, ScientificNumbers) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {12.5f, " 1.2500000E+0001"},
      {-0.25f, "-2.5000000E-0001"},
      {0.0f, " 0.0000000E+0000"},
      {-0.0f, " 0.0000000E+0000"},
      {1.0f, " 1.0000000E+0000"},
      {0.3f, " 3.0000001E-0001"},             // the single-precision value, 8 digits
      {123456789.0f, " 1.2345679E+0008"},     // rounded
      {0.000244140625f, " 2.4414062E-0004"},  // exact half: to the even digit
      {1e-40f, " 9.9999461E-0041"},           // denormal
      {-FLT_MAX, "-3.4028235E+0038"},
      // Never in a file as such: an overflow is written as the largest float, NaN as 0.
      {std::numeric_limits<float>::infinity(), " 3.4028235E+0038"},
      {std::numeric_limits<float>::quiet_NaN(), " 0.0000000E+0000"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatVdaNumber(c.value), c.text) << c.value;
}

// The digits come from integer arithmetic; the library's correctly rounded scientific form is
// the reference, over floats of every exponent and the neighbours of powers of ten.
TEST(BezierFiles, ScientificNumbersMatchTheLibrary) {
  auto reference = [](float v) {
    char buf[32];
    const auto res =
        std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 7);
    const std::string t(buf, res.ptr);  // d.ddddddde+XX
    const int exp = std::stoi(t.substr(10));
    char out[24];
    std::snprintf(out, sizeof out, "%c%sE%c%04d", v < 0 ? '-' : ' ', t.substr(0, 9).c_str(),
                  exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return std::string(out);
  };
  std::mt19937 rng(9);
  std::vector<float> values;
  for (int n = 0; n < 300000; ++n) {
    const uint32_t bits = rng() & 0xFFFFFFFFu;
    float v;
    std::memcpy(&v, &bits, 4);
    if (std::isfinite(v) && v != 0.0f) values.push_back(v);
  }
  for (int k = -45; k <= 38; ++k) {
    const float p = std::pow(10.0f, float(k));
    for (float v :
         {p, std::nextafter(p, 0.0f), std::nextafter(p, std::numeric_limits<float>::infinity())})
      values.push_back(v);
  }
  for (float v : {99999995.0f, 9.9999995f, 0.99999997f, 1e7f, 16777215.0f, FLT_MIN, FLT_TRUE_MIN})
    values.push_back(v);
  for (float v : values) ASSERT_EQ(FormatVdaNumber(v), reference(v)) << v;
}

TEST(BezierFiles, LinesAreEightyColumnsWithTheirCounter) {
  PatchOutput out;
  WriteVdaLine(out, "VDADAT    = END");
  out.lineCounter = 12345678;  // beyond seven digits only the last seven are shown
  WriteVdaLine(out, std::string(70, 'x'));
  const std::string text(out.bytes.begin(), out.bytes.end());
  EXPECT_EQ(text, "VDADAT    = END" + std::string(57, ' ') + "00000010\r\n" + std::string(70, 'x') +
                      "  23456780\r\n");
  EXPECT_EQ(out.lineCounter, 12345679);
}

// A flat relief of 61 x 61 points: 36 blocks of 11 (the last 5), each fits at once.
struct FlatFixture {
  std::vector<int16_t> cells = std::vector<int16_t>(61 * 61, 5);
  std::vector<const int16_t*> rows;
  PatchRelief relief;
  FlatFixture() {
    for (int r = 0; r < 61; ++r) rows.push_back(cells.data() + 61 * r);
    relief.rows = rows.data();
    relief.columns = relief.rowCount = relief.yRows = 61;
    relief.xStep = relief.yStep = 0.1f;
    relief.zStep = 0.01f;
    relief.xOrigin = 10.0f;
    relief.yOrigin = 20.0f;
    relief.zOrigin = 1.0f;
  }
  std::vector<uint8_t> Write(uint8_t format) {
    PatchOutput out;
    out.format = format;
    WritePatchFile(relief, 0.1f, out, 6);
    EXPECT_EQ(out.patchCount, 36);
    return out.bytes;
  }
};

std::vector<std::string> SplitLines(const std::vector<uint8_t>& bytes) {
  std::vector<std::string> lines;
  const std::string text(bytes.begin(), bytes.end());
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

TEST(BezierFiles, FlatReliefVdaFile) {
  FlatFixture fx;
  const std::vector<std::string> lines = SplitLines(fx.Write(2));
  ASSERT_EQ(lines.size(), 473u);
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_EQ(lines[k].size(), 80u) << k;
    char counter[24];
    std::snprintf(counter, sizeof counter, "%07zu0", k + 1);
    ASSERT_EQ(lines[k].substr(71), std::string(" ") + counter) << k;
  }
  auto content = [&](size_t k) {
    std::string c = lines[k].substr(0, 71);
    return c.substr(0, c.find_last_not_of(' ') + 1);
  };
  EXPECT_EQ(content(0), "VDADAT    = HEADER / 3");
  EXPECT_EQ(content(1), std::string(70, '*'));
  EXPECT_EQ(content(2), "VDAFS Version      : 2.0");
  EXPECT_EQ(content(3), std::string(70, '*'));
  EXPECT_EQ(content(4), "S0000001  = SURF / 1,1,0.,1.,0.,1.,4,4,");
  EXPECT_EQ(content(4 + 13 * 35), "S0000036  = SURF / 1,1,0.,1.,0.,1.,4,4,");
  EXPECT_EQ(content(472), "VDADAT    = END");
  EXPECT_EQ(lines[472].substr(72), "00004730");
  // The first patch, block (0, 0)-(11, 11) with net offsets 0, 4, 7, 11: x, y and z components
  // of a(0,0), a(0,1), ..., a(3,3), with the rounding of the single-precision net.
  const char* first[12] = {
      " 1.0000000E+0001, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 1.1999989E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      "-2.9999828E-0001, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 1.9999981E-0001, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 2.6000000E+0001,-1.1999989E+0000, 2.9999542E-0001,-1.9999695E-0001,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 1.0500000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000,",
      " 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000, 0.0000000E+0000",
  };
  for (int k = 0; k < 12; ++k) EXPECT_EQ(content(5 + k), first[k]) << k;
  // The last patch starts at column and row 55 and spans 5 cells (offsets 0, 2, 3, 5).
  EXPECT_EQ(
      content(5 + 13 * 35),
      std::string(" 1.5500000E+0001, 0.0000000E+0000, 0.0000000E+0000,") + " 0.0000000E+0000,");
  EXPECT_EQ(content(6 + 13 * 35).substr(0, 16), " 5.9999943E-0001");
}

TEST(BezierFiles, FlatReliefBinaryFileMatchesTheText) {
  FlatFixture fx;
  const std::vector<uint8_t> bin = fx.Write(4);
  ASSERT_EQ(bin.size(), 7504u);
  auto flt = [&](size_t at) {
    float v;
    std::memcpy(&v, &bin[at], 4);
    return v;
  };
  EXPECT_EQ(flt(0), 37.0f);
  EXPECT_EQ(flt(4), 0.0f);
  EXPECT_EQ(flt(12), 0.0f);
  // Every coefficient of every patch is the number the text file shows.
  const std::vector<std::string> lines = SplitLines(fx.Write(2));
  for (int p = 0; p < 36; ++p) {
    const size_t rec = 16 + 208 * size_t(p);
    EXPECT_EQ(flt(rec), 1.0f);
    EXPECT_EQ(flt(rec + 4), 1.0f);
    EXPECT_EQ(flt(rec + 8), 1.0f);
    EXPECT_EQ(flt(rec + 12), 0.0f);
    std::string numbers;
    for (int l = 0; l < 12; ++l) numbers += lines[5 + 13 * p + l].substr(0, 71);
    for (int k = 0; k < 48; ++k) {
      const std::string text = FormatVdaNumber(flt(rec + 16 + 4 * size_t(k)));
      ASSERT_NE(numbers.find(text), std::string::npos);
      EXPECT_EQ(numbers.substr(size_t(k / 4) * 71 + size_t(k % 4) * 17, 16), text) << p << " " << k;
    }
  }
}

}  // namespace
}  // namespace rg
