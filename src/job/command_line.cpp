/*
 * Turns the program's arguments into work: with none it runs the job, otherwise it dispatches to
 * converting one file or printing a relief header. A conversion moves into a work directory, runs
 * import, an optional edit step and export there, and moves the result to the caller's path once
 * everything succeeded. The stages report through the global ResultState, where 0 lets the next
 * stage run and another value is later put into words for stderr. Paths from the caller must be
 * made absolute before the directory changes, and work files must be read before it is left. A
 * file-wide pointer to the current work directory lets the quit cleanup remove it.
 */
#include "job/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "display/display.h"
#include "display/text.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "job/job.h"
#include "platform/globals.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"

namespace rg {

namespace fs = std::filesystem;

namespace {

constexpr const char* Version = "reliefgate 1.0.0";

// Printed for top-level help and for errors outside convert; the options of convert have their own
// text below.
const char* const MainUsage =
    "usage: reliefgate                      run the job file MorvexDa.TXT of the current directory\n"
    "       reliefgate convert SOURCE TARGET [options]\n"
    "       reliefgate info FILE [--json]\n"
    "       reliefgate --help | --version\n"
    "\n"
    "Sources: .QRL .QRP .ISO .ASC .STL .DXF .PCX .BMP\n"
    "Targets: .QRL .QRP .STL .DXF .VDA .VBI .PCX .BMP\n"
    "Run 'reliefgate convert --help' for the conversion options.\n";

// The defaults quoted here are typed by hand and repeat the initial values in ConvertOptions, so a
// change to one needs the same change in the other.
const char* const ConvertUsage =
    "usage: reliefgate convert SOURCE TARGET [options]\n"
    "\n"
    "Converts one file through the same import, operation and export as a job file.\n"
    "Paths are taken as given, relative to the current directory; the kind of file is\n"
    "chosen by its extension, in any letter case.\n"
    "\n"
    "  --step X[,Y]        grid step in mm for .ISO .ASC .STL .DXF sources (default 0.05)\n"
    "  --direction N       polyline splitting of .ASC point lists (default 2)\n"
    "  --tolerance T       export tolerance in mm for .STL .DXF .VDA .VBI (default 0.1)\n"
    "  at most one operation:\n"
    "  --smooth5           smooth with a 5 x 5 window\n"
    "  --smooth7           smooth with a 7 x 7 window\n"
    "  --refine            refine the grid and smooth it\n"
    "  --despike           remove spikes\n"
    "  --median            median filter\n"
    "  --close-gaps TOL    close gaps narrower than TOL mm\n"
    "  --scale X,Y,Z       scale the relief to these dimensions in mm\n"
    "  --zero X,Y,Z        move the relief's zero point\n"
    "  --keep-work DIR     keep the work files in DIR (default: a scratch directory, removed)\n"
    "  --quiet             no progress bar\n"
    "\n"
    "The exit status is the result code (0 success); 64 means the command line was wrong.\n";

// ---- numbers ---------------------------------------------------------------------------------

// A plain decimal number, in full; nullopt otherwise.
std::optional<float> ParseNumber(const std::string& text) {
  // An empty text has to be refused here: strtod would convert nothing and leave end at the start,
  // which is also the end of an empty string, so the check below would accept it as 0.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The end pointer must reach the last character, so "0.1mm" is refused rather than read as 0.1;
  // infinities and NaN are refused too.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return float(v);
}

// Reads numbers separated by commas and accepts the list when its length lies between minCount and
// maxCount. One bad item rejects the whole list: "1,,2" fails because ParseNumber refuses the
// empty middle item.
std::optional<std::vector<float>> ParseList(const std::string& text, size_t minCount,
                                            size_t maxCount) {
  std::vector<float> values;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    auto v = ParseNumber(item);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  // getline yields no empty item after a final comma, so "1,2," would pass as two values without
  // this check.
  if (!text.empty() && text.back() == ',') return std::nullopt;
  if (values.size() < minCount || values.size() > maxCount) return std::nullopt;
  return values;
}

// Six significant digits hide the rounding noise of float values: 0.05f widened to double prints
// as 0.05, not 0.0500000007.
std::string Num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Returns the part from the last dot on, dot included, so "part.v2.stl" gives ".STL"; a name
// without a dot gives an empty string. Letters are raised by their ASCII codes, which keeps the
// result independent of the locale.
std::string UpperExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return ext;
}

// Name for the converter's own file calls: the extension in upper case, the rest as given.
std::string WorkName(const fs::path& path) {
  // Directories are dropped, so the result names a file directly in the work directory:
  // "/data/part.stl" becomes "part.STL".
  const std::string base = path.filename().string();
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  return base.substr(0, dot) + UpperExtension(base);
}

// Prints the problem, if there is one, and then the usage text, both on stderr. Help that was
// asked for goes to stdout with status 0 instead, so callers must not route it through here.
int Usage(const char* text, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "reliefgate: %s\n", problem.c_str());
  std::fputs(text, stderr);
  return UsageExitStatus;
}

// ---- scratch directory -----------------------------------------------------------------------

// The work directory of one conversion; removed at the end unless the caller named it.
struct WorkDirectory {
  fs::path path;
  // True for a directory the caller named; Leave then goes back but deletes nothing.
  bool keep = false;
  // The directory to return to. It stays empty when the current directory could not be read, and
  // Leave then skips the return.
  fs::path caller;

  // Creates or reuses the work directory and makes it the current one, so that relative file names
  // from here on land in it. On failure it returns false with the reason in problem.
  bool Enter(const std::string& keepDir, std::string& problem) {
    std::error_code ec;
    caller = fs::current_path(ec);
    if (!keepDir.empty()) {
      keep = true;
      // Made absolute before chdir, because a relative path would point somewhere else once the
      // current directory has changed.
      path = fs::absolute(keepDir, ec);
      fs::create_directories(path, ec);
      // The outcome is judged by whether a directory is there now, not by the error code of the
      // creation, so a directory that existed before is accepted.
      if (!fs::is_directory(path, ec)) {
        problem = "cannot create the work directory " + keepDir;
        return false;
      }
    } else {
      const char* tmp = std::getenv("TMPDIR");
      // An empty TMPDIR counts as unset and falls back to /tmp.
      std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reliefgate-XXXXXX";
      // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
      // copy of the pattern.
      std::vector<char> buf(pattern.begin(), pattern.end());
      buf.push_back('\0');
      if (mkdtemp(buf.data()) == nullptr) {
        problem = "cannot create a scratch directory in " + pattern.substr(0, pattern.rfind('/'));
        return false;
      }
      path = buf.data();
    }
    if (chdir(path.c_str()) != 0) {
      problem = "cannot enter the work directory " + path.string();
      return false;
    }
    return true;
  }

  // Returns to the caller's directory first and then removes the scratch directory, so the process
  // is not left standing in a deleted directory. Clearing path at the end makes a second call
  // remove nothing, which matters because both the normal end of a conversion and the quit cleanup
  // call this.
  void Leave() {
    if (!caller.empty() && chdir(caller.c_str()) != 0) {
      // The caller's directory went away; the scratch directory is removed by absolute path.
    }
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
    path.clear();
  }
};

// The quit cleanup takes no arguments, so it finds the directory through this pointer. It refers
// to a local variable of Convert and must be null again before that function returns.
WorkDirectory* ActiveWork = nullptr;

// ---- progress bar ----------------------------------------------------------------------------

struct ProgressBar {
  bool enabled = false;
  std::string stage;
  // stageStart is the base of the remaining-time estimate, lastDraw the base of the redraw limit.
  std::chrono::steady_clock::time_point stageStart, lastDraw;
  bool drawn = false;

  // Names the next stage and draws it at once; the negative percentage shows the name alone,
  // without a bar, until the stage reports progress.
  void Stage(const std::string& name) {
    stage = name;
    stageStart = std::chrono::steady_clock::now();
    lastDraw = {};
    if (enabled) Draw(-1.0f, true);
  }

  void Event(const ProgressEvent& ev) {
    if (!enabled) return;
    if (ev.kind == ProgressEvent::Start) {
      // The clock restarts here so that time spent between naming the stage and its real start
      // does not inflate the estimate.
      stageStart = std::chrono::steady_clock::now();
      Draw(0.0f, true);
    } else if (ev.kind == ProgressEvent::Progress || ev.kind == ProgressEvent::RemainingTime) {
      Draw(ev.percent, false);
    }
  }

  void Draw(float percent, bool force) {
    const auto now = std::chrono::steady_clock::now();
    // Redraws are limited to one per 100 ms so that frequent progress events do not flood the
    // terminal; forced draws pass regardless.
    if (!force && drawn && now - lastDraw < std::chrono::milliseconds(100)) return;
    lastDraw = now;
    drawn = true;
    const int width = 30;
    std::string line = "\r" + stage;
    // Eleven characters are the carriage return plus ten columns, so the bar starts in the same
    // column for "import", "operation" and "export".
    line.resize(std::max<size_t>(line.size(), 11), ' ');
    if (percent >= 0) {
      // Clamping keeps fill within 0 .. width; a larger percentage would make width - fill
      // negative and turn it into a huge string length. At 50 percent, 15 of the 30 places are
      // filled.
      const float p = std::min(100.0f, std::max(0.0f, percent));
      const int fill = int(p * width / 100);
      line += " [" + std::string(size_t(fill), '#') + std::string(size_t(width - fill), '.') + "] ";
      char pct[16];
      std::snprintf(pct, sizeof pct, "%3d%%", int(p));
      line += pct;
      const double elapsed = std::chrono::duration<double>(now - stageStart).count();
      // At 0.5 percent or less the estimate would be wild, and at zero it would divide by zero; at
      // 100 nothing remains.
      if (p > 0.5f && p < 100.0f) {
        // Assumes the rest runs at the average speed so far: 10 s for 25 percent gives 10 * 75 /
        // 25 = 30 s, shown as 0:00:30. Adding 0.5 rounds to the nearest second.
        const long remaining = long(elapsed * (100.0 - p) / p + 0.5);
        char rem[48];
        std::snprintf(rem, sizeof rem, "  %ld:%02ld:%02ld left", remaining / 3600,
                      remaining / 60 % 60, remaining % 60);
        line += rem;
      }
    }
    // Erases the rest of the terminal line, which may still show a longer text from the previous
    // draw.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }

  // Wipes the bar before the result is printed, so that the message does not start behind leftover
  // progress text.
  void Clear() {
    if (enabled && drawn) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
    }
    drawn = false;
  }
};

// ---- what a result means, in words ------------------------------------------------------------

struct ConvertOptions {
  std::string source, target;
  // The initial values here are what a conversion uses when an option is absent.
  float stepX = 0.05f, stepY = 0.05f;
  float direction = 2.0f;
  float tolerance = 0.1f;
  // 0 means no operation; 1 to 8 are the numbers handed to RunEditStep.
  int operation = 0;
  // The option as typed, kept so that a second operation can be refused by naming both.
  std::string operationName;
  float gapTolerance = 0.1f;
  float sizeX = 50.0f, sizeY = 50.0f, sizeZ = 5.0f;
  float zeroX = 0, zeroY = 0, zeroZ = 0;
  std::string keepWork;
  bool quiet = false;
};

// Compares with the lower limit in long double: 0.001f is really about 0.00100000005, so a step
// given as 0.001 is accepted.
bool InStepRange(float v) { return (long double)v >= 0.001L && v <= 10.0f; }

// Puts a result state into words. Where one state covers several causes, the options are tested
// again to find the value to blame, so the limits here have to agree with those of the stages that
// set the state.
std::string Explain(int16_t state, const ConvertOptions& o, bool sourceExists) {
  const std::string srcExt = UpperExtension(fs::path(o.source).filename().string());
  const std::string dstExt = UpperExtension(fs::path(o.target).filename().string());
  switch (state) {
    case 902:
      // When X is in range, Y is taken as the cause without testing it.
      if (!InStepRange(o.stepX)) return "grid step X " + Num(o.stepX) + " is outside 0.001 .. 10";
      return "grid step Y " + Num(o.stepY) + " is outside 0.001 .. 10";
    case 903:
      if (!sourceExists) return "source file " + o.source + " does not exist";
      return "source type '" + srcExt + "' is not one of .QRP .QRL .ISO .ASC .STL .DXF .PCX .BMP";
    case 904:
      return "operation " + std::to_string(o.operation) + " is not one of 1 .. 8";
    case 905:
      return "gap tolerance " + Num(o.gapTolerance) + " is outside 0 .. 10 (both excluded)";
    case 906:
      if (!(o.sizeX > 1.0f && o.sizeX < 10000.0f))
        return "size X " + Num(o.sizeX) + " is outside 1 .. 10000 (both excluded)";
      if (!(o.sizeY > 1.0f && o.sizeY < 10000.0f))
        return "size Y " + Num(o.sizeY) + " is outside 1 .. 10000 (both excluded)";
      // Reached when X and Y both pass, which leaves Z as the value to name.
      return "size Z " + Num(o.sizeZ) + " is outside 0.001 .. 1000 (both excluded)";
    case 907:
      return "target type '" + dstExt + "' is not one of .QRP .QRL .STL .DXF .PCX .BMP .VBI .VDA";
    case 908:
      return "export tolerance " + Num(o.tolerance) + " is outside 0.001 .. 10";
    case 909:
      return "there is no relief to " + std::string(o.operation ? "edit or export" : "export") +
             ": the source " + o.source + " gave an empty relief";
    case 910: {
      // The negated comparison names the first coordinate that is not below the limit; the text
      // after the loop covers the case where none is found.
      for (float v : {o.zeroX, o.zeroY, o.zeroZ})
        if (!(std::fabs(v) < 10000.0f))
          return "zero point coordinate " + Num(v) + " has a magnitude of 10000 or more";
      return "a zero point coordinate has a magnitude of 10000 or more";
    }
    case 911:
      return "the NC program " + o.source + " draws no tool path";
    case 912:
      return "the point list " + o.source + " holds no point";
    case 1:
      return "the conversion could not be carried out: the source gives no relief, the relief "
             "is too large, or a file could not be written";
    case 10:
    case 102:
      return "the gap closing failed (state " + std::to_string(state) + ")";
    case 1001:
      return "a file could not be opened for reading";
    case 1003:
      return "a text file could not be opened";
    case 1004:
      return "a file could not be closed";
    case 1005:
      return "a work file could not be deleted";
    case 1006:
      return "a work file could not be renamed";
    case 1007:
      return "a file name was empty or a text line could not be read";
    case 1008:
      return "a file could not be created";
    case 1010:
      return "a file size could not be read";
    case 1011:
      return "reading or writing a file failed (is the disk full?)";
    default:
      return "the conversion failed (state " + std::to_string(state) + ")";
  }
}

// ---- summary ---------------------------------------------------------------------------------

uint32_t Le32(const std::string& b, size_t at) {
  // A file too short to hold the field counts as 0 rather than being read past its end.
  if (b.size() < at + 4) return 0;
  return GetU32(reinterpret_cast<const uint8_t*>(b.data() + at));
}

// Counts lines that equal the given text exactly. A match must start at the beginning or after a
// newline and end at a line break or the end of the text, so "3DFACE" inside a longer line does
// not count. The search resumes after each match, accepted or not.
size_t CountLines(const std::string& text, const std::string& line) {
  size_t n = 0, at = 0;
  while ((at = text.find(line, at)) != std::string::npos) {
    const bool startOk = at == 0 || text[at - 1] == '\n';
    const size_t end = at + line.size();
    const bool endOk = end == text.size() || text[end] == '\r' || text[end] == '\n';
    if (startOk && endOk) ++n;
    at = end;
  }
  return n;
}

// What the target holds, by its kind: "N faces" / "N patches" / "" for grids.
std::string CountWritten(const fs::path& target, const std::string& ext) {
  // Other targets are grids, whose size the summary already gives as rows and columns.
  if (ext != ".STL" && ext != ".DXF" && ext != ".VDA" && ext != ".VBI") return "";
  std::ifstream in(target, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A binary STL has an 80-byte header followed by the 32-bit face count.
  if (ext == ".STL") return std::to_string(Le32(b, 80)) + " faces";
  if (ext == ".DXF") return std::to_string(CountLines(b, "3DFACE")) + " faces";
  if (ext == ".VBI") {  // record 0 holds the number of patches plus one
    float first = 0;
    if (b.size() >= 4) first = GetF32(reinterpret_cast<const uint8_t*>(b.data()));
    // A first value of 13 means 12 patches. Values that are not finite or lie below 1 give 0, so
    // the conversion to long never sees NaN or infinity and the count does not go negative.
    const long n = std::isfinite(first) && first >= 1 ? long(first) - 1 : 0;
    return std::to_string(n) + " patches";
  }
  size_t n = 0, at = 0;  // VDA-FS: one SURF entity a patch
  while ((at = b.find("= SURF /", at)) != std::string::npos) {
    ++n;
    at += 8;
  }
  return std::to_string(n) + " patches";
}

// Changes unit at ten of the next unit, so small sizes stay exact: 10239 prints as "10239 bytes"
// and 10240 as "10.0 kB".
std::string SizeText(uintmax_t bytes) {
  char buf[32];
  if (bytes >= 10u * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
  else if (bytes >= 10u * 1024) std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1024.0);
  else std::snprintf(buf, sizeof buf, "%ju bytes", bytes);
  return buf;
}

// ---- convert ---------------------------------------------------------------------------------

bool SetOperation(ConvertOptions& o, int number, const std::string& name, std::string& problem) {
  // Any second operation is refused, even the same option given twice, since a conversion runs a
  // single edit step.
  if (o.operation != 0) {
    problem = "only one operation may be given (" + o.operationName + " and " + name + ")";
    return false;
  }
  o.operation = number;
  o.operationName = name;
  return true;
}

// Moves the written file to the caller's target; a rename across file systems copies.
bool Deliver(const fs::path& from, const fs::path& to, std::string& problem) {
  std::error_code ec;
  // Renaming within one file system replaces an existing target in one step. If it fails for
  // whatever reason, the copy is tried; the copied file then stays behind in the work directory.
  fs::rename(from, to, ec);
  if (!ec) return true;
  ec.clear();
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    problem = "cannot write the target " + to.string() + ": " + ec.message();
    return false;
  }
  return true;
}

int Convert(int argc, char** argv) {
  ConvertOptions o;
  std::vector<std::string> positional;
  std::string problem;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and advances the loop index past it. It does not look at a leading
    // minus sign, so "--zero -5,0,0" works. On failure the problem is set and the caller leaves
    // the loop.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        problem = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      std::fputs(ConvertUsage, stdout);
      return 0;
    } else if (a == "--step") {
      if (!value(v)) break;
      auto list = ParseList(v, 1, 2);
      if (!list) {
        problem = "--step takes X or X,Y, not '" + v + "'";
        break;
      }
      o.stepX = (*list)[0];
      // A single value serves both axes: "--step 0.1" gives a grid of 0.1 x 0.1 mm.
      o.stepY = list->size() > 1 ? (*list)[1] : (*list)[0];
    } else if (a == "--direction" || a == "--tolerance" || a == "--close-gaps") {
      if (!value(v)) break;
      auto n = ParseNumber(v);
      if (!n) {
        problem = a + " takes a number, not '" + v + "'";
        break;
      }
      if (a == "--direction") o.direction = *n;
      else if (a == "--tolerance") o.tolerance = *n;
      else {
        o.gapTolerance = *n;
        if (!SetOperation(o, 6, a, problem)) break;
      }
    } else if (a == "--scale" || a == "--zero") {
      if (!value(v)) break;
      auto list = ParseList(v, 3, 3);
      if (!list) {
        problem = a + " takes X,Y,Z, not '" + v + "'";
        break;
      }
      if (a == "--scale") {
        o.sizeX = (*list)[0], o.sizeY = (*list)[1], o.sizeZ = (*list)[2];
        if (!SetOperation(o, 7, a, problem)) break;
      } else {
        o.zeroX = (*list)[0], o.zeroY = (*list)[1], o.zeroZ = (*list)[2];
        if (!SetOperation(o, 8, a, problem)) break;
      }
    } else if (a == "--smooth5" || a == "--smooth7" || a == "--refine" || a == "--despike" ||
               a == "--median") {
      // These numbers select the operation in RunEditStep; 6, 7 and 8 are assigned above to the
      // operations that take values.
      const int number = a == "--smooth5" ? 1 : a == "--smooth7" ? 2 : a == "--refine" ? 3
                         : a == "--despike" ? 4 : 5;
      if (!SetOperation(o, number, a, problem)) break;
    } else if (a == "--keep-work") {
      if (!value(o.keepWork)) break;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--") {
      // Everything after a bare "--" is a path, which allows file names that begin with a minus
      // sign.
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      problem = "unknown option " + a;
      break;
    } else {
      positional.push_back(a);
    }
  }
  // The path count is checked only if the options were fine, so that the first problem found is
  // the one reported.
  if (problem.empty() && positional.size() != 2)
    problem = positional.size() < 2 ? "convert needs a SOURCE and a TARGET" : "too many paths";
  if (!problem.empty()) return Usage(ConvertUsage, problem);
  o.source = positional[0];
  o.target = positional[1];

  std::error_code ec;
  // Both paths are resolved before work.Enter changes the current directory; afterwards a relative
  // path would be looked up in the work directory.
  const fs::path source = fs::absolute(o.source, ec);
  const fs::path target = fs::absolute(o.target, ec);
  const bool sourceExists = fs::is_regular_file(source, ec);
  const auto started = std::chrono::steady_clock::now();

  // The quit signals are caught before the scratch directory exists, so that it is always removed.
  InstallQuitHandlers();
  WorkDirectory work;
  if (!work.Enter(o.keepWork, problem)) {
    std::fprintf(stderr, "reliefgate: %s\n", problem.c_str());
    return 1;
  }
  ActiveWork = &work;

  // The converter's own calls see the source under its name with an upper-case extension (a
  // link in the work directory) and write the target into the work directory; the caller's
  // target is replaced only when the whole conversion succeeded.
  const std::string sourceName = WorkName(source);
  // The separate folder keeps target and source apart when their names match: converting a.qrl to
  // other/a.qrl would otherwise have the export write to the source link a.QRL.
  const std::string targetName = "out/" + WorkName(target);
  fs::create_directories("out", ec);
  if (sourceExists) {
    fs::remove(sourceName, ec);
    fs::create_symlink(source, sourceName, ec);
  }

  ProgressBar bar;
  // The bar relies on carriage returns and an escape sequence, so it is drawn only when stderr is
  // a terminal, not in a log file.
  bar.enabled = !o.quiet && isatty(STDERR_FILENO);
  // The observer holds a reference to the local bar and must be detached before this function
  // returns.
  SetProgressObserver([&bar](const ProgressEvent& ev) { bar.Event(ev); });

  SetDisplayArea(1024, 768);
  SilentMode = true;
  CleanUpWorkFiles();
  // Cleared after the cleanup of old work files, so that a state left from earlier does not make
  // the stages below be skipped.
  ResultState = 0;
  bar.Stage("import");
  ImportSource(sourceName, o.stepX, o.stepY, o.direction);
  if (ResultState == 0 && o.operation != 0) {
    bar.Stage("operation");
    // All parameters are passed whichever operation runs; those not given on the command line keep
    // their defaults.
    RunEditStep(float(o.operation),
                EditParameters{o.gapTolerance, o.sizeX, o.sizeY, o.sizeZ, o.zeroX, o.zeroY, o.zeroZ});
  }
  if (ResultState == 0) {
    bar.Stage("export");
    ExportTarget(targetName, o.tolerance);
  }
  // A quit after the last poll of the stages still ends the conversion (exit 255, scratch removed).
  PollAbort();
  // Copied now because the global is reset below, while the exact state is still needed to word
  // the error message.
  const int16_t state = ResultState;
  int code = ResultCodeFor(state);
  bar.Clear();
  SetProgressObserver({});
  ResetFileChannels();

  std::string delivered;
  // targetName is relative, so delivery has to happen while the work directory is still current. A
  // failed delivery turns success into code 1, and its own message then takes precedence over
  // Explain.
  if (code == 0 && !Deliver(targetName, target, delivered)) code = 1;
  ReliefHeader header;
  DeleteWorkFile(ReliefBackupFile);
  // The header for the summary comes from the relief work file, so it must be read before Leave
  // removes the directory.
  ReadWorkReliefHeader(header);
  ResultState = 0;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  if (code == 0) {
    const std::string ext = UpperExtension(target.filename().string());
    // Heights are stored in whole units and shown in mm by multiplying with the Z step: 500 units
    // at a step of 0.01 print as 5.
    std::string line = o.source + " -> " + o.target + ": " + std::to_string(header.rowCount) +
                       " rows x " + std::to_string(header.columnCount) + " columns, step " +
                       Num(header.xStep) + " x " + Num(header.yStep) + " mm, heights " +
                       Num(header.lowestHeight * (double)header.zStep) + " .. " +
                       Num(header.highestHeight * (double)header.zStep) + " mm";
    const std::string written = CountWritten(target, ext);
    if (!written.empty()) line += ", " + written;
    line += ", " + SizeText(fs::file_size(target, ec)) + ", " + Num(seconds) + " s";
    std::printf("%s\n", line.c_str());
  } else {
    const std::string why = !delivered.empty() ? delivered : Explain(state, o, sourceExists);
    std::fprintf(stderr, "reliefgate: error %d: %s\n", code, why.c_str());
  }
  std::fflush(stdout);
  // The pointer is cleared after leaving, so a quit cleanup that runs in between still finds the
  // object and, with path empty, removes nothing.
  work.Leave();
  ActiveWork = nullptr;
  return code;
}

// ---- info ------------------------------------------------------------------------------------

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

int Info(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") json = true;
    else if (a == "--help" || a == "-h") {
      std::fputs("usage: reliefgate info FILE [--json]\n"
                 "Shows the header of a .QRL, .QRP or relief work file.\n", stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') return Usage(MainUsage, "unknown option " + a);
    else files.push_back(a);
  }
  if (files.size() != 1) return Usage(MainUsage, "info needs one FILE");
  const std::string name = files[0];
  std::error_code ec;
  // Made absolute because the project branch below changes the current directory before it opens
  // the file.
  const fs::path path = fs::absolute(name, ec);
  if (!fs::is_regular_file(path, ec)) {
    std::fprintf(stderr, "reliefgate: error 3: %s does not exist\n", name.c_str());
    return 3;
  }
  // Only relief files carry a relief header: .QRL, .QRP and the work files and their backups.
  const std::string kind = UpperExtension(path.filename().string());
  if (kind != ".QRL" && kind != ".QRP" && kind != ".TMR" && kind != ".BAK") {
    std::fprintf(stderr,
                 "reliefgate: error 7: %s is not a relief file (.QRL, .QRP, .TMR or .BAK); "
                 "convert it to .QRL first\n",
                 name.c_str());
    return 7;
  }
  std::string bytes;
  uintmax_t cellsStored = 0;
  if (kind == ".QRP") {
    // A project file is decoded by the project import into a scratch relief file.
    WorkDirectory work;
    std::string problem;
    if (!work.Enter("", problem)) {
      std::fprintf(stderr, "reliefgate: %s\n", problem.c_str());
      return 1;
    }
    SilentMode = true;
    ResultState = 0;
    ImportReliefProject(path.string(), ReliefWorkFile);
    ResetFileChannels();
    // If the import left no work file, bytes stays empty and the header length check below reports
    // error 9.
    std::ifstream in(ReliefWorkFile, std::ios::binary);
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole relief is in memory by now, so the scratch directory can go before anything is
    // printed.
    work.Leave();
  } else {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(128, '\0');
    in.read(bytes.data(), 128);
    // Cut to what was really read, so a file shorter than the 128-byte header is recognised below.
    bytes.resize(size_t(in.gcount()));
    const uintmax_t size = fs::file_size(path, ec);
    // Each cell takes two bytes after the header, so a file of 20128 bytes holds 10000 cells. The
    // file size is enough for this; the cells themselves are not read.
    if (bytes.size() == 128 && size > 128) cellsStored = (size - 128) / 2;
  }
  if (bytes.size() < 128) {
    std::fprintf(stderr, "reliefgate: error 9: %s holds no relief header\n", name.c_str());
    return 9;
  }
  // Applies to project files, whose decoded relief was read whole; in the other branch bytes never
  // exceeds 128.
  if (cellsStored == 0 && bytes.size() > 128) cellsStored = (bytes.size() - 128) / 2;
  ReliefHeader h;
  DecodeReliefHeader(reinterpret_cast<const uint8_t*>(bytes.data()), h);
  ReliefBox box;
  ReliefWorldBox(h, box, true);
  const double zLow = h.lowestHeight * (long double)h.zStep;
  const double zHigh = h.highestHeight * (long double)h.zStep;
  // Widened before multiplying so that the product is not limited to the range of the header's own
  // field types.
  const uintmax_t cells = uintmax_t(h.rowCount) * h.columnCount;
  if (json) {
    std::printf(
        "{\"file\": %s, \"name\": %s, \"label\": %s, \"rows\": %u, \"columns\": %u, "
        "\"cells_stored\": %ju, \"step\": {\"x\": %s, \"y\": %s, \"z\": %s}, "
        "\"origin\": {\"x\": %s, \"y\": %s, \"z\": %s}, "
        "\"heights\": {\"lowest\": %d, \"highest\": %d, \"lowest_mm\": %s, \"highest_mm\": %s}, "
        "\"world_box\": {\"x\": [%s, %s], \"y\": [%s, %s], \"z\": [%s, %s]}}\n",
        JsonString(name).c_str(), JsonString(ReliefName(h)).c_str(),
        JsonString(ReliefLabel(h)).c_str(), unsigned(h.rowCount), unsigned(h.columnCount),
        cellsStored, Num(h.xStep).c_str(), Num(h.yStep).c_str(), Num(h.zStep).c_str(),
        Num(h.xOrigin).c_str(), Num(h.yOrigin).c_str(), Num(h.zOrigin).c_str(),
        int(h.lowestHeight), int(h.highestHeight), Num(zLow).c_str(), Num(zHigh).c_str(),
        Num(box.lower.x).c_str(), Num(box.upper.x).c_str(), Num(box.lower.y).c_str(),
        Num(box.upper.y).c_str(), Num(box.lower.z).c_str(), Num(box.upper.z).c_str());
  } else {
    std::printf("file       %s\n", name.c_str());
    std::printf("name       %s\n", ReliefName(h).c_str());
    std::printf("label      %s\n", ReliefLabel(h).c_str());
    std::printf("rows       %u\n", unsigned(h.rowCount));
    std::printf("columns    %u\n", unsigned(h.columnCount));
    // Shown only when the file holds a different number of cells than rows times columns call for,
    // for example after it was cut short.
    if (cellsStored != cells)
      std::printf("stored     %ju of %ju cells\n", cellsStored, cells);
    std::printf("steps      X %s  Y %s  Z %s mm\n", Num(h.xStep).c_str(), Num(h.yStep).c_str(),
                Num(h.zStep).c_str());
    std::printf("origin     X %s  Y %s  Z %s mm\n", Num(h.xOrigin).c_str(),
                Num(h.yOrigin).c_str(), Num(h.zOrigin).c_str());
    std::printf("heights    %d .. %d units (%s .. %s mm)\n", int(h.lowestHeight),
                int(h.highestHeight), Num(zLow).c_str(), Num(zHigh).c_str());
    std::printf("world box  X %s .. %s  Y %s .. %s  Z %s .. %s mm\n", Num(box.lower.x).c_str(),
                Num(box.upper.x).c_str(), Num(box.lower.y).c_str(), Num(box.upper.y).c_str(),
                Num(box.lower.z).c_str(), Num(box.upper.z).c_str());
  }
  return 0;
}

// Does nothing while no conversion owns a work directory, so it can be registered before the
// command is known.
void RemoveScratchOnQuit() {
  if (ActiveWork != nullptr) ActiveWork->Leave();
}

}  // namespace

// Picks the command and returns its exit status. Without arguments the job runs straight away and
// the scratch cleanup is not registered.
int RunCommandLine(int argc, char** argv) {
  if (argc < 2) return RunProcess();
  const std::string command = argv[1];
  SetQuitCleanup(RemoveScratchOnQuit);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(MainUsage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("%s\n%s\n", Version, ProductCaption().c_str());
    return 0;
  }
  if (command == "convert") return Convert(argc, argv);
  if (command == "info") return Info(argc, argv);
  return Usage(MainUsage, "unknown command " + command);
}

}  // namespace rg
