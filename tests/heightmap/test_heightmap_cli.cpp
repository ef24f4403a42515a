// The height maps, bounded meshes and the preview through the built binary: what a person runs.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "heightmap/height_maps.h"
#include "relief/memory_relief.h"

namespace rg {
namespace {

using rgtest::ReadBytes;
using rgtest::ReadText;

// Drives the built binary through the shell in a scratch directory and judges it by exit status,
// printed text and the files it leaves. Each test writes a computed sample relief, converts or
// previews it, and compares results byte for byte, through the library's own readers, or with
// Python scripts that decode the files independently. Files carry the state between steps: later
// commands in a test read what earlier ones wrote, so their order matters. The Python checks come
// on top of the byte and status checks, which run without Python.
struct CliRun {
  // -1 marks a run that did not end in an ordinary exit; it cannot be confused with a real exit
  // code, which lies in 0 to 255.
  int status = -1;
  std::string out, err;
};

// A Python checker: present, or the test skips, except in CI, where it fails.
bool HavePython(const char* module) {
  // Only the exit status of the import counts, so its output is discarded.
  if (std::system(
          ("/usr/bin/python3 -c 'import " + std::string(module) + "' >/dev/null 2>&1").c_str()) ==
      0)
    return true;
  const char* ci = std::getenv("CI");
  // An unset or empty CI and the word "false" all count as a local machine. ADD_FAILURE records
  // the failure without leaving the function, so the caller still gets false and can leave out its
  // check.
  if (ci && *ci && std::string(ci) != "false")
    ADD_FAILURE() << "python3 module " << module << " is missing in CI";
  else
    std::printf("python3 module %s not installed: its check is skipped\n", module);
  return false;
}

class HeightMapCli : public rgtest::ScratchDirTest {
 protected:
  // The arguments go into the shell line as they are, so a caller must quote names with spaces
  // itself. Standard input is /dev/null, so a run cannot wait for typing, and the time limit ends
  // one that hangs. Each call overwrites out.txt and err.txt, which is why both are read into the
  // result before returning.
  CliRun Reliefgate(const std::string& args) {
    const std::string cmd = "TMPDIR=" + dir_.string() + " timeout -s KILL 120 '" RG_BINARY "' " +
                            args + " </dev/null >out.txt 2>err.txt";
    const int st = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code, so it has to be unpacked before a test
    // can compare it with numbers such as 8 or 64.
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadText("out.txt"), ReadText("err.txt")};
  }
  // The surface is a sine wave along the columns with a jump of 900 units after column 45 and a
  // disc of empty cells around column 60, row 20. It thus has smooth parts, a cliff and a hole,
  // and its heights stay between -2000 and 2900, well inside 16 bits.
  void WriteSample(const char* name, int columns = 90, int rows = 70) {
    HeightMap m;
    m.header.formatByte = 1;
    m.header.columnCount = uint16_t(columns), m.header.rowCount = uint16_t(rows);
    m.header.xStep = 0.1f, m.header.yStep = 0.1f, m.header.zStep = 0.001f;
    m.header.zOrigin = -1.5f;
    SetReliefName(m.header, "sample");
    // Cells are appended row by row, so the row loop must stay outside.
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        m.cells.push_back(
            (c - 60) * (c - 60) + (r - 20) * (r - 20) < 30
                ? EmptyCell
                : int16_t(std::lround(2000 * std::sin(c * 0.1) + (c > 45 ? 900 : 0))));
    // The height range comes from the cells, so this has to follow the loop that fills them.
    UpdateHeightRange(m);
    // A failed ASSERT here leaves only this helper; the test is marked as failed but its body goes
    // on.
    ASSERT_TRUE(WriteReliefFile(name, m).Ok());
  }
};

TEST_F(HeightMapCli, HeightMapsRoundTripThroughTheCommandLine) {
  WriteSample("A.QRL");
  // The names also cover an upper-case extension and a space, hence the single quotes in the
  // commands. The a.png made here is the source of the steps after the loop.
  for (const char* image : {"a.png", "a.TIF", "My Relief.tiff"}) {
    SCOPED_TRACE(image);
    CliRun r = Reliefgate(std::string("convert A.QRL '") + image + "' --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    r = Reliefgate(std::string("convert '") + image + "' back.qrl");
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing whole files covers the header and the empty cells as well as the heights.
    EXPECT_EQ(ReadBytes("back.qrl"), ReadBytes("A.QRL"));
    r = Reliefgate(std::string("info '") + image + "' --json");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"rows\": 70, \"columns\": 90"), std::string::npos) << r.out;
  }
  // An operation runs between a height map source and a height map target.
  CliRun r = Reliefgate("convert a.png smooth.png --smooth5");
  ASSERT_EQ(r.status, 0) << r.err;
  HeightMap smooth;
  ASSERT_TRUE(ReadHeightMapFile("smooth.png", {}, smooth).Ok());
  EXPECT_EQ(smooth.Columns(), 90);
  // --step overrides the steps of the file.
  r = Reliefgate("convert a.png stepped.qrl --step 0.2,0.3");
  ASSERT_EQ(r.status, 0) << r.err;
  HeightMap stepped;
  ASSERT_TRUE(ReadReliefFile("stepped.qrl", stepped).Ok());
  // Both values differ from the sample's 0.1 and from each other, so an ignored option or swapped
  // axes would show.
  EXPECT_FLOAT_EQ(stepped.header.xStep, 0.2f);
  EXPECT_FLOAT_EQ(stepped.header.yStep, 0.3f);
}

// Height map targets with empty cells open elsewhere as one 16-bit channel holding
// height + 32768 exactly, the empty grey named as no-data; --alpha keeps grey + alpha.
TEST_F(HeightMapCli, HeightMapTargetsOpenElsewhereAsOneSixteenBitChannel) {
  WriteSample("A.QRL");
  // The last two conversions read ha.png and ha.tif, so they must come after the entries that
  // write them.
  for (const char* args : {"A.QRL h.png", "A.QRL h.tif", "A.QRL ha.png --alpha",
                           "A.QRL ha.tif --alpha", "ha.png back.qrl", "ha.tif back2.qrl"})
    ASSERT_EQ(Reliefgate(std::string("convert ") + args).status, 0) << args;
  EXPECT_EQ(ReadBytes("back.qrl"), ReadBytes("A.QRL"));
  EXPECT_EQ(ReadBytes("back2.qrl"), ReadBytes("A.QRL"));
  const std::string png = ReadText("ha.png");
  // The two bytes read next follow the 8-byte signature, the 4-byte length and 4-byte type of the
  // first chunk, and 4 bytes each of width and height: 8 + 4 + 4 + 4 + 4 = 24.
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png[24], 16);  // bit depth
  EXPECT_EQ(png[25], 4);   // grey + alpha
  if (!HavePython("PIL") || !HavePython("numpy")) return;
  // The script reads the relief without the library: rows and columns as 16-bit numbers from byte
  // 2, cells from byte 128. It widens the cells before adding 32768, which 16 bits could not hold.
  // An empty cell, -32767, becomes grey 1, the value expected as transparency and no-data.
  rgtest::WriteText("check.py", R"(
import sys, numpy as np
from PIL import Image
b = open('A.QRL', 'rb').read()
rows, cols = np.frombuffer(b, '<u2', 2, 2)
want = np.frombuffer(b, '<i2', rows * cols, 128).reshape(rows, cols).astype(np.int64) + 32768
assert (want == 1).any(), 'the sample has empty cells'
for name in ('h.png', 'h.tif'):
    im = Image.open(name)
    assert im.mode.startswith('I') and len(im.getbands()) == 1, (name, im.mode)
    got = np.array(im).astype(np.int64)
    assert got.shape == want.shape and (got == want).all(), name
    if name.endswith('.png'):
        assert im.info.get('transparency') == 1, im.info
try:
    from osgeo import gdal
except ImportError:
    print('no GDAL'); sys.exit(0)
for name, bands in (('h.png', 1), ('h.tif', 1), ('ha.tif', 2)):
    d = gdal.Open(name)
    assert d.RasterCount == bands, (name, d.RasterCount)
    if bands == 1:
        assert d.GetRasterBand(1).GetNoDataValue() == 1, name
        assert (d.GetRasterBand(1).ReadAsArray().astype(np.int64) == want).all(), name
print('OK')
)");
  const int st = std::system("/usr/bin/python3 -W ignore check.py > py.txt 2>&1");
  EXPECT_EQ(st, 0) << ReadText("py.txt");
  // Called for its side effect: the script exits with 0 when GDAL is absent, and this turns that
  // into a failure in CI or a printed note elsewhere.
  if (ReadText("py.txt").find("no GDAL") != std::string::npos) HavePython("osgeo");
}

TEST_F(HeightMapCli, BoundedMeshesAndThePreview) {
  WriteSample("A.QRL");
  CliRun r = Reliefgate("convert A.QRL solid.stl --mesh bounded --tolerance 0.01 --solid 3");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" faces, "), std::string::npos) << r.out;
  // The path comes from the source directory because the test works in its scratch directory.
  const std::string checker = RG_SOURCE_DIR "/tests/heightmap/check_mesh.py";
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0) {
    const int st = std::system(
        ("/usr/bin/python3 " + checker + " A.QRL solid.stl 0.01 --solid 3 > check.txt 2>&1")
            .c_str());
    EXPECT_EQ(st, 0) << ReadText("check.txt");
  }
  for (const char* target : {"m.dxf", "m.obj", "m.STL"}) {
    r = Reliefgate(std::string("convert A.QRL ") + target + " --mesh bounded");
    EXPECT_EQ(r.status, 0) << target << ": " << r.err;
  }
  // The thread count changes no byte of the mesh (of several tiles) or the picture.
  WriteSample("WIDE.QRL", 600, 300);
  // The thread count is part of each file name, so both results survive for the comparison below.
  for (const char* threads : {"1", "4"}) {
    ASSERT_EQ(Reliefgate(std::string("convert WIDE.QRL t") + threads +
                         ".stl --mesh bounded --tolerance 0.002 --solid 1 --threads " + threads)
                  .status,
              0);
    ASSERT_EQ(Reliefgate(std::string("preview WIDE.QRL t") + threads + ".png --threads " + threads)
                  .status,
              0);
  }
  EXPECT_EQ(ReadBytes("t1.stl"), ReadBytes("t4.stl"));
  EXPECT_EQ(ReadBytes("t1.png"), ReadBytes("t4.png"));
  // The preview of a relief file and of a height map.
  ASSERT_EQ(Reliefgate("convert A.QRL a.png").status, 0);
  for (const char* args : {"preview A.QRL p.png", "preview a.png q.PNG --size 200 --colour",
                           "preview a.png r.png --azimuth 90 --altitude 30"}) {
    r = Reliefgate(args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
  }
  // The grey picture is 8-bit grey + alpha, scaled to the size asked for, aspect kept; the
  // coloured one is not grey.
  ASSERT_EQ(Reliefgate("preview a.png s.png --size 200").status, 0);
  HeightMap p;
  ASSERT_TRUE(ReadHeightMapFile("s.png", {}, p).Ok());
  EXPECT_EQ(p.Columns(), 200);
  // The sample has equal steps both ways, so 200 columns need 200 * 70 / 90 = 155.6 rows, rounded
  // to 156.
  EXPECT_EQ(p.Rows(), 156);
  // The height map reader refuses a coloured picture with code 1, which shows that --colour took
  // effect.
  EXPECT_EQ(ReadHeightMapFile("q.PNG", {}, p).code, 1);
}

// Without --mesh an .STL or .DXF is the bounded mesh, within the tolerance at every grid point
// with every inner edge used twice in opposite directions; --mesh blocks is the job file's mesh.
TEST_F(HeightMapCli, MeshTargetsAreBoundedByDefaultAndBlocksOnRequest) {
  WriteSample("A.QRL");
  for (const char* ext : {"stl", "dxf"}) {
    SCOPED_TRACE(ext);
    const std::string e = ext;
    ASSERT_EQ(Reliefgate("convert A.QRL plain." + e + " --tolerance 0.02").status, 0);
    ASSERT_EQ(Reliefgate("convert A.QRL bounded." + e + " --mesh bounded --tolerance 0.02").status,
              0);
    EXPECT_EQ(ReadBytes("plain." + e), ReadBytes("bounded." + e));
    ASSERT_EQ(Reliefgate("convert A.QRL blocks." + e + " --mesh blocks --tolerance 0.02").status,
              0);
    // A run without arguments works from this job file and writes its result back into it, so
    // FEHLER=0 is looked for there. The file is written anew for each extension.
    rgtest::WriteText("MorvexDa.TXT",
                      "QUELLE=A.QRL\r\nZIEL=BATCH." + e + "\r\nEXPORTTOLERANZ=0.02\r\n");
    ASSERT_EQ(Reliefgate("").status, 0);
    EXPECT_NE(ReadText("MorvexDa.TXT").find("FEHLER=0"), std::string::npos);
    // The job upper-cases its names.
    EXPECT_EQ(ReadBytes("blocks." + e), ReadBytes(e == "stl" ? "BATCH.STL" : "BATCH.DXF"));
    // Without this, the comparisons above would also pass if --mesh made no difference.
    EXPECT_NE(ReadBytes("blocks." + e), ReadBytes("plain." + e));
  }
  if (!HavePython("numpy")) return;
  const int st =
      std::system("/usr/bin/python3 " RG_SOURCE_DIR
                  "/tests/heightmap/check_mesh.py A.QRL plain.stl 0.02 > check.txt 2>&1");
  EXPECT_EQ(st, 0) << ReadText("check.txt");
}

TEST_F(HeightMapCli, WrongUseGivesACodeAndAReason) {
  WriteSample("A.QRL");
  ASSERT_EQ(Reliefgate("convert A.QRL a.png").status, 0);
  rgtest::WriteText("junk.png", "not an image");
  rgtest::WriteText("junk.tif", "II*\0junk");
  // Status 64 goes with command line mistakes, the small codes with sources or values refused
  // during the work. The text is matched as a part of the error output. Most rows use the good
  // a.png, so that the option under test is the only cause of refusal.
  const struct {
    const char* args;
    int status;
    const char* says;
  } cases[] = {
      {"convert junk.png x.qrl", 1, "the source junk.png gives no relief: not a PNG file"},
      {"convert junk.tif x.qrl", 1, "junk.tif"},
      // A text chunk that says it is far longer than the file: refused before it is allocated.
      {"convert " RG_SOURCE_DIR "/tests/fixtures/fuzz/png/oversized-text-chunk.png x.qrl", 1,
       "not a readable grey PNG: the file ends early"},
      {"convert missing.png x.qrl", 3, "does not exist"},
      {"convert a.png x.qrl --step 0.0001", 2, "outside 0.001 .. 10"},
      {"convert a.png x.stl --mesh bounded --tolerance 20", 8, "tolerance"},
      {"convert a.png x.stl --mesh blocks --solid 2", 64, "--solid needs --mesh bounded"},
      {"convert a.png x.vda --solid 2", 64, "--solid writes .STL, .DXF or .OBJ"},
      {"convert a.png x.obj --mesh blocks", 64, "--mesh blocks writes .STL or .DXF"},
      {"convert a.png x.qrl --alpha", 64, "--alpha is for .PNG and .TIF targets"},
      {"convert a.png x.vda --mesh bounded", 64, "writes .STL, .DXF or .OBJ"},
      {"convert a.png x.stl --mesh fine", 64, "--mesh takes bounded|blocks, not 'fine'"},
      {"convert a.png x.stl --mesh bounded --solid -1", 64, "--solid takes"},
      {"convert A.QRL x.qrl --z-step 0.01", 64, "--z-step and --z-range are for .PNG, .TIF"},
      {"convert a.png x.qrl --z-step 0", 64, "--z-step must be greater than 0"},
      {"convert a.png x.qrl --z-range 5,1", 64, "LOW < HIGH"},
      {"preview a.png x.bmp", 64, "preview writes a .PNG"},
      {"preview a.png x.png --size 0", 64, "--size takes"},
      {"convert a.png x.qrl --size 0", 64, "--size takes W or W,H in mm"},
      {"convert a.png x.qrl --size 10,", 64, "--size takes W or W,H in mm"},
      {"convert a.png x.qrl --z-scale 0", 64, "--z-scale takes a factor above 0"},
      {"convert a.png x.qrl --size 10 --scale 5,5,1", 64, "give --size or --scale, not both"},
      {"convert a.png x.stl --mesh blocks --empty cut", 64, "--empty needs --mesh bounded"},
      {"convert a.png x.stl --mesh bounded --empty hole", 64, "--empty takes fill or cut"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun r = Reliefgate(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // A refused command must leave no target behind. The rows share these names, so one stray file
    // would also fail the rows after it.
    EXPECT_FALSE(std::filesystem::exists("x.qrl") || std::filesystem::exists("x.stl") ||
                 std::filesystem::exists("x.png"));
  }
  // The message names the source as it was given, an absolute path too.
  const std::string junk = (dir_ / "junk.png").string();
  const CliRun r = Reliefgate("convert '" + junk + "' x.qrl");
  EXPECT_EQ(r.status, 1);
  // Here the whole error output is compared, so a second line or an extra warning would fail too.
  EXPECT_EQ(r.err,
            "reliefgate: error 1: the source " + junk + " gives no relief: not a PNG file\n");
}

}  // namespace
}  // namespace rg
