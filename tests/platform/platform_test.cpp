#include "platform/platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/files.h"
#include "../common/scratch_dir.h"

namespace rg {
namespace {

// Each test runs in a fresh temporary directory. What a test may change of the process-wide
// state is put back in TearDown, so that a test stopped by a failed ASSERT leaves nothing behind:
// the file mode and tick offset as they were found, no write fault point (the test process sets
// none otherwise), no message box recorder.
class PlatformTest : public rgtest::ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    IoResult();
    savedFileMode = FileMode;
    savedTickOffset = TickOffset;
    FileMode = 2;
  }
  void TearDown() override {
    SetFaultPoint(FaultKind::Write, 0);
    SetMessageBoxRecorder({});
    FileMode = savedFileMode;
    TickOffset = savedTickOffset;
    IoResult();
    ScratchDirTest::TearDown();
  }
  uint8_t savedFileMode = 0;
  uint32_t savedTickOffset = 0;
  static void Put(const std::string& path, const std::string& bytes) {
    rgtest::WriteText(path, bytes);
  }
  static std::string Get(const std::string& path) { return rgtest::ReadText(path); }
};

TEST_F(PlatformTest, RecordFileReadWriteSeekTruncate) {
  FileRecord f;
  AssignFile(f, "DATA.BIN");
  RewriteFile(f, 13);
  ASSERT_EQ(IoResult(), 0);
  std::vector<uint8_t> rec(13 * 10);
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(BlockWrite(f, rec.data(), 10), 10);
  EXPECT_EQ(FileSizeRecords(f), 10);
  EXPECT_EQ(FilePosRecords(f), 10);
  SeekFile(f, 7);
  std::vector<uint8_t> back(13 * 5, 0xEE);
  // Only three records remain: a short count, not an error.
  EXPECT_EQ(BlockRead(f, back.data(), 5), 3);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 39, rec.begin() + 91));
  SeekFile(f, 4);
  TruncateFile(f);
  EXPECT_EQ(FileSizeRecords(f), 4);
  CloseFile(f);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(Get("DATA.BIN"), std::string(rec.begin(), rec.begin() + 52));

  // A trailing partial record is not read.
  Put("ODD.BIN", std::string(5, 'x'));
  AssignFile(f, "ODD.BIN");
  ResetFile(f, 2);
  EXPECT_EQ(FileSizeRecords(f), 2);
  uint8_t buf[6];
  EXPECT_EQ(BlockRead(f, buf, 3), 2);
  EXPECT_EQ(BlockRead(f, buf, 3), 0);
  EXPECT_EQ(IoResult(), 0);
  CloseFile(f);
}

TEST_F(PlatformTest, PendingCodeBlocksUntilRead) {
  FileRecord f;
  AssignFile(f, "MISSING.BIN");
  ResetFile(f, 1);
  EXPECT_EQ(PendingIoResult(), 2);
  Put("HERE.BIN", "abc");
  FileRecord g;
  AssignFile(g, "HERE.BIN");
  ResetFile(g, 1);  // does nothing while a code is pending
  EXPECT_FALSE(IsFileOpen(g));
  EXPECT_EQ(IoResult(), 2);
  EXPECT_EQ(IoResult(), 0);
  ResetFile(g, 1);
  EXPECT_TRUE(IsFileOpen(g));
  CloseFile(g);

  // Read-only open: writing fails, the file is unchanged.
  FileMode = 0;
  ResetFile(g, 1);
  FileMode = 2;
  EXPECT_EQ(BlockWrite(g, "zz", 2), 0);
  EXPECT_NE(IoResult(), 0);
  CloseFile(g);
  EXPECT_EQ(Get("HERE.BIN"), "abc");
  // Closing a closed file is an error of its own.
  CloseFile(g);
  EXPECT_EQ(IoResult(), 103);
}

// Random seeks, reads, writes and truncations against an in-memory model of the file, in
// request sizes around the buffer size, to catch write-back and window faults.
TEST_F(PlatformTest, BufferedFileMatchesModel) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> model;
  FileRecord f;
  AssignFile(f, "MODEL.BIN");
  RewriteFile(f, 1);
  ASSERT_EQ(IoResult(), 0);
  size_t pos = 0;
  const size_t sizes[] = {1, 13, 4096, 262143, 262144, 262145, 700000};
  for (int step = 0; step < 400; ++step) {
    int op = static_cast<int>(rng() % 10);
    size_t n = sizes[rng() % 7];
    if (rng() % 2) n = rng() % (n + 1);
    if (op < 4) {
      std::vector<uint8_t> data(n);
      for (auto& b : data) b = static_cast<uint8_t>(rng());
      ASSERT_EQ(BlockWrite(f, data.data(), static_cast<int32_t>(n)), static_cast<int32_t>(n));
      if (model.size() < pos + n) model.resize(pos + n, 0);
      std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(pos));
      pos += n;
    } else if (op < 7) {
      std::vector<uint8_t> data(n);
      int32_t got = BlockRead(f, data.data(), static_cast<int32_t>(n));
      size_t expect = pos < model.size() ? std::min(n, model.size() - pos) : 0;
      ASSERT_EQ(static_cast<size_t>(got), expect) << "step " << step;
      ASSERT_TRUE(
          std::equal(data.begin(), data.begin() + got, model.begin() + static_cast<long>(pos)));
      pos += expect;
    } else if (op < 9) {
      pos = model.empty() ? 0 : rng() % (model.size() + 10);
      SeekFile(f, static_cast<int64_t>(pos));
    } else if (rng() % 4 == 0) {
      TruncateFile(f);
      model.resize(pos, 0);
    } else {
      CloseFile(f);
      ResetFile(f, 1);
      SeekFile(f, static_cast<int64_t>(pos));
    }
    ASSERT_EQ(IoResult(), 0) << "step " << step;
    ASSERT_EQ(FileSizeRecords(f), static_cast<int64_t>(model.size()));
    ASSERT_EQ(FilePosRecords(f), static_cast<int64_t>(pos));
  }
  CloseFile(f);
  EXPECT_TRUE(Get("MODEL.BIN") == std::string(model.begin(), model.end()));
}

// Reads at offsets leave the file as the record reads find it, from several threads at once:
// position, window and pending code untouched, a short count at the end, -1 on no open file.
TEST_F(PlatformTest, ReadFileAtReadsAtOffsetsWithoutMovingTheFile) {
  std::string bytes(300000, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = char(rng());
  Put("AT.BIN", bytes);
  FileRecord f;
  AssignFile(f, "AT.BIN");
  FileMode = 0;
  ResetFile(f, 2);
  ASSERT_EQ(IoResult(), 0);
  char first[10];
  ASSERT_EQ(BlockRead(f, first, 5), 5);
  std::vector<std::string> got(4);
  std::vector<int64_t> counts(4);
  const uint64_t offsets[] = {0, 17, 299990, 123457};
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k)
    readers.emplace_back([&, k] {
      got[k].assign(40000, '\0');
      counts[k] = ReadFileAt(f, got[k].data(), 40000, offsets[k]);
    });
  for (std::thread& t : readers) t.join();
  for (int k = 0; k < 4; ++k) {
    const std::string want = bytes.substr(offsets[k], 40000);
    ASSERT_EQ(counts[k], int64_t(want.size())) << k;
    EXPECT_EQ(got[k].substr(0, want.size()), want) << k;
  }
  EXPECT_EQ(FilePosRecords(f), 5);
  char next[4];
  ASSERT_EQ(BlockRead(f, next, 2), 2);
  EXPECT_EQ(std::string(next, 4), bytes.substr(10, 4));
  EXPECT_EQ(IoResult(), 0);
  CloseFile(f);
  char none[4];
  EXPECT_EQ(ReadFileAt(f, none, 4, 0), -1);
  EXPECT_EQ(IoResult(), 0);
}

TEST_F(PlatformTest, FullDiskGivesShortCountAndPendingCode) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  FileRecord f;
  AssignFile(f, "/dev/full");
  RewriteFile(f, 13);
  ASSERT_EQ(IoResult(), 0);
  std::vector<uint8_t> block(13 * 5000);
  int32_t written = 5000;
  int blocks = 0;
  while (written == 5000 && blocks < 100) {
    written = BlockWrite(f, block.data(), 5000);
    ++blocks;
  }
  EXPECT_LT(written, 5000);  // the buffer could not be written back
  EXPECT_EQ(IoResult(), 101);
  CloseFile(f);
  IoResult();
  EXPECT_FALSE(IsFileOpen(f));
}

// A window whose write-back failed is forgotten: after the failure the writer goes on elsewhere
// (a seek, as the STL facet count and the result line do), and none of the lost bytes may turn
// up at the new offset or anywhere else.
TEST_F(PlatformTest, FailedWriteBackForgetsItsBytes) {
  for (const bool seekFirst : {true, false}) {
    SCOPED_TRACE(seekFirst);
    FileRecord f;
    AssignFile(f, "F.BIN");
    RewriteFile(f, 1);
    ASSERT_EQ(IoResult(), 0);
    const std::string lost = "HEADER-LOST";
    ASSERT_EQ(BlockWrite(f, lost.data(), int32_t(lost.size())), int32_t(lost.size()));
    // Counted from here: the write-back of the window fails (after a seek, the block write
    // that leaves the window is event 1 and its write-back event 2).
    SetFaultPoint(FaultKind::Write, seekFirst ? 2 : 1);
    if (seekFirst) SeekFile(f, 1 << 20);
    const std::string next = "NEXT";
    if (seekFirst) {
      BlockWrite(f, next.data(), 4);  // leaves the window: its write-back fails
    } else {
      FlushFile(f);
    }
    EXPECT_EQ(IoResult(), 101);
    SetFaultPoint(FaultKind::Write, 0);
    SeekFile(f, (1 << 20) + 100);
    ASSERT_EQ(BlockWrite(f, next.data(), 4), 4);
    CloseFile(f);
    EXPECT_EQ(IoResult(), 0);
    const std::string bytes = Get("F.BIN");
    EXPECT_EQ(bytes.find("HEADER"), std::string::npos);
    EXPECT_EQ(bytes.size(), size_t(1 << 20) + 104);
    EXPECT_EQ(bytes.substr(bytes.size() - 4), next);
  }
}

// A kept file is never changed through another of its names: a create gives the name a new file,
// an open for writing a copy of its own.
TEST_F(PlatformTest, KeptFileContentsStay) {
  Put("A.TMR", "old relief");
  ASSERT_TRUE(LinkFile("A.TMR", "A.KEP"));
  ASSERT_TRUE(KeepFileContents("A.KEP"));
  FileRecord f;
  AssignFile(f, "A.TMR");
  FileMode = 2;
  ResetFile(f, 1);
  ASSERT_EQ(BlockWrite(f, "NEW", 3), 3);
  CloseFile(f);
  ASSERT_EQ(IoResult(), 0);
  EXPECT_EQ(Get("A.TMR"), "NEW relief");
  EXPECT_EQ(Get("A.KEP"), "old relief");
  ASSERT_TRUE(LinkFile("A.KEP", "B.TMR"));
  RewriteFile(f, 1);  // still bound to A.TMR, now a file of its own: emptied in place
  CloseFile(f);
  AssignFile(f, "B.TMR");
  RewriteFile(f, 1);
  ASSERT_EQ(BlockWrite(f, "B", 1), 1);
  CloseFile(f);
  ASSERT_EQ(IoResult(), 0);
  EXPECT_EQ(Get("A.TMR"), "");
  EXPECT_EQ(Get("B.TMR"), "B");
  EXPECT_EQ(Get("A.KEP"), "old relief");
  EXPECT_TRUE(ReplaceFile("A.KEP", "A.TMR"));
  EXPECT_EQ(Get("A.TMR"), "old relief");
  EXPECT_FALSE(NativeFileExists("A.KEP"));
  ForgetKeptFiles();
}

TEST_F(PlatformTest, NamesResolveIgnoringCase) {
  ASSERT_EQ(mkdir("Parts", 0777), 0);
  Put("Parts/Model.stl", "mesh");
  EXPECT_TRUE(NativeFileExists("PARTS\\MODEL.STL"));
  EXPECT_TRUE(NativeFileExists("parts/model.STL"));
  EXPECT_EQ(NativePath("PARTS\\MODEL.STL"), "Parts/Model.stl");
  EXPECT_TRUE(NativeDirectoryExists("PARTS"));
  // A drive prefix names nothing here.
  EXPECT_FALSE(NativeFileExists("C:\\PARTS\\MODEL.STL"));
  EXPECT_FALSE(NativeFileExists(std::string("Parts/Model.stl\0X", 17)));
  FileRecord f;
  AssignFile(f, "C:\\PARTS\\MODEL.STL");
  ResetFile(f, 1);
  EXPECT_EQ(IoResult(), 3);

  // A new name that matches an existing file in another case opens that file.
  AssignFile(f, "PARTS\\MODEL.STL");
  RewriteFile(f, 1);
  BlockWrite(f, "new", 3);
  CloseFile(f);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(Get("Parts/Model.stl"), "new");
  // Otherwise the file is created as named, inside the resolved directory.
  AssignFile(f, "PARTS\\OUT.QRL");
  RewriteFile(f, 1);
  CloseFile(f);
  EXPECT_EQ(IoResult(), 0);
  struct stat sb;
  EXPECT_EQ(stat("Parts/OUT.QRL", &sb), 0);
  // A missing directory fails the create.
  AssignFile(f, "NODIR\\OUT.QRL");
  RewriteFile(f, 1);
  EXPECT_NE(IoResult(), 0);
  EXPECT_FALSE(IsFileOpen(f));

  // Rename and erase go through the same resolution.
  AssignFile(f, "parts/out.qrl");
  RenameFile(f, "PARTS/MOVED.QRL");
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(stat("Parts/MOVED.QRL", &sb), 0);
  EraseFile(f);
  EXPECT_EQ(IoResult(), 0);
  EXPECT_NE(stat("Parts/MOVED.QRL", &sb), 0);
  AssignFile(f, "GONE.TMP");
  EraseFile(f);
  EXPECT_EQ(IoResult(), 2);
}

TEST_F(PlatformTest, WildcardMatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.TMR", "RELAR0.TMR", true}, {"*.TMR", "rosich.tmr", true}, {"*.TMR", "A.TMRX", false},
      {"A?C", "abc", true},          {"A?C", "AC", false},          {"*", "", true},
      {"*RO*", "ARO.TMR", true},     {"*.*", "NODOT", false},       {"**X", "AX", true},
      {"A*B*C", "AxxBxxBC", true},   {"A*B*C", "AxxBxxBD", false},  {"", "A", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(PlatformTest, DirectorySearchFiltersAttributes) {
  Put("B.TMR", "12345");
  Put("a.tmr", "1");
  Put(".HIDDEN.TMR", "1");
  ASSERT_EQ(mkdir("DIR.TMR", 0777), 0);
  auto names = [](const std::string& pattern, uint8_t attr) {
    std::vector<std::string> out;
    SearchRec rec;
    for (int r = FindFirst(pattern, attr, rec); r == 0; r = FindNext(rec)) out.push_back(rec.name);
    FindClose(rec);
    return out;
  };
  EXPECT_EQ(names("*.TMR", faReadOnly | faArchive), (std::vector<std::string>{"B.TMR", "a.tmr"}));
  EXPECT_EQ(names("*.TMR", faAnyFile),
            (std::vector<std::string>{".HIDDEN.TMR", "B.TMR", "DIR.TMR", "a.tmr"}));
  SearchRec rec;
  ASSERT_EQ(FindFirst(CurrentDirectory() + "\\B.*", faAnyFile, rec), 0);
  EXPECT_EQ(rec.size, 5);
  EXPECT_EQ(FindFirst("*.XYZ", faAnyFile, rec), SearchNoMoreFiles);
  EXPECT_EQ(FindFirst("NODIR/*.TMR", faAnyFile, rec), SearchPathNotFound);
}

TEST_F(PlatformTest, TextLinesEndAtCarriageReturn) {
  // CR ends a line (LF after it is taken along), a lone LF stays in the line, Ctrl-Z ends the file.
  Put("JOB.TXT", std::string("A=1\r\nB\nC\rLONGLINE\r\nZ\x1AHIDDEN"));
  TextFile t;
  AssignFile(t, "JOB.TXT");
  FileMode = 0;
  ResetFile(t, 1);
  FileMode = 2;
  std::vector<std::string> lines;
  std::string line;
  while (!TextEof(t)) {
    ReadTextLn(t, line, 4);
    lines.push_back(line);
  }
  EXPECT_EQ(IoResult(), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"A=1", "B\nC", "LONG", "Z"}));
  CloseFile(t);
}

TEST_F(PlatformTest, MessageBoxGoesToRecorder) {
  EXPECT_EQ(PlatformMessageBox("Error", "text", MbOk), 0);  // no desktop: not shown
  std::vector<std::string> seen;
  SetMessageBoxRecorder([&](const std::string& caption, const std::string& text, uint32_t style) {
    seen.push_back(caption + "|" + text + "|" + std::to_string(style));
    return IdNo;
  });
  EXPECT_EQ(PlatformMessageBox("KOTU", "Go on?", 52), IdNo);
  SetMessageBoxRecorder({});
  EXPECT_EQ(seen, (std::vector<std::string>{"KOTU|Go on?|52"}));
}

TEST_F(PlatformTest, TickCountIsMonotonicMilliseconds) {
  uint32_t a = PlatformTickCount();
  SleepMilliseconds(30);
  uint32_t b = PlatformTickCount();
  EXPECT_GE(b - a, 30u);
  EXPECT_LT(b - a, 2000u);
  EXPECT_GT(TotalPhysicalMemory(), 1u << 20);
  EXPECT_GT(FreeDiskSpace(), 0);
}

}  // namespace
}  // namespace rg
