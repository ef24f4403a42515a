// The command line for people, driven through the built binary: convert with its options and
// error codes, the scratch directory, the summary line, info as text and JSON, the progress bar
// under a terminal and not through a pipe, and the batch mode left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/relief_bytes.h"

namespace fs = std::filesystem;
using namespace rgtest;

namespace {

struct RunResult {
  int status = -1;
  std::string out, err;
};

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    fs::create_directories(dir_ / "tmp");
  }

  // Runs reliefgate with args in the test directory, TMPDIR pointing into it.
  RunResult Reliefgate(const std::vector<std::string>& args) {
    std::string cmd = "cd " + Quote(dir_.string()) + " && TMPDIR=" + Quote((dir_ / "tmp").string()) +
                      " " + Quote(RG_BINARY);
    for (const auto& a : args) cmd += " " + Quote(a);
    cmd += " >" + Quote((dir_ / "out.txt").string()) + " 2>" + Quote((dir_ / "err.txt").string());
    RunResult r;
    const int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = ReadText(dir_ / "out.txt");
    r.err = ReadText(dir_ / "err.txt");
    return r;
  }

  bool ScratchLeft() { return !fs::is_empty(dir_ / "tmp"); }

  // Runs reliefgate with args under a pseudo-terminal in the test directory, TMPDIR pointing
  // into it; out is what it showed on the terminal, status its exit code (-1: it did not exit by
  // itself, NoTerminal: no pseudo-terminal to be had).
  static constexpr int NoTerminal = -2;
  RunResult UnderTerminal(const std::vector<std::string>& args) {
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
    for (;;) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, size_t(n));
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

}  // namespace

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
  RunResult r = Reliefgate({"convert", "pts.asc", "grid.qrl", "--step", "0.5,0.25", "--direction", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Reliefgate({"info", "grid.qrl", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"step\": {\"x\": 0.5, \"y\": 0.25"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"rows\": 21, \"columns\": 21"), std::string::npos) << r.out;

  // Each operation runs on a relief that serves it; --scale and --zero show in the header.
  WriteRelief("t.qrl", 40, 40, Terrain);
  for (const std::vector<std::string>& op :
       {std::vector<std::string>{"--smooth5"}, {"--smooth7"}, {"--refine"}, {"--despike"},
        {"--median"}, {"--close-gaps", "0.5"}}) {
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
  r = Reliefgate({"info", "z.qrl"});
  EXPECT_NE(r.out.find("origin     X 5  Y -6  Z 1.5 mm"), std::string::npos) << r.out;
}

TEST_F(Cli, ErrorCodesAndMessages) {
  WriteRelief("r.qrl", 12, 12, Terrain);
  WriteText("empty.asc", "no numbers here\n");
  WriteText("empty.iso", "%\nN10 M30\n");
  std::vector<uint8_t> bmp(1078, 0);
  bmp[0] = 'B', bmp[1] = 'M', bmp[18] = 2, bmp[22] = 2, bmp[26] = 1, bmp[28] = 24;
  WriteBytes(dir_ / "rgb.bmp", bmp);
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{"convert", "pts.asc", "x.qrl", "--step", "0"}, 3, "does not exist"},
      {{"convert", "empty.asc", "x.qrl", "--step", "0"}, 2, "grid step X 0 is outside 0.001 .. 10"},
      {{"convert", "empty.asc", "x.qrl", "--step", "0.1,11"}, 2, "grid step Y 11 is outside"},
      {{"convert", "r.txt", "x.qrl"}, 3, "r.txt does not exist"},
      {{"convert", "r.qrl", "x.xyz"}, 7, "target type '.XYZ' is not one of"},
      {{"convert", "r.qrl", "x.stl", "--tolerance", "0"}, 8, "export tolerance 0 is outside"},
      {{"convert", "r.qrl", "x.stl", "--close-gaps", "10"}, 5, "gap tolerance 10 is outside"},
      {{"convert", "r.qrl", "x.stl", "--scale", "0.5,10,1"}, 6, "size X 0.5 is outside"},
      {{"convert", "r.qrl", "x.stl", "--scale", "5,10,1000"}, 6, "size Z 1000 is outside"},
      {{"convert", "r.qrl", "x.stl", "--zero", "0,20000,0"}, 10, "zero point coordinate 20000"},
      {{"convert", "rgb.bmp", "x.qrl"}, 9, "gave an empty relief"},
      {{"convert", "empty.iso", "x.qrl"}, 11, "draws no tool path"},
      {{"convert", "empty.asc", "x.qrl"}, 12, "holds no point"},
      {{"convert", "r.qrl", "missing dir/x.qrl"}, 1, "cannot write the target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = Reliefgate(c.args);
    EXPECT_EQ(r.status, c.code);
    EXPECT_NE(r.err.find("error " + std::to_string(c.code) + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_FALSE(ScratchLeft());
  }
  EXPECT_FALSE(fs::exists(dir_ / "x.qrl"));  // a failed conversion leaves no target behind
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
        "heights    -4 .. 20 units (-0.004 .. 0.02 mm)\n", "name       DEFREL\n",
        "world box  X 0 .. 0.5  Y 0 .. 0.5  Z -0.004 .. 0.02 mm\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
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

TEST_F(Cli, QuitRemovesTheScratchDirectory) {
  WriteRelief("big.qrl", 1500, 1500, Terrain);
  const pid_t pid =
      StartConverter(dir_, {"convert", "big.qrl", "big.stl"}, (dir_ / "tmp").string());
  // Wait until the scratch directory exists, then send the interrupt there.
  for (int i = 0; i < 20000 && !ScratchLeft(); ++i) usleep(500);
  kill(pid, SIGSTOP);
  kill(pid, SIGINT);
  kill(pid, SIGCONT);
  EXPECT_EQ(WaitConverter(pid), 255);
  EXPECT_FALSE(ScratchLeft());
  EXPECT_FALSE(fs::exists(dir_ / "big.stl"));
}
