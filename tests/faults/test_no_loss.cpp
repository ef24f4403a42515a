// Nothing lost, case by case: imports on a full disk or under a file-size limit, a quit in the
// middle of a relief copy, gap closing of a relief with too many rows, a relief over 2 GiB,
// sources that give nothing or are no regular file, and sources that end early (their relief
// counts the rows it holds, and every export writes exactly those).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/relief_bytes.h"
#include "relief/native_files.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

Bytes Relief(uint16_t columns, uint16_t rows, int seed) {
  rg::ReliefHeader h = ReliefHeaderOfSize(columns, rows, 0.1f, 0.1f, 0.01f);
  std::vector<int16_t> cells;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) cells.push_back(int16_t(seed * 50 + 3 * c + 2 * r));
  h.lowestHeight = cells.empty() ? 0 : cells.front();
  h.highestHeight = cells.empty() ? 0 : cells.back();
  return ReliefFileBytes(h, cells);
}

// An 8-bit PCX of width x declared rows whose data holds `lines` lines (values below 192).
Bytes Pcx(int width, int declared, int lines) {
  Bytes b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8, b[65] = 1;
  Put16(b, 8, uint16_t(width - 1));
  Put16(b, 10, uint16_t(declared - 1));
  Put16(b, 12, 254);
  Put16(b, 14, 254);
  Put16(b, 66, uint16_t(width));
  for (int y = 0; y < lines; ++y)
    for (int x = 0; x < width; ++x) b.push_back(uint8_t((x * 7 + y * 13) % 150));
  return b;
}

// An 8-bit BMP of width x height; `offset` is where it says its rows start.
Bytes Bmp(int width, int height, uint32_t offset = 1078) {
  const int padded = (width + 3) / 4 * 4;
  Bytes b(1078, 0);
  b[0] = 'B', b[1] = 'M';
  Put32(b, 10, offset);
  Put32(b, 14, 40);
  Put32(b, 18, uint32_t(width));
  Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1);
  Put16(b, 28, 8);
  Put32(b, 38, 10000);
  Put32(b, 42, 10000);
  for (int r = 0; r < height; ++r)
    for (int i = 0; i < padded; ++i) b.push_back(uint8_t(i < width ? (r * 11 + i * 5) % 256 : 0));
  Put32(b, 2, uint32_t(b.size()));
  return b;
}

std::string Code(const fs::path& dir) { return ResultLine(ReadText(dir / "MorvexDa.TXT")); }

std::string RunJobText(const fs::path& dir, const std::string& job,
                       const std::string& prefix = "") {
  WriteText(dir / "MorvexDa.TXT", job);
  RunConverter(dir, prefix);
  return Code(dir);
}

// Files of dir other than those named and the lock every converter leaves.
std::vector<std::string> Others(const fs::path& dir, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n != "MorvexDa.LCK" && std::find(known.begin(), known.end(), n) == known.end())
      out.push_back(n);
  }
  return out;
}

}  // namespace

// Every importer that writes the relief work file itself, when its first write fails with a full
// disk and under a file-size limit of 4 KiB: code 1, and the relief of
// the directory is the one it had, with no backup or kept copy left.
TEST(NoLoss, ImportsThatFailWhileWritingKeepTheRelief) {
  TempDir d;
  const Bytes before = Relief(9, 8, 1);
  WriteBytes(d.path / "A.QRL", Relief(60, 50, 2));
  WriteBytes(d.path / "A.PCX", Pcx(60, 50, 50));
  WriteBytes(d.path / "A.BMP", Bmp(60, 50));
  WriteText(d.path / "A.STL",
            "solid t\n facet normal 0 0 1\n  outer loop\n   vertex 0 0 0\n   vertex 5 0 1\n"
            "   vertex 5 5 2\n  endloop\n endfacet\nendsolid t\n");
  WriteText(d.path / "MorvexDa.TXT", "QUELLE=A.QRL\r\nZIEL=A.QRP\r\n");
  ASSERT_EQ(RunConverter(d.path), 0);
  ASSERT_EQ(Code(d.path), "FEHLER=0\r\n");
  const std::string grid = "RASTAUFLX=0.05\r\nRASTAUFLY=0.05\r\n";
  for (const char* source : {"A.QRL", "A.QRP", "A.PCX", "A.BMP", "A.STL"}) {
    // The first write fails; then a file-size limit that only the relief passes.
    for (const char* limit : {"env RG_FAULT_WRITE=1 ", "trap '' XFSZ; ulimit -f 4; "}) {
      SCOPED_TRACE(std::string(source) + " " + limit);
      WriteBytes(d.path / "RELAR0.TMR", before);
      EXPECT_EQ(RunJobText(d.path, std::string("QUELLE=") + source + "\r\n" + grid, limit),
                "FEHLER=1\r\n");
      EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
      EXPECT_FALSE(fs::exists(d.path / "RELAR0.BAK"));
      EXPECT_FALSE(fs::exists(d.path / "RELAR0.KEP"));
      // With room again, the relief exported is the one the directory had.
      EXPECT_EQ(RunJobText(d.path, "ZIEL=OUT.QRL\r\n"), "FEHLER=0\r\n");
      EXPECT_TRUE(ReadBytes(d.path / "OUT.QRL") == before);
    }
  }
}

// The copy of a relief polls between its blocks of 100000 bytes: a quit in the middle of the copy
// of a source ends the job there, without a result line and with the relief it found.
TEST(NoLoss, QuitDuringAReliefCopy) {
  TempDir d;
  const Bytes before = Relief(9, 8, 1);
  WriteBytes(d.path / "BIG.QRL", Relief(400, 400, 3));  // 320128 bytes: four blocks
  WriteBytes(d.path / "RELAR0.TMR", before);
  const std::string job = "QUELLE=BIG.QRL\r\n";
  WriteText(d.path / "MorvexDa.TXT", job);
  const fs::path counts = d.path / "counts";
  ASSERT_EQ(RunConverter(d.path, "env RG_FAULT_COUNTS=counts "), 0);
  long long writes = 0, creates = 0, seeks = 0, polls = 0;
  std::ifstream(counts) >> writes >> creates >> seeks >> polls;
  fs::remove(counts);
  EXPECT_GE(polls, 4);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    WriteBytes(d.path / "RELAR0.TMR", before);
    WriteText(d.path / "MorvexDa.TXT", job);
    EXPECT_EQ(RunConverter(d.path, "env RG_FAULT_POLL=" + std::to_string(n) + " "), 255);
    EXPECT_EQ(ReadText(d.path / "MorvexDa.TXT"), job);
    EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
    EXPECT_EQ(Others(d.path, {"BIG.QRL", "RELAR0.TMR", "MorvexDa.TXT"}),
              std::vector<std::string>{});
  }
}

// Gap closing widens the relief by its margin on every side: 16383 or 16384 rows do not fit a
// relief then, and the relief is refused before anything is written, as a too wide one is.
TEST(NoLoss, GapClosingRefusesTooManyRows) {
  TempDir d;
  for (uint16_t rows : {16383, 16384}) {
    SCOPED_TRACE(rows);
    const Bytes tall = Relief(3, rows, 1);
    WriteBytes(d.path / "RELAR0.TMR", tall);
    EXPECT_EQ(RunJobText(d.path, "EDITOP=6\r\nLUECKENTOL=0.3\r\nZIEL=OUT.QRL\r\n"), "FEHLER=1\r\n");
    EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == tall);
    EXPECT_EQ(Others(d.path, {"RELAR0.TMR", "MorvexDa.TXT"}), std::vector<std::string>{});
  }
  // One row fewer than that and a margin of one cell still fit: the gap closing runs.
  const Bytes fits = Relief(3, 16382, 1);
  WriteBytes(d.path / "RELAR0.TMR", fits);
  EXPECT_EQ(RunJobText(d.path, "EDITOP=6\r\nLUECKENTOL=0.1\r\nZIEL=OUT.QRL\r\n"), "FEHLER=0\r\n");
  EXPECT_EQ(fs::file_size(d.path / "OUT.QRL"), fits.size());
}

// A relief work file of more than 2 GiB (sparse: it takes no room) copied to a target that takes
// everything: the byte count passes 2^31 on the way. The sanitizer build stops at any overflow.
TEST(NoLoss, CopyOfAReliefOverTwoGigabytes) {
  TempDir d;
  const Bytes head = Relief(16384, 0, 0);
  {
    std::ofstream f(d.path / "RELAR0.TMR", std::ios::binary);
    f.write(reinterpret_cast<const char*>(head.data()), std::streamsize(head.size()));
  }
  const uintmax_t size = (uintmax_t(1) << 31) + 300000;
  fs::resize_file(d.path / "RELAR0.TMR", size);
  fs::create_symlink("/dev/null", d.path / "OUT.QRL");
  // Syncing 2 GiB would only measure the disk here.
  EXPECT_EQ(RunJobText(d.path, "ZIEL=OUT.QRL\r\n", "env RG_NO_SYNC=1 "), "FEHLER=0\r\n");
  EXPECT_EQ(fs::file_size(d.path / "RELAR0.TMR"), size);
}

// A project of one byte or less gives no relief (code 1: the relief found is not exported as if
// it were this one's); a source that is no regular file is refused like a missing one, before it
// is opened -- a FIFO would block the open for ever.
TEST(NoLoss, SourcesThatGiveNothingOrAreNoFile) {
  TempDir d;
  const Bytes before = Relief(9, 8, 1);
  WriteBytes(d.path / "EMPTY.QRP", Bytes{});
  WriteBytes(d.path / "ONE.QRP", Bytes{3});
  ASSERT_EQ(mkfifo((d.path / "PIPE.QRL").c_str(), 0600), 0);
  fs::create_directory(d.path / "DIR.QRL");
  fs::create_symlink("/dev/zero", d.path / "ZERO.QRP");
  struct Case {
    const char* source;
    const char* code;
  } cases[] = {
      {"EMPTY.QRP", "FEHLER=1\r\n"}, {"ONE.QRP", "FEHLER=1\r\n"},  {"PIPE.QRL", "FEHLER=3\r\n"},
      {"DIR.QRL", "FEHLER=3\r\n"},   {"ZERO.QRP", "FEHLER=3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    WriteBytes(d.path / "RELAR0.TMR", before);
    fs::remove(d.path / "OUT.QRL");
    EXPECT_EQ(RunJobText(d.path, std::string("QUELLE=") + c.source + "\r\nZIEL=OUT.QRL\r\n",
                         "timeout -s KILL 20 "),
              c.code);
    EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
    EXPECT_FALSE(fs::exists(d.path / "OUT.QRL"));
  }
}

// Sources that end early -- a PCX cut after 24 of 30 lines, a BMP whose rows start at offset 0
// (its last row cannot be read), a project cut inside its 24th row -- give a relief whose header
// counts the rows stored, and every export writes exactly those rows.
TEST(NoLoss, SourcesThatEndEarlyGiveConsistentReliefs) {
  TempDir d;
  rg::ReliefHeader ph = ReliefHeaderOfSize(20, 30, 0.1f, 0.1f, 0.01f);
  ph.highestHeight = 400;
  Bytes qrp = rg::EncodeProjectHeader(ph);
  for (int r = 0; r < 24; ++r) {
    std::vector<int16_t> row;
    for (int c = 0; c < 20; ++c)
      row.push_back(int16_t(r < 23 ? (r * 17 + c * c) % 400 : 3 + 10 * c));
    const Bytes coded = rg::EncodeProjectRow(row.data(), 20);
    // The 24th row stops after its start value and one step.
    qrp.insert(qrp.end(), coded.begin(), coded.begin() + (r < 23 ? long(coded.size()) : 5));
  }
  WriteBytes(d.path / "CUT.QRP", qrp);
  WriteBytes(d.path / "CUT.PCX", Pcx(21, 30, 24));
  WriteBytes(d.path / "CUT.BMP", Bmp(22, 25, 0));
  struct Source {
    const char* name;
    uint16_t rows, columns;
  } sources[] = {{"CUT.QRP", 24, 20}, {"CUT.PCX", 24, 21}, {"CUT.BMP", 24, 22}};
  for (const Source& s : sources) {
    for (const char* target :
         {"OUT.QRL", "OUT.QRP", "OUT.STL", "OUT.DXF", "OUT.VDA", "OUT.VBI", "OUT.PCX", "OUT.BMP"}) {
      SCOPED_TRACE(std::string(s.name) + " -> " + target);
      fs::remove(d.path / target);
      ASSERT_EQ(RunJobText(d.path, std::string("QUELLE=") + s.name + "\r\nZIEL=" + target + "\r\n"),
                "FEHLER=0\r\n");
      const Bytes relief = ReadBytes(d.path / "RELAR0.TMR");
      const rg::ReliefHeader h = ReliefHeaderOf(relief);
      EXPECT_EQ(h.rowCount, s.rows);
      EXPECT_EQ(h.columnCount, s.columns);
      EXPECT_EQ(relief.size(), 128u + 2u * s.rows * s.columns);
      const Bytes out = ReadBytes(d.path / target);
      const std::string t = target;
      if (t == "OUT.QRL") {
        EXPECT_TRUE(out == relief);
      } else if (t == "OUT.BMP") {
        EXPECT_EQ(out.size(), 1078u + s.rows * ((s.columns + 3u) / 4 * 4));
        EXPECT_EQ(Get32(out.data() + 22), s.rows);
      } else if (t == "OUT.PCX") {
        EXPECT_EQ(Get16(out.data() + 10), s.rows);  // the last row's number, counted from 1
      } else if (t == "OUT.STL") {
        // Binary STL: every vertex lies on the relief's rows (Y from 0 to rows - 1 steps).
        const uint32_t faces = Get32(out.data() + 80);
        ASSERT_EQ(out.size(), 84u + 50u * faces);
        float lowY = 1e9f, highY = -1e9f;
        for (uint32_t f = 0; f < faces; ++f)
          for (int v = 0; v < 3; ++v) {
            const float y = GetF32(out.data() + 84 + 50 * f + 12 + 12 * v + 4);
            lowY = std::min(lowY, y);
            highY = std::max(highY, y);
          }
        EXPECT_NEAR(highY - lowY, (s.rows - 1) * double(h.yStep), 1e-4);
      } else {
        EXPECT_GT(out.size(), 0u);
      }
      if (t == "OUT.QRP") {
        // The project holds the rows of the relief: read back, it is the relief.
        fs::copy_file(d.path / target, d.path / "BACK.QRP", fs::copy_options::overwrite_existing);
        ASSERT_EQ(RunJobText(d.path, "QUELLE=BACK.QRP\r\nZIEL=BACK.QRL\r\n"), "FEHLER=0\r\n");
        EXPECT_TRUE(ReadBytes(d.path / "BACK.QRL") == relief);
      }
    }
  }
  // The project's incomplete fourth row is completed with empty cells.
  ASSERT_EQ(RunJobText(d.path, "QUELLE=CUT.QRP\r\n"), "FEHLER=0\r\n");
  const std::vector<int16_t> cells = ReliefCellsOf(ReadBytes(d.path / "RELAR0.TMR"));
  ASSERT_EQ(cells.size(), 24u * 20u);
  std::vector<int16_t> last = {3, 13};
  last.resize(20, -32767);
  EXPECT_EQ(std::vector<int16_t>(cells.end() - 20, cells.end()), last);
  // A BMP cut short loses its top rows first (they are stored last): nothing to keep, code 9,
  // and the relief found stays.
  const Bytes before = ReadBytes(d.path / "RELAR0.TMR");
  Bytes bmp = Bmp(6, 5);
  bmp.resize(bmp.size() - 10);
  WriteBytes(d.path / "SHORT.BMP", bmp);
  EXPECT_EQ(RunJobText(d.path, "QUELLE=SHORT.BMP\r\nZIEL=OUT.QRL\r\n"), "FEHLER=9\r\n");
  EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
}

// A job killed outright (no handler runs) leaves the relief it found as "RELAR0.KEP" beside a
// half-written relief work file: the next job puts it back before it does anything else.
TEST(NoLoss, NextJobPutsBackTheReliefOfAKilledOne) {
  TempDir d;
  const Bytes before = Relief(9, 8, 1);
  WriteBytes(d.path / "RELAR0.KEP", before);
  WriteBytes(d.path / "RELAR0.TMR", Bytes(1000, 7));
  EXPECT_EQ(RunJobText(d.path, "ZIEL=OUT.QRL\r\n"), "FEHLER=0\r\n");
  EXPECT_TRUE(ReadBytes(d.path / "OUT.QRL") == before);
  EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
  EXPECT_FALSE(fs::exists(d.path / "RELAR0.KEP"));
}

// Parameters refused after the import: the imported relief is not left behind either.
TEST(NoLoss, RefusedParametersLeaveTheReliefFound) {
  TempDir d;
  const Bytes before = Relief(9, 8, 1);
  WriteBytes(d.path / "A.QRL", Relief(12, 10, 2));
  struct Case {
    const char* rest;
    const char* code;
  } cases[] = {
      {"EDITOP=9\r\n", "FEHLER=4\r\n"},
      {"EDITOP=6\r\nLUECKENTOL=20\r\n", "FEHLER=5\r\n"},
      {"EDITOP=7\r\nABMESSUNGX=0\r\n", "FEHLER=6\r\n"},
      {"ZIEL=OUT.XYZ\r\n", "FEHLER=7\r\n"},
      {"ZIEL=OUT.STL\r\nEXPORTTOLERANZ=0\r\n", "FEHLER=8\r\n"},
      {"EDITOP=8\r\nNULLPUNKTX=20000\r\n", "FEHLER=10\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    WriteBytes(d.path / "RELAR0.TMR", before);
    EXPECT_EQ(RunJobText(d.path, std::string("QUELLE=A.QRL\r\n") + c.rest), c.code);
    EXPECT_TRUE(ReadBytes(d.path / "RELAR0.TMR") == before);
    EXPECT_EQ(Others(d.path, {"A.QRL", "RELAR0.TMR", "MorvexDa.TXT"}), std::vector<std::string>{});
  }
}
