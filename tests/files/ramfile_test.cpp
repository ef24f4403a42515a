/*
 * Exercises RAM files below the channel layer: 13-byte records held in blocks, with one position
 * shared by reading, writing and seeking, so a test seeks back to 0 before it reads its data. End
 * of file is a count of 0 with error 0, while real faults set the file's error field.
 */
#include "files/ramfile.h"

#include <vector>

#include "files_fixture.h"

namespace rg {
namespace {

using RamFiles = testing::FilesTest;

std::vector<uint8_t> Records(int count, int seed) {
  std::vector<uint8_t> r(static_cast<size_t>(count) * 13);
  for (size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(seed));
  return r;
}

TEST_F(RamFiles, WriteAcrossBlocksAndReadBack) {
  RamFile* f = CreateRamFile();
  auto data = Records(1500, 1);
  uint16_t n = 0;
  WriteRamFile(*f, data.data(), 1500, n);
  EXPECT_EQ(n, 1500);
  EXPECT_EQ(f->size, 1500);
  // 1500 records reach into the second block of 1024 but not into the third.
  EXPECT_TRUE(f->blocks[0] && f->blocks[1] && !f->blocks[2]);
  SeekRamFile(*f, 0);
  std::vector<uint8_t> back(5000 * 13);
  ReadRamFile(*f, back.data(), 5000, n);
  EXPECT_EQ(n, 1500);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
  ReadRamFile(*f, back.data(), 10, n);
  EXPECT_EQ(n, 0);  // end of file, no error
  EXPECT_EQ(f->error, 0);
  // Reading from the middle of a block onwards.
  SeekRamFile(*f, 1020);
  // Records 1020 to 1027 straddle the block boundary at 1024.
  ReadRamFile(*f, back.data(), 8, n);
  EXPECT_EQ(n, 8);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 8 * 13, data.begin() + 1020 * 13));
}

TEST_F(RamFiles, SeekWithoutWriteHitsAbsentBlock) {
  SilentMode = false;
  RamFile* f = CreateRamFile();
  // Seeking past the end raises the size to 3000 but allocates no block, so the read below fails
  // with -1 instead of meeting an end of file.
  SeekRamFile(*f, 3000);
  EXPECT_EQ(f->size, 3000);
  SeekRamFile(*f, 0);
  std::vector<uint8_t> back(13 * 10);
  uint16_t n = 5;
  ReadRamFile(*f, back.data(), 10, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f->error, -1);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error|RamFile:logischer Fehler|4144");
}

TEST_F(RamFiles, BlockLimitIsSticky) {
  SilentMode = false;
  RamFile* f = CreateRamFile();
  auto data = Records(4096, 3);
  uint16_t n = 0;
  for (int i = 0; i < 64; ++i) {
    WriteRamFile(*f, data.data(), 4096, n);
    ASSERT_EQ(n, 4096);
  }
  EXPECT_EQ(f->size, 262144);
  EXPECT_TRUE(boxes.empty());
  WriteRamFile(*f, data.data(), 1, n);  // record 262145
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f->error, -3);
  // Going back does not clear the error: record 0 exists, yet its read returns nothing and raises
  // the second box.
  SeekRamFile(*f, 0);
  std::vector<uint8_t> back(13);
  ReadRamFile(*f, back.data(), 1, n);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1], "Error|RamFile:Read RamBlk >= MaxBlk|4144");
}

}  // namespace
}  // namespace rg
