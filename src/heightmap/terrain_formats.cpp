/*
 * Turns terrain grids measured on the ground into reliefs in millimetres, and works out the pixel
 * size of GeoTIFF files. The readers for .HGT tiles and Esri ASCII grids check the file's size or
 * header, fill a TerrainGrid with heights and the ground size of a cell, and end in
 * TerrainToRelief, which chooses the Z step and origin and writes the 16-bit cells. Degrees become
 * metres at the latitude of the grid's middle. ReadGeoReference works on an open TIFF through a
 * libgeotiff loaded at run time, whose tags PrepareGeoTiffTags must register before the TIFF is
 * opened.
 */
#include "heightmap/terrain_formats.h"

#include <dlfcn.h>
#include <geotiff/geotiff.h>
#include <geotiff/geovalues.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "heightmap/height_map_image.h"
#include "relief/memory_relief.h"

namespace rg {

namespace {

constexpr double Pi = 3.14159265358979323846;
// Marks an empty cell while heights are still floats; TerrainToRelief leaves every value that is
// not finite as EmptyCell.
constexpr float NoValue = std::numeric_limits<float>::quiet_NaN();

using height_map_image::Fail;
using height_map_image::TitleOf;

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ---- libgeotiff, loaded on first use ---------------------------------------------------------

struct GeoTiffLibrary {
  // The pointers may be used only when this is true. A library that lacks one of the functions
  // leaves it false, though some pointers may be set.
  bool loaded = false;
  // decltype takes the type from the header without referring to the function, so the program
  // needs no link to libgeotiff.
  decltype(&GTIFNew) New = nullptr;
  decltype(&GTIFFree) Free = nullptr;
  decltype(&GTIFKeyGet) KeyGet = nullptr;
  decltype(&GTIFImageToPCS) ImageToModel = nullptr;
};

const GeoTiffLibrary& GeoTiff() {
  // A static local is set once, even when several threads arrive together, so a failed load is not
  // tried again. The handle is never closed, because the pointers and the registered tag extender
  // lead into the library.
  static const GeoTiffLibrary lib = [] {
    GeoTiffLibrary l;
    // The library the build found, else the same name wherever the loader finds it.
    void* h = dlopen(RG_GEOTIFF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* base = std::strrchr(RG_GEOTIFF_LIBRARY, '/');
      h = dlopen(base ? base + 1 : RG_GEOTIFF_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    }
    if (!h) return l;
    auto init = reinterpret_cast<void (*)()>(dlsym(h, "XTIFFInitialize"));
    l.New = reinterpret_cast<decltype(&GTIFNew)>(dlsym(h, "GTIFNew"));
    l.Free = reinterpret_cast<decltype(&GTIFFree)>(dlsym(h, "GTIFFree"));
    l.KeyGet = reinterpret_cast<decltype(&GTIFKeyGet)>(dlsym(h, "GTIFKeyGet"));
    l.ImageToModel = reinterpret_cast<decltype(&GTIFImageToPCS)>(dlsym(h, "GTIFImageToPCS"));
    if (!init || !l.New || !l.Free || !l.KeyGet || !l.ImageToModel) return l;
    init();  // registers the GeoTIFF tags with libtiff (a tag extender, process-wide)
    l.loaded = true;
    return l;
  }();
  return lib;
}

// Metres per unit of a linear unit code, 0 when unknown.
double LinearUnit(unsigned code, std::string& name) {
  switch (code) {
    case Linear_Meter: name = "metres"; return 1.0;
    case Linear_Foot: name = "feet"; return 0.3048;
    case Linear_Foot_US_Survey: name = "US survey feet"; return 1200.0 / 3937.0;
    // The name is left alone, so the caller's text stays for an unknown code.
    default: return 0;
  }
}

}  // namespace

// Cosine series for the length of a degree on the flattened earth: about 110574 m at the equator
// and 111694 m at the poles.
double MetresPerDegreeLatitude(double lat) {
  const double p = lat * Pi / 180;
  return 111132.92 - 559.82 * std::cos(2 * p) + 1.175 * std::cos(4 * p) - 0.0023 * std::cos(6 * p);
}

// Shrinks towards the poles: about 111319 m at the equator, 55800 m at 60 degrees and 0 at 90.
double MetresPerDegreeLongitude(double lat) {
  const double p = lat * Pi / 180;
  return 111412.84 * std::cos(p) - 93.5 * std::cos(3 * p) + 0.118 * std::cos(5 * p);
}

// libtiff runs tag extenders when it sets up a file's directory, so a call made after the TIFF is
// opened comes too late for that file.
void PrepareGeoTiffTags() { (void)GeoTiff(); }

bool ReadGeoReference(TIFF* tif, int width, int height, GeoReference& g, std::string& problem) {
  g = GeoReference{};
  const GeoTiffLibrary& lib = GeoTiff();
  if (!lib.loaded) {
    // Without the library the GeoTIFF tags are unknown to libtiff; a file that carries them
    // would be read at a made-up scale, so it is refused.
    for (uint32_t tag : {33550u, 33922u, 34264u, 34735u})
      if (TIFFFindField(tif, tag, TIFF_ANY) != nullptr) {
        problem = "the file is a GeoTIFF, but libgeotiff (" RG_GEOTIFF_LIBRARY
                  ") cannot be loaded to read its keys";
        return false;
      }
    return true;
  }
  // Everything from here to Free runs without a return, so the handle is released once. A new
  // early return in between would have to free it as well.
  GTIF* gt = lib.New(tif);
  if (!gt) return true;  // no geo keys
  unsigned short model = 0, units = 0;
  const bool hasModel = lib.KeyGet(gt, GTModelTypeGeoKey, &model, 0, 1) == 1;
  g.geographic = hasModel && model == ModelTypeGeographic;
  // The pixel size from the model transformation: the model coordinates of three pixel corners.
  double x0 = 0, y0 = 0, x1 = 1, y1 = 0, x2 = 0, y2 = 1;
  // ImageToModel overwrites the pixel coordinates with model coordinates, so every point needs its
  // own pair. The fourth point is the image centre, whose latitude sets the metres per degree.
  double xc = width / 2.0, yc = height / 2.0;
  const bool placed = lib.ImageToModel(gt, &x0, &y0) && lib.ImageToModel(gt, &x1, &y1) &&
                      lib.ImageToModel(gt, &x2, &y2) && lib.ImageToModel(gt, &xc, &yc);
  g.found = hasModel || placed;
  double toMetres = 1;
  if (g.geographic) {
    double angle = 1;  // degrees per unit
    if (lib.KeyGet(gt, GeogAngularUnitsGeoKey, &units, 0, 1) == 1 && units == Angular_Radian)
      angle = 180 / Pi;
    g.centreLatitude = yc * angle;
    // Metres per model unit: the series give metres per degree, and angle turns that into metres
    // per radian where the file uses radians.
    const double my = MetresPerDegreeLatitude(g.centreLatitude) * angle;
    const double mx = MetresPerDegreeLongitude(g.centreLatitude) * angle;
    // The length of one pixel step counts both components, so a rotated or flipped image still
    // gives a positive size.
    g.pixelX = std::hypot((x1 - x0) * mx, (y1 - y0) * my);
    g.pixelY = std::hypot((x2 - x0) * mx, (y2 - y0) * my);
    const double lat = g.centreLatitude;
    g.coordinates =
        "geographic, degrees (converted at " + Fixed(std::fabs(lat), 4) + (lat < 0 ? " S)" : " N)");
  } else {
    std::string name = "metres";
    if (lib.KeyGet(gt, ProjLinearUnitsGeoKey, &units, 0, 1) == 1) {
      // An unknown code gives 0, and then the file's own unit size is tried. Without one the unit
      // is taken as a metre, and the text says so.
      toMetres = LinearUnit(units, name);
      double size = 0;
      if (toMetres == 0 && lib.KeyGet(gt, ProjLinearUnitSizeGeoKey, &size, 0, 1) == 1 && size > 0)
        toMetres = size, name = Fixed(size, 6) + " m units";
      if (toMetres == 0) toMetres = 1, name = "metres (unit " + std::to_string(units) + " unknown)";
    }
    g.pixelX = std::hypot(x1 - x0, y1 - y0) * toMetres;
    g.pixelY = std::hypot(x2 - x0, y2 - y0) * toMetres;
    g.coordinates = "projected, " + name;
  }
  g.heightUnit = "metres";
  if (lib.KeyGet(gt, VerticalUnitsGeoKey, &units, 0, 1) == 1) {
    std::string name;
    const double m = LinearUnit(units, name);
    // An unknown vertical unit keeps the default factor and the name metres.
    if (m > 0) g.metresPerHeightUnit = m, g.heightUnit = name;
  }
  lib.Free(gt);
  // The finite tests also catch a latitude or transformation that led to NaN or infinity.
  g.placed =
      placed && std::isfinite(g.pixelX) && std::isfinite(g.pixelY) && g.pixelX > 0 && g.pixelY > 0;
  if (g.found && !g.placed) {
    problem = "the GeoTIFF keys give no pixel size (no pixel scale, tie point or transformation)";
    return false;
  }
  return true;
}

// ---- sizing ----------------------------------------------------------------------------------

double SizeFactor(int columns, int rows, double xStep, double yStep,
                  const HeightMapReadOptions& o) {
  if (!o.sizeGiven) return 1;
  // The extent runs from the first cell centre to the last, so 101 columns make 100 steps. A
  // single column counts as one step to avoid a zero extent.
  const double ex = std::fabs(xStep) * std::max(1, columns - 1);
  const double ey = std::fabs(yStep) * std::max(1, rows - 1);
  double f = ex > 0 ? o.sizeX / ex : 1;
  // The smaller factor wins, so the relief fits both limits and keeps its proportions. An extent
  // of 100 x 200 with a limit of 50 x 50 gives 0.5 and 0.25, so 0.25 is used.
  if (o.sizeY > 0 && ey > 0) f = std::min(f, o.sizeY / ey);
  // A factor that is zero, negative or not finite falls back to no scaling.
  return std::isfinite(f) && f > 0 ? f : 1;
}

// Scales steps and origins alike, so the relief grows or shrinks about the coordinate zero; Z also
// takes the user's own factor. The header is already changed when the result is false, which means
// that its values left the allowed range.
bool ApplySizing(ReliefHeader& h, const HeightMapReadOptions& o) {
  const double f = SizeFactor(h.columnCount, h.rowCount, h.xStep, h.yStep, o);
  const double k = o.zScaleGiven ? o.zScale : 1;
  h.xStep = float(h.xStep * f), h.yStep = float(h.yStep * f);
  h.xOrigin = float(h.xOrigin * f), h.yOrigin = float(h.yOrigin * f);
  h.zStep = float(h.zStep * f * k), h.zOrigin = float(h.zOrigin * f * k);
  return std::fabs(h.xOrigin) <= 10000.0f && std::fabs(h.yOrigin) <= 10000.0f &&
         std::fabs(h.zOrigin) <= 1000.0f && h.zStep != 0 && std::isfinite(h.zStep);
}

// ---- a terrain becomes a relief --------------------------------------------------------------

HeightMapStatus TerrainToRelief(TerrainGrid& g, const HeightMapReadOptions& o, HeightMap& out) {
  // Every check comes before the first write to out, so a failure leaves out as it was. The facts
  // in g are filled along the way.
  const size_t n = size_t(g.width) * size_t(g.height);
  if (g.width < 1 || g.height < 1 || g.value.size() != n) return Fail(1, "the grid holds no cell");
  if (o.stepGiven && (!InUnitRange(o.stepX) || !InUnitRange(o.stepY)))
    return Fail(2, "grid step " + std::to_string(o.stepX) + " x " + std::to_string(o.stepY) +
                       " is outside 0.001 .. 10");
  TerrainFacts& facts = g.facts;
  facts.terrain = true;
  facts.pixelX = g.pixelX, facts.pixelY = g.pixelY;
  facts.groundX = g.pixelX * g.width, facts.groundY = g.pixelY * g.height;
  facts.cells = n;
  // Heights in millimetres, sized for the machine.
  double xs = o.stepGiven ? o.stepX : g.pixelX * 1000, ys = o.stepGiven ? o.stepY : g.pixelY * 1000;
  // The factor also goes into toMm, so heights shrink together with the ground distances unless a
  // Z scale is given.
  const double f = SizeFactor(g.width, g.height, xs, ys, o);
  xs *= f, ys *= f;
  const double toMm = g.metresPerUnit * 1000 * f * (o.zScaleGiven ? o.zScale : 1);
  // The limits start reversed, so lo <= hi holds only if some cell has a height. A grid of empty
  // cells then uses 0 for both ends.
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  size_t empty = 0;
  for (float v : g.value)
    if (std::isfinite(v))
      lo = std::min<double>(lo, v), hi = std::max<double>(hi, v);
    else
      ++empty;
  facts.emptyCells = empty;
  if (lo <= hi) facts.lowest = lo * g.metresPerUnit, facts.highest = hi * g.metresPerUnit;
  const double loMm = lo <= hi ? lo * toMm : 0, hiMm = lo <= hi ? hi * toMm : 0;
  // The Z origin lies as near the middle of the heights as a header allows (within +-1000 mm);
  // the unit spreads the heights on both sides of it over the valid 16-bit range.
  const double mid = (loMm + hiMm) / 2;
  double zs, zo;
  if (o.zStepGiven) {
    zs = o.zStep;
    // The origin is a whole number of steps, so heights that are multiples of the step stay exact
    // apart from float rounding.
    zo = zs * std::nearbyint(std::clamp(mid, -1000.0, 1000.0) / zs);
    // Rounding to nearest can pass the limit: a step of 600 and a middle of 1000 give 1200, and
    // rounding towards zero gives 600.
    if (std::fabs(zo) > 1000) zo = zs * std::trunc(std::clamp(mid, -1000.0, 1000.0) / zs);
    if ((hiMm - zo) / zs > 32767.0 || (loMm - zo) / zs < double(LowestValidHeight))
      return Fail(1, "the heights " + Fixed(loMm, 3) + " .. " + Fixed(hiMm, 3) +
                         " mm span more units of --z-step " + Fixed(zs, 6) +
                         " than a relief holds; give a larger --z-step");
  } else {
    zo = std::clamp(mid, -1000.0, 1000.0);
    // Heights of 20 to 100 mm give an origin of 60 and a step of 40 / 32766, about 0.00122 mm.
    // Using 32766 instead of 32767 leaves a unit for rounding in the header's floats.
    zs = std::max(hiMm - zo, zo - loMm) / 32766.0;
    // A flat or empty grid spans nothing, and a step of 0 would be divided by below.
    if (!(zs > 0)) zs = 0.001;
  }
  // The values are tested as floats because the header stores them so: a tiny double may become 0
  // there.
  if (!std::isfinite(xs) || !std::isfinite(ys) || float(xs) <= 0 || float(ys) <= 0 ||
      !std::isfinite(zs) || float(zs) <= 0)
    return Fail(1, "the grid step or height unit is not a usable number");
  ReliefHeader& h = out.header;
  h = ReliefHeader{};
  h.formatByte = 1;
  // The casts keep 16 bits, so callers must limit the counts first. Both readers below check them
  // against MaxReliefCount.
  h.columnCount = uint16_t(g.width), h.rowCount = uint16_t(g.height);
  h.xStep = float(xs), h.yStep = float(ys);
  h.zStep = float(zs), h.zOrigin = float(zo);
  SetReliefName(h, g.title.empty() ? "DEFREL" : g.title);
  out.cells.assign(n, EmptyCell);
  // Cells are computed from the floats in the header rather than from the doubles, so that
  // decoding with the header gives the closest height.
  const double zsf = h.zStep, zof = h.zOrigin;
  for (size_t k = 0; k < n; ++k) {
    const float v = g.value[k];
    if (!std::isfinite(v)) continue;
    const double u = std::nearbyint((double(v) * toMm - zof) / zsf);
    // The clamp catches a last unit of rounding at the ends, so the cast cannot wrap round.
    out.cells[k] = int16_t(std::clamp(u, double(LowestValidHeight), 32767.0));
  }
  UpdateHeightRange(out);
  out.terrain = facts;
  return {};
}

// ---- SRTM .HGT -------------------------------------------------------------------------------

HeightMapStatus ReadHgtHeightMap(const std::string& path, const HeightMapReadOptions& o,
                                 HeightMap& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(3, "the file cannot be opened");
  in.seekg(0, std::ios::end);
  const long long bytes = in.tellg();
  in.seekg(0);
  // A square grid of big-endian 16-bit heights: 1201 x 1201 (3") or 3601 x 3601 (1").
  long long side = std::llround(std::sqrt(double(std::max(0LL, bytes / 2))));
  // The smallest accepted grid is 2 x 2, which keeps side - 1 below from being 0. Comparing the
  // exact byte count also rejects odd sizes; 1201 x 1201 needs 2884802 bytes.
  if (bytes < 8 || side * side * 2 != bytes || side > MaxReliefCount)
    return Fail(1,
                "a .HGT file holds a square grid of 16-bit heights (1201 x 1201 or 3601 x "
                "3601); this one has " +
                    std::to_string(bytes) + " bytes");
  if (size_t(side) * size_t(side) > o.maxCells) return Fail(1, "the grid is too large");
  // The name gives the south-west corner: N47E011.hgt covers 47..48 N, 11..12 E.
  const std::string title = TitleOf(path);
  int lat = 0, lon = 0;
  char ns = 0, ew = 0;
  // The widths split N47E011 into N, 47, E and 11, and %d reads the leading zero as decimal. Text
  // after these seven characters is ignored.
  if (title.size() < 7 || std::sscanf(title.c_str(), "%c%2d%c%3d", &ns, &lat, &ew, &lon) != 4 ||
      !std::strchr("NnSs", ns) || !std::strchr("EeWw", ew) || lat > 90 || lon > 180)
    return Fail(1, "the file name does not tell where the tile lies (as in N47E011.hgt)");
  const double south = (ns == 'S' || ns == 's') ? -lat : lat;
  const double west = (ew == 'W' || ew == 'w') ? -lon : lon;
  TerrainGrid g;
  g.width = g.height = int(side);
  g.title = title;
  // South is negative, and the named corner is the southern one: S12 covers -12 to -11, so its
  // centre is -11.5.
  const double centre = south + 0.5;
  // Both edges of the tile are sampled, so 3601 samples make 3600 steps in one degree. At 47.5 N a
  // cell is then about 20.93 x 30.88 m.
  const double degrees = 1.0 / double(side - 1);
  g.pixelX = degrees * MetresPerDegreeLongitude(centre);
  g.pixelY = degrees * MetresPerDegreeLatitude(centre);
  g.facts.format = "SRTM height file";
  g.facts.coordinates = "geographic, " + Fixed(std::fabs(south), 0) + (south < 0 ? " S " : " N ") +
                        Fixed(std::fabs(west), 0) + (west < 0 ? " W" : " E") +
                        " (degrees converted at " + Fixed(std::fabs(centre), 4) +
                        (centre < 0 ? " S)" : " N)");
  g.facts.heightUnit = "metres";
  g.facts.noDataGiven = true, g.facts.noData = -32768;
  g.value.reserve(size_t(side) * size_t(side));
  std::vector<uint8_t> row(size_t(side) * 2);
  for (long long r = 0; r < side; ++r) {
    if (!in.read(reinterpret_cast<char*>(row.data()), std::streamsize(row.size())))
      return Fail(1, "the file ends early");
    for (long long c = 0; c < side; ++c) {
      // The high byte comes first whatever the host's byte order. The bytes FF 9C make 65436,
      // which is -100 as a signed value.
      const int16_t v = int16_t(uint16_t(row[size_t(2 * c)] << 8 | row[size_t(2 * c + 1)]));
      g.value.push_back(v == -32768 ? NoValue : float(v));
    }
  }
  return TerrainToRelief(g, o, out);
}

// ---- Esri ASCII grid -------------------------------------------------------------------------

bool IsEsriGridFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[64] = {};
  in.read(buf, sizeof buf - 1);
  const size_t got = size_t(in.gcount());
  size_t i = 0;
  while (i < got && std::isspace(static_cast<unsigned char>(buf[i]))) ++i;
  // Five letters and the space after them must be there. A file that cannot be opened gives no
  // bytes and ends here too.
  if (got < i + 6) return false;
  for (int k = 0; k < 5; ++k)
    if (std::tolower(static_cast<unsigned char>(buf[i + size_t(k)])) != "ncols"[k]) return false;
  return std::isspace(static_cast<unsigned char>(buf[i + 5])) != 0;
}

HeightMapStatus ReadEsriGridHeightMap(const std::string& path, const HeightMapReadOptions& o,
                                      HeightMap& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(3, "the file cannot be opened");
  // The string ends with a zero byte, so strtod stops there even when a number is the last thing
  // in the file.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char* p = text.c_str();
  const char* end = p + text.size();
  // The header: keyword and value per line, in any order and letter case, up to the first line
  // that starts with a number.
  double ncols = -1, nrows = -1, xll = 0, yll = 0, cell = 0, dx = 0, dy = 0, nodata = 0;
  bool hasNoData = false, centred = false;
  for (;;) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (p >= end || !std::isalpha(static_cast<unsigned char>(*p))) break;
    std::string key;
    // The length limit keeps the word short in an error message when the file has no spaces.
    while (p < end && !std::isspace(static_cast<unsigned char>(*p)) && key.size() < 32)
      key += char(std::tolower(static_cast<unsigned char>(*p++)));
    char* after = nullptr;
    const double v = std::strtod(p, &after);
    if (after == p || !std::isfinite(v))
      return Fail(1, "the header value of " + key + " is not a number");
    p = after;
    if (key == "ncols")
      ncols = v;
    else if (key == "nrows")
      nrows = v;
    else if (key == "xllcorner" || key == "xllcenter")
      xll = v, centred = key == "xllcenter";
    else if (key == "yllcorner" || key == "yllcenter")
      yll = v;
    else if (key == "cellsize")
      cell = v;
    else if (key == "dx")
      dx = v;
    else if (key == "dy")
      dy = v;
    else if (key == "nodata_value")
      nodata = v, hasNoData = true;
    else
      return Fail(1, "unknown header word '" + key + "'");
  }
  // Separate dx and dy win over cellsize, which fills in for a missing one or one that is not
  // above 0.
  if (dx <= 0) dx = cell;
  if (dy <= 0) dy = cell;
  // Checked while still doubles, because converting a negative or huge value to size_t would not
  // be meaningful. A missing keyword leaves -1 and fails here.
  if (ncols < 1 || nrows < 1 || ncols > MaxReliefCount || nrows > MaxReliefCount ||
      ncols != std::floor(ncols) || nrows != std::floor(nrows))
    return Fail(1, "ncols and nrows must be whole numbers from 1 to 16384");
  if (!(dx > 0) || !(dy > 0)) return Fail(1, "the grid has no cellsize above 0");
  const size_t w = size_t(ncols), hgt = size_t(nrows), n = w * hgt;
  if (n > o.maxCells) return Fail(1, "the grid is too large");
  // Every value takes at least two characters: a file too short for its grid is refused before
  // the grid is allocated.
  if (size_t(end - p) + 1 < 2 * n)
    return Fail(1, "the grid ends early: " + std::to_string(n) + " values are declared");
  TerrainGrid g;
  g.width = int(w), g.height = int(hgt);
  g.title = TitleOf(path);
  g.value.reserve(n);
  // Line breaks count as plain space, so a grid row may be spread over several lines. Anything
  // after the last declared value is ignored.
  for (size_t k = 0; k < n; ++k) {
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    char* after = nullptr;
    const double v = p < end ? std::strtod(p, &after) : 0;
    if (p >= end || after == p)
      return Fail(1, "value " + std::to_string(k + 1) + " of " + std::to_string(n) +
                         (p >= end ? " is missing: the grid ends early" : " is not a number"));
    p = after;
    // The comparison uses doubles, before narrowing to float, so the same text in the header and
    // in the grid matches exactly.
    g.value.push_back((hasNoData && v == nodata) || !std::isfinite(v) ? NoValue : float(v));
  }
  // A .prj beside the grid may say that the coordinates are degrees.
  bool geographic = false;
  {
    const auto dot = path.rfind('.');
    const std::string stem = dot == std::string::npos ? path : path.substr(0, dot);
    // Both spellings are tried because file names may be case-sensitive. The first file with a
    // readable word decides.
    for (const char* ext : {".prj", ".PRJ"}) {
      std::ifstream prj(stem + ext);
      std::string word;
      if (prj && (prj >> word)) {
        // Only the start of the word counts, because a projected system also contains a geographic
        // one further inside its text.
        geographic = word.rfind("GEOGCS", 0) == 0 || word.rfind("GEOGCRS", 0) == 0;
        break;
      }
    }
  }
  g.facts.format = "Esri ASCII grid";
  g.facts.heightUnit = "metres";
  g.facts.noDataGiven = hasNoData, g.facts.noData = nodata;
  if (geographic) {
    // A corner origin lies half a cell outside the first cell centre. With yll 47, dy 0.01 and 100
    // rows the middle is 47.5 from a corner and 47.495 from a centre.
    const double centre = yll + (centred ? dy * double(hgt - 1) : dy * double(hgt)) / 2;
    g.pixelX = dx * MetresPerDegreeLongitude(centre);
    g.pixelY = dy * MetresPerDegreeLatitude(centre);
    g.facts.coordinates = "geographic, degrees (converted at " + Fixed(std::fabs(centre), 4) +
                          (centre < 0 ? " S)" : " N)");
  } else {
    // Without a geographic .prj the cell size is taken as metres.
    g.pixelX = dx, g.pixelY = dy;
    g.facts.coordinates = "projected, metres";
  }
  (void)xll;
  return TerrainToRelief(g, o, out);
}

}  // namespace rg
