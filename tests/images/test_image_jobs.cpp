// Image jobs through the built converter: the dispatch rows, the codes a failed image leads to,
// and every real image of the shared corpus ending with a result line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

// Runs one job in dir and returns the job file afterwards ("" when the run did not end in time).
std::string RunJob(const fs::path& dir, const std::string& job) {
  WriteText(dir / "MorvexDa.TXT", job);
  if (RunConverter(dir, "timeout 10 ") != 0) return "";
  return ReadText(dir / "MorvexDa.TXT");
}

std::vector<uint8_t> SmallBmp() {
  // 2 x 2, 8 bits, rows padded to 4 bytes, 1000 pixels per metre.
  std::vector<uint8_t> b(1078, 0);
  b[0] = 'B';
  b[1] = 'M';
  b[10] = 0x36;
  b[11] = 0x04;
  b[14] = 40;
  b[18] = 2;
  b[22] = 2;
  b[26] = 1;
  b[28] = 8;
  b[38] = 0xE8;
  b[39] = 0x03;
  b[42] = 0xE8;
  b[43] = 0x03;
  const uint8_t rows[] = {3, 4, 0, 0, 1, 2, 0, 0};
  for (uint8_t v : rows) b.push_back(v);
  return b;
}

}  // namespace

TEST(ImageJobs, BmpToPcxAndBack) {
  TempDir d;
  WriteBytes(d.path / "IN.BMP", SmallBmp());
  EXPECT_EQ(ResultLine(RunJob(d.path, "QUELLE=IN.BMP\r\nZIEL=OUT.PCX\r\n")), "FEHLER=0\r\n");
  const std::string pcx = ReadText(d.path / "OUT.PCX");
  ASSERT_EQ(pcx.size(), 128u + 7 + 769);  // grey 255 is written as a run of one
  EXPECT_EQ(pcx.substr(128, 7), std::string("\x00\x55\x00\xaa\xc1\xff\x00", 7));
  EXPECT_EQ(ResultLine(RunJob(d.path, "QUELLE=OUT.PCX\r\nZIEL=BACK.BMP\r\n")), "FEHLER=0\r\n");
  EXPECT_TRUE(fs::exists(d.path / "BACK.BMP"));
}

TEST(ImageJobs, RefusedImagesGiveCodeNine) {
  TempDir d;
  const std::vector<uint8_t> before = SmallBmp();  // any bytes: the relief found must stay
  WriteBytes(d.path / "RELAR0.TMR", before);
  std::vector<uint8_t> bmp = SmallBmp();
  bmp[28] = 24;  // 24 bits per pixel
  WriteBytes(d.path / "RGB.BMP", bmp);
  EXPECT_EQ(ResultLine(RunJob(d.path, "QUELLE=RGB.BMP\r\nZIEL=OUT.QRL\r\n")), "FEHLER=9\r\n");
  std::vector<uint8_t> pcx(128, 0);
  pcx[0] = 10;
  pcx[3] = 2;  // 2 bits per pixel
  WriteBytes(d.path / "CGA.PCX", pcx);
  EXPECT_EQ(ResultLine(RunJob(d.path, "QUELLE=CGA.PCX\r\nZIEL=OUT.BMP\r\n")), "FEHLER=9\r\n");
  EXPECT_EQ(ReadBytes(d.path / "RELAR0.TMR"), before);
  // Without an operation or a target the refusal is reported as well.
  EXPECT_EQ(ResultLine(RunJob(d.path, "QUELLE=CGA.PCX\r\n")), "FEHLER=9\r\n");
  EXPECT_EQ(ReadBytes(d.path / "RELAR0.TMR"), before);
  EXPECT_FALSE(fs::exists(d.path / "OUT.QRL"));
  EXPECT_FALSE(fs::exists(d.path / "OUT.BMP"));
}

TEST(ImageJobs, CorpusImagesEndWithResultLine) {
  const fs::path corpus = fs::path(RG_SOURCE_DIR) / ".." / "shared" / "corpus";
  int seen = 0;
  for (const char* kind : {"pcx", "bmp"}) {
    if (!fs::is_directory(corpus / kind)) continue;
    for (const auto& entry : fs::directory_iterator(corpus / kind)) {
      const std::string name = entry.path().filename().string();
      SCOPED_TRACE(name);
      TempDir d;
      fs::copy_file(entry.path(), d.path / name);
      const std::string target = std::string(kind) == "pcx" ? "OUT.BMP" : "OUT.PCX";
      const std::string job = RunJob(d.path, "QUELLE=" + name + "\r\nZIEL=" + target + "\r\n");
      const std::string line = ResultLine(job);
      EXPECT_TRUE(line == "FEHLER=0\r\n" || line == "FEHLER=9\r\n" || line == "FEHLER=1\r\n")
          << "result: " << line;
      ++seen;
    }
  }
  if (seen == 0) GTEST_SKIP() << "no image corpus";
}
