/*
 * Checks the work file helpers on real files: cutting paths into parts, existence tests, cleaning
 * up, counting records, moving and deleting, and pattern searches. Failures are seen mainly
 * through the shared ResultState and, for one missing file, a line in MENUREC.TXT, so the order of
 * calls within a test matters: a value asserted late is what the calls before it left. Name
 * lookups ignore case, while the tests' own Exists tells "rosich.tmr" from "ROSICH.TMR".
 */
#include "files/workfiles.h"

#include "files/messages.h"
#include "files_fixture.h"

namespace rg {
namespace {

using WorkFiles = testing::FilesTest;

TEST_F(WorkFiles, PathPartsTable) {
  struct Case {
    const char* name;
    const char* dir;
    const char* ext;
    const char* part;
  } cases[] = {
      {"C:\\DIR\\A.B.C", "C:\\DIR\\", ".C", "A"},
      {"C:\\DIR\\ABC", "C:\\DIR\\", "", ""},
      {"C:\\DIR.X\\ABC", "C:\\DIR.X\\", "", ""},
      {"parts/A.STL", "parts/", ".STL", "A"},
      {"C:A.QRL", "C:", ".QRL", "A"},
      {"RELAR0.TMR", "", ".TMR", "RELAR0"},
      {"*.TMR", "", ".TMR", "*"},
      {".HIDDEN", "", ".HIDDEN", ""},
  };
  // The extension starts at the last dot but the name part ends at the first, so A.B.C gives ".C"
  // and "A". Without a dot the name part stays empty, as for ABC.
  for (const Case& c : cases) {
    // The "?" tells a part that was set to empty from one that was never written.
    std::string d = "?", e = "?", n = "?";
    PathPart(c.name, 'D', d);
    PathPart(c.name, 'E', e);
    PathPart(c.name, 'N', n);
    EXPECT_EQ(d, c.dir) << c.name;
    EXPECT_EQ(e, c.ext) << c.name;
    EXPECT_EQ(n, c.part) << c.name;
  }
  std::string keep = "kept";
  // An unknown selector leaves the output string as it was.
  PathPart("A.B", 'X', keep);
  EXPECT_EQ(keep, "kept");
  std::string d, e, n;
  // The numbers cap each part's length, the extension's dot included: 4 keeps ".EXT".
  SplitPath("LONGDIR\\NAME.EXTENSION", d, 3, e, 4, n, 2);
  EXPECT_EQ(d, "LON");
  EXPECT_EQ(e, ".EXT");
  EXPECT_EQ(n, "NA");
  EXPECT_EQ(ChangeExtension("OUT\\RELAR0.TMR", ".BAK"), "OUT\\RELAR0.BAK");
  BackupName("RELAR1.TMR", d);
  EXPECT_EQ(d, "RELAR1.BAK");
  std::string full;
  ExpandPath("", full);
  EXPECT_EQ(full.back(), '\\');
  EXPECT_EQ(full.substr(0, full.size() - 1), CurrentDirectory());
}

TEST_F(WorkFiles, ExistenceAndPatterns) {
  Put("RELAR0.TMR", "x");
  ASSERT_EQ(mkdir("SUB.DIR", 0777), 0);
  EXPECT_TRUE(WorkFileExists("*.TMR"));
  EXPECT_TRUE(WorkFileExists("relar0.tmr"));
  EXPECT_TRUE(WorkFileExists("R*.TMR"));
  EXPECT_FALSE(WorkFileExists("A*.TMR"));
  EXPECT_FALSE(WorkFileExists("RELAR0.BAK"));
  EXPECT_FALSE(WorkFileExists("SUB.DIR"));  // a directory is no file
  EXPECT_TRUE(WorkFileExists("*.DIR"));     // but a search for "*" sees every entry
  EXPECT_FALSE(PathFileExists("S*.DIR"));
  EXPECT_FALSE(WorkFileExists(""));
}

TEST_F(WorkFiles, CleanUpRemovesStaleTmrFiles) {
  for (const char* n :
       {"RELAR0.TMR", "ROSICH.TMR", "ARO.TMR", "rosich.tmr", "ROSICH.TMP", "XRO.tmr"})
    Put(n, "1");
  // RELAR0 survives because it holds the digit 0, not the letter O.
  CleanUpWorkFiles();
  EXPECT_TRUE(Exists("RELAR0.TMR"));
  EXPECT_FALSE(Exists("ROSICH.TMR"));
  EXPECT_FALSE(Exists("ARO.TMR"));
  EXPECT_TRUE(Exists("rosich.tmr"));
  EXPECT_TRUE(Exists("ROSICH.TMP"));
  EXPECT_FALSE(Exists("XRO.tmr"));  // the pattern ignores case, the "RO" test does not
  EXPECT_EQ(ResultState, 0);
}

TEST_F(WorkFiles, CountsAndSizes) {
  // MENUREC.TXT starts empty so that a logged failure can be compared as the whole file.
  Put("MENUREC.TXT", "");
  Put("RELAR0.TMR", std::string(300, 'h'));
  Put("RELAR0.BAK", std::string(300, 'h'));
  // 300 bytes make 150 records of two bytes. The .BAK of the same size counts 0 without an error.
  EXPECT_EQ(RecordCount("RELAR0.TMR"), 150);
  EXPECT_EQ(ChannelType(1), 0);  // closed again
  EXPECT_EQ(RecordCount("RELAR0.BAK"), 0);
  EXPECT_EQ(ResultState, 0);
  EXPECT_EQ(Get("MENUREC.TXT"), "");
  EXPECT_EQ(RecordCount("VekAR1.TMP"), 0);  // missing file of a known kind
  EXPECT_EQ(ResultState, 1);
  EXPECT_EQ(Get("MENUREC.TXT"), "#0000 : IOFehler 1001\r\n");
  EXPECT_EQ(FileByteSize("relar0.tmr"), 300);
  EXPECT_EQ(FileByteSize(""), 0);
  EXPECT_EQ(FileByteSize("NONE.STL"), 0);
}

TEST_F(WorkFiles, DeleteAndMove) {
  Put("RELAR0.TMR", "new");
  Put("RELAR0.BAK", "old");
  // The target already exists and is replaced. A missing source is an error for a move, but not
  // for a delete.
  MoveWorkFile("RELAR0.TMR", "RELAR0.BAK");
  EXPECT_FALSE(Exists("RELAR0.TMR"));
  EXPECT_EQ(Get("RELAR0.BAK"), "new");
  EXPECT_EQ(ResultState, 0);
  DeleteWorkFile("RELAR0.TMR");  // missing: nothing happens
  EXPECT_EQ(ResultState, 0);
  DeleteWorkFile("relar0.bak");
  EXPECT_FALSE(Exists("RELAR0.BAK"));
  MoveWorkFile("RELAR0.TMR", "RELAR0.BAK");
  EXPECT_EQ(ResultState, 1006);
}

TEST_F(WorkFiles, LayerNames) {
  std::string n;
  // Numbers out of range still give a name: 17 is cut to 1 and -5 becomes 0.
  LayerFileName(17, n);
  EXPECT_EQ(n, "Layer1.TMP");
  LayerFileName(-5, n);
  EXPECT_EQ(n, "Layer0.TMP");
  LayerFileName(15, n);
  EXPECT_EQ(n, "Layer15.TMP");
  WLayerFileName(123, n);
  EXPECT_EQ(n, "WLayer12.TMP");
  PLayerFileName(123, n);
  EXPECT_EQ(n, "PLayer123.TMP");
  Put("Layer3.TMP", std::string(26, 'v'));
  CountLayerRecords();
  EXPECT_EQ(LayerRecordTable[3], 2);
  EXPECT_EQ(LayerRecordTable[0], 0);
  EXPECT_EQ(ResultState, 1);  // missing layers leave the failure of their count
}

TEST_F(WorkFiles, SearchMarker) {
  SearchRecord s;
  // A record that was never started, found nothing or was ended answers -1, so callers may loop or
  // end without checking first.
  EXPECT_EQ(NextSearch(s), -1);
  EndSearch(s);
  Put("A.TMR", "1");
  Put("B.TMR", "1");
  EXPECT_NE(StartSearch("*.QRL", AllEntries, s), 0);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(NextSearch(s), -1);
  ASSERT_EQ(StartSearch("*.TMR", OrdinaryFiles, s), 0);
  EXPECT_EQ(s.rec.name, "A.TMR");
  EXPECT_EQ(NextSearch(s), 0);
  EXPECT_EQ(s.rec.name, "B.TMR");
  EXPECT_NE(NextSearch(s), 0);
  EndSearch(s);
  EXPECT_EQ(NextSearch(s), -1);
}

}  // namespace
}  // namespace rg
