#include "heightmap/cli_formats.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace rg {

const char* const CliFormatConvertUsage =
    "  height maps (.PNG .TIF .TIFF, 8/16-bit grey, float TIFF) as sources and targets;\n"
    "  --step also sets their grid step (default: the file's own, else 0.05):\n"
    "  --z-step Z          mm per grey level of a height map source (default 0.001 for\n"
    "                      16 bits, 0.257 for 8 bits; float TIFF: the data's own range)\n"
    "  --z-range LOW,HIGH  float TIFF: these millimetres span the whole height range\n"
    "  --mesh bounded      .STL .DXF .OBJ: a mesh within --tolerance of every grid point,\n"
    "                      no T-junctions, counter-clockwise (.OBJ is always bounded)\n"
    "  --solid BASE        with --mesh bounded: a closed solid with walls down to a flat base\n"
    "                      BASE mm below the lowest height\n";

const char* const CliFormatPreviewUsage =
    "usage: reliefgate preview SOURCE OUT.PNG [options]\n"
    "\n"
    "Writes a hill-shaded picture of any source the converter reads (empty cells transparent).\n"
    "\n"
    "  --size N            pixels of the longer side (default 1024)\n"
    "  --azimuth A         direction the light comes from, degrees clockwise from north (315)\n"
    "  --altitude E        height of the light above the horizon in degrees (45)\n"
    "  --colour            colour by height\n"
    "  --step X[,Y], --z-step Z, --z-range LOW,HIGH, --direction N and one operation as for\n"
    "  convert; --keep-work DIR, --quiet\n";

std::optional<double> ParseCliNumber(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

}  // namespace

int ParseCliFormatOption(int argc, char** argv, int& i, CliFormatOptions& o, std::string& problem) {
  const bool preview = o.makePreview;
  const std::string a = argv[i];
  const bool valued = a == "--z-step" || a == "--z-range" || a == "--mesh" || a == "--solid" ||
                      (preview && (a == "--size" || a == "--azimuth" || a == "--altitude"));
  if (preview && (a == "--colour" || a == "--color")) {
    o.preview.colour = true;
    return 1;
  }
  if (!valued) return 0;
  if (i + 1 >= argc) {
    problem = a + " needs a value";
    return -1;
  }
  const std::string v = argv[++i];
  if (a == "--mesh") {
    if (v != "bounded" && v != "blocks") {
      problem = "--mesh takes bounded or blocks, not '" + v + "'";
      return -1;
    }
    o.meshBounded = v == "bounded";
    return 1;
  }
  if (a == "--z-range") {
    const auto comma = v.find(',');
    const auto lo = comma == std::string::npos ? std::nullopt : ParseCliNumber(v.substr(0, comma));
    const auto hi = comma == std::string::npos ? std::nullopt : ParseCliNumber(v.substr(comma + 1));
    if (!lo || !hi || !(*hi > *lo)) {
      problem = "--z-range takes LOW,HIGH with LOW < HIGH, not '" + v + "'";
      return -1;
    }
    o.read.zRangeGiven = true, o.read.zLow = float(*lo), o.read.zHigh = float(*hi);
    return 1;
  }
  const auto n = ParseCliNumber(v);
  if (a == "--size") {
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
    if (*n < 0 || *n > 90) {
      problem = "--altitude takes 0 to 90 degrees, not '" + v + "'";
      return -1;
    }
    o.preview.altitude = *n;
  }
  return 1;
}

std::string CheckCliFormatOptions(const CliFormatOptions& o, const std::string& sourceExt,
                                  const std::string& targetExt) {
  const bool preview = o.makePreview;
  if (preview && targetExt != ".PNG")
    return "preview writes a .PNG picture, not '" + targetExt + "'";
  if (o.solid && !o.meshBounded && targetExt != ".OBJ") return "--solid needs --mesh bounded";
  if (o.meshBounded && !IsBoundedMeshExtension(targetExt))
    return "--mesh bounded writes .STL, .DXF or .OBJ, not '" + targetExt + "'";
  if ((o.read.zStepGiven || o.read.zRangeGiven) && !IsHeightMapExtension(sourceExt))
    return "--z-step and --z-range are for .PNG and .TIF sources";
  if (o.read.zStepGiven && o.read.zRangeGiven) return "give --z-step or --z-range, not both";
  return "";
}

HeightMapStatus PrepareCliSource(const std::string& sourcePath, const CliFormatOptions& o,
                                 const std::string& reliefOut) {
  HeightMap relief;
  HeightMapStatus st = ReadHeightMapFile(sourcePath, o.read, relief);
  if (!st.Ok()) return st;
  return WriteReliefFile(reliefOut, relief);
}

HeightMapStatus WriteCliTarget(const std::string& reliefFile, const std::string& target,
                               const CliFormatOptions& o, float tolerance, int64_t& count) {
  count = -1;
  HeightMap relief;
  HeightMapStatus st = ReadReliefFile(reliefFile, relief);
  if (!st.Ok()) return {9, "there is no relief to export"};
  const auto dot = target.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : Upper(target.substr(dot));
  if (o.makePreview) return WritePreview(relief, target, o.preview);
  if (IsHeightMapExtension(ext)) return WriteHeightMapFile(target, relief);
  BoundedMeshOptions mo;
  mo.tolerance = tolerance;
  mo.solid = o.solid;
  mo.base = o.base;
  size_t facets = 0;
  st = WriteBoundedMesh(relief, target, mo, facets);
  if (st.Ok()) count = int64_t(facets);
  return st;
}

}  // namespace rg
