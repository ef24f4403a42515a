// Finishing toolpaths: the offset and the move clearance against plain evaluations, and the
// command as a person runs it (the program read back, thread counts, mistakes, and the
// independent sweep of sweep_check.py).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../common/files.h"
#include "../common/scratch_dir.h"
#include "heightmap/height_maps.h"
#include "ops/simd.h"
#include "relief/memory_relief.h"
#include "toolpath/toolpath.h"

namespace rg::toolpath {
namespace {

using rgtest::ReadBytes;
using rgtest::ReadText;

const Tool Tools[] = {
    {ToolKind::Ball, 0.474, 0}, {ToolKind::Flat, 0.474, 0}, {ToolKind::Vee, 0.474, 60}};

LineGrid RandomGrid(int rows, int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> height(-300, 300), spike(0, 40);
  LineGrid g;
  g.rows = rows, g.columns = columns, g.along = 0.05, g.across = 0.04;
  g.zStep = 0.001, g.zOrigin = 2;
  for (int k = 0; k < rows * columns; ++k)
    g.cells.push_back(int16_t(height(random) + (spike(random) == 0 ? 3000 : 0)));
  return g;
}

// The offset of every column is the plain maximum over the footprint, for every tool and for
// lines on and between rows.
TEST(ToolpathOffset, IsTheMaximumOverTheFootprint) {
  const LineGrid g = RandomGrid(30, 40, 7);
  const bool avx = HasAvx2();
  for (int level = 0; level <= (avx ? 1 : 0); ++level)  // the SSE2 and the AVX code
    for (const Tool& tool : Tools) {
      VectorLevel = level;
      const ToolShape s = tool.Shape();
      for (double across : {0.0, 0.37, 0.6, 1.16}) {
        std::vector<double> offset;
        OffsetAlongLine(g, s, across, offset);
        for (int c = 0; c < g.columns; ++c) {
          double best = -std::numeric_limits<double>::infinity();
          for (int i = 0; i < g.rows; ++i)
            for (int j = 0; j < g.columns; ++j) {
              const double d = std::hypot(i * g.across - across, (j - c) * g.along);
              if (d <= s.radius)
                best = std::max(
                    best, g.zOrigin + g.cells[size_t(i * g.columns + j)] * g.zStep - s.Lift(d));
            }
          ASSERT_NEAR(offset[size_t(c)], best, 1e-12)
              << tool.Text() << " at " << across << ", " << c;
        }
      }
    }
}

// The lowest reach over a move is the minimum of the tool's surface along it, found here by
// dense sampling (which can only find a higher value, and not by much).
TEST(ToolpathOffset, LowestOverMoveIsTheMinimumAlongTheMove) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(0, 1);
  for (const Tool& tool : Tools) {
    const ToolShape s = tool.Shape();
    for (int trial = 0; trial < 300; ++trial) {
      const double ua = unit(random), ub = ua + 0.02 + unit(random);
      const double za = unit(random), zb = unit(random) * (trial % 3 == 0 ? 5 : 1);
      const double q = -0.3 + 2 * unit(random), dy = unit(random) * 0.3;
      double sampled = std::numeric_limits<double>::infinity();
      for (int k = 0; k <= 20000; ++k) {
        const double u = ua + (ub - ua) * k / 20000;
        const double d = std::hypot(dy, u - q);
        if (d <= s.radius)
          sampled = std::min(sampled, za + (zb - za) * (u - ua) / (ub - ua) + s.Lift(d));
      }
      const double exact = LowestOverMove(s, dy, q, ua, za, ub, zb);
      if (std::isinf(sampled)) {
        EXPECT_TRUE(std::isinf(exact) || exact >= za - 1e-9) << tool.Text();
        continue;
      }
      ASSERT_LE(exact, sampled + 1e-12) << tool.Text() << " trial " << trial;
      ASSERT_GE(exact, sampled - 2e-3) << tool.Text() << " trial " << trial;
    }
  }
}

// The planned moves of a line never dip below what any grid point under the planning tool
// needs, and stay within the tolerance of the offset at the samples they replace.
TEST(ToolpathOffset, PlannedMovesClearAndStayWithinTheTolerance) {
  const LineGrid g = RandomGrid(24, 60, 11);
  const bool avx = HasAvx2();
  for (int level = 0; level <= (avx ? 1 : 0); ++level)
    for (const Tool& tool : Tools) {
      VectorLevel = level;
      const ToolShape s = PlanningShape(tool);
      const double across = 0.43, tolerance = 0.05;
      const LinePlan p = PlanLine(g, s, across, tolerance);
      std::vector<double> offset;
      OffsetAlongLine(g, s, across, offset);
      ASSERT_EQ(p.columns.front(), 0);
      ASSERT_EQ(p.columns.back(), g.columns - 1);
      for (size_t v = 0; v + 1 < p.columns.size(); ++v) {
        const int a = p.columns[v], b = p.columns[v + 1];
        const double za = p.heights[v], zb = p.heights[v + 1];
        for (int i = 0; i < g.rows; ++i)
          for (int j = 0; j < g.columns; ++j) {
            const double h = g.zOrigin + g.cells[size_t(i * g.columns + j)] * g.zStep;
            const double low = LowestOverMove(s, std::fabs(i * g.across - across), j * g.along,
                                              a * g.along, za, b * g.along, zb);
            ASSERT_GE(low, h - 1e-9) << tool.Text() << " move " << a << ".." << b;
          }
        for (int c = a + 1; c < b; ++c)
          EXPECT_LE(za + (zb - za) * (c - a) / (b - a), offset[size_t(c)] + tolerance + 1e-9);
      }
    }
}

TEST(ToolpathOffset, LinesCoverTheRowsAtTheStepover) {
  const std::vector<double> at = LinePositions(11, 0.1, 0.3), want{0, 0.3, 0.6, 0.9, 1.0};
  ASSERT_EQ(at.size(), want.size());
  for (size_t k = 0; k < at.size(); ++k) EXPECT_NEAR(at[k], want[k], 1e-12);
  EXPECT_EQ(LinePositions(1, 0.1, 0.3), (std::vector<double>{0}));
  EXPECT_EQ(LinePositions(4, 0.1, 0.1).size(), 4u);
}

// ---- the command ---------------------------------------------------------------------------

struct CliRun {
  int status = -1;
  std::string out, err;
};

class ToolpathCli : public rgtest::ScratchDirTest {
 protected:
  CliRun Reliefgate(const std::string& args) {
    const std::string cmd = "TMPDIR=" + dir_.string() + " timeout -s KILL 120 '" RG_BINARY "' " +
                            args + " </dev/null >out.txt 2>err.txt";
    const int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, ReadText("out.txt"), ReadText("err.txt")};
  }
  // A dome beside a plateau, with a hole of empty cells.
  void WriteSample(const char* name) {
    HeightMap m;
    m.header.formatByte = 1;
    m.header.columnCount = 70, m.header.rowCount = 50;
    m.header.xStep = 0.05f, m.header.yStep = 0.05f, m.header.zStep = 0.001f;
    m.header.xOrigin = 10, m.header.yOrigin = -5, m.header.zOrigin = -2;
    for (int i = 0; i < 50; ++i)
      for (int j = 0; j < 70; ++j) {
        const double r = std::hypot(i - 25, j - 20) * 0.05;
        int16_t h = int16_t(j >= 45 ? 1200 : std::max(0.0, 1000 * (1 - r * r)));
        if (i > 5 && i < 10 && j > 30 && j < 40) h = EmptyCell;
        m.cells.push_back(h);
      }
    m.header.lowestHeight = 0, m.header.highestHeight = 1200;
    ASSERT_TRUE(WriteReliefFile(name, m).Ok());
  }
};

TEST_F(ToolpathCli, ProgramReadsBackAndIsTheSameAtEveryThreadCount) {
  WriteSample("A.QRL");
  CliRun r = Reliefgate("toolpath A.QRL a1.nc --tool ball:1 --direction xy --threads 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" lines, ball 1 mm, stepover 0.1 mm"), std::string::npos) << r.out;
  ASSERT_EQ(Reliefgate("toolpath A.QRL a4.nc --tool ball:1 --direction xy --threads 4").status, 0);
  EXPECT_EQ(ReadBytes("a1.nc"), ReadBytes("a4.nc"));
  const std::string program = ReadText("a1.nc");
  EXPECT_NE(program.find(")\nG21 G90 G17\nG0 Z"), std::string::npos);
  EXPECT_EQ(program.substr(program.size() - 6), "M5\nM2\n");

  // Our own NC import draws the tool tip's path: the relief's box, in the relief's coordinates.
  std::filesystem::copy_file("a1.nc", "A1.ISO");
  r = Reliefgate("convert A1.ISO back.qrl --step 0.05");
  ASSERT_EQ(r.status, 0) << r.err;
  HeightMap back;
  ASSERT_TRUE(ReadReliefFile("back.qrl", back).Ok());
  EXPECT_NEAR(back.header.xOrigin, 10, 0.06);
  EXPECT_NEAR(back.header.yOrigin, -5, 0.06);
  EXPECT_NEAR(back.Columns() * back.header.xStep, 70 * 0.05, 0.15);
  EXPECT_NEAR(back.Rows() * back.header.yStep, 50 * 0.05, 0.15);

  // The source goes through the conversion's stages: an operation changes the program.
  ASSERT_EQ(Reliefgate("toolpath A.QRL s.nc --tool ball:1 --smooth7").status, 0);
  ASSERT_EQ(Reliefgate("toolpath A.QRL u.nc --tool ball:1").status, 0);
  EXPECT_NE(ReadBytes("s.nc"), ReadBytes("u.nc"));

  // Where the standalone interpreter is installed it must read the program without an error.
  if (std::system("command -v rs274 >/dev/null 2>&1") == 0) {
    // It wants a tool table and a parameter file; it ends with 1 on the first error.
    rgtest::WriteText("tool.tbl", "T1 P1 D1 ;\n");
    rgtest::WriteText("empty.var", "");
    const int st =
        std::system("rs274 -t tool.tbl -v empty.var -g a1.nc rs274.txt > rs274-err.txt 2>&1");
    EXPECT_EQ(st, 0) << ReadText("rs274-err.txt");
  } else {
    std::printf("rs274 not installed: only the weaker parse check of sweep_check.py runs\n");
  }
}

TEST_F(ToolpathCli, MistakesAreRefusedBeforeAnyWork) {
  WriteSample("A.QRL");
  rgtest::WriteText("P.ISO", "G1 X0 Y0 Z-1 F100\nX5 Y5\n");
  struct Case {
    const char* args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"toolpath A.QRL o.nc --tool ball", 64, "--tool takes ball:D, flat:D or vee:ANGLE:D"},
      {"toolpath A.QRL o.nc --tool vee:200:3", 64, "included angle"},
      {"toolpath A.QRL o.nc --tool flat:-1", 64, "diameter"},
      {"toolpath A.QRL o.nc --direction z", 64, "--direction takes x, y or xy"},
      {"toolpath A.QRL o.nc --stepover 0", 64, "--stepover takes a number above 0"},
      {"toolpath A.QRL o.nc --safe-z -1", 64, "not above the highest point"},
      {"toolpath A.QRL o.qrl", 64, "name it .NC"},
      {"toolpath A.QRL o.nc --simulate s.png", 64, "--simulate writes a relief"},
      {"toolpath MISSING.QRL o.nc", 3, "does not exist"},
      {"toolpath A.QRL o.nc --stepover 0.0001", 64, "below 0.001 mm"},
      {"toolpath P.ISO P.ISO", 1, "would replace its own source"},
      {"toolpath A.QRL o.nc --simulate ./A.QRL", 1, "would replace the source"},
      {"toolpath A.QRL", 64, "needs a SOURCE and an OUT.NC"},
      {"toolpath A.QRL o.nc --rough 1", 64, "--rough needs --leave"},
      {"toolpath A.QRL o.nc --rough 0 --leave 1", 64, "--rough takes a number above 0"},
      {"toolpath A.QRL o.nc --leave 0.2", 64, "--leave goes with --rough"},
      {"toolpath A.QRL o.nc --rough 1 --leave -1", 64, "--leave takes 0 or more"},
      {"toolpath A.QRL o.nc --rough 1 --leave 0 --rough-tool ball:3", 64, "takes a flat tool"},
  };
  for (const Case& c : cases) {
    const CliRun r = Reliefgate(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists("o.nc")) << c.args;
  }
  EXPECT_EQ(ReadText("P.ISO"), "G1 X0 Y0 Z-1 F100\nX5 Y5\n");
}

// The independent numpy sweep over the small reliefs of sweep_check.py (smooth, step, spike,
// narrow groove, empty cells; ball, flat and vee; roughing with a flat tool).
TEST_F(ToolpathCli, IndependentSweepFindsNoGouge) {
  if (std::system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "python3 with numpy is needed for the sweep check";
    GTEST_SKIP() << "python3 with numpy is not installed: the independent sweep is skipped";
  }
  const std::string cmd = "/usr/bin/python3 " RG_SOURCE_DIR
                          "/tests/toolpath/sweep_check.py '" RG_BINARY "' cases > check.txt 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << ReadText("check.txt");
}

}  // namespace
}  // namespace rg::toolpath
