// The toolpath command: loads the source through a conversion to a relief in a scratch folder
// (so every source kind, --size, --z-scale and the operations work as in convert), plans the
// raster lines on the workers, writes the program in line order and, when asked, sweeps the
// program over the grid.
#include "toolpath/command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "display/display.h"
#include "heightmap/height_maps.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"
#include "toolpath/toolpath.h"

namespace rg::toolpath {

namespace fs = std::filesystem;

namespace {

const char* const Usage =
    "usage: reliefgate toolpath SOURCE OUT.NC [options]\n"
    "\n"
    "Writes a finishing program (RS274/NGC: G21 G90 G17, G0/G1, F, S, M3/M5, M2) that mills\n"
    "the relief of SOURCE with raster lines. The tool tip follows the lowest height at which\n"
    "the tool touches no grid point, and every straight move clears every grid point under\n"
    "its swept tool. Coordinates are the relief's own, in mm.\n"
    "\n"
    "  --tool ball:D | flat:D | vee:ANGLE:D   tool of diameter D mm, included angle in degrees\n"
    "                      (default ball:3)\n"
    "  --stepover S        mm between lines (default 10 % of D for a ball or a vee, 25 % for\n"
    "                      a flat tool)\n"
    "  --direction x|y|xy  lines along X, along Y, or both passes (default x); a number is the\n"
    "                      point-list option of a .ASC source, as in convert\n"
    "  --tolerance T       merged moves stay within T mm above the offset (default 0.01)\n"
    "  --feed F            cutting feed in mm/min (default 1000)\n"
    "  --plunge P          plunging feed in mm/min (default 300)\n"
    "  --rpm N             spindle speed (default 12000)\n"
    "  --safe-z Z          height of the rapid moves (default 1 mm above the highest point)\n"
    "  --simulate SIM.QRL  sweep the program over the grid, write the surface it cuts and tell\n"
    "                      the scallop and the gouge\n"
    "  --rough STEPDOWN --leave L [--rough-tool flat:D]\n"
    "                      a roughing program instead: a flat tool (default: as wide as\n"
    "                      --tool) cuts layers STEPDOWN mm apart from the top down and leaves\n"
    "                      L mm above its own offset of the relief everywhere (default stepover\n"
    "                      40 % of its diameter); finish with a second run without --rough\n"
    "  --quiet             no progress bar\n"
    "\n"
    "Any option of convert that changes the source applies too (--step, --z-step, --size,\n"
    "--z-scale, an operation such as --smooth5, --threads ...); see 'reliefgate convert --help'.\n"
    "Empty cells are not cut into: they count as grid points at the lowest height of the relief.\n";

constexpr double RapidFeed = 5000;  // mm/min, for the time estimate only

// What the command line asked for. Parse settles the values that depend on other options, such as
// the stepover and the default roughing tool, after it has seen every word, so the order of
// options does not matter.
struct Options {
  std::string source, target, simulate;
  Tool tool;
  double stepover = 0, tolerance = 0.01, feed = 1000, plunge = 300, rpm = 12000;
  bool safeGiven = false;
  double safeZ = 0;
  bool alongX = true, alongY = false;
  bool quiet = false;
  // Roughing: layers `roughStep` apart, `leave` mm above the rough tool's offset.
  bool rough = false, leaveGiven = false, roughToolGiven = false;
  double roughStep = 0, leave = 0;
  Tool roughTool{ToolKind::Flat, 3, 90};
  // The tool the program is written for; messages, planning and simulation go through this so that
  // they agree on it.
  const Tool& Cutter() const { return rough ? roughTool : tool; }
  std::vector<std::string> convertArgs;  // for the loading conversion
};

int Problem(const std::string& text) { return cli::UsageError(text, "toolpath "); }

// Leaves out untouched on failure and sets problem instead, which ends the option loop in Parse.
bool Number(const std::string& option, const std::string& text, double& out, bool positive,
            std::string& problem) {
  auto n = cli::ParseNumber(text);
  if (!n || !std::isfinite(*n) || (positive && *n <= 0)) {
    problem = option + (positive ? " takes a number above 0" : " takes a number") + ", not '" +
              text + "'";
    return false;
  }
  out = *n;
  return true;
}

// Returns -1 when the run may go on; any other value is the exit code to return at once, 0 after
// the help text.
int Parse(int argc, char** argv, Options& o) {
  // Help is looked for before anything else, so it works without a source and a target.
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(Usage, stdout);
      return 0;
    }
  if (argc < 4 || argv[2][0] == '-' || argv[3][0] == '-')
    return Problem("toolpath needs a SOURCE and an OUT.NC first");
  o.source = argv[2];
  o.target = argv[3];
  std::string problem;
  bool stepoverGiven = false;
  for (int i = 4; i < argc && problem.empty(); ++i) {
    const std::string a = argv[i];
    // Takes the next word as the option's value and advances i past it, so the loop does not meet
    // that word again as an option.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) {
        problem = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--tool") {
      if (value(v)) ParseTool(v, o.tool, problem);
    } else if (a == "--stepover") {
      if (value(v) && Number(a, v, o.stepover, true, problem)) stepoverGiven = true;
    } else if (a == "--tolerance") {
      if (value(v) && Number(a, v, o.tolerance, false, problem) && o.tolerance < 0)
        problem = "--tolerance takes 0 or more, not '" + v + "'";
    } else if (a == "--feed") {
      if (value(v)) Number(a, v, o.feed, true, problem);
    } else if (a == "--plunge") {
      if (value(v)) Number(a, v, o.plunge, true, problem);
    } else if (a == "--rpm") {
      if (value(v)) Number(a, v, o.rpm, true, problem);
    } else if (a == "--safe-z") {
      if (value(v) && Number(a, v, o.safeZ, false, problem)) o.safeGiven = true;
    } else if (a == "--simulate") {
      if (value(v)) o.simulate = v;
    } else if (a == "--rough") {
      if (value(v) && Number(a, v, o.roughStep, true, problem)) o.rough = true;
    } else if (a == "--leave") {
      if (value(v) && Number(a, v, o.leave, false, problem)) {
        o.leaveGiven = true;
        if (o.leave < 0) problem = "--leave takes 0 or more, not '" + v + "'";
      }
    } else if (a == "--rough-tool") {
      if (value(v) && ParseTool(v, o.roughTool, problem)) {
        o.roughToolGiven = true;
        if (o.roughTool.kind != ToolKind::Flat)
          problem = "--rough-tool takes a flat tool (flat:D), not '" + v + "'";
      }
    } else if (a == "--direction" && i + 1 < argc && !cli::ParseNumber(argv[i + 1])) {
      // Cannot fail, because the condition above has already seen a next word. When that word is a
      // number this branch is not taken, and both words reach the conversion through the last
      // branch.
      value(v);
      if (v == "x" || v == "X")
        o.alongX = true, o.alongY = false;
      else if (v == "y" || v == "Y")
        o.alongX = false, o.alongY = true;
      else if (v == "xy" || v == "XY")
        o.alongX = o.alongY = true;
      else
        problem = "--direction takes x, y or xy, not '" + v + "'";
    } else {
      if (a == "--quiet" || a == "-q") o.quiet = true;
      // Words not recognised here are passed on one by one in their original order, values
      // included, and are left to the parser of the conversion to judge.
      o.convertArgs.push_back(a);
    }
  }
  if (!problem.empty()) return Problem(problem);
  if (cli::UpperExtension(o.target) == ".QRL" || cli::UpperExtension(o.target) == ".TMR")
    return Problem("the program " + o.target + " would look like a relief; name it .NC or .NGC");
  if (stepoverGiven && o.stepover < 0.001)
    return Problem("--stepover " + cli::Num(o.stepover) + " is below 0.001 mm");
  if (o.rough && !o.leaveGiven) return Problem("--rough needs --leave L (mm left for the finish)");
  if (!o.rough && (o.leaveGiven || o.roughToolGiven))
    return Problem(std::string(o.leaveGiven ? "--leave" : "--rough-tool") +
                   " goes with --rough STEPDOWN");
  // The width comes from --tool even when that is a ball or a vee, so the roughing tool is as wide
  // as the tool that finishes.
  if (o.rough && !o.roughToolGiven) o.roughTool = {ToolKind::Flat, o.tool.diameter, 90};
  // For a diameter of 3 mm this gives 0.3 mm with a ball or a vee, 0.75 mm with a flat tool and
  // 1.2 mm when roughing.
  if (!stepoverGiven)
    o.stepover = o.rough ? o.roughTool.diameter * 0.4
                         : o.tool.diameter * (o.tool.kind == ToolKind::Flat ? 0.25 : 0.1);
  return -1;
}

// ---- numbers of the program -------------------------------------------------------------------

// Four decimals, rounded to nearest (X, Y) or upwards (Z: never deeper than planned).
int64_t Tenths(double v, bool up) {
  // Works in units of 0.0001 mm. -1.23456 becomes -12346 rounded to nearest but -12345 rounded up,
  // which is the higher position.
  const double scaled = v * 1e4;
  return int64_t(up ? std::ceil(scaled) : std::nearbyint(scaled));
}
// Moves are recorded from these rounded values rather than from the planned ones, so lengths and
// simulation follow the coordinates that are printed.
double FromTenths(int64_t t) { return double(t) / 1e4; }

// Fills the buffer from its end: four decimals, the point, then the whole part. The do loop runs
// at least once, so -5 with Z gives Z-0.0005 and not Z-.0005. Integer digits also keep the output
// free of locale settings.
void AppendNumber(std::string& out, char letter, int64_t t) {
  char buf[32];
  char* p = buf + sizeof buf;
  const bool negative = t < 0;
  uint64_t u = negative ? uint64_t(-t) : uint64_t(t);
  for (int k = 0; k < 4; ++k) *--p = char('0' + u % 10), u /= 10;
  *--p = '.';
  do *--p = char('0' + u % 10), u /= 10;
  while (u != 0);
  if (negative) *--p = '-';
  out += letter;
  out.append(p, size_t(buf + sizeof buf - p));
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// ---- the relief -------------------------------------------------------------------------------

struct Relief {
  HeightMap map;
  // Height values, not Z: with a negative Z step RunToolpath swaps the two, after which lowest is
  // the height with the lowest Z.
  int16_t lowest = 0, highest = 0;  // of the valid cells
  size_t valid = 0;
  double X(int column) const { return map.header.xOrigin + column * double(map.header.xStep); }
  // Row 0 is the top row while yOrigin belongs to the last one, so the top lies Rows() - 1 steps
  // above the origin.
  double YTop() const { return map.header.yOrigin + (map.Rows() - 1) * double(map.header.yStep); }
  double Z(int16_t h) const { return map.header.zOrigin + h * double(map.header.zStep); }
};

// The relief file the conversion wrote, into a grid allocated once at its size.
bool ReadRelief(const std::string& file, HeightMap& m) {
  std::ifstream in(file, std::ios::binary);
  uint8_t head[ReliefHeaderBytes];
  if (!in.read(reinterpret_cast<char*>(head), ReliefHeaderBytes)) return false;
  // The header is decoded without RepairReliefHeader, so the steps can still be unusable here;
  // RunToolpath checks them before it plans.
  DecodeReliefHeader(head, m.header);
  const size_t columns = m.header.columnCount, rows = m.header.rowCount;
  // A relief without cells counts as unreadable, which also keeps the row buffer below from being
  // empty.
  if (columns == 0 || rows == 0) return false;
  m.cells.assign(rows * columns, 0);
  std::vector<uint8_t> block(2 * columns);
  for (size_t i = 0; i < rows; ++i) {
    // A file that ends inside the rows is a failure; the cells not reached would otherwise pass as
    // height 0.
    if (!in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size())))
      return false;
    for (size_t j = 0; j < columns; ++j) m.cells[i * columns + j] = GetI16(block.data() + 2 * j);
  }
  return true;
}

// The source through a conversion to a relief file in a scratch folder of our own.
int LoadRelief(const Options& o, Relief& relief) {
  // An empty TMPDIR counts as unset.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      (fs::path(tmp && *tmp ? tmp : "/tmp") / "reliefgate-toolpath-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable, null-terminated copy of
  // the pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "reliefgate: error 1: cannot create a scratch folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  const fs::path scratch = buf.data();
  const std::string file = (scratch / "relief.qrl").string();
  // Rebuilds a convert command line and hands it to the regular parser from index 2 on. The
  // pointers in args lead into these strings, so words must not change once args is filled.
  std::vector<std::string> words{"reliefgate", "convert", o.source, file};
  words.insert(words.end(), o.convertArgs.begin(), o.convertArgs.end());
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  cli::ConvertOptions co;
  int code = cli::ParseConvert(int(args.size()), args.data(), 2, co);
  // As with Parse, a negative code means the options were accepted and the work can start;
  // otherwise the code is passed on and nothing is converted.
  if (code < 0) {
    co.summary = false;
    code = cli::ConvertOne(co);
  }
  if (code == 0) {
    if (!ReadRelief(file, relief.map)) {
      std::fprintf(stderr, "reliefgate: error 1: the relief of %s cannot be read back\n",
                   o.source.c_str());
      code = 1;
    }
  }
  std::error_code ec;
  // Reached after success and failure alike. With the error code form, a folder that cannot be
  // removed neither throws nor changes the result.
  fs::remove_all(scratch, ec);
  return code;
}

// The grid of one raster direction over the relief's heights (empty cells filled), which it
// takes over: along Y it reads them transposed.
LineGrid GridFor(const HeightMap& m, std::vector<int16_t>&& filled, bool alongX) {
  LineGrid g;
  g.zStep = m.header.zStep;
  g.zOrigin = m.header.zOrigin;
  // The heights are moved, not copied or rearranged; transposed tells the reader of the grid to
  // swap the axes.
  g.cells = std::move(filled);
  g.transposed = !alongX;
  // A row of the grid is one possible line and its columns run along the cut. A relief of 200 rows
  // and 300 columns gives 300 rows of 200 columns for lines along Y.
  g.rows = alongX ? m.Rows() : m.Columns();
  g.columns = alongX ? m.Columns() : m.Rows();
  g.along = alongX ? m.header.xStep : m.header.yStep;
  g.across = alongX ? m.header.yStep : m.header.xStep;
  return g;
}

// ---- the program ------------------------------------------------------------------------------

struct Writer {
  std::FILE* file = nullptr;
  // Lines gather here and reach the file when more than 1 MiB has piled up, so a last Flush is
  // needed before the file is closed.
  std::string text;
  int64_t lines = 0;
  double cutLength = 0, plungeLength = 0, rapidLength = 0;
  bool keepMoves = false;
  std::vector<Move> moves;
  // Start of the next recorded move. A line that moves the tool must be matched by a Record, or
  // the next length and the simulated path start in the wrong place.
  double x = 0, y = 0, z = 0;  // where the tool is

  void Line(const std::string& s) {
    text += s;
    text += '\n';
    ++lines;
    if (text.size() > (1u << 20)) Flush();
  }
  void Flush() {
    if (file && !text.empty()) std::fwrite(text.data(), 1, text.size(), file);
    text.clear();
  }
  // Sorts each move into one of three lengths for the time estimate. The exact comparison works
  // because a plunge passes the current x and y back unchanged.
  void Record(double nx, double ny, double nz, bool rapid) {
    const double length =
        std::sqrt((nx - x) * (nx - x) + (ny - y) * (ny - y) + (nz - z) * (nz - z));
    if (rapid)
      rapidLength += length;
    else if (nx == x && ny == y)
      plungeLength += length;
    else
      cutLength += length;
    // Kept for the simulation alone, as a long program has a great many moves.
    if (keepMoves) moves.push_back({x, y, z, nx, ny, nz, rapid});
    x = nx, y = ny, z = nz;
  }
};

}  // namespace

bool ParseTool(const std::string& text, Tool& tool, std::string& problem) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    const size_t colon = text.find(':', at);
    // After the last colon the count is npos - at, which substr cuts to the end of the text.
    // vee:60:6 gives vee, 60 and 6, so the diameter is the last part for each kind of tool.
    parts.push_back(text.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  const std::string kind = parts[0];
  const size_t want = kind == "vee" ? 3 : 2;
  if ((kind != "ball" && kind != "flat" && kind != "vee") || parts.size() != want) {
    problem = "--tool takes ball:D, flat:D or vee:ANGLE:D, not '" + text + "'";
    return false;
  }
  auto diameter = cli::ParseNumber(parts.back());
  // Negated so that NaN is refused as well; the angle test below does the same.
  if (!diameter || !(*diameter > 0) || *diameter > 1000) {
    problem = "--tool " + text + ": the diameter must be a number of mm above 0";
    return false;
  }
  tool.kind = kind == "ball" ? ToolKind::Ball : kind == "flat" ? ToolKind::Flat : ToolKind::Vee;
  // The tool has already changed when the angle is refused, so a caller must drop it whenever this
  // returns false.
  tool.diameter = *diameter;
  if (tool.kind == ToolKind::Vee) {
    auto angle = cli::ParseNumber(parts[1]);
    if (!angle || !(*angle > 0) || !(*angle < 180)) {
      problem = "--tool " + text + ": the included angle must be between 0 and 180 degrees";
      return false;
    }
    tool.angle = *angle;
  }
  return true;
}

std::string Tool::Text() const {
  switch (kind) {
    case ToolKind::Ball: return "ball " + cli::Num(diameter) + " mm";
    case ToolKind::Flat: return "flat " + cli::Num(diameter) + " mm";
    case ToolKind::Vee: return "vee " + cli::Num(angle) + " deg " + cli::Num(diameter) + " mm";
  }
  return {};
}

// Checks the names before the slow conversion, then loads the relief, plans and writes the
// program, and sweeps the recorded moves last. Returns the exit code of the process; early returns
// after the .part file is opened have to remove it.
int RunToolpath(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  Options o;
  if (const int parsed = Parse(argc, argv, o); parsed >= 0) return parsed;
  auto fail = [](int code, const std::string& why) {
    std::fprintf(stderr, "reliefgate: error %d: %s\n", code, why.c_str());
    return code;
  };
  std::error_code ec;
  const fs::path target = fs::absolute(o.target, ec);
  if (!fs::is_directory(target.parent_path(), ec))
    return fail(1, "cannot write " + o.target + ": its folder does not exist");
  if (fs::is_directory(target, ec)) return fail(1, "the target " + o.target + " is a directory");
  // equivalent compares the files themselves, so a link or another spelling of the same path is
  // caught. Existence is tested first because a new target has nothing to compare.
  if (fs::exists(target, ec) && fs::equivalent(target, fs::absolute(o.source, ec), ec))
    return fail(1, "the program " + o.target + " would replace its own source");
  if (!o.simulate.empty() && fs::exists(o.simulate, ec) &&
      fs::equivalent(fs::absolute(o.simulate, ec), fs::absolute(o.source, ec), ec))
    return fail(1, "--simulate " + o.simulate + " would replace the source");
  if (!o.simulate.empty() && cli::UpperExtension(o.simulate) != ".QRL")
    return Problem("--simulate writes a relief: name it .QRL, not '" + o.simulate + "'");

  Relief relief;
  if (const int code = LoadRelief(o, relief); code != 0) return code;
  const HeightMap& m = relief.map;
  // The range is taken from the cells, not from the header. Starting at the opposite limits lets
  // the first valid cell set both values; if there is none, the run ends below before they are
  // used.
  relief.lowest = std::numeric_limits<int16_t>::max();
  relief.highest = std::numeric_limits<int16_t>::min();
  for (int16_t h : m.cells)
    if (h != EmptyCell) {
      relief.lowest = std::min(relief.lowest, h);
      relief.highest = std::max(relief.highest, h);
      ++relief.valid;
    }
  if (relief.valid == 0) return fail(9, "the relief of " + o.source + " holds only empty cells");
  const ReliefHeader& hd = m.header;
  // The negated comparisons also refuse NaN. X and Y steps must be positive, while a Z step may be
  // negative, which is handled next.
  if (!(hd.xStep > 0) || !(hd.yStep > 0) || !std::isfinite(hd.xStep) || !std::isfinite(hd.yStep) ||
      !(hd.zStep != 0) || !std::isfinite(hd.zStep))
    return fail(9, "the relief of " + o.source + " has no usable steps (X " + cli::Num(hd.xStep) +
                       ", Y " + cli::Num(hd.yStep) + ", Z " + cli::Num(hd.zStep) + " mm)");
  // With a negative Z step the highest height is the lowest point.
  if (hd.zStep < 0) std::swap(relief.lowest, relief.highest);
  const double top = relief.Z(relief.highest);
  // The default is 1 mm above the top, rounded up to whole 0.001 mm: a top of 2.3456 gives 3.346.
  // Taking off 1e-6 first keeps a tiny floating-point excess from adding another 0.001 to a value
  // that is already whole.
  const double safeZ = o.safeGiven ? o.safeZ : std::ceil((top + 1) * 1e3 - 1e-6) / 1e3;
  if (safeZ <= top)
    return Problem("--safe-z " + cli::Num(o.safeZ) +
                   " is not above the highest point of the relief (" + cli::Num(top) + " mm)");

  // Written beside the target and renamed at the end, so the rename stays in one folder and an
  // earlier program of that name remains until the new one is complete.
  const fs::path part = target.string() + ".part";
  Writer w;
  w.file = std::fopen(part.c_str(), "wb");
  if (!w.file) return fail(1, "cannot write " + o.target + ": " + std::strerror(errno));
  w.keepMoves = !o.simulate.empty();
  const std::string direction = o.alongX && o.alongY ? "xy" : o.alongX ? "x" : "y";
  const Tool& cutter = o.Cutter();
  w.Line("(reliefgate toolpath: " + std::string(o.rough ? "roughing " : "finishing ") + o.source +
         ")");
  w.Line("(tool " + cutter.Text() + ", stepover " + cli::Num(o.stepover) + " mm, lines along " +
         direction + ", tolerance " + cli::Num(o.tolerance) + " mm)");
  if (o.rough)
    w.Line("(layers " + cli::Num(o.roughStep) + " mm apart from Z " + cli::Num(top) + ", leaving " +
           cli::Num(o.leave) + " mm above the offset of the tool)");
  w.Line("(relief box X " + cli::Num(relief.X(0)) + " .. " + cli::Num(relief.X(m.Columns() - 1)) +
         " Y " + cli::Num(m.header.yOrigin) + " .. " + cli::Num(relief.YTop()) + " Z " +
         cli::Num(relief.Z(relief.lowest)) + " .. " + cli::Num(top) + " mm, " +
         std::to_string(m.Columns()) + " x " + std::to_string(m.Rows()) + " cells)");
  w.Line("(feed " + cli::Num(o.feed) + ", plunge " + cli::Num(o.plunge) + " mm/min, safe Z " +
         cli::Num(safeZ) + ")");
  w.Line("G21 G90 G17");
  // Rounded up once and reused for the printed and the recorded height, so both name the same
  // level.
  const int64_t safeT = Tenths(safeZ, true);
  const std::string safeLine = [&] {
    std::string s = "G0 ";
    AppendNumber(s, 'Z', safeT);
    return s;
  }();
  w.Line(safeLine);
  // Set directly, without Record: the first lift starts from an unknown height, so it counts in no
  // length, and the first rapid move starts at the safe height.
  w.z = FromTenths(safeT);
  w.Line("M3 S" + Fixed(o.rpm, 0));
  const std::string plungeFeed = " F" + Fixed(o.plunge, 0), cutFeed = " F" + Fixed(o.feed, 0);

  // One run of moves on a line at `across`: over to its first vertex at the safe height, down
  // at the plunging feed, along the vertices at the cutting feed, back up.
  auto emitRun = [&](const int* columns, const double* heights, size_t count, double across,
                     bool alongX, double alongStep) {
    // World position of column c on this line (along X: Y fixed; along Y: X fixed).
    auto position = [&](int c, int64_t& xt, int64_t& yt) {
      if (alongX) {
        xt = Tenths(relief.X(c), false);
        // Distance across is measured from the top row downwards, hence the subtraction.
        yt = Tenths(relief.YTop() - across, false);
      } else {
        xt = Tenths(relief.X(0) + across, false);
        // Along Y, column 0 of the line is the lowest Y, the opposite end from row 0 of the
        // relief.
        yt = Tenths(m.header.yOrigin + c * alongStep, false);
      }
    };
    int64_t xt, yt;
    position(columns[0], xt, yt);
    std::string s = "G0 ";
    AppendNumber(s, 'X', xt);
    s += ' ';
    AppendNumber(s, 'Y', yt);
    w.Line(s);
    w.Record(FromTenths(xt), FromTenths(yt), w.z, true);
    // Rounded up like every Z of the program, so the printed tool position is never below the
    // planned one.
    int64_t zt = Tenths(heights[0], true);
    s = "G1 ";
    AppendNumber(s, 'Z', zt);
    w.Line(s + plungeFeed);
    w.Record(w.x, w.y, FromTenths(zt), false);
    for (size_t v = 1; v < count; ++v) {
      position(columns[v], xt, yt);
      zt = Tenths(heights[v], true);
      // G1 and F stay in force until changed, so the first cutting move names them to replace the
      // plunging feed and later lines carry coordinates alone: G1 X1.0000 Z2.0000 F1000, then
      // X1.5000 Z2.0100.
      s = v == 1 ? "G1 " : "";
      // The other coordinate is constant on a line and was set by the rapid move to its start.
      AppendNumber(s, alongX ? 'X' : 'Y', alongX ? xt : yt);
      s += ' ';
      AppendNumber(s, 'Z', zt);
      if (v == 1) s += cutFeed;
      w.Line(s);
      w.Record(FromTenths(xt), FromTenths(yt), FromTenths(zt), false);
    }
    w.Line(safeLine);
    w.Record(w.x, w.y, FromTenths(safeT), true);
  };

  const ToolShape plan = PlanningShape(cutter);
  // Empty cells stand at the lowest height. Without a simulation the relief's own heights are
  // no longer needed, so they are filled in place (one copy of the relief less).
  std::vector<int16_t> filled;
  // Without --simulate the cells of m are gone after this move, so later code may read them only
  // when a simulation was asked for.
  if (o.simulate.empty())
    filled = std::move(relief.map.cells);
  else
    filled = relief.map.cells;
  for (int16_t& h : filled)
    if (h == EmptyCell) h = relief.lowest;
  LineGrid grid;
  int64_t lineNumber = 0;
  bool interrupted = false;
  // Roughing keeps the planned lines of every pass for the layers that follow.
  struct RoughPass {
    bool alongX;
    double along;
    std::vector<double> at;
    std::vector<LinePlan> plans;
  };
  std::vector<RoughPass> roughPasses;
  // Pass 0 runs along X and pass 1 along Y. With xy both run in that order, and lineNumber carries
  // on across them.
  for (int pass = 0; pass < 2 && !interrupted; ++pass) {
    const bool alongX = pass == 0;
    if (alongX ? !o.alongX : !o.alongY) continue;
    if (filled.empty()) filled = std::move(grid.cells);  // the first pass had them
    grid = GridFor(m, std::move(filled), alongX);
    const LineGrid& g = grid;
    const std::vector<double> at = LinePositions(g.rows, g.across, o.stepover);
    if (o.rough) {
      RoughPass& rp = roughPasses.emplace_back(RoughPass{alongX, g.along, at, {}});
      // Sized before the workers start, so each writes its own element and nothing is reallocated
      // under them. The reference rp holds until the next emplace_back, which comes in the next
      // pass at the earliest.
      rp.plans.resize(at.size());
      ParallelFor(int64_t(at.size()), [&](int64_t k) {
        rp.plans[size_t(k)] = PlanLine(g, plan, at[size_t(k)], o.tolerance);
      });
      interrupted = QuitRequested();
      // Roughing writes nothing yet: each layer needs the plans of all passes, so the moves follow
      // after this loop.
      continue;
    }
    const int64_t window = 4 * int64_t(WorkerCount());
    std::vector<LinePlan> plans(static_cast<size_t>(window));
    ParallelOrdered(
        int64_t(at.size()), window,
        [&](int64_t k) {
          plans[size_t(k % window)] = PlanLine(g, plan, at[size_t(k)], o.tolerance);
        },
        [&](int64_t k) {
          // Once set, the flag makes the remaining lines pass through without output, so the
          // program stops at a line boundary.
          if (interrupted || QuitRequested()) {
            interrupted = true;
            return;
          }
          LinePlan& p = plans[size_t(k % window)];
          // Every second line is cut backwards, so the next one starts near the end where the last
          // one stopped and the rapid moves stay short. Columns and heights must be reversed
          // together.
          const bool reverse = (lineNumber++ % 2) == 1;
          if (reverse) {
            std::reverse(p.columns.begin(), p.columns.end());
            std::reverse(p.heights.begin(), p.heights.end());
          }
          emitRun(p.columns.data(), p.heights.data(), p.columns.size(), at[size_t(k)], alongX,
                  g.along);
        });
  }
  if (o.rough && !interrupted) {
    // Layer k cuts at Z top - k * step or at the raised offset, whichever is higher; the
    // vertices are raised and joined by straight moves, which stay at or above both (the chord
    // of a maximum of straight lines lies above it). A move whose ends both stand at or above
    // the layer before cuts nothing new: the tool lifts over it.
    double lowest = std::numeric_limits<double>::infinity();
    // Raises the stored plans in place by the stock to leave while it finds their lowest point, so
    // from here on the heights are the raised offset. It must run once, before the first layer.
    for (RoughPass& rp : roughPasses)
      for (LinePlan& p : rp.plans)
        for (double& h : p.heights) lowest = std::min(lowest, h += o.leave);
    std::vector<int> columns;
    std::vector<double> heights;
    // With top 10, step 3 and a lowest offset of 2, the layers are at 7, 4 and 1; a fourth would
    // start from 1, which is no longer above 2. The last layer may lie below the offset, where the
    // maximum below holds the tool at 2.
    for (int64_t k = 1; top - (k - 1) * o.roughStep > lowest && !interrupted; ++k) {
      const double layer = top - double(k) * o.roughStep;
      const double above = top - double(k - 1) * o.roughStep;
      for (const RoughPass& rp : roughPasses)
        for (size_t line = 0; line < rp.at.size() && !interrupted; ++line) {
          // The line in hand is still finished; the loop conditions then end all three loops.
          if (QuitRequested()) interrupted = true;
          const LinePlan& p = rp.plans[line];
          const size_t n = p.columns.size();
          std::vector<double> z(n);
          for (size_t v = 0; v < n; ++v) z[v] = std::max(layer, p.heights[v]);
          bool any = false;
          // Looks for one move that dips below the previous layer. A line without any is skipped
          // before lineNumber is raised, so the alternating direction counts only lines that are
          // cut. A single vertex has no move and is tested on its own.
          for (size_t v = 0; v + 1 < n && !any; ++v) any = std::min(z[v], z[v + 1]) < above;
          if (n == 1) any = z[0] < above;
          if (!any) continue;
          const bool reverse = (lineNumber++ % 2) == 1;
          // Turns a step of travel into an index of the plan: with n = 5 and a reversed line, step
          // 0 is vertex 4. The plan itself stays as it is, because later layers use it again.
          auto at = [&](size_t t) { return reverse ? n - 1 - t : t; };
          // The runs of cutting moves, in the line's direction.
          size_t t = 0;
          while (t < n) {
            columns.clear(), heights.clear();
            if (n == 1) {
              // A line of one vertex becomes a run that only plunges and lifts.
              columns.push_back(p.columns[0]), heights.push_back(z[0]);
              t = 1;
            }
            for (; t + 1 < n; ++t) {
              const size_t a = at(t), b = at(t + 1);
              // With above = 7 and Z values 7, 7, 4, 4, 7, 7 the first move is skipped, the next
              // three form a run of four vertices, and the last ends it. The break leaves t on
              // that last move, so the next round meets it again and skips it.
              if (std::min(z[a], z[b]) >= above) {
                if (!columns.empty()) break;
                continue;
              }
              // The first cutting move of a run also brings its starting vertex; later ones add
              // just their end.
              if (columns.empty()) columns.push_back(p.columns[a]), heights.push_back(z[a]);
              columns.push_back(p.columns[b]), heights.push_back(z[b]);
            }
            // Ends the line: after the last move t stands at n - 1, so the while condition alone
            // would not stop the loop.
            if (columns.empty()) break;
            emitRun(columns.data(), heights.data(), columns.size(), rp.at[line], rp.alongX,
                    rp.along);
          }
        }
    }
  }
  w.Line("M5");
  w.Line("M2");
  w.Flush();
  const bool written = std::fclose(w.file) == 0 && !std::ferror(stdout);
  if (interrupted || QuitRequested()) {
    // The conversion's quit handling ends the process: its message and the signal's status.
    fs::remove(part, ec);
    PollAbort();
  }
  if (!written) {
    fs::remove(part, ec);
    return fail(1, "cannot write " + o.target + " (is the disk full?)");
  }
  fs::rename(part, target, ec);
  if (ec) {
    fs::remove(part, ec);
    return fail(1, "cannot write " + o.target + ": " + ec.message());
  }

  const double minutes =
      w.cutLength / o.feed + w.plungeLength / o.plunge + w.rapidLength / RapidFeed;
  std::string line = o.source + " -> " + o.target + ": " + std::to_string(w.lines) + " lines, " +
                     cutter.Text() + ", stepover " + cli::Num(o.stepover) + " mm, cutting " +
                     Fixed(w.cutLength + w.plungeLength, 0) + " mm, about " +
                     cli::DurationText(minutes * 60) + " at the feeds";
  if (!o.simulate.empty()) {
    // The real tool (not the planning one) along every move of the program as written.
    const std::vector<double> cut =
        SweepMoves(w.moves, cutter.Shape(), m.Rows(), m.Columns(), relief.X(0), m.header.xStep,
                   relief.YTop(), m.header.yStep);
    HeightMap sim;
    // Steps and origins are shared with the source so that both reliefs line up cell by cell; the
    // height range is replaced after the loop.
    sim.header = m.header;
    sim.cells.resize(m.cells.size());
    double largest = 0, sum = 0, gouge = 0;
    double least = std::numeric_limits<double>::infinity();  // stock left by a roughing
    int16_t low = std::numeric_limits<int16_t>::max(), high = std::numeric_limits<int16_t>::min();
    for (size_t k = 0; k < cut.size(); ++k) {
      const double z = std::min(cut[k], top);  // the stock reaches up to the highest point
      // The inverse of Relief::Z, rounded to the nearest whole height.
      const double h = std::nearbyint((z - m.header.zOrigin) / m.header.zStep);
      const int16_t stored = int16_t(std::clamp(h, -32766.0, 32767.0));  // clamped, not wrapped
      sim.cells[k] = stored;
      low = std::min(low, stored), high = std::max(high, stored);
      // Empty cells get a simulated height but no deviation. The cells that pass here are the ones
      // counted in relief.valid, which is why the mean divides by it.
      if (m.cells[k] == EmptyCell) continue;
      // Measured from the unrounded Z, so the rounding of the stored height does not show.
      // Positive is material left standing, negative is a cut below the relief; the mean takes
      // both with their sign.
      const double d = z - relief.Z(m.cells[k]);
      largest = std::max(largest, d);
      least = std::min(least, d);
      sum += d;
      // Starts at 0, so a program that cuts nowhere below the relief reports 0.
      gouge = std::max(gouge, -d);
    }
    sim.header.lowestHeight = low;
    sim.header.highestHeight = high;
    const HeightMapStatus st = WriteReliefFile(o.simulate, sim);
    // The program has already been renamed into place, so it remains when the simulated relief
    // cannot be written.
    if (!st.Ok()) return fail(st.code, "cannot write " + o.simulate + ": " + st.message);
    if (o.rough)
      line += "; simulated " + o.simulate + ": stock left " + Fixed(least, 4) + " .. " +
              Fixed(largest, 4) + " mm, mean " + Fixed(sum / double(relief.valid), 4) + " mm";
    else
      line += "; simulated " + o.simulate + ": largest scallop " + Fixed(largest, 4) +
              " mm, mean scallop " + Fixed(sum / double(relief.valid), 4) + " mm, largest gouge " +
              Fixed(gouge, 4) + " mm";
  }
  // Time of the whole run, loading and simulation included, as opposed to the machining time
  // above.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  line += ", " + cli::DurationText(seconds);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace rg::toolpath
