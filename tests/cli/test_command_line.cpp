// The command line for people, driven through the built binary: convert with its options and
// error codes, the scratch directory, the summary line, info as text and JSON, the progress bar
// under a terminal and not through a pipe, and the batch mode left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../common/converter.h"
#include "../common/relief_bytes.h"
#include "cli/cli.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

struct RunResult {
  int status = -1;
  std::string out, err;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "tmp");
  }

  // Runs reliefgate with args in the test directory, TMPDIR pointing into it.
  RunResult Reliefgate(const std::vector<std::string>& args, const std::string& env = "") {
    RunResult r;
    r.status = RunConverter(dir_, env + " TMPDIR=" + ShellQuote((dir_ / "tmp").string()) + " ",
                            args, dir_ / "out.txt", dir_ / "err.txt");
    r.out = ReadText(dir_ / "out.txt");
    r.err = ReadText(dir_ / "err.txt");
    return r;
  }

  bool ScratchLeft() { return !fs::is_empty(dir_ / "tmp"); }

  // Runs reliefgate with args under a pseudo-terminal in the test directory, TMPDIR pointing
  // into it; out is what it showed on the terminal, status its exit code (-1: it did not exit by
  // itself, NoTerminal: no pseudo-terminal to be had). When `when` is not empty, `signal` is sent
  // once the terminal has shown that text.
  static constexpr int NoTerminal = -2;
  RunResult UnderTerminal(const std::vector<std::string>& args, const std::string& when = "",
                          int signal = 0) {
    std::vector<char*> argv{const_cast<char*>(RG_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string tmp = (dir_ / "tmp").string();
    RunResult r;
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
      r.status = NoTerminal;
      return r;
    }
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      setenv("TMPDIR", tmp.c_str(), 1);
      execv(RG_BINARY, argv.data());
      _exit(121);
    }
    char buf[4096];
    bool sent = false;
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, size_t(n));
      if (!sent && !when.empty() && r.out.find(when) != std::string::npos) {
        kill(pid, signal);
        sent = true;
      }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    close(master);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  // A relief file: rows x cols, heights from f, steps 0.1 and Z step 0.001.
  void WriteRelief(const std::string& name, int rows, int cols, int (*f)(int, int)) {
    rg::ReliefHeader h = ReliefHeaderOfSize(uint16_t(cols), uint16_t(rows), 0.1f, 0.1f, 0.001f);
    std::vector<int16_t> cells;
    int lo = 32767, hi = -32768;
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        lo = std::min(lo, f(r, c)), hi = std::max(hi, f(r, c));
        cells.push_back(int16_t(f(r, c)));
      }
    h.lowestHeight = int16_t(lo);
    h.highestHeight = int16_t(hi);
    rg::SetReliefName(h, "DEFREL");
    WriteBytes(dir_ / name, ReliefFileBytes(h, cells));
  }

  void WriteText(const std::string& name, const std::string& text) {
    rgtest::WriteText(dir_ / name, text);
  }

  TempDir scratch_;
  const fs::path dir_ = scratch_.path;
};

int Terrain(int r, int c) { return (r * 37 + c * 11) % 700; }

TEST_F(Cli, ConvertsWithBlanksAndLowerCaseAndRemovesScratch) {
  WriteRelief("my part.qrl", 30, 40, Terrain);
  fs::create_directories(dir_ / "sub dir");
  RunResult r = Reliefgate({"convert", "my part.qrl", "sub dir/../project file.qrp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "project file.qrp"));
  // Summary line: source -> target, grid, steps, height range, size, time.
  EXPECT_NE(r.out.find("my part.qrl -> sub dir/../project file.qrp: 30 rows x 40 columns, step "
                       "0.1 x 0.1 mm, heights 0 .. 0.699 mm"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" s\n"), std::string::npos);
  EXPECT_TRUE(r.err.empty()) << r.err;
  EXPECT_FALSE(ScratchLeft());

  r = Reliefgate({"convert", "project file.qrp", "back.QRL"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadText(dir_ / "back.QRL"), ReadText(dir_ / "my part.qrl"));  // byte for byte
  // The summary counts what surface targets hold.
  r = Reliefgate({"convert", "back.QRL", "mesh.stl", "--tolerance", "0.05"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string stl = ReadText(dir_ / "mesh.stl");
  ASSERT_GE(stl.size(), 84u);
  uint32_t facets = 0;
  std::memcpy(&facets, stl.data() + 80, 4);
  EXPECT_NE(r.out.find(", " + std::to_string(facets) + " faces, "), std::string::npos) << r.out;
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(Cli, KeepWorkKeepsTheWorkFiles) {
  WriteRelief("a.qrl", 10, 10, Terrain);
  RunResult r = Reliefgate({"convert", "a.qrl", "b.bmp", "--keep-work", "work"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "work" / "RELAR0.TMR"));
  EXPECT_TRUE(fs::exists(dir_ / "b.bmp"));
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(Cli, OptionsReachTheStages) {
  // --step and --direction: a point list rising in X, drawn at step 0.5 x 0.25.
  WriteText("pts.asc", "0 0 1\n10 0 1\n10 5 2\n");
  RunResult r =
      Reliefgate({"convert", "pts.asc", "grid.qrl", "--step", "0.5,0.25", "--direction", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Reliefgate({"info", "grid.qrl", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"step\": {\"x\": 0.5, \"y\": 0.25"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"rows\": 21, \"columns\": 21"), std::string::npos) << r.out;

  // Each operation runs on a relief that serves it; --scale and --zero show in the header.
  WriteRelief("t.qrl", 40, 40, Terrain);
  for (const std::vector<std::string>& op : {std::vector<std::string>{"--smooth5"},
                                             {"--smooth7"},
                                             {"--refine"},
                                             {"--despike"},
                                             {"--median"},
                                             {"--close-gaps", "0.5"}}) {
    std::vector<std::string> args = {"convert", "t.qrl", "o.qrl"};
    args.insert(args.end(), op.begin(), op.end());
    r = Reliefgate(args);
    EXPECT_EQ(r.status, 0) << op[0] << ": " << r.err;
  }
  r = Reliefgate({"convert", "t.qrl", "s.qrl", "--scale", "20,10,2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Reliefgate({"info", "s.qrl", "--json"});
  EXPECT_NE(r.out.find("\"world_box\": {\"x\": [0, 20], \"y\": [0, 10]"), std::string::npos)
      << r.out;
  r = Reliefgate({"convert", "t.qrl", "z.qrl", "--zero", "5,-6,1.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The summary gives world heights, the Z origin included.
  EXPECT_NE(r.out.find("heights 1.5 .. 2.199 mm"), std::string::npos) << r.out;
  r = Reliefgate({"info", "z.qrl"});
  EXPECT_NE(r.out.find("origin     X 5  Y -6  Z 1.5 mm"), std::string::npos) << r.out;
}

// Small image headers: a PCX of the given depth and size, a BMP header with palette.
Bytes PcxBytes(int bitsPerPixel, int planes, int width, int height, int bytesPerLine) {
  Bytes b(128, 0);
  b[0] = 10, b[1] = 5, b[2] = 1, b[3] = uint8_t(bitsPerPixel);
  Put16(b, 8, uint16_t(width - 1));
  Put16(b, 10, uint16_t(height - 1));
  Put16(b, 12, 300), Put16(b, 14, 300);
  b[65] = uint8_t(planes);
  Put16(b, 66, uint16_t(bytesPerLine));
  return b;
}

Bytes BmpBytes(int bits, int32_t height) {
  Bytes b(1078, 0);
  b[0] = 'B', b[1] = 'M';
  Put32(b, 10, 1078), Put32(b, 14, 40), Put32(b, 18, 2), Put32(b, 22, uint32_t(height));
  Put16(b, 26, 1), Put16(b, 28, uint16_t(bits));
  return b;
}

// A 4 x 3 RGB PNG; grey: red, green and blue equal in every pixel, else one pixel is coloured.
Bytes RgbPng(bool grey) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 4, image.height = 3, image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels;
  for (int k = 0; k < 12; ++k) pixels.insert(pixels.end(), 3, uint8_t(20 * k));
  if (!grey) pixels[7] = 200;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  Bytes b(size);
  png_image_write_to_memory(&image, b.data(), &size, 0, pixels.data(), 0, nullptr);
  b.resize(size);
  return b;
}

std::string DxfFace(float x1, float y1, float x2, float y2) {
  auto n = [](float v) { return std::to_string(v); };
  return "0\n3DFACE\n8\n0\n10\n" + n(x1) + "\n20\n" + n(y1) + "\n30\n1\n11\n" + n(x2) + "\n21\n" +
         n(y1) + "\n31\n1\n12\n" + n(x2) + "\n22\n" + n(y2) + "\n32\n1\n13\n" + n(x1) + "\n23\n" +
         n(y2) + "\n33\n1\n";
}

}  // namespace

// Every message of convert, one row each: the exit status, a piece of the stderr line that
// names the cause, and whether the target was written.
TEST_F(Cli, EveryMessageNamesItsCause) {
  WriteRelief("r.qrl", 12, 12, Terrain);
  WriteRelief("tiny.qrl", 2, 4, Terrain);
  WriteText("empty.asc", "no numbers here\n");
  WriteText("empty.iso", "%\nN10 M30\n");
  WriteText("param.iso", "G0 X0 Y0\nG1 X1 Y1 Z-1\nG0 Z#<z_safe>\nG1 X2 Y2 Z-1\n");
  // A line longer than the reader's 255 characters: the stop is still told by the file's line.
  WriteText("long.iso", "G1 X0 Y0 Z-1 (" + std::string(260, 'a') + ") Z#<z>\nG1 X1 Y1 Z-1\n");
  WriteText("lower.iso", "g0 x0 y0\ng1 x1 y1 z-1\n");
  WriteText("rapid.iso", "G0 X0 Y0\nG0 X5 Y5\n");
  WriteText("lines.dxf", "0\nSECTION\n2\nENTITIES\n0\nLINE\n10\n0\n20\n0\n0\nENDSEC\n0\nEOF\n");
  WriteText("wide.dxf", DxfFace(0, 0, 1000, 1000) + "0\nEOF\n");
  const char binaryDxf[] = "Drawing Binary DXF\r\n\x1a\0\0\0";
  WriteText("binary.dxf", std::string(binaryDxf, sizeof binaryDxf - 1));
  WriteText("long.stl",
            "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 1\nvertex 1000 0 1\n"
            "vertex 0 1 1\nendloop\nendfacet\nendsolid t\n");
  WriteBytes(dir_ / "rgb.bmp", BmpBytes(24, 2));
  WriteBytes(dir_ / "topdown.bmp", BmpBytes(8, -2));
  WriteBytes(dir_ / "rgb.pcx", PcxBytes(24, 1, 2, 2, 6));
  Bytes cut = PcxBytes(8, 1, 2, 2, 2);
  cut.push_back(5), cut.push_back(6);  // the first of two rows
  WriteBytes(dir_ / "cut.pcx", cut);
  fs::create_directories(dir_ / "folder.qrl");
  WriteText("text.png", "plain text\n");
  WriteBytes(dir_ / "colour.png", RgbPng(false));
  WriteBytes(dir_ / "grey-rgb.png", RgbPng(true));
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;  // on stderr
    bool target;          // x.* written
  } cases[] = {
      // sources, before any work
      {{"convert", "pts.asc", "x.qrl"}, 3, "source file pts.asc does not exist", false},
      {{"convert", "folder.qrl", "x.qrl"}, 3, "folder.qrl is a directory", false},
      {{"convert", "r.txt", "x.qrl"}, 3, "source file r.txt does not exist", false},
      {{"convert", "r.qrl", "x.xyz"}, 7, "target type '.XYZ' is not one of", false},
      {{"convert", "r.qrl", "missing dir/x.qrl"},
       1,
       "cannot write missing dir/x.qrl: the folder missing dir does not exist",
       false},
      // ranges
      {{"convert", "empty.asc", "x.qrl", "--step", "0"},
       2,
       "grid step X 0 is outside 0.001 .. 10",
       false},
      {{"convert", "empty.asc", "x.qrl", "--step", "0.1,11"},
       2,
       "grid step Y 11 is outside",
       false},
      {{"convert", "r.qrl", "x.stl", "--tolerance", "0"},
       8,
       "export tolerance 0 is outside",
       false},
      {{"convert", "r.qrl", "x.stl", "--close-gaps", "10"},
       5,
       "gap tolerance 10 is outside",
       false},
      {{"convert", "r.qrl", "x.stl", "--scale", "0.5,10,1"}, 6, "size X 0.5 is outside", false},
      {{"convert", "r.qrl", "x.stl", "--scale", "5,10,1000"}, 6, "size Z 1000 is outside", false},
      {{"convert", "r.qrl", "x.stl", "--zero", "0,20000,0"},
       10,
       "zero point coordinate 20000",
       false},
      // what the readers say
      {{"convert", "lines.dxf", "x.qrl"}, 1, "no 3DFACE entity in the drawing", false},
      {{"convert", "binary.dxf", "x.qrl"},
       1,
       "binary DXF is not read; save it as ASCII DXF",
       false},
      {{"convert", "wide.dxf", "x.qrl"},
       1,
       "the drawing is 1000 x 1000 mm: at step 0.05 that is 20000 x 20000 cells, more than 16384; "
       "a step of 0.062 or more fits",
       false},
      {{"convert", "rgb.bmp", "x.qrl"},
       9,
       "only uncompressed 8-bit palette BMP images are read (this one is 24-bit)",
       false},
      {{"convert", "topdown.bmp", "x.qrl"}, 9, "(this one is top-down)", false},
      {{"convert", "rgb.pcx", "x.qrl"}, 9, "(this one has 24 bits per pixel in 1 plane)", false},
      {{"convert", "param.iso", "x.qrl"},
       11,
       "draws no tool path: line 3: 'Z#<z_safe>' is not a number; reading stopped there",
       false},
      {{"convert", "long.iso", "x.qrl"}, 11, "line 1: 'Z#<z>' is not a number", false},
      {{"convert", "lower.iso", "x.qrl"}, 11, "words in lower case are not read", false},
      {{"convert", "rapid.iso", "x.qrl"}, 11, "no cutting move", false},
      {{"convert", "empty.iso", "x.qrl"}, 11, "draws no tool path", false},
      {{"convert", "empty.asc", "x.qrl"}, 12, "holds no point", false},
      // success with a warning
      {{"convert", "cut.pcx", "x.qrl"}, 0, "warning: source ended after 1 of 2 rows", true},
      {{"convert", "tiny.qrl", "x.stl", "--mesh", "blocks"},
       0,
       "warning: relief of 4 x 2 cells gives nothing to mesh: the target holds no faces",
       true},
      {{"convert", "long.stl", "x.qrl"}, 0, "warning: the grid step became 0.0610389", true},
      {{"convert", "r.qrl", "x.qrl", "--direction", "3"},
       0,
       "warning: --direction is used by .ASC sources only; ignored for .QRL",
       true},
      {{"convert", "r.qrl", "x.qrl", "--step", "0.1"}, 0, "warning: --step is used by", true},
      {{"convert", "r.qrl", "x.qrl", "--tolerance", "0.2"},
       0,
       "warning: --tolerance is used by",
       true},
      // the command line itself: one line and a pointer to the help, no usage text
      {{"convert", "r.qrl", "x.qrl", "--fast"},
       64,
       "unknown option --fast\nsee 'reliefgate convert --help'\n",
       false},
      {{"convert", "r.qrl", "x.qrl", "--step", "0,05"},
       64,
       "--step 0,05: the comma separates X and Y (X 0, Y 5); the decimal point is '.', as in "
       "--step 0.05",
       false},
      {{"convert", "r.qrl", "x.qrl", "--direction", "7"},
       64,
       "--direction takes 1, 2, 3, 4 or 5",
       false},
      {{"convert", "r.qrl", "x.qrl", "--threads", "0"},
       64,
       "--threads takes a whole number",
       false},
      {{"convert", "r.qrl", "x.qrl", "--jobs", "2"}, 64, "--jobs needs --to EXT", false},
      {{"preview", "r.qrl"}, 64, "preview needs a SOURCE and an OUT.PNG", false},
      {{"convert", "r.qrl", "x.qrl", "--tolerance", "0.2"},
       0,
       "--tolerance is used by .STL .DXF .OBJ .VDA .VBI targets only",
       true},
      // height maps
      {{"convert", "text.png", "x.qrl"},
       1,
       "the source text.png gives no relief: not a PNG file",
       false},
      {{"convert", "colour.png", "x.qrl"},
       1,
       "the image is in colour, and only grey is read as heights: save it as a grey image",
       false},
      {{"convert", "grey-rgb.png", "x.qrl"}, 0, "", true},
      {{"convert", "grey-rgb.png", "x.qrl", "--z-range", "0,1"},
       0,
       "warning: --z-range is used by float TIFF sources only; ignored for this 8-bit image",
       true},
      {{"info", "grey-rgb.png", "--z-range", "0,1"}, 0, "warning: --z-range is used by", false},
      {{"info", "r.qrl", "--z-step", "0.01"},
       64,
       "--step, --z-step and --z-range are for height maps",
       false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    RunResult r = Reliefgate(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0 && c.status != 64) {
      EXPECT_NE(r.err.find("error " + std::to_string(c.status) + ": "), std::string::npos) << r.err;
    }
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.empty(), c.status != 0) << r.out;
    const fs::path target = dir_ / (c.args.size() > 2 ? c.args[2] : "x.png");
    EXPECT_EQ(fs::exists(target), c.target);
    fs::remove(target);
    EXPECT_FALSE(ScratchLeft());
  }
}

TEST_F(Cli, AFailedWriteNamesTheStage) {
  WriteRelief("r.qrl", 100, 100, Terrain);  // 20 kB: more than the file size limit below
  if (std::system("command -v bash >/dev/null") != 0) GTEST_SKIP() << "no bash";
  // Under a file size limit (and the limit's signal ignored) the relief copy cannot be written.
  const std::string cmd = "cd " + ShellQuote(dir_.string()) +
                          " && TMPDIR=" + ShellQuote((dir_ / "tmp").string()) +
                          " bash -c \"trap '' XFSZ; ulimit -f 8; " + ShellQuote(RG_BINARY) +
                          " convert r.qrl x.stl\" 2>" + ShellQuote((dir_ / "err.txt").string());
  const int st = std::system(cmd.c_str());
  EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
  const std::string err = ReadText(dir_ / "err.txt");
  EXPECT_NE(err.find("error 1: the import failed: "), std::string::npos) << err;
  EXPECT_NE(err.find("is the disk full, or a file size limit reached?"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "x.stl"));
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(Cli, UsageHelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* where;  // "out" or "err"
    const char* text;
  } cases[] = {
      {{"--help"}, 0, "out", "usage: reliefgate"},
      {{"convert", "--help"}, 0, "out", "--close-gaps TOL"},
      {{"convert", "--help"}, 0, "out", "\nheight maps (.PNG .TIF .TIFF"},
      {{"convert", "--help"}, 0, "out", "\n  --mesh bounded|blocks\n"},
      {{"convert", "--help"}, 0, "out", "for .STL .DXF .OBJ .VDA .VBI (default 0.1)"},
      {{"info", "--help"}, 0, "out", "[--step X[,Y]] [--z-step Z] [--z-range LOW,HIGH]"},
      {{"--version"}, 0, "out", "reliefgate "},
      {{"frobnicate"}, 64, "err", "unknown command frobnicate"},
      {{"convert", "a.qrl", "b.qrl", "--fast"}, 64, "err", "unknown option --fast"},
      {{"convert", "a.qrl"}, 64, "err", "needs a SOURCE and a TARGET"},
      {{"convert", "a.qrl", "b.qrl", "--median", "--despike"}, 64, "err", "only one operation"},
      {{"convert", "a.qrl", "b.qrl", "--step", "x"}, 64, "err", "--step takes X or X,Y"},
      {{"convert", "a.qrl", "b.qrl", "--scale", "1,2"}, 64, "err", "--scale takes X,Y,Z"},
      {{"info"}, 64, "err", "info needs one FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = Reliefgate(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((std::string(c.where) == "out" ? r.out : r.err).find(c.text), std::string::npos)
        << r.out << r.err;
  }
}

TEST_F(Cli, InfoAsTextAndJson) {
  WriteRelief("r.qrl", 3, 5, [](int r, int c) { return r * 10 - c; });
  RunResult r = Reliefgate({"info", "r.qrl"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"rows       3\n", "columns    5\n", "steps      X 0.1  Y 0.1  Z 0.001 mm\n",
        "heights    -4 .. 20 units (-0.004 .. 0.02 mm)\n",
        "name       DEFREL (the default name: the source gave the relief none of its own)\n",
        "world box  X 0 .. 0.5 (widened to 0.5 mm)  Y 0 .. 0.5 (widened to 0.5 mm)  Z -0.004 .. "
        "0.02 mm\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("label"), std::string::npos) << r.out;  // an empty label shows no line
  ASSERT_EQ(Reliefgate({"convert", "r.qrl", "r.qrp"}).status, 0);
  r = Reliefgate({"info", "r.qrp", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_NE(r.out.find("\"rows\": 3, \"columns\": 5, \"cells_stored\": 15"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"heights\": {\"lowest\": -4, \"highest\": 20"), std::string::npos);
  if (std::system("/usr/bin/python3 -c 'import json' 2>/dev/null") == 0) {
    std::ofstream(dir_ / "j.json") << r.out;
    const std::string check = "/usr/bin/python3 -c \"import json,sys; d=json.load(open('" +
                              (dir_ / "j.json").string() +
                              "')); sys.exit(0 if d['name']=='DEFREL' and d['step']['z']==0.001 "
                              "else 1)\"";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
  r = Reliefgate({"info", "nope.qrl"});
  EXPECT_EQ(r.status, 3);
  WriteText("part.stl", "solid x\nendsolid x\n");
  RunResult stl = Reliefgate({"info", "part.stl"});
  EXPECT_EQ(stl.status, 7);
  EXPECT_NE(stl.err.find("is not a relief file"), std::string::npos) << stl.err;
  EXPECT_TRUE(stl.out.empty());
  WriteText("short.qrl", "abc");
  EXPECT_EQ(Reliefgate({"info", "short.qrl"}).status, 9);
}

TEST_F(Cli, ProgressBarOnlyOnATerminal) {
  WriteRelief("big.qrl", 1200, 1200, Terrain);
  // Through a pipe: no progress output at all.
  RunResult piped = Reliefgate({"convert", "big.qrl", "big.bmp"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(piped.err.empty()) << piped.err;

  // Under a pseudo-terminal: the stage and a percentage appear.
  const RunResult term = UnderTerminal({"convert", "big.qrl", "big2.pcx"});
  ASSERT_NE(term.status, NoTerminal);
  EXPECT_EQ(term.status, 0);
  EXPECT_NE(term.out.find("export"), std::string::npos) << term.out;
  EXPECT_NE(term.out.find("%"), std::string::npos) << term.out;
  EXPECT_NE(term.out.find("big.qrl -> big2.pcx"), std::string::npos);  // the summary still comes

  // --quiet keeps a terminal quiet too.
  const RunResult quiet = UnderTerminal({"convert", "big.qrl", "big3.pcx", "--quiet"});
  ASSERT_NE(quiet.status, NoTerminal);
  EXPECT_EQ(quiet.out.find("%"), std::string::npos) << quiet.out;
}

TEST_F(Cli, BatchModeUnchanged) {
  WriteRelief("IN.QRL", 8, 8, Terrain);
  WriteText("MorvexDa.TXT", "QUELLE=IN.QRL\r\nZIEL=OUT.QRP\r\n");
  RunResult r = Reliefgate({});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
  EXPECT_EQ(ReadText(dir_ / "MorvexDa.TXT"), "QUELLE=IN.QRL\r\nZIEL=OUT.QRP\r\n\r\nFEHLER=0\r\n");
  EXPECT_TRUE(fs::exists(dir_ / "OUT.QRP"));
  EXPECT_TRUE(fs::exists(dir_ / "RELAR0.TMR"));
}

TEST_F(Cli, QuitSignalsEndWithTheShellsStatusAndRemoveTheScratch) {
  WriteRelief("big.qrl", 1500, 1500, Terrain);
  for (const auto& [signal, status] : {std::pair{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}}) {
    SCOPED_TRACE(signal);
    const pid_t pid =
        StartConverter(dir_, {"convert", "big.qrl", "big.stl"}, (dir_ / "tmp").string());
    // Wait until the scratch directory exists, then send the signal there.
    for (int i = 0; i < 20000 && !ScratchLeft(); ++i) usleep(500);
    kill(pid, SIGSTOP);
    kill(pid, signal);
    kill(pid, SIGCONT);
    EXPECT_EQ(WaitConverter(pid), status);
    EXPECT_FALSE(ScratchLeft());
    EXPECT_FALSE(fs::exists(dir_ / "big.stl"));
  }
}

TEST_F(Cli, CtrlCUnderATerminalSaysNoTargetWasWritten) {
  WriteRelief("big.qrl", 1500, 1500, Terrain);
  const RunResult r = UnderTerminal({"convert", "big.qrl", "big.vda", "--smooth7"}, "%", SIGINT);
  ASSERT_NE(r.status, NoTerminal);
  EXPECT_EQ(r.status, 130) << r.out;
  // On a line of its own: the half-drawn bar is cleared first.
  EXPECT_NE(r.out.find("\r\033[Kreliefgate: interrupted: no target written\r\n"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "big.vda"));
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(Cli, ProgressReachesFullInEveryStage) {
  WriteRelief("big.qrl", 1200, 1200, Terrain);
  const RunResult r = UnderTerminal({"convert", "big.qrl", "big.stl", "--smooth5"});
  ASSERT_NE(r.status, NoTerminal);
  ASSERT_EQ(r.status, 0) << r.out;
  // Each stage ends on a line of its own at 100 %, in order, before the summary.
  size_t at = 0;
  for (const char* stage : {"import", "operation", "export"}) {
    const size_t line = r.out.find("\r" + std::string(stage), at);
    ASSERT_NE(line, std::string::npos) << stage << r.out;
    const size_t full = r.out.find("] 100%", line);
    const size_t end = r.out.find('\n', line);
    ASSERT_NE(full, std::string::npos) << stage << r.out;
    EXPECT_LT(full, end) << stage;
    at = end;
  }
  EXPECT_NE(r.out.find("big.qrl -> big.stl", at), std::string::npos) << r.out;
}

TEST_F(Cli, NoJobFileHintOnlyAtATerminal) {
  const RunResult term = UnderTerminal({});
  ASSERT_NE(term.status, NoTerminal);
  EXPECT_EQ(term.status, 0);
  EXPECT_NE(term.out.find("no job file MorvexDa.TXT in this folder; see 'reliefgate --help'"),
            std::string::npos)
      << term.out;
  const RunResult piped = Reliefgate({});
  EXPECT_EQ(piped.status, 0);
  EXPECT_TRUE(piped.err.empty() && piped.out.empty());
}

TEST_F(Cli, KeepWorkNeverTouchesFilesItDidNotMake) {
  WriteRelief("PART.QRL", 10, 10, Terrain);
  const std::string part = ReadText(dir_ / "PART.QRL");
  WriteText("notes.txt", "mine");
  // The source's own folder holds the person's files: refused, nothing removed or linked.
  RunResult r = Reliefgate({"convert", "PART.QRL", "out.qrp", "--keep-work", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the folder holds files of its own"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(dir_ / "PART.QRL"), part);
  EXPECT_FALSE(fs::is_symlink(dir_ / "PART.QRL"));
  EXPECT_FALSE(fs::exists(dir_ / "out.qrp"));
  // A new folder works, and again on the second run (the folder is marked as a work folder).
  for (int run = 0; run < 2; ++run) {
    r = Reliefgate({"convert", "PART.QRL", "out.qrp", "--keep-work", "work"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_TRUE(fs::exists(dir_ / "work" / "RELAR0.TMR"));
  // A file of the person's own under the source's work name is not replaced.
  fs::remove(dir_ / "work" / "PART.QRL");
  WriteText("work/PART.QRL", "not a relief");
  r = Reliefgate({"convert", "PART.QRL", "out2.qrp", "--keep-work", "work"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already holds PART.QRL"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(dir_ / "work" / "PART.QRL"), "not a relief");
  EXPECT_EQ(ReadText(dir_ / "PART.QRL"), part);
  EXPECT_EQ(ReadText(dir_ / "notes.txt"), "mine");
}

TEST_F(Cli, InfoJsonWritesNullForNonFiniteValues) {
  rg::ReliefHeader h = ReliefHeaderOfSize(3, 2, std::nanf(""), 0.1f, 0.001f);
  h.xOrigin = std::numeric_limits<float>::infinity();
  WriteBytes(dir_ / "odd.qrl", ReliefFileBytes(h, std::vector<int16_t>(6, 1)));
  RunResult r = Reliefgate({"info", "odd.qrl", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("inf"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"step\": {\"x\": null, \"y\": 0.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"origin\": {\"x\": null"), std::string::npos) << r.out;
  if (std::system("/usr/bin/python3 -c 'import json' 2>/dev/null") == 0) {
    std::ofstream(dir_ / "j.json") << r.out;
    const std::string check =
        "/usr/bin/python3 -c \"import json; json.load(open('" + (dir_ / "j.json").string() +
        "'), parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))\"";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }
  r = Reliefgate({"info", "odd.qrl"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("steps      X not a number  Y 0.1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("origin     X infinity"), std::string::npos) << r.out;
}

TEST_F(Cli, ManyFilesAtOnce) {
  WriteRelief("a.qrl", 20, 20, Terrain);
  WriteRelief("b.QRL", 30, 10, Terrain);
  WriteText("c.asc", "nothing\n");
  RunResult r = Reliefgate({"convert", "a.qrl", "b.QRL", "c.asc", "--to", "stl", "--out-dir",
                            "meshes", "--jobs", "2", "--tolerance", "0.05"});
  EXPECT_EQ(r.status, 12) << r.err;  // the largest result code
  EXPECT_TRUE(fs::exists(dir_ / "meshes" / "a.stl"));
  EXPECT_TRUE(fs::exists(dir_ / "meshes" / "b.stl"));
  EXPECT_FALSE(fs::exists(dir_ / "meshes" / "c.stl"));
  EXPECT_NE(r.out.find("a.qrl -> meshes/a.stl: 20 rows x 20 columns"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("b.QRL -> meshes/b.stl: 30 rows x 10 columns"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("3 files: 2 converted, 1 failed, "), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("error 12: the point list c.asc holds no point"), std::string::npos)
      << r.err;
  // Each the same as on its own, and all succeeded: 0; beside the sources without --out-dir.
  ASSERT_EQ(Reliefgate({"convert", "a.qrl", "single.stl", "--tolerance", "0.05"}).status, 0);
  EXPECT_EQ(ReadBytes(dir_ / "meshes" / "a.stl"), ReadBytes(dir_ / "single.stl"));
  r = Reliefgate({"convert", "a.qrl", "b.QRL", "--to", ".bmp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "a.bmp") && fs::exists(dir_ / "b.bmp"));
  EXPECT_FALSE(ScratchLeft());
  // Two sources that would share a target are refused before any work, and no --out-dir is made.
  r = Reliefgate({"convert", "a.qrl", "sub/../a.qrl", "--to", "qrp", "--out-dir", "new"});
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("would both be converted to"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "new"));
  r = Reliefgate({"convert", "a.qrl", "--to", "qrp"});
  EXPECT_NE(r.out.find("1 file: 1 converted, 0 failed, "), std::string::npos) << r.out;
}

// A target that is the source itself, by its own name, a hard link or a symbolic link, is
// refused before any work, in both modes, and the source keeps every byte.
TEST_F(Cli, NeverConvertsOntoTheSource) {
  WriteRelief("a.qrl", 20, 20, Terrain);
  const std::string before = ReadText(dir_ / "a.qrl");
  fs::create_hard_link(dir_ / "a.qrl", dir_ / "hard.qrl");
  fs::create_symlink("a.qrl", dir_ / "soft.QRL");
  fs::create_directories(dir_ / "out");
  fs::create_hard_link(dir_ / "a.qrl", dir_ / "out" / "a.qrl");
  const std::vector<std::string> cases[] = {
      {"convert", "a.qrl", "a.qrl"},
      {"convert", "a.qrl", "hard.qrl"},
      {"convert", "a.qrl", "soft.QRL", "--smooth5"},
      {"convert", "soft.QRL", "./a.qrl"},
      {"convert", "a.qrl", "--to", "qrl", "--out-dir", "out"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[2]);
    const RunResult r = Reliefgate(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("would be converted onto itself"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(dir_ / "a.qrl"), before);
    EXPECT_TRUE(fs::is_symlink(dir_ / "soft.QRL"));
  }
  EXPECT_FALSE(ScratchLeft());
}

// The size the large-target warning gives is at least what is written and at most three times
// that, for every surface target, on a rough relief (the warning forced for the test).
TEST_F(Cli, LargeTargetWarningIsAnUpperBound) {
  WriteRelief("rough.qrl", 160, 150, [](int r, int c) {
    const uint32_t h = uint32_t(r * 7919 + c * 104729) * 2654435761u;
    return int(h >> 22) + 4 * (r + c);
  });
  for (const std::vector<std::string>& target : {std::vector<std::string>{"x.stl"},
                                                 {"x.stl", "--mesh", "blocks"},
                                                 {"x.dxf"},
                                                 {"x.dxf", "--mesh", "blocks"},
                                                 {"x.obj"},
                                                 {"x.vda"},
                                                 {"x.vbi"}}) {
    std::vector<std::string> args = {"convert", "rough.qrl"};
    args.insert(args.end(), target.begin(), target.end());
    args.insert(args.end(), {"--tolerance", "0.05"});
    SCOPED_TRACE(target.size() > 1 ? target[0] + " blocks" : target[0]);
    const RunResult r = Reliefgate(args, "RG_WARN_TARGET_BYTES=1");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t at = r.err.find("the target may be large: about ");
    ASSERT_NE(at, std::string::npos) << r.err;
    char unit[8] = "";
    double said = 0;
    ASSERT_EQ(std::sscanf(r.err.c_str() + at + 31, "%lf %7s", &said, unit), 2) << r.err;
    said *= std::string(unit) == "MB" ? 1048576 : std::string(unit) == "kB" ? 1024 : 1;
    const double written = double(fs::file_size(dir_ / target[0]));
    EXPECT_GE(said, written * 0.999) << r.err;  // the figure is rounded to a tenth
    EXPECT_LE(said, 3 * written) << r.err;
    fs::remove(dir_ / target[0]);
  }
  // A large relief that gives a small file: no warning at the usual limit.
  WriteRelief("flat.qrl", 1500, 1500, [](int, int) { return 100; });
  const RunResult r = Reliefgate({"convert", "flat.qrl", "x.vda", "--tolerance", "0.001"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The job's half-second pause after a mesh or patch export holds a status display the command
// line does not have: a small mesh converts in well under that (the best of three runs).
TEST_F(Cli, NoPauseAfterASurfaceExport) {
  WriteRelief("s.qrl", 20, 20, Terrain);
  for (const char* target : {"s.stl", "s.vda"}) {
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      const auto t0 = std::chrono::steady_clock::now();
      ASSERT_EQ(Reliefgate({"convert", "s.qrl", target}).status, 0);
      const auto t1 = std::chrono::steady_clock::now();
      best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    EXPECT_LT(best, 0.45) << target;
  }
}

// On a terminal the many-files mode keeps one overall line, and a file's warning comes while
// that file converts, before its summary.
TEST_F(Cli, ManyFilesShowOneOverallLineAndWarnInTime) {
  for (const char* name : {"a.qrl", "b.qrl", "c.qrl"}) WriteRelief(name, 40, 40, Terrain);
  setenv("RG_WARN_TARGET_BYTES", "1", 1);
  const RunResult r = UnderTerminal(
      {"convert", "a.qrl", "b.qrl", "c.qrl", "--to", "stl", "--jobs", "1", "--tolerance", "0.05"});
  unsetenv("RG_WARN_TARGET_BYTES");
  ASSERT_NE(r.status, NoTerminal);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* line : {"\rfiles 1 of 3 done, converting b.qrl", "\rfiles 2 of 3 done"})
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  // The line is cleared before the total.
  const size_t total = r.out.find("3 files: 3 converted, 0 failed");
  ASSERT_NE(total, std::string::npos) << r.out;
  EXPECT_LT(r.out.rfind("\rfiles "), r.out.rfind("\r\033[K", total)) << r.out;
  // One at a time: each warning, then that file's summary.
  size_t at = 0;
  for (const char* name : {"a", "b", "c"}) {
    const size_t warning = r.out.find("warning: the target may be large", at);
    const size_t summary = r.out.find(std::string(name) + ".qrl -> " + name + ".stl", at);
    ASSERT_NE(warning, std::string::npos) << name << r.out;
    ASSERT_NE(summary, std::string::npos) << name << r.out;
    EXPECT_LT(warning, summary) << name << r.out;
    at = std::max(warning, summary) + 1;
  }
}

TEST_F(Cli, ManyFilesStopOnATermination) {
  WriteRelief("a.qrl", 1500, 1500, Terrain);
  fs::copy_file(dir_ / "a.qrl", dir_ / "b.qrl");
  const pid_t pid = StartConverter(
      dir_, {"convert", "a.qrl", "b.qrl", "--to", "vda", "--tolerance", "0.01", "--jobs", "2"},
      (dir_ / "tmp").string());
  for (int i = 0; i < 20000 && !ScratchLeft(); ++i) usleep(500);
  usleep(50000);  // the conversions are under way
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitConverter(pid), 143);
  EXPECT_FALSE(fs::exists(dir_ / "a.vda") || fs::exists(dir_ / "b.vda"));
  EXPECT_FALSE(ScratchLeft());
}

TEST_F(Cli, ThreadCountChangesNoByte) {
  WriteRelief("t.qrl", 300, 200, Terrain);
  for (const char* threads : {"1", "3"}) {
    RunResult r = Reliefgate({"convert", "t.qrl", std::string("t") + threads + ".vda", "--threads",
                              threads, "--smooth7", "--tolerance", "0.01"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(ReadBytes(dir_ / "t1.vda"), ReadBytes(dir_ / "t3.vda"));
}

TEST(CliText, DurationIsRoundedSensibly) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0.512253, "0.51 s"},
               {3.21, "3.2 s"},
               {30.6, "31 s"},
               {125.2, "2 min 05 s"},
               {3725, "1 h 02 min"}};
  for (const auto& c : cases) EXPECT_EQ(rg::cli::DurationText(c.seconds), c.text) << c.seconds;
}

// The command line's kinds extend the job's: every batch kind appears once, with the job's own
// answers for source, target, grid steps and tolerance; the command line's own kinds never shadow
// one of the job's.
TEST(CliKinds, TheJobsKindsAreTheCommandLinesBatchKinds) {
  using rg::cli::FileKind;
  const std::vector<FileKind>& kinds = rg::cli::FileKinds();
  for (const rg::JobFileKind& job : rg::JobFileKinds()) {
    SCOPED_TRACE(job.extension);
    int rows = 0;
    for (const FileKind& k : kinds) {
      if (std::string(k.extension) != job.extension) continue;
      ++rows;
      EXPECT_EQ(k.job, &job);
      EXPECT_EQ(k.source, job.IsSource());
      EXPECT_EQ(k.target, job.IsTarget());
      EXPECT_EQ(k.rasterised, job.checksGridSteps);
      EXPECT_EQ(k.surface, job.checksTolerance);
    }
    EXPECT_EQ(rows, 1);
  }
  for (const FileKind& k : kinds) {
    SCOPED_TRACE(k.extension);
    EXPECT_TRUE(k.source || k.target);
    EXPECT_TRUE(k.what && *k.what);
    if (k.job == nullptr) {
      EXPECT_EQ(rg::JobFileKindFor(k.extension), nullptr);
    }
    // A kind the job cannot read or write needs a stage of the command line's own.
    if (k.source && !(k.job && k.job->IsSource())) {
      EXPECT_NE(k.import, nullptr);
    }
    if (k.target && !(k.job && k.job->IsTarget())) {
      EXPECT_NE(k.exportTo, nullptr);
    }
  }
}
