/*
 * Turns the arguments of convert, or of preview when o.formats.makePreview is set, into a filled
 * ConvertOptions or a usage error. ParseConvert walks the arguments once, storing values and
 * collecting paths, and judges which options and paths fit together only afterwards, because they
 * may come in any order. One string, problem, steers all of this: the first text put into it ends
 * the walk, skips the later checks and becomes the message the person sees. Options accepted for
 * single conversions are also recorded in passOn for the per-file processes.
 */
#include <cmath>
#include <cstdio>

#include "cli/cli.h"

namespace rg::cli {

namespace {

// Help prints this text and then CliFormatConvertUsage, so the format options are not listed here.
// Nothing ties the option names below to the comparisons in ParseConvert; change both together.
const char* const ConvertUsage =
    "usage: reliefgate convert SOURCE TARGET [options]\n"
    "       reliefgate convert SOURCE... --to EXT [--out-dir DIR] [--jobs N] [options]\n"
    "\n"
    "Converts through the same import, operation and export as a job file. Paths are taken\n"
    "as given, relative to the current directory; the kind of file is chosen by its\n"
    "extension, in any letter case.\n"
    "\n"
    "  --step X[,Y]        grid step in mm for .ISO .ASC .STL .DXF sources (default 0.05);\n"
    "                      the comma separates X and Y, the decimal point is '.'\n"
    "  --direction N       how a .ASC point list is split into lines (default 2):\n"
    "                        1  all points form one line\n"
    "                        2  a new line starts where X falls\n"
    "                        3  a new line starts where X rises\n"
    "                        4  a new line starts where Y falls\n"
    "                        5  a new line starts where Y rises\n"
    "  --tolerance T       export tolerance in mm for .STL .DXF .OBJ .VDA .VBI (default 0.1)\n"
    "  at most one operation:\n"
    "  --smooth5           smooth with a 5 x 5 window\n"
    "  --smooth7           smooth with a 7 x 7 window\n"
    "  --refine            refine the grid and smooth it\n"
    "  --despike           remove spikes\n"
    "  --median            median filter\n"
    "  --close-gaps TOL    close gaps narrower than TOL mm\n"
    "  --scale X,Y,Z       scale the relief to these dimensions in mm\n"
    "  --zero X,Y,Z        move the relief's zero point\n"
    "  --threads N         worker threads for one conversion (default: RG_THREADS, else the\n"
    "                      processors this process may use)\n"
    "  --keep-work DIR     keep the work files in DIR, a new or empty folder or one used so\n"
    "                      before (default: a scratch folder, removed)\n"
    "  --quiet             no progress bar\n"
    "\n"
    "Many files at once: each SOURCE is converted on its own, to a target named like it with\n"
    "the extension of --to, beside it or in --out-dir; --jobs N at a time (default: the\n"
    "processors this process may use).\n"
    "\n"
    "The exit status is the result code (0 success; with many files the largest one); 64 means\n"
    "the command line was wrong; 130, 143 or 129 an interrupt, a termination or a hang-up.\n";

// Operation 0 stands for none chosen yet. Repeating an operation is refused too: "--median
// --median" reports both names. On failure o keeps the first operation and the filled problem ends
// the caller's loop.
bool SetOperation(ConvertOptions& o, int number, const std::string& name, std::string& problem) {
  if (o.operation != 0) {
    problem = "only one operation may be given (" + o.operationName + " and " + name + ")";
    return false;
  }
  o.operation = number;
  o.operationName = name;
  return true;
}

// The lower limit is compared in long double because the float nearest to 0.001 lies slightly
// above it (about 0.00100000005) and so counts as inside. NaN gives false.
bool InStepRange(float v) { return (long double)v >= 0.001L && v <= 10.0f; }

}  // namespace

// Returns 0 after printing help, the status from UsageError when something is wrong, and -1 when o
// is ready to run. After an error o may be partly filled, so use it only on -1.
int ParseConvert(int argc, char** argv, int first, ConvertOptions& o) {
  std::vector<std::string> positional;
  std::string problem;
  for (int i = first; i < argc && problem.empty(); ++i) {
    const std::string a = argv[i];
    // ParseCliFormatOption can move i on to the option's values; the starting index is kept so
    // that the whole option can be copied to passOn.
    const int at = i;
    std::string v;
    // Takes the next argument whatever it looks like, so "--zero -5,0,0" reads the minus sign as
    // part of the value. Moving i keeps the loop from seeing the value again as a path. On false,
    // problem is already set and the branch has to break.
    auto value = [&]() {
      if (i + 1 >= argc) {
        problem = a + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    // Options the per-file processes of a many-file run get as they were given.
    auto pass = [&](bool withValue) {
      // Call this only after value() has filled v and the option has been accepted. Options that
      // steer the run as a whole, such as --jobs and --out-dir, are not recorded.
      o.passOn.push_back(a);
      if (withValue) o.passOn.push_back(v);
    };
    // Zero means that this is no format option and lets the branches below try it; a negative
    // result ends the walk.
    if (const int taken = ParseCliFormatOption(argc, argv, i, o.formats, problem)) {
      if (taken < 0) break;
      for (int k = at; k <= i; ++k) o.passOn.push_back(argv[k]);
    } else if (a == "--help" || a == "-h") {
      // Help wins over whatever follows it, but not over an earlier mistake, which has already
      // stopped the loop.
      std::fputs(o.formats.makePreview ? CliFormatPreviewUsage : ConvertUsage, stdout);
      if (!o.formats.makePreview) std::fputs(CliFormatConvertUsage, stdout);
      return 0;
    } else if (a == "--step") {
      if (!value()) break;
      auto list = ParseList(v, 1, 2);
      if (!list) {
        problem = "--step takes X or X,Y, not '" + v + "'";
        break;
      }
      // "0,05" as the job file writes numbers: a step out of range from a comma without a point.
      if (list->size() == 2 && v.find('.') == std::string::npos &&
          !(InStepRange((*list)[0]) && InStepRange((*list)[1]))) {
        // Two list entries guarantee a comma, so find succeeds. "0,05" reads as X 0 and Y 5; X is
        // out of range, and the message suggests "--step 0.05". "1,2" has both values in range and
        // is taken as X 1, Y 2.
        std::string decimal = v;
        decimal[decimal.find(',')] = '.';
        problem = "--step " + v + ": the comma separates X and Y (X " + Num((*list)[0]) + ", Y " +
                  Num((*list)[1]) + "); the decimal point is '.', as in --step " + decimal;
        break;
      }
      // Only the comma mix-up is refused above. A plain "--step 20" is stored as given, for both
      // axes, though it lies outside the step range.
      o.stepX = (*list)[0];
      o.stepY = list->size() > 1 ? (*list)[1] : (*list)[0];
      o.stepGiven = true;
      pass(true);
    } else if (a == "--direction") {
      if (!value()) break;
      auto n = ParseNumber(v);
      // Comparing with nearbyint refuses 2.5, and also NaN, which is unequal even to itself.
      if (!n || *n != std::nearbyint(*n) || *n < 1 || *n > 5) {
        problem = "--direction takes 1, 2, 3, 4 or 5, not '" + v +
                  "' (other values join no point at all)";
        break;
      }
      o.direction = *n;
      o.directionGiven = true;
      pass(true);
    } else if (a == "--tolerance" || a == "--close-gaps") {
      if (!value()) break;
      auto n = ParseNumber(v);
      if (!n) {
        problem = a + " takes a number, not '" + v + "'";
        break;
      }
      if (a == "--tolerance") {
        o.tolerance = *n;
        o.toleranceGiven = true;
      } else {
        // Stored before SetOperation can refuse the option; a refusal fills problem, so the parse
        // then ends in a usage error. The sizes and zero point below follow the same order.
        o.edit.gapTolerance = *n;
        if (!SetOperation(o, EditCloseGaps, a, problem)) break;
      }
      pass(true);
    } else if (a == "--scale" || a == "--zero") {
      if (!value()) break;
      auto list = ParseList(v, 3, 3);
      if (!list) {
        problem = a + " takes X,Y,Z, not '" + v + "'";
        break;
      }
      if (a == "--scale") {
        o.edit.sizeX = (*list)[0], o.edit.sizeY = (*list)[1], o.edit.sizeZ = (*list)[2];
        if (!SetOperation(o, EditScale, a, problem)) break;
      } else {
        o.edit.zeroX = (*list)[0], o.edit.zeroY = (*list)[1], o.edit.zeroZ = (*list)[2];
        if (!SetOperation(o, EditZeroPoint, a, problem)) break;
      }
      pass(true);
    } else if (a == "--smooth5" || a == "--smooth7" || a == "--refine" || a == "--despike" ||
               a == "--median") {
      const int number = a == "--smooth5"   ? EditSmooth5
                         : a == "--smooth7" ? EditSmooth7
                         : a == "--refine"  ? EditRefine
                         : a == "--despike" ? EditDespike
                                            : EditMedian;
      if (!SetOperation(o, number, a, problem)) break;
      pass(false);
    } else if (a == "--threads" || a == "--jobs") {
      if (!value()) break;
      auto n = ParseNumber(v);
      // The minimum of 1 matters for --jobs: the check after the loop reads a nonzero o.jobs as
      // "--jobs was given".
      if (!n || *n != std::nearbyint(*n) || *n < 1 || *n > 1024) {
        problem = a + " takes a whole number from 1 to 1024, not '" + v + "'";
        break;
      }
      (a == "--threads" ? o.threads : o.jobs) = int(*n);
    } else if (a == "--to") {
      if (!value()) break;
      // Both "stl" and ".stl" become ".stl". The suffix keeps the person's letter case, while
      // toExtension holds ".STL" for the lookup.
      o.toSuffix = v.empty() || v[0] == '.' ? v : "." + v;
      o.toExtension = UpperExtension(o.toSuffix);
      if (!TargetKind(o.toExtension)) {
        problem = "--to " + v + " is not one of " + KindList(false);
        break;
      }
    } else if (a == "--out-dir") {
      if (!value()) break;
      o.outDir = v;
    } else if (a == "--keep-work") {
      if (!value()) break;
      o.keepWork = v;
    } else if (a == "--quiet" || a == "-q") {
      o.quiet = true;
    } else if (a == "--") {
      // Paths that begin with a dash can be given after "--". This loop uses up i, so the outer
      // loop ends with it.
      for (++i; i < argc; ++i) positional.push_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here and counts as a path. No break is needed, as the loop
      // condition tests problem.
      problem = "unknown option " + a;
    } else {
      positional.push_back(a);
    }
  }
  if (problem.empty()) {
    // A non-empty toExtension selects the many-file form, in which any number of paths from one up
    // are sources and none is a target.
    if (!o.toExtension.empty()) {
      if (positional.empty())
        problem = "convert --to needs at least one SOURCE";
      else if (!o.keepWork.empty())
        problem = "--keep-work names one folder: it takes one SOURCE TARGET";
      o.sources = positional;
    } else if (!o.outDir.empty() || o.jobs != 0) {
      problem = (o.outDir.empty() ? "--jobs" : "--out-dir") + std::string(" needs --to EXT");
    } else if (positional.size() != 2) {
      if (o.formats.makePreview)
        problem = positional.size() < 2 ? "preview needs a SOURCE and an OUT.PNG"
                                        : "too many paths: preview takes one SOURCE and OUT.PNG";
      else
        problem = positional.size() < 2 ? "convert needs a SOURCE and a TARGET"
                                        : "too many paths (for many files, give --to EXT)";
    } else {
      o.source = positional[0];
      o.target = positional[1];
      // An empty answer leaves problem empty, so the checks below still run.
      problem =
          CheckCliFormatOptions(o.formats, UpperExtension(o.source), UpperExtension(o.target));
    }
  }
  // Operation 7 is the one --scale sets. This check and the next stand outside the branches
  // because they apply with and without --to; testing problem first keeps an earlier message from
  // being overwritten.
  if (problem.empty() && o.operation == 7 && o.formats.read.sizeGiven)
    problem = "give --size or --scale, not both (both set the dimensions)";
  if (problem.empty() && o.formats.makePreview && !o.toExtension.empty())
    problem = "preview takes one SOURCE and OUT.PNG";
  if (!problem.empty()) return UsageError(problem, o.formats.makePreview ? "preview " : "convert ");
  return -1;
}

}  // namespace rg::cli
