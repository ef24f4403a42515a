// A source that disappears or shrinks between the importer's existence test and its read: every
// importer must end with a code (a refusal or what the shortened file still holds), never crash,
// and a vanished source must not cost the relief the directory had.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/channels.h"
#include "job/job.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/native_files.h"

#include "../common/relief_bytes.h"
#include "../common/scratch_dir.h"

namespace fs = std::filesystem;
using namespace rg;
using namespace rgtest;

namespace {

std::string GoodRelief() {
  ReliefHeader h = ReliefHeaderOfSize(30, 20, 0.1f, 0.1f, 0.01f);
  h.highestHeight = 599;
  std::vector<int16_t> cells(600);
  for (int i = 0; i < 600; ++i) cells[size_t(i)] = int16_t(i);
  const Bytes b = ReliefFileBytes(h, cells);
  return std::string(b.begin(), b.end());
}

std::string Pcx() {
  std::string b(128, '\0');
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = 8, b[8] = 15, b[10] = 15, b[65] = 1, b[66] = 16;
  for (int y = 0; y < 16; ++y) b += std::string("\xd0\x40", 2);
  return b;
}

std::string Bmp() {
  std::string b(1078, '\0');
  b[0] = 'B', b[1] = 'M', b[10] = 0x36, b[11] = 0x04, b[14] = 40, b[18] = 8, b[22] = 8, b[26] = 1,
  b[28] = 8;
  for (int i = 0; i < 64; ++i) b.push_back(char(i * 3));
  return b;
}

struct Source {
  const char* name;
  std::string bytes;
};

class VanishingSource : public ScratchDirTest {
 protected:
  void TearDown() override {
    SetOpenExistingHook({});
    ScratchDirTest::TearDown();
  }
  std::vector<Source> Sources() {
    WriteText("P.QRL", GoodRelief());
    ResultState = 0;
    ExportReliefProject("P.QRL", "P.QRP");
    return {
        {"SRC.QRL", GoodRelief()},
        {"SRC.QRP", ReadText("P.QRP")},
        {"SRC.ISO", "%\nN1 G0 X0 Y0 Z1\nN2 G1 Z-1\nN3 G1 X10 Y5\nN4 G1 X0 Y10 Z-2\nM30\n"},
        {"SRC.ASC", "0 0 1\n10 0 1\n10 5 2\n0 5 1\n"},
        {"SRC.STL",
         "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 10 0 1\nvertex 0 10 2\n"
         "endloop\nendfacet\nendsolid t\n"},
        {"SRC.DXF",
         "0\nSECTION\n2\nENTITIES\n0\n3DFACE\n8\n0\n10\n0\n20\n0\n30\n0\n11\n10\n21\n0\n31\n1\n"
         "12\n10\n22\n10\n32\n2\n13\n0\n23\n10\n33\n1\n0\nENDSEC\n0\nEOF\n"},
        {"SRC.PCX", Pcx()},
        {"SRC.BMP", Bmp()},
    };
  }
};

}  // namespace

TEST_F(VanishingSource, EveryImporterEndsWithACode) {
  for (const Source& src : Sources()) {
    for (bool vanish : {true, false}) {
      SCOPED_TRACE(std::string(src.name) + (vanish ? " vanishes" : " shrinks"));
      WriteText("RELAR0.TMR", GoodRelief());
      fs::remove("RELAR0.BAK");
      WriteText(src.name, src.bytes);
      bool done = false;
      const std::string name = src.name;
      SetOpenExistingHook([&](const std::string& opened) {
        if (done || opened != name) return;
        done = true;
        if (vanish)
          fs::remove(name);
        else
          fs::resize_file(name, src.bytes.size() / 2);
      });
      ResultState = 0;
      ImportSource(name, 0.05f, 0.05f, 2.0f);
      SetOpenExistingHook({});
      ResetFileChannels();
      const uint16_t code = ResultCodeFor(ResultState);
      EXPECT_TRUE(done) << "the source was never opened";
      if (vanish) {
        EXPECT_NE(code, 0);
        // The relief the directory had is still there (or back in place).
        const std::string now = ReadText("RELAR0.TMR");
        EXPECT_TRUE(now == GoodRelief()) << "relief work file now " << now.size() << " bytes";
      } else if (code == 0) {
        // What the shortened file still held: export it, which must work too.
        ResultState = 0;
        ExportTarget("OUT.BMP", 0.1f);
        ResetFileChannels();
        EXPECT_TRUE(ResultState == 0 || ResultState == 909) << ResultState;
      }
    }
  }
}
