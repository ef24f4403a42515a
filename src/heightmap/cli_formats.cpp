/*
 * Turns command-line options into a CliFormatOptions, checks them against the source and target
 * extensions, and carries data from a source file through a relief file on disk to the target.
 * PrepareCliSource writes that relief file, SizeReliefFile can change its header in place, and
 * WriteCliTarget reads it back to produce a picture, a height map or a mesh. The option struct is
 * the shared state: makePreview has to be set before parsing, because it decides which options
 * exist and what --size means. Rules on one value are enforced while parsing; rules that combine
 * options or depend on extensions wait for CheckCliFormatOptions.
 */
#include "heightmap/cli_formats.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace rg {

// The value names and limits quoted here are tested separately in ParseCliFormatOption and
// CheckCliFormatOptions, so a change to either side needs the other to follow.
const char* const CliFormatConvertUsage =
    "\n"
    "height maps (.PNG .TIF .TIFF: 8/16-bit grey, float TIFF) as sources and targets;\n"
    "--step also sets their grid step (default: the file's own, else 0.05):\n"
    "  --z-step Z          mm per grey level of a height map source (default 0.001 for\n"
    "                      16 bits, 0.257 for 8 bits; float TIFF: the data's own range)\n"
    "  --z-range LOW,HIGH  float TIFF: these millimetres span the whole height range\n"
    "  --alpha             .PNG .TIF targets with empty cells: grey + alpha (alpha 0 empty)\n"
    "                      instead of one grey channel where grey 1 is empty\n"
    "\n"
    "meshes (.STL .DXF .OBJ):\n"
    "  --mesh bounded|blocks\n"
    "                      bounded (the default): within --tolerance of every grid point, no\n"
    "                      T-junctions, every facet counter-clockwise seen from above;\n"
    "                      blocks (.STL .DXF): the job file's mesh: rectangular pieces within\n"
    "                      --tolerance of their bilinear surface only (the facets can be\n"
    "                      farther off), meeting in T-junctions, the windings alternating as\n"
    "                      the batch format has them (.OBJ is always bounded)\n"
    "  --solid BASE        bounded only: a closed solid with walls down to a flat base BASE mm\n"
    "                      below the lowest valid height\n"
    "  --empty fill|cut    bounded meshes: empty cells filled at the lowest valid height (fill,\n"
    "                      the default) or cut out, the walls of a solid following the border\n"
    "\n"
    "terrain: GeoTIFF, .HGT and Esri grid .ASC sources come at true scale (pixel size and\n"
    "heights as the file says, in mm); size them for the machine with\n"
    "  --size W[,H]        scale uniformly (heights too) to fit W (x H) mm\n"
    "  --z-scale K         then multiply the heights by K (1: true proportions)\n";

const char* const CliFormatPreviewUsage =
    "usage: reliefgate preview SOURCE OUT.PNG [options]\n"
    "\n"
    "Writes a hill-shaded picture of any source the converter reads (empty cells transparent).\n"
    "\n"
    "  --size N            pixels of the longer side (default 1024)\n"
    "  --azimuth A         direction the light comes from, degrees clockwise from north (315)\n"
    "  --altitude E        height of the light above the horizon in degrees (45)\n"
    "  --colour            colour by height\n"
    "  --z-scale K         shade K times the true heights (default: a scale chosen from the\n"
    "                      slopes, so that the picture is neither flat nor black and white)\n"
    "  --step X[,Y], --z-step Z, --z-range LOW,HIGH, --direction N and one operation as for\n"
    "  convert; --keep-work DIR, --quiet\n";

// Accepts a number only when strtod consumes the whole text, so "12mm" and "3," give nullopt. The
// finite test also turns away "inf", "nan" and overflow: "1e999" becomes infinity and is refused.
// Callers can therefore compare the result without thinking about NaN.
std::optional<double> ParseCliNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

// Changes ASCII letters only, independent of the locale, so that a target ending in ".png" matches
// the upper-case extensions used in comparisons.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

// Returns 1 when the option was taken, 0 when it is not one of these options, and -1 with problem
// set when its value is missing or wrong. For an option with a value, i ends on the value, not
// past it; a return of 0 leaves i untouched, so the argument can still be tried elsewhere.
int ParseCliFormatOption(int argc, char** argv, int& i, CliFormatOptions& o, std::string& problem) {
  const bool preview = o.makePreview;
  const std::string a = argv[i];
  const bool valued = a == "--z-step" || a == "--z-range" || a == "--mesh" || a == "--solid" ||
                      a == "--empty" || a == "--z-scale" || a == "--size" ||
                      (preview && (a == "--azimuth" || a == "--altitude"));
  if (preview && (a == "--colour" || a == "--color")) {
    o.preview.colour = true;
    return 1;
  }
  if (!preview && a == "--alpha") {
    o.alpha = true;
    return 1;
  }
  if (!valued) return 0;
  if (i + 1 >= argc) {
    problem = a + " needs a value";
    return -1;
  }
  // The next argument is taken whatever it looks like. That lets values begin with a minus, as in
  // "--z-range -5,10", and "--z-step --alpha" fails later as a bad number.
  const std::string v = argv[++i];
  if (a == "--mesh") {
    if (v != "bounded" && v != "blocks") {
      problem = "--mesh takes bounded|blocks, not '" + v + "'";
      return -1;
    }
    o.meshBounded = v == "bounded";
    // Records that the choice was explicit, since the extension checks on --mesh must not apply to
    // a mere default.
    o.meshGiven = true;
    return 1;
  }
  if (a == "--z-range") {
    const auto comma = v.find(',');
    const auto lo = comma == std::string::npos ? std::nullopt : ParseCliNumber(v.substr(0, comma));
    // Everything after the first comma has to be one number, so "1,2,3" fails on "2,3".
    const auto hi = comma == std::string::npos ? std::nullopt : ParseCliNumber(v.substr(comma + 1));
    if (!lo || !hi || !(*hi > *lo)) {
      problem = "--z-range takes LOW,HIGH with LOW < HIGH, not '" + v + "'";
      return -1;
    }
    o.read.zRangeGiven = true, o.read.zLow = float(*lo), o.read.zHigh = float(*hi);
    return 1;
  }
  if (a == "--empty") {
    if (v != "fill" && v != "cut") {
      problem = "--empty takes fill or cut, not '" + v + "'";
      return -1;
    }
    o.cutEmpty = v == "cut";
    return 1;
  }
  // Handled ahead of the shared number parse below, which would refuse the comma in "W,H".
  if (a == "--size" && !preview) {
    // W or W,H in millimetres.
    const auto comma = v.find(',');
    const auto w = ParseCliNumber(v.substr(0, comma));
    // A missing H is stored as 0, meaning no height limit was given. An explicit 0 is still
    // refused by the last condition below: "300" yields 300 and 0, while "300,0" is an error.
    const auto h = comma == std::string::npos ? std::optional<double>(0.0)
                                              : ParseCliNumber(v.substr(comma + 1));
    if (!w || !h || !(*w > 0 && *w <= 100000) || !(*h >= 0 && *h <= 100000) ||
        (comma != std::string::npos && !(*h > 0))) {
      problem = "--size takes W or W,H in mm, each above 0 and up to 100000, not '" + v + "'";
      return -1;
    }
    o.read.sizeGiven = true, o.read.sizeX = float(*w), o.read.sizeY = float(*h);
    return 1;
  }
  const auto n = ParseCliNumber(v);
  if (a == "--size") {
    // The range is tested before the conversion to int, and the floor test refuses fractions:
    // "1e3" gives 1000, "512.5" is an error.
    if (!n || *n < 1 || *n > 16384 || *n != std::floor(*n)) {
      problem = "--size takes a whole number of pixels from 1 to 16384, not '" + v + "'";
      return -1;
    }
    o.preview.size = int(*n);
    return 1;
  }
  if (!n) {
    problem = a + " takes a number, not '" + v + "'";
    return -1;
  }
  if (a == "--z-scale") {
    if (!(*n > 0 && *n <= 1000)) {
      problem = "--z-scale takes a factor above 0 and up to 1000, not '" + v + "'";
      return -1;
    }
    o.read.zScaleGiven = true, o.read.zScale = float(*n);
    if (preview) o.preview.zScale = 1;  // the heights are scaled as they are read
    return 1;
  }
  if (a == "--z-step") {
    if (!(*n > 0)) {
      problem = "--z-step must be greater than 0, not '" + v + "'";
      return -1;
    }
    o.read.zStepGiven = true, o.read.zStep = float(*n);
  } else if (a == "--solid") {
    if (!(*n > 0 && *n <= 1000)) {
      problem = "--solid takes a base thickness above 0 and up to 1000 mm, not '" + v + "'";
      return -1;
    }
    o.solid = true, o.base = float(*n);
  } else if (a == "--azimuth") {
    o.preview.azimuth = *n;
  } else {  // --altitude
    // This last branch relies on the list in valued: a new option added there without a branch of
    // its own would end up here and set the altitude.
    if (*n < 0 || *n > 90) {
      problem = "--altitude takes 0 to 90 degrees, not '" + v + "'";
      return -1;
    }
    o.preview.altitude = *n;
  }
  return 1;
}

// Returns the message of the first rule broken, or an empty string when the combination is
// accepted. Extensions are compared exactly, so they must arrive in upper case with their dot.
std::string CheckCliFormatOptions(const CliFormatOptions& o, const std::string& sourceExt,
                                  const std::string& targetExt) {
  const bool preview = o.makePreview;
  if (preview && targetExt != ".PNG")
    return "preview writes a .PNG picture, not '" + targetExt + "'";
  if (o.solid && !o.meshBounded) return "--solid needs --mesh bounded (the default)";
  if (o.solid && !IsBoundedMeshExtension(targetExt))
    return "--solid writes .STL, .DXF or .OBJ, not '" + targetExt + "'";
  if (o.meshGiven && o.meshBounded && !IsBoundedMeshExtension(targetExt))
    return "--mesh bounded writes .STL, .DXF or .OBJ, not '" + targetExt + "'";
  if (o.meshGiven && !o.meshBounded && targetExt != ".STL" && targetExt != ".DXF")
    return "--mesh blocks writes .STL or .DXF, not '" + targetExt + "'";
  if (o.alpha && (preview || !IsHeightMapExtension(targetExt)))
    return "--alpha is for .PNG and .TIF targets";
  if (o.cutEmpty && !o.meshBounded && targetExt != ".OBJ") return "--empty needs --mesh bounded";
  if ((o.read.zStepGiven || o.read.zRangeGiven) && !IsHeightMapExtension(sourceExt) &&
      !IsTerrainExtension(sourceExt))
    return "--z-step and --z-range are for .PNG, .TIF, .HGT and Esri grid .ASC sources";
  if (o.read.zStepGiven && o.read.zRangeGiven) return "give --z-step or --z-range, not both";
  return "";
}

bool SizeReliefFile(const std::string& reliefFile, const CliFormatOptions& o,
                    std::string& problem) {
  if (!o.read.sizeGiven && !o.read.zScaleGiven) return true;
  // Opening for both input and output keeps the existing contents and does not create a missing
  // file, so only the header bytes are replaced.
  std::fstream f(reliefFile, std::ios::binary | std::ios::in | std::ios::out);
  uint8_t bytes[ReliefHeaderBytes];
  if (!f || !f.read(reinterpret_cast<char*>(bytes), ReliefHeaderBytes)) {
    problem = "there is no relief to size";
    return false;
  }
  ReliefHeader h;
  DecodeReliefHeader(bytes, h);
  // A refusal returns before anything is written, leaving the file as it was.
  if (!ApplySizing(h, o.read)) {
    problem = "--size and --z-scale move the origin beyond what a relief header holds";
    return false;
  }
  EncodeReliefHeader(h, bytes);
  // Goes back to the start, and a seek is also required between reading and writing on the same
  // stream.
  f.seekp(0);
  f.write(reinterpret_cast<const char*>(bytes), ReliefHeaderBytes);
  // Closing first flushes the buffer, so that a late write failure shows in the test below.
  f.close();
  if (!f) {
    problem = "the sized header could not be written";
    return false;
  }
  return true;
}

HeightMapStatus PrepareCliSource(const std::string& sourcePath, const CliFormatOptions& o,
                                 const std::string& reliefOut) {
  HeightMap relief;
  HeightMapStatus st = ReadHeightMapFile(sourcePath, o.read, relief);
  if (!st.Ok()) return st;
  HeightMapStatus written = WriteReliefFile(reliefOut, relief);
  // The write's status replaces the read's, so the read warning is copied over or it would be
  // lost.
  written.warning = st.warning;
  return written;
}

HeightMapStatus WriteCliTarget(const std::string& reliefFile, const std::string& target,
                               const CliFormatOptions& o, float tolerance, int64_t& count) {
  // Stays -1 for pictures, height maps and failures; only a mesh that was written sets a facet
  // count.
  count = -1;
  const auto dot = target.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : Upper(target.substr(dot));
  if (o.makePreview || IsHeightMapExtension(ext)) {
    HeightMap relief;
    if (!ReadReliefFile(reliefFile, relief).Ok()) return {9, "there is no relief to export"};
    if (o.makePreview) return WritePreview(relief, target, o.preview);
    return WriteHeightMapFile(target, relief, o.alpha);
  }
  // A mesh: the grid the size estimate may have loaded already, meshed where it lies.
  const std::unique_ptr<ReliefGrid> grid = TakeReliefGrid(reliefFile);
  if (!grid) return {9, "there is no relief to export"};
  BoundedMeshOptions mo;
  mo.tolerance = tolerance;
  mo.solid = o.solid;
  mo.base = o.base;
  mo.cutEmpty = o.cutEmpty;
  size_t facets = 0;
  const HeightMapStatus st = WriteBoundedMeshGrid(*grid, target, mo, facets);
  if (st.Ok()) count = int64_t(facets);
  return st;
}

}  // namespace rg
