// PCX and BMP reliefs: decoding rules, header tests, exact exported bytes, round trips, and the
// images of the reader people use (Pillow) in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/channels.h"
#include "images/images.h"
#include "platform/globals.h"
#include "relief/relief_file.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace fs = std::filesystem;
using namespace rg;
using namespace rgtest;

namespace {

// A relief file as the work file holds it: header, then rows top first.
struct Relief {
  ReliefHeader header;
  std::vector<std::vector<int16_t>> rows;  // file order
};

// Reads a relief file back for checking. The rows come from the length of the file and not from
// header.rowCount, so a test can compare the two separately. A file under 128 bytes gives no rows
// and leaves the header undecoded.
Relief Load(const std::string& name) {
  Relief r;
  Bytes b = ReadBytes(name);
  if (b.size() < 128) return r;
  DecodeReliefHeader(b.data(), r.header);
  const size_t cols = r.header.columnCount;
  size_t at = 128;
  // Only whole rows are taken, so a partial row at the end is dropped. The test for cols > 0 also
  // keeps the loop finite: with zero columns, at would never advance.
  while (cols > 0 && at + 2 * cols <= b.size()) {
    std::vector<int16_t> row(cols);
    for (size_t i = 0; i < cols; ++i) row[i] = int16_t(Get16(b, at + 2 * i));
    r.rows.push_back(row);
    at += 2 * cols;
  }
  return r;
}

// Writes a relief for the export tests. The lowest and highest heights are stored as passed and
// not worked out from the rows; they are the range the expected greys are based on. The column
// count comes from the first row, so all rows must have the same length.
void Store(const std::string& name, const std::vector<std::vector<int16_t>>& rows, float xStep,
           float yStep, int16_t lowest, int16_t highest) {
  ReliefHeader h = ReliefHeaderOfSize(uint16_t(rows.empty() ? 0 : rows[0].size()),
                                      uint16_t(rows.size()), xStep, yStep, 0.01f);
  h.lowestHeight = lowest;
  h.highestHeight = highest;
  std::vector<int16_t> cells;
  for (const auto& row : rows) cells.insert(cells.end(), row.begin(), row.end());
  WriteBytes(name, ReliefFileBytes(h, cells));
}

// Builds the 128 header bytes only; callers append the coded pixels. PCX stores the corners of the
// box inclusively, so width 4 at xmin 0 gives xmax 3. A negative width makes an inverted box: xmin
// 10 and width -5 give xmax 4.
Bytes PcxHeader(int bpp, int encoding, int planes, int width, int height, int bytesPerLine,
                int hdpi, int vdpi, int xmin = 0, int ymin = 0) {
  Bytes h(128, 0);
  h[0] = 10;
  h[1] = 5;
  h[2] = uint8_t(encoding);
  h[3] = uint8_t(bpp);
  Put16(h, 4, uint16_t(xmin));
  Put16(h, 6, uint16_t(ymin));
  Put16(h, 8, uint16_t(xmin + width - 1));
  Put16(h, 10, uint16_t(ymin + height - 1));
  Put16(h, 12, uint16_t(hdpi));
  Put16(h, 14, uint16_t(vdpi));
  h[65] = uint8_t(planes);
  Put16(h, 66, uint16_t(bytesPerLine));
  return h;
}

// Builds an uncompressed 8-bit BMP. The pixels start at 1078 = 14 (file header) + 40 (info header)
// + 256 * 4 (palette). The palette stays all zero, so a test that gets its heights back shows that
// the import uses the pixel indices and not the palette colours.
Bytes BmpFile(int width, int height, const std::vector<std::vector<uint8_t>>& topDown, int ppmX,
              int ppmY) {
  // Rows are rounded up to a multiple of 4 bytes: width 5 gives 8 / 4 * 4 = 8.
  const int padded = (width + 3) / 4 * 4;
  Bytes b(1078, 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 10, 1078);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(width));
  Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1);
  Put16(b, 28, 8);
  Put32(b, 38, uint32_t(ppmX));
  Put32(b, 42, uint32_t(ppmY));
  // BMP stores the bottom row first, hence the backward walk. The index is signed because the loop
  // ends at -1, which an unsigned counter could not reach.
  for (int r = int(topDown.size()) - 1; r >= 0; --r) {
    for (int i = 0; i < padded; ++i) b.push_back(i < width ? topDown[r][i] : 0);
  }
  // The file size can be filled in only now that every row has been appended.
  Put32(b, 2, uint32_t(b.size()));
  return b;
}

class ImageTest : public ScratchDirTest {};

}  // namespace

// A run is coded as 192 + count followed by the value, so 5 5 5 becomes 195 5. Because 63 is the
// largest count, 64 nines give 255 9 and then a lone 9, which is below 192 and can stand as a
// plain byte.
TEST(PcxLine, RunCoding) {
  struct Case {
    std::vector<uint8_t> values;
    std::vector<uint8_t> coded;
  } cases[] = {
      {{1, 2, 3}, {1, 2, 3}},
      {{5, 5, 5, 7}, {195, 5, 7}},
      {{200}, {193, 200}},  // a value of 192 or more is always a run
      {{191, 192}, {191, 193, 192}},
      {std::vector<uint8_t>(64, 9), {255, 9, 9}},  // runs of at most 63
      {std::vector<uint8_t>(126, 0), {255, 0, 255, 0}},
  };
  for (const auto& c : cases) {
    // Twice the input is the worst case: a line of differing values of 192 or more needs two bytes
    // for each.
    std::vector<uint8_t> out(2 * c.values.size());
    const int32_t n = EncodePcxLine(c.values.data(), int32_t(c.values.size()), out.data());
    out.resize(size_t(n));
    EXPECT_EQ(out, c.coded);
  }
}

// The arguments are height, lowest and highest, and the result is (height - lowest) * 255 /
// (highest - lowest). For 500 in 0..1000 that is 127.5, cut to 127. For -32767 in 0..255 the
// quotient is -32767, or 0x8001 in 16 bits, whose low byte is 1. For -1 in 0..2 it is -127.5, cut
// to -127; rounding down would give -128 and a different byte.
TEST(GreyMapping, TruncatesAndKeepsLowBits) {
  EXPECT_EQ(GreyLevel(500, 0, 1000), 127);
  EXPECT_EQ(GreyLevel(1000, 0, 1000), 255);
  EXPECT_EQ(GreyLevel(0, 0, 1000), 0);
  EXPECT_EQ(GreyLevel(7, 7, 7), 0);               // one height: every grey is 0
  EXPECT_EQ(GreyLevel(-32767, 0, 255), 1);        // below the lowest: -8355585 -> low 8 bits
  EXPECT_EQ(GreyLevel(-1, 0, 2), uint8_t(-127));  // truncation toward zero
}

TEST_F(ImageTest, Pcx8BitRunsAndSteps) {
  // 4 x 2 image, 72 dpi across, 0 dpi down; a run byte of 192 (count 0) writes its value once.
  Bytes f = PcxHeader(8, 1, 1, 4, 2, 4, 72, 0);
  const uint8_t data[] = {195, 9,   17,           // 9 9 9 17
                          192, 200, 1,  196, 3};  // 200, 1, then 3 3 3 3 (the run overshoots)
  f.insert(f.end(), std::begin(data), std::end(data));
  WriteBytes("IMG.PCX", f);
  ImportPcx("IMG.PCX", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  ASSERT_EQ(r.header.columnCount, 4);
  ASSERT_EQ(r.header.rowCount, 2);
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<int16_t>{9, 9, 9, 17}));
  EXPECT_EQ(r.rows[1], (std::vector<int16_t>{200, 1, 3, 3}));
  EXPECT_EQ(r.header.highestHeight, 200);
  // The smallest pixel is 1, yet the lowest height is 0: the 8-bit PCX import does not take it
  // from the pixels, while the BMP import does.
  EXPECT_EQ(r.header.lowestHeight, 0);
  // Steps are millimetres per dot, 25.4 / 72 = 0.353 here. With 0 dpi there is nothing to divide
  // by and the step becomes 1.
  EXPECT_FLOAT_EQ(r.header.xStep, float(25.4L / 72));
  EXPECT_EQ(r.header.yStep, 1.0f);
  EXPECT_EQ(r.header.zStep, 0.01f);
  EXPECT_EQ(r.header.formatByte, 0);
  // The two imports fill the names differently: PCX stores a fixed name and puts the file name
  // without extension in the label, while BMP stores the whole file name as the name.
  EXPECT_EQ(ReliefName(r.header), "PCX");
  EXPECT_EQ(ReliefLabel(r.header), "IMG");
  EXPECT_EQ(ResultState, 0);
}

// With encoding byte 0 no byte is a run marker. Under run coding, 200 would mean eight times the
// value 201.
TEST_F(ImageTest, Pcx8BitPlainEncodingTakesEveryByte) {
  Bytes f = PcxHeader(8, 0, 1, 3, 1, 3, 0, 0);
  const uint8_t data[] = {200, 201, 5};
  f.insert(f.end(), std::begin(data), std::end(data));
  WriteBytes("RAW.PCX", f);
  ImportPcx("RAW.PCX", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<int16_t>{200, 201, 5}));
}

TEST_F(ImageTest, Pcx4BitConsumesBytesPerLine) {
  // Width 5, bytes per line 4: every line takes exactly 4 bytes (8 nibbles), 5 are kept.
  Bytes f = PcxHeader(4, 1, 1, 5, 2, 4, 0, 0);
  // The high nibble comes first. Line one yields 1 to 8, of which 6, 7 and 8 are dropped. In line
  // two 194 repeats 0xAB twice, giving 10 11 10 11, and 0x01 supplies the final 0. A decoder that
  // stopped after the three bytes needed for five pixels would start line two at 0x78.
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 194, 0xAB, 0x01, 0x23};
  f.insert(f.end(), std::begin(data), std::end(data));
  WriteBytes("F4.PCX", f);
  ImportPcx("F4.PCX", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  ASSERT_EQ(r.rows.size(), 2u);
  EXPECT_EQ(r.rows[0], (std::vector<int16_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.rows[1], (std::vector<int16_t>{10, 11, 10, 11, 0}));
  EXPECT_EQ(r.header.highestHeight, 11);
}

TEST_F(ImageTest, Pcx1BitPlanesCombine) {
  // One plane: heights 0/1, highest 1 even without a set bit.
  Bytes mono = PcxHeader(1, 1, 1, 10, 1, 2, 0, 0);
  mono.push_back(0);
  mono.push_back(0);
  WriteBytes("MONO.PCX", mono);
  ImportPcx("MONO.PCX", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], std::vector<int16_t>(10, 0));
  EXPECT_EQ(r.header.highestHeight, 1);

  // Two planes: plane 1 adds 1, plane 2 adds 2; a run of count 0 consumes nothing.
  Bytes two = PcxHeader(1, 1, 2, 8, 1, 1, 0, 0);
  // Plane 1 is 0xAA (10101010) and plane 2 is 0x33 (00110011), so the first four pixels are 1, 0,
  // 1 + 2 and 2. The pair 192, 0xFF is read but fills no pixels, unlike in 8-bit images, where a
  // run of count 0 still writes its value once.
  const uint8_t data[] = {0xAA, 192, 0xFF, 0x33};
  two.insert(two.end(), std::begin(data), std::end(data));
  WriteBytes("TWO.PCX", two);
  ImportPcx("TWO.PCX", "RELAR0.TMR");
  r = Load("RELAR0.TMR");
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<int16_t>{1, 0, 3, 2, 1, 0, 3, 2}));
  EXPECT_EQ(r.header.highestHeight, 3);
}

// Once a full PCX header has been read, a refused image leaves a relief file of exactly 128 bytes,
// which ReliefExists must not accept as a relief. The last case has a valid header and fails only
// because no row follows it.
TEST_F(ImageTest, PcxRefusalsLeaveHeaderOnly) {
  struct Case {
    const char* what;
    Bytes file;
  } cases[] = {
      {"2 bits", PcxHeader(2, 1, 1, 4, 4, 1, 0, 0)},
      {"24 bits", PcxHeader(24, 1, 1, 4, 4, 12, 0, 0)},
      {"wider than a row", PcxHeader(8, 1, 1, 20000, 1, 20000, 0, 0)},
      {"lines wider than a row", PcxHeader(8, 1, 1, 10, 1, 30000, 0, 0)},
      {"no bytes per line", PcxHeader(8, 1, 1, 10, 4, 0, 0, 0)},
      {"taller than a relief", PcxHeader(8, 1, 1, 10, 20000, 10, 0, 0)},
      {"no planes", PcxHeader(1, 1, 0, 8, 4, 1, 0, 0)},
      {"255 planes", PcxHeader(1, 1, 255, 8, 1, 1, 0, 0)},
      {"inverted box", PcxHeader(8, 1, 1, -5, 1, 1, 0, 0, 10, 0)},
      {"no data", PcxHeader(8, 1, 1, 4, 4, 4, 0, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes("BAD.PCX", c.file);
    ImportPcx("BAD.PCX", "RELAR0.TMR");
    EXPECT_EQ(fs::file_size("RELAR0.TMR"), 128u);
    EXPECT_FALSE(ReliefExists("RELAR0.TMR"));
  }
  WriteBytes("SHORT.PCX", Bytes(100, 10));  // header shorter than 128 bytes: empty relief file
  ImportPcx("SHORT.PCX", "RELAR0.TMR");
  EXPECT_EQ(fs::file_size("RELAR0.TMR"), 0u);
}

TEST_F(ImageTest, PcxTruncatedKeepsRowsSoFar) {
  Bytes f = PcxHeader(8, 1, 1, 2, 3, 2, 0, 0);
  // 7 and 8 complete the first line. 194 asks for two more pixels, but the file ends before their
  // value, so the second line is not stored.
  const uint8_t data[] = {7, 8, 194};  // second line: a run byte without its value
  f.insert(f.end(), std::begin(data), std::end(data));
  WriteBytes("CUT.PCX", f);
  ImportPcx("CUT.PCX", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  // The header counts the rows stored, not the three the image declared.
  EXPECT_EQ(r.header.rowCount, 1);
  // LastImportRows describes the import that has just run and is the only place here where the
  // declared count of 3 survives, since the header now says 1.
  EXPECT_EQ(LastImportRows.declared, 3u);
  EXPECT_EQ(LastImportRows.stored, 1u);
  ASSERT_EQ(r.rows.size(), 1u);
  EXPECT_EQ(r.rows[0], (std::vector<int16_t>{7, 8}));
  EXPECT_EQ(r.header.highestHeight, 8);
}

TEST_F(ImageTest, BmpImportReadsBottomUpRows) {
  // 5 x 3 (rows padded to 8 bytes), 0 pixels per metre across, 2000 down.
  std::vector<std::vector<uint8_t>> img = {
      {10, 20, 30, 40, 50}, {1, 2, 3, 4, 5}, {9, 9, 9, 9, 250}};
  WriteBytes("IMG.BMP", BmpFile(5, 3, img, 0, 2000));
  ImportBmp("IMG.BMP", "RELAR0.TMR");
  Relief r = Load("RELAR0.TMR");
  ASSERT_EQ(r.header.columnCount, 5);
  ASSERT_EQ(r.header.rowCount, 3);
  ASSERT_EQ(r.rows.size(), 3u);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(r.rows[k], std::vector<int16_t>(img[k].begin(), img[k].end()));
  EXPECT_EQ(r.header.lowestHeight, 1);
  EXPECT_EQ(r.header.highestHeight, 250);
  // Steps are 1000 / pixels per metre, so 2000 gives 0.5. A density of 0 gives 1000, the same as
  // one pixel per metre.
  EXPECT_EQ(r.header.xStep, 1000.0f);
  EXPECT_EQ(r.header.yStep, 0.5f);
  EXPECT_EQ(r.header.formatByte, 1);
  EXPECT_EQ(ReliefName(r.header), "IMG.BMP");
}

// Each case spoils one field of an otherwise good file, so the refusal can only come from that
// field. A refused BMP leaves an empty file, not the bare 128-byte header a refused PCX leaves.
// The value 0x4142 is stored low byte first as "BA", so only the second letter of the type is
// wrong.
TEST_F(ImageTest, BmpHeaderTestsRefuse) {
  std::vector<std::vector<uint8_t>> img = {{1, 2, 3, 4}};
  struct Case {
    const char* what;
    size_t at;
    int bytes;
    uint32_t value;
  } cases[] = {
      {"type", 0, 2, 0x4142},
      {"planes", 26, 2, 2},
      {"24 bits", 28, 2, 24},
      {"RLE", 30, 4, 1},
      {"width 8192", 18, 4, 8192},
      {"negative width", 18, 4, uint32_t(-4)},
      {"top-down", 22, 4, uint32_t(-1)},
      {"no rows", 22, 4, 0},
      {"2^31 rows", 22, 4, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = BmpFile(4, 1, img, 2835, 2835);
    // The width of the patch matters: four bytes written at offset 26 would also overwrite the
    // bits per pixel at 28.
    if (c.bytes == 2)
      Put16(f, c.at, uint16_t(c.value));
    else
      Put32(f, c.at, c.value);
    WriteBytes("BAD.BMP", f);
    ImportBmp("BAD.BMP", "RELAR0.TMR");
    EXPECT_EQ(fs::file_size("RELAR0.TMR"), 0u);
  }
  // A truncated pixel area keeps the rows read so far (the top rows are read first).
  Bytes f = BmpFile(4, 3, {{1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}}, 2835, 2835);
  f.resize(1078 + 4 + 2);  // bottom row whole, the rest cut
  WriteBytes("CUT.BMP", f);
  ImportBmp("CUT.BMP", "RELAR0.TMR");
  // The whole row left in the file is the bottom one, 3 3 3 3. The top row would start at 1078 + 2
  // * 4, past the cut, so the import stops before storing anything.
  EXPECT_TRUE(Load("RELAR0.TMR").rows.empty());
}

TEST_F(ImageTest, PcxExportBytes) {
  // 3 columns, heights 0..1000: xmax 4, bytes per line 4, every line ends with a grey 0.
  Store("RELAR0.TMR", {{0, 500, 1000}, {1000, 1000, 1000}}, 0.1f, 0.2f, 0, 1000);
  ExportPcx("RELAR0.TMR", "OUT.PCX");
  Bytes p = ReadBytes("OUT.PCX");
  // The first line takes 5 bytes (0, 127, 193 255, 0) and the second 3 (195 255, 0). The palette
  // adds a marker byte and 256 * 3 colour bytes, 769 in all.
  ASSERT_EQ(p.size(), 128u + 5 + 3 + 769);
  EXPECT_EQ(p[0], 10);
  EXPECT_EQ(p[1], 5);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(p[3], 8);
  // The box starts at 1, not 0, so xmax 4 means four pixels: three columns and the added grey 0.
  EXPECT_EQ(Get16(p, 4), 1);
  EXPECT_EQ(Get16(p, 6), 1);
  EXPECT_EQ(Get16(p, 8), 4);
  EXPECT_EQ(Get16(p, 10), 2);
  // Dots per inch are 25.4 / step: 254 for 0.1 and 127 for 0.2.
  EXPECT_EQ(Get16(p, 12), 254);
  EXPECT_EQ(Get16(p, 14), 127);
  EXPECT_EQ(p[65], 1);
  EXPECT_EQ(Get16(p, 66), 4);
  EXPECT_EQ(Get16(p, 68), 2);
  const Bytes lines(p.begin() + 128, p.begin() + 136);
  EXPECT_EQ(lines, (Bytes{0, 127, 193, 255, 0, 195, 255, 0}));
  // The marker 12 comes right after the coded lines, and palette entry i follows at 137 + 3 * i.
  EXPECT_EQ(p[136], 12);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(p[137 + 3 * i], i);
    ASSERT_EQ(p[139 + 3 * i], i);
  }
}

TEST_F(ImageTest, BmpExportBytes) {
  Store("RELAR0.TMR", {{0, 100, 200}, {50, 50, 50}}, 0.5f, 0.0f, 0, 200);
  ExportBmp("RELAR0.TMR", "OUT.BMP");
  Bytes b = ReadBytes("OUT.BMP");
  ASSERT_EQ(b.size(), 1078u + 4 * 2);
  EXPECT_EQ(Get32(b, 2), 1078u + 8);
  EXPECT_EQ(Get32(b, 10), 1078u);
  EXPECT_EQ(Get32(b, 14), 40u);
  EXPECT_EQ(Get32(b, 18), 3u);
  EXPECT_EQ(Get32(b, 22), 2u);
  EXPECT_EQ(Get32(b, 34), 8u);
  EXPECT_EQ(Get32(b, 38), 2000u);
  EXPECT_EQ(Get32(b, 42), 0u);  // Y step 0 (unrepaired): 0 pixels per metre
  EXPECT_EQ(Get32(b, 46), 256u);
  // The palette starts at 54 = 14 + 40 with four bytes per entry, the fourth being 0. Entry 77
  // must hold grey 77 for the pixel bytes to show as greys.
  EXPECT_EQ(b[54 + 4 * 77], 77);
  EXPECT_EQ(b[54 + 4 * 77 + 3], 0);
  const Bytes rows(b.begin() + 1078, b.end());
  // The bottom row is 50 * 255 / 200 = 63.75, cut to 63. In the top row 100 gives 127.5, cut to
  // 127.
  EXPECT_EQ(rows, (Bytes{63, 63, 63, 0, 0, 127, 255, 0}));  // bottom row first, padded
}

// Heights 0 to 255 with the same limits map to themselves (height * 255 / 255), so no rounding can
// hide a misplaced pixel. The rows from 192 up also send single high values through the PCX run
// coding.
TEST_F(ImageTest, RoundTripsKeepHeights) {
  std::vector<std::vector<int16_t>> rows(16, std::vector<int16_t>(16));
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) rows[r][c] = int16_t(r * 16 + c);
  Store("SRC.TMR", rows, 0.1f, 0.2f, 0, 255);

  ExportBmp("SRC.TMR", "A.BMP");
  ImportBmp("A.BMP", "RELAR0.TMR");
  Relief b = Load("RELAR0.TMR");
  EXPECT_EQ(b.rows, rows);
  EXPECT_NEAR(b.header.xStep, 0.1, 1e-4);
  EXPECT_NEAR(b.header.yStep, 0.2, 1e-4);

  ExportPcx("SRC.TMR", "A.PCX");
  ImportPcx("A.PCX", "RELAR0.TMR");
  Relief p = Load("RELAR0.TMR");
  ASSERT_EQ(p.header.columnCount, 17);  // one column of height 0 added on the right
  ASSERT_EQ(p.rows.size(), 16u);
  for (int r = 0; r < 16; ++r) {
    std::vector<int16_t> expect = rows[r];
    expect.push_back(0);
    EXPECT_EQ(p.rows[r], expect);
  }
  EXPECT_NEAR(p.header.xStep, 0.1, 0.001);  // within the rounding of dots per inch
}

// ---- the images people open them with -----------------------------------------------------

namespace {

// Debian's interpreter with Pillow; the tests skip without it except in CI.
bool HavePillow() { return std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0; }

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper they would leave only the helper and the test would go on. With CI set, FAIL returns
// before the skip is reached.
#define REQUIRE_PILLOW()                                               \
  do {                                                                 \
    if (!HavePillow()) {                                               \
      if (std::getenv("CI")) FAIL() << "python3-pil is missing in CI"; \
      GTEST_SKIP() << "python3-pil not installed";                     \
    }                                                                  \
  } while (0)

// Runs the script in the current directory and returns the status of the shell command; 0 means
// that no assert or exception ended it. Both output streams go to py.out, which the next run
// overwrites.
int Python(const std::string& script) {
  WriteBytes("check.py", Bytes(script.begin(), script.end()));
  return std::system("/usr/bin/python3 check.py > py.out 2>&1");
}

// Gives the output of the last Python call. The tests stream it into an ASSERT, so it is read only
// when that assertion fails.
std::string PyOut() {
  Bytes b = ReadBytes("py.out");
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST_F(ImageTest, PillowWrittenImagesImport) {
  REQUIRE_PILLOW();
  ASSERT_EQ(Python(R"(
from PIL import Image
w, h = 37, 23
px = [((x * 7 + y * 13) % 256) for y in range(h) for x in range(w)]
img = Image.new('L', (w, h)); img.putdata(px)
img.save('L.BMP', dpi=(254, 127))
img.save('L.PCX', dpi=(127, 254))
pal = img.convert('P'); pal.putdata(px); pal.save('P.BMP')
mono = Image.new('1', (w, h)); mono.putdata([255 if (x + y) % 3 == 0 else 0 for y in range(h) for x in range(w)])
mono.save('M.PCX')
open('px.txt', 'w').write(' '.join(map(str, px)))
)"),
            0)
      << PyOut();
  // These must match w and h in the script. The pixel values themselves come through px.txt. A
  // width of 37 is no multiple of 4, so the BMP rows carry padding that the import has to skip.
  const int w = 37, h = 23;
  std::vector<int16_t> px;
  {
    std::ifstream in("px.txt");
    int v;
    while (in >> v) px.push_back(int16_t(v));
  }
  // L.PCX has to stay last: the step checks after the loop load the RELAR0.TMR that its import
  // leaves behind.
  for (const char* name : {"L.BMP", "P.BMP", "L.PCX"}) {
    SCOPED_TRACE(name);
    if (std::string(name).find(".BMP") != std::string::npos)
      ImportBmp(name, "RELAR0.TMR");
    else
      ImportPcx(name, "RELAR0.TMR");
    Relief r = Load("RELAR0.TMR");
    ASSERT_EQ(r.header.columnCount, w);
    ASSERT_EQ(r.header.rowCount, h);
    ASSERT_EQ(r.rows.size(), size_t(h));
    for (int y = 0; y < h; ++y)
      EXPECT_EQ(r.rows[y], std::vector<int16_t>(px.begin() + y * w, px.begin() + (y + 1) * w));
    EXPECT_EQ(r.header.zStep, 0.01f);
  }
  Relief lb = Load("RELAR0.TMR");  // L.PCX: steps from the dots per inch the writer stored
  const Bytes pcx = ReadBytes("L.PCX");
  // The expected step is worked out from the density in the file's own header, so the check does
  // not depend on how Pillow stores the requested dpi.
  EXPECT_FLOAT_EQ(lb.header.xStep, float(25.4L / Get16(pcx, 12)));
  EXPECT_FLOAT_EQ(lb.header.yStep, float(25.4L / Get16(pcx, 14)));
  ImportBmp("L.BMP", "RELAR0.TMR");
  lb = Load("RELAR0.TMR");
  EXPECT_NEAR(lb.header.xStep, 0.1, 1e-3);  // 254 dpi = 10000 pixels per metre
  EXPECT_NEAR(lb.header.yStep, 0.2, 1e-3);

  ImportPcx("M.PCX", "RELAR0.TMR");
  Relief m = Load("RELAR0.TMR");
  ASSERT_EQ(m.rows.size(), size_t(h));
  ASSERT_EQ(m.header.columnCount, w);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(m.rows[y][x], (x + y) % 3 == 0 ? 1 : 0);
}

// Pillow serves as an independent reader. The PCX must come out 14 pixels wide, with its last
// column 0, and the BMP 13. Converting to 'L' goes through the stored palette, so the comparison
// covers the grey palette as well as the pixel bytes.
TEST_F(ImageTest, PillowReadsExportedImages) {
  REQUIRE_PILLOW();
  std::vector<std::vector<int16_t>> rows(11, std::vector<int16_t>(13));
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 13; ++c) rows[r][c] = int16_t(((r * 13 + c) * 5) % 256);
  // The limits 0 and 255 make each grey equal to its height, which lets the script compare with
  // the plain formula.
  Store("RELAR0.TMR", rows, 0.1f, 0.1f, 0, 255);
  ExportBmp("RELAR0.TMR", "OUT.BMP");
  ExportPcx("RELAR0.TMR", "OUT.PCX");
  ASSERT_EQ(Python(R"(
from PIL import Image
for name, w in (('OUT.BMP', 13), ('OUT.PCX', 14)):
    im = Image.open(name)
    assert im.size == (w, 11), (name, im.size)
    g = im.convert('L')
    for y in range(11):
        for x in range(w):
            want = ((y * 13 + x) * 5) % 256 if x < 13 else 0
            assert g.getpixel((x, y)) == want, (name, x, y, g.getpixel((x, y)), want)
print('ok')
)"),
            0)
      << PyOut();
}
