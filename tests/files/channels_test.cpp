/*
 * Drives the file channels from the outside: a file is opened by name and type into a numbered
 * slot, blocks of records move between it and a shared global buffer, and failures show in
 * ResultState, the journal MENUREC.TXT and message boxes. The buffer has to be in place before a
 * transfer, through SetRecordBuffer for vector records or ReliefRowBuffer for relief rows. Tests
 * that check journal text create MENUREC.TXT first, since journalling does not create it. The
 * later tests go below the channels, to text files and bare file records.
 */
#include <cstring>

#include "files/channels.h"
#include "files/messages.h"
#include "files_fixture.h"

namespace rg {
namespace {

using Channels = testing::FilesTest;

TEST_F(Channels, VectorRecordsRoundTripInBlocks) {
  SetRecordBuffer(2, true);
  ASSERT_NE(VectorRecordBuffer, nullptr);
  FileChannel out = 0;
  OpenChannel("VEKAR2.TMP", 2, out, 0);
  ASSERT_EQ(out, 1);
  uint16_t n = 0;
  for (int block = 0; block < 3; ++block) {
    // A record is 13 bytes, and adding the block number shifts the byte pattern so that the three
    // blocks can be told apart.
    for (int i = 0; i < 5000 * 13; ++i) VectorRecordBuffer[i] = static_cast<uint8_t>(i + block);
    WriteChannelBlock(out, 5000, n);
    EXPECT_EQ(n, 5000);
  }
  CloseChannel(out);
  EXPECT_EQ(ResultState, 0);
  // The name resolves case-insensitively: the reader finds the file written above.
  FileChannel in = 0;
  OpenChannel("VekAR2.TMP", 1, in, 0);
  ASSERT_EQ(in, 1);
  EXPECT_EQ(FileSizeInRecords(ChannelFile(in)), 15000);
  SeekFile(ChannelFile(in), 14000);
  ReadChannelBlock(in, 5000, n);
  EXPECT_EQ(n, 1000);  // short count at the end, not an error
  // Record 14000 is record 4000 of the third block, whose number is 2: 4000 * 13 + 2 = 52002,
  // which is 34 as a byte.
  EXPECT_EQ(VectorRecordBuffer[0], static_cast<uint8_t>(4000 * 13 + 2));
  ReadChannelBlock(in, 5000, n);
  EXPECT_EQ(n, 0);
  CloseChannel(in);
  EXPECT_EQ(ResultState, 0);
}

TEST_F(Channels, NinthOpenGivesNoChannel) {
  FileChannel ch[9];
  for (int i = 0; i < 8; ++i) {
    OpenChannel("F" + std::to_string(i) + ".TMP", 2, ch[i], 0);
    EXPECT_EQ(ch[i], i + 1);
  }
  // With eight slots taken the open returns 0, sets no error and creates no file, so a caller has
  // to test the channel number and not ResultState.
  OpenChannel("F8.TMP", 2, ch[8], 0);
  EXPECT_EQ(ch[8], 0);
  EXPECT_EQ(ResultState, 0);
  EXPECT_FALSE(Exists("F8.TMP"));
  // A closed slot is handed out again, lowest first.
  CloseChannel(ch[3]);
  OpenChannel("F8.TMP", 2, ch[8], 0);
  EXPECT_EQ(ch[8], 4);
}

TEST_F(Channels, MissingFileForReadingLeavesJournalLineAndState1) {
  Put("MENUREC.TXT", "");
  FileChannel ch = 7;
  OpenChannel("RELAR0.TMR", 11, ch, 0);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(ResultState, 1);
  EXPECT_EQ(Get("MENUREC.TXT"), "#0000 : IOFehler 1001\r\n");
  EXPECT_EQ(ChannelType(1), 0);  // the slot was given back
  EXPECT_TRUE(boxes.empty());

  // Without SilentMode the failure message is shown.
  SilentMode = false;
  OpenChannel("RELAR0.TMR", 11, ch, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], "Error| File-Error IOResult=1001|4144");
}

TEST_F(Channels, FailedCreateKeepsChannelAndWritesFail) {
  Put("MENUREC.TXT", "");
  SetRecordBuffer(2, true);
  FileChannel ch = 0;
  // A failed create differs from a failed open for reading: the slot stays taken, the next write
  // moves nothing and reports 1011, and the caller must still close the channel to free it.
  OpenChannel("NODIR\\OUT.TMP", 2, ch, 0);
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(ResultState, 1008);
  uint16_t n = 99;
  WriteChannelBlock(ch, 10, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ResultState, 1011);
  EXPECT_EQ(Get("MENUREC.TXT"), "#0000 : IOResult 103\r\n");
  CloseChannel(ch);
  EXPECT_EQ(ChannelType(1), 0);
}

TEST_F(Channels, TransfersOnTypesWithoutBuffers) {
  Put("A.SLD", "abcdef");
  FileChannel ch = 0;
  OpenChannel("A.SLD", 5, ch, 0);
  ASSERT_EQ(ch, 1);
  uint16_t n = 1234;
  ReadChannelBlock(ch, 3, n);
  EXPECT_EQ(n, 1234);  // type 5 has no block transfers: count untouched
  // Byte records are still reachable through the channel's file record.
  char two[2];
  EXPECT_EQ(ReadRecords(ChannelFile(ch), two, 2), 2);
  EXPECT_EQ(std::string(two, 2), "ab");
  CloseChannel(ch);
  n = 55;
  // Three ways to name no usable channel: 0 leaves the count alone, while the free slot 3 and the
  // out-of-range 40 set it to 0. None of them raises an error.
  ReadChannelBlock(0, 3, n);
  EXPECT_EQ(n, 55);
  ReadChannelBlock(3, 3, n);  // free slot
  EXPECT_EQ(n, 0);
  n = 55;
  ReadChannelBlock(40, 3, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ResultState, 0);
}

TEST_F(Channels, ReliefRowsThroughRowBuffer) {
  std::vector<int16_t> row(16384);
  ReliefRowBuffer = row.data();
  FileChannel ch = 0;
  OpenChannel("RELAR0.TMR", 12, ch, 0);
  ASSERT_NE(ch, 0);
  row[0] = -2;
  row[1] = 0x1234;
  uint16_t n = 0;
  WriteChannelBlock(ch, 2, n);
  EXPECT_EQ(n, 2);
  CloseChannel(ch);
  EXPECT_EQ(Get("RELAR0.TMR"), std::string("\xFE\xFF\x34\x12", 4));  // little-endian
  // Read-write open for updating in place.
  OpenChannel("RELAR0.TMR", 11, ch, 2);
  // A record here is one 16-bit cell, so position 1 is byte 2 and the first cell must survive the
  // write.
  SeekFile(ChannelFile(ch), 1);
  row[0] = 7;
  WriteChannelBlock(ch, 1, n);
  EXPECT_EQ(n, 1);
  CloseChannel(ch);
  EXPECT_EQ(Get("RELAR0.TMR"), std::string("\xFE\xFF\x07\x00", 4));
  EXPECT_EQ(ResultState, 0);
}

TEST_F(Channels, CloseOfNoChannelOnlyJournals) {
  Put("MENUREC.TXT", "old\r\n");
  ResultState = 5;
  CloseChannel(0);
  EXPECT_EQ(ResultState, 0);  // the journal writer's own open leaves 0
  CloseChannel(12);
  CloseChannel(17);
  EXPECT_EQ(Get("MENUREC.TXT"),
            "old\r\n#0000 : Fehler CloseFile 0\r\n#0000 : Fehler CloseFile 12\r\n"
            "#0000 : Fehler CloseFile 17\r\n");
  // Without a journal file the writer's open fails: its 1001 stays in ResultState, and no new
  // journal appears.
  std::remove("MENUREC.TXT");
  CloseChannel(0);
  EXPECT_EQ(ResultState, 1001);
  EXPECT_FALSE(Exists("MENUREC.TXT"));
}

TEST_F(Channels, PendingFailureFailsNextTransfer) {
  Put("MENUREC.TXT", "");
  Put("A.TMP", std::string(26, 'x'));
  SetRecordBuffer(1, true);
  FileChannel ch = 0;
  OpenChannel("A.TMP", 1, ch, 0);
  ASSERT_EQ(ch, 1);
  // The failed seek stays pending until the next transfer, which then moves nothing, logs the
  // seek's 131 and sets 1011. That uses the failure up: the size query below works again and gives
  // 26 / 13 = 2 records.
  SeekFile(ChannelFile(ch), -1);  // unchecked failure
  uint16_t n = 9;
  ReadChannelBlock(ch, 2, n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(ResultState, 1011);
  EXPECT_EQ(Get("MENUREC.TXT"), "#0000 : IOResult 131\r\n");
  ResultState = 0;
  EXPECT_EQ(FileSizeInRecords(ChannelFile(ch)), 2);
  SeekFile(ChannelFile(ch), -1);
  EXPECT_EQ(FilePositionInRecords(ChannelFile(ch)), 0);
  EXPECT_EQ(ResultState, 1010);
  CloseChannel(ch);
}

TEST_F(Channels, ChannelTypeForNameTable) {
  // The match is not simply on the last extension: NAME.TMP.BAK is still type 1, and A.QRL.TMR is
  // 11 where RELAR0.TMR is 9. Case matters for some names only, as a.lg1 gives 1 but name.tmp
  // gives 0.
  struct Case {
    const char* name;
    uint8_t type;
  } cases[] = {
      {"A.LG1", 1},      {"A.Q2R", 3},      {"VekAR1.TMP", 1}, {"X.RLF", 9}, {"C:\\A.QRL", 11},
      {"RELAR0.TMR", 9}, {"A.SLD", 5},      {"A.PLI", 3},      {"a.lg1", 1}, {"NAME.TMP.BAK", 1},
      {"name.tmp", 0},   {"RELAR0.BAK", 0}, {"A.QRL.TMR", 11}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ChannelTypeForName(c.name), c.type) << c.name;
  EXPECT_TRUE(boxes.empty());
  SilentMode = false;
  ChannelTypeForName("X.BAK");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].substr(0, 6), "Error|");
}

TEST_F(Channels, OpenTypeZeroAndBindOnly) {
  FileChannel ch = 3;
  SilentMode = false;
  OpenChannel("A.TMP", 0, ch, 0);
  EXPECT_EQ(ch, 0);
  EXPECT_EQ(boxes.size(), 1u);  // message 3
  SilentMode = true;
  // Type 7 takes a slot and binds the name without opening anything, so a file that does not exist
  // gives no error, neither here nor at the close.
  OpenChannel("NOTHERE.XYZ", 7, ch, 0);
  EXPECT_EQ(ch, 1);
  EXPECT_FALSE(IsFileOpen(ChannelFile(ch)));
  EXPECT_EQ(ChannelFile(ch).name, "NOTHERE.XYZ");
  CloseChannel(ch);
  EXPECT_EQ(ResultState, 0);
  BindFile(ChannelFile(1), "");
  EXPECT_EQ(ResultState, 1007);
}

TEST_F(Channels, RamChannelsServeVectorRecords) {
  SetRecordBuffer(1, true);
  FileChannel ram = 0;
  OpenChannel("LAYER", 13, ram, 0);
  ASSERT_EQ(ram, 9);
  for (int i = 0; i < 13 * 3; ++i) VectorRecordBuffer[i] = static_cast<uint8_t>(i);
  uint16_t n = 0;
  WriteChannelBlock(ram, 3, n);
  EXPECT_EQ(n, 3);
  // Type 1 finds the RAM file by its exact name and reads it from the start.
  FileChannel again = 0;
  OpenChannel("LAYER", 1, again, 0);
  EXPECT_EQ(again, 9);
  // Clearing the buffer proves that the bytes checked below come from the RAM file and not from
  // the earlier fill.
  std::memset(VectorRecordBuffer, 0, 13 * 3);
  ReadChannelBlock(again, 5000, n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(VectorRecordBuffer[38], 38);
  // Another case is another name: a disk open, which fails.
  OpenChannel("layer", 1, again, 0);
  EXPECT_EQ(again, 0);
  EXPECT_EQ(ResultState, 1);
  // Closing a RAM channel frees nothing.
  CloseChannel(9);
  ResultState = 0;
  OpenChannel("LAYER", 1, again, 0);
  EXPECT_EQ(again, 9);
  OpenChannel("SECOND", 13, again, 0);
  EXPECT_EQ(again, 10);
}

TEST_F(Channels, RawLinesOf300Characters) {
  std::string longLine(300, 'a');
  // Index 254 is the last character within the limit of 255 and index 255 the first beyond it. The
  // first read therefore ends in b, and the second returns the 300 - 255 = 45 characters left,
  // starting with c.
  longLine[254] = 'b';
  longLine[255] = 'c';
  Put("P.ASC", longLine + "\r\nX\rY\nlast");
  TextFile t;
  BindFile(t, "P.ASC");
  ASSERT_TRUE(OpenTextFile(t));
  std::string line;
  ReadRawLine(t, line, 255);
  EXPECT_EQ(line.size(), 255u);
  EXPECT_EQ(line.back(), 'b');
  ReadRawLine(t, line, 255);
  EXPECT_EQ(line, "c" + std::string(44, 'a'));
  ReadRawLine(t, line, 255);
  EXPECT_EQ(line, "XY");  // CR dropped wherever it stands
  ReadRawLine(t, line, 255);
  EXPECT_EQ(line, "last");
  EXPECT_TRUE(TextEof(t));
  CloseFileRecord(t);

  // A smaller maximum drops the rest of the line.
  ASSERT_TRUE(OpenTextFile(t));
  ReadRawLine(t, line, 10);
  EXPECT_EQ(line, std::string(10, 'a'));
  ReadRawLine(t, line, 10);
  EXPECT_EQ(line, "XY");
  CloseFileRecord(t);
  EXPECT_EQ(ResultState, 0);
}

TEST_F(Channels, TextLinesAndTextOpenFailure) {
  Put("JOB.TXT", std::string(300, 'q') + "\r\nNEXT\r\n");
  TextFile t;
  BindFile(t, "JOB.TXT");
  ASSERT_TRUE(OpenTextFile(t));
  std::string line;
  ReadTextLine(t, line, 400);
  EXPECT_EQ(line.size(), 255u);  // cut to 255, the rest of the line skipped
  ReadTextLine(t, line, 255);
  EXPECT_EQ(line, "NEXT");
  CloseFileRecord(t);
  EXPECT_EQ(ResultState, 0);

  BindFile(t, "NONE.TXT");
  EXPECT_FALSE(OpenTextFile(t));
  EXPECT_EQ(ResultState, 1003);
  ResultState = 0;
  ReadTextLine(t, line, 255);
  EXPECT_EQ(ResultState, 1007);
}

TEST_F(Channels, EraseRenameAndCloseFailures) {
  Put("MENUREC.TXT", "");
  FileRecord f;
  BindFile(f, "NONE.BIN");
  // Erase and rename log 2 for the missing file; the close logs 103 because f was bound but never
  // opened. Each call leaves its own state.
  EraseNamedFile(f);
  EXPECT_EQ(ResultState, 1005);
  RenameNamedFile(f, "OTHER.BIN");
  EXPECT_EQ(ResultState, 1006);
  CloseFileRecord(f);
  EXPECT_EQ(ResultState, 1004);
  EXPECT_EQ(Get("MENUREC.TXT"),
            "#0000 : IOResult 2\r\n#0000 : IOResult 2\r\n#0000 : IOResult 103\r\n");
  ResultState = 0;
  CreateEmptyFile("EMPTY.BIN");
  EXPECT_TRUE(Exists("EMPTY.BIN"));
  EXPECT_EQ(ResultState, 0);
  Put("FULL.BIN", "123");
  CreateEmptyFile("full.bin");  // cut to length 0, same file
  EXPECT_EQ(Get("FULL.BIN"), "");
}

}  // namespace
}  // namespace rg
