// TIFF height maps: reading and writing.
#include "heightmap/height_maps.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "heightmap/height_map_image.h"
#include "heightmap/terrain_formats.h"
#include "platform/little_endian.h"
#include "relief/memory_relief.h"

namespace rg {

using namespace height_map_image;

namespace {

// Keeps only the first message, cut to 199 characters, because the first failure usually names the
// cause and later ones follow from it. The non-zero result tells libtiff the message is handled,
// so its global handler prints nothing.
int TiffMessage(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* msg = static_cast<std::string*>(user);
  if (msg && msg->empty()) {
    char buf[200];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *msg = std::string(module ? module : "TIFF") + ": " + buf;
  }
  return 1;
}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// The handle keeps a pointer to error for its whole life, so the caller's string must outlive the
// TIFF. Null means failure, and error may still be empty then, which is why callers test it before
// appending it.
TIFF* OpenTiff(const std::string& path, const char* mode, std::string& error) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffMessage, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, nullptr);
  // Caps a single libtiff allocation at 256 MiB, so a damaged size field in a file fails the read
  // instead of claiming huge memory.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(256) << 20);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

// real: every sample type is read as a real value (a GeoTIFF); noData: the value the file marks
// empty cells with (GDAL_NODATA), when it has one; int16 -32768 is empty in a GeoTIFF too.
HeightMapStatus DecodeTiff(TIFF* tif, const HeightMapReadOptions& o, RawImage& img,
                           const std::string& error, bool real, const double* noData) {
  // TIFFGetField leaves its target alone when a tag is absent, so a file without dimensions keeps
  // 0 here and is refused by the range test below.
  uint32_t w = 0, h = 0;
  uint16_t bits = 1, spp = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (w == 0 || h == 0 || w > uint32_t(MaxReliefCount) || h > uint32_t(MaxReliefCount))
    return Fail(1, "the image size " + std::to_string(w) + " x " + std::to_string(h) +
                       " is outside 1 .. 16384");
  if (size_t(w) * h > o.maxCells) return Fail(1, "the image is too large");
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
    return Fail(1, "the image is not grey (photometric " + std::to_string(photometric) + ")");
  // A second sample is taken as alpha and is read right behind the grey one, which holds only for
  // interleaved pixels. With one sample the planar setting makes no difference.
  if (spp < 1 || spp > 2 || (spp == 2 && planar != PLANARCONFIG_CONTIG))
    return Fail(1, "the image holds " + std::to_string(spp) + " samples per pixel");
  if (photometric == PHOTOMETRIC_MINISWHITE && format != SAMPLEFORMAT_UINT)
    return Fail(1, "a white-is-zero image must hold unsigned samples");
  const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
  if (!((integer && (bits == 8 || bits == 16 || bits == 32)) ||
        (format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64))))
    return Fail(1, "unsupported samples: " + std::to_string(bits) + "-bit, format " +
                       std::to_string(format));
  // Float32 is also where signed 8-bit samples end up, since no branch below claims them. Unsigned
  // 8-bit stays Unsigned8 in a plain image but becomes Float32 when real is set.
  RawImage::Kind kind = RawImage::Float32;
  if (real || bits > 16 || format == SAMPLEFORMAT_IEEEFP)
    kind = RawImage::Float32;
  else if (format == SAMPLEFORMAT_UINT && bits == 8)
    kind = RawImage::Unsigned8;
  else if (format == SAMPLEFORMAT_UINT && bits == 16)
    kind = RawImage::Unsigned16;
  else if (format == SAMPLEFORMAT_INT && bits == 16)
    kind = RawImage::Signed16;
  // Only the integer branches of take invert white-is-zero, so an image that was given the Float32
  // kind, through 32-bit samples or through real, stops here.
  if (photometric == PHOTOMETRIC_MINISWHITE && kind == RawImage::Float32)
    return Fail(1, "a white-is-zero image must hold 8- or 16-bit samples");
  img.width = int(w), img.height = int(h), img.kind = kind;
  char* desc = nullptr;
  // The text belongs to libtiff and is gone after TIFFClose, so it is copied now, at most 4096
  // bytes of it.
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) == 1 && desc)
    img.text.assign(desc, strnlen(desc, 4096));
  const size_t bytesPerSample = bits / 8;
  // Bytes from one pixel to the next: 16-bit grey with alpha gives 2 * 2 = 4.
  const size_t px = bytesPerSample * spp;
  // One sample as a real value (samples are in the machine's byte order once libtiff read them).
  auto sample = [&](const uint8_t* p) -> double {
    if (format == SAMPLEFORMAT_IEEEFP) {
      if (bits == 32) {
        float v;
        std::memcpy(&v, p, 4);
        return v;
      }
      double v;
      std::memcpy(&v, p, 8);
      return v;
    }
    const bool sign = format == SAMPLEFORMAT_INT;
    if (bits == 8) return sign ? double(int8_t(p[0])) : double(p[0]);
    if (bits == 16) {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return sign ? double(int16_t(v)) : double(v);
    }
    uint32_t v;
    std::memcpy(&v, p, 4);
    return sign ? double(int32_t(v)) : double(v);
  };
  const bool voidMarker = real && format == SAMPLEFORMAT_INT && bits == 16;
  // Stores the pixel at p in cell k. The vectors are indexed unchecked, so growTo must already
  // have covered the row of k.
  auto take = [&](const uint8_t* p, size_t k) {
    if (kind == RawImage::Float32) {
      const double v = sample(p);
      // Compared as double, before narrowing to float, so 32-bit integers match the marker
      // exactly. A NaN sample equals nothing and passes through as NaN, which is empty already.
      const bool none = (noData && v == *noData) || (voidMarker && v == -32768.0);
      img.value[k] = none ? std::numeric_limits<float>::quiet_NaN() : float(v);
    } else if (bytesPerSample == 1) {
      img.grey[k] = photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(255 - p[0]) : p[0];
    } else {
      uint16_t v;
      std::memcpy(&v, p, 2);
      img.grey[k] = photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(65535 - v) : v;
    }
    // Integer greys have no NaN, so empty cells go into a separate mask. sample reads the stored
    // value, so in a white-is-zero image the marker is compared before inversion.
    if (kind != RawImage::Float32 && noData && sample(p) == *noData) img.empty[k] = 1;
    if (spp == 2) {
      // Zero alpha means an empty cell. The negated test makes a NaN alpha count as clear too, and
      // the 16-bit case ORs both bytes, so byte order does not matter.
      bool clear;
      if (kind == RawImage::Float32)
        clear = !(sample(p + bytesPerSample) > 0);
      else
        clear = bytesPerSample == 1 ? p[1] == 0 : (p[2] | p[3]) == 0;
      img.empty[k] = img.empty[k] || clear;
    }
  };
  // The grid grows with the rows decoded, so a file that claims a large image but holds little
  // fails on its first missing strip or tile before much is allocated.
  auto growTo = [&](size_t rows) {
    const size_t n = size_t(w) * std::min<size_t>(rows, h);
    if (kind == RawImage::Float32)
      img.value.resize(n, 0.0f);
    else
      img.grey.resize(n, 0);
    // This condition must cover each case in which take writes to img.empty; otherwise that write
    // would land outside the vector.
    if (spp == 2 || (noData && kind != RawImage::Float32)) img.empty.resize(n, 0);
  };
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    // The buffer must hold tw * th whole pixels, because the copy loop computes offsets from the
    // tile size and not from what libtiff delivered. Tiles above 64 Mi pixels are refused before
    // the buffer is allocated.
    if (tw == 0 || th == 0 || tileBytes <= 0 || size_t(tileBytes) < size_t(tw) * th * px ||
        size_t(tw) * th > (size_t(64) << 20))
      return Fail(1, "unreadable tile layout" + (error.empty() ? "" : " (" + error + ")"));
    std::vector<uint8_t> buf(static_cast<size_t>(tileBytes));
    for (uint32_t ty = 0; ty < h; ty += th) {
      growTo(size_t(ty) + th);
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(tif, buf.data(), tx, ty, 0, 0) < 0)
          return Fail(1, "a tile could not be read" + (error.empty() ? "" : " (" + error + ")"));
        // Edge tiles are stored at full size, so the part beyond the image is skipped. With w =
        // 1000 and tw = 256 the last tile starts at 768 and gives 232 columns, while its rows are
        // still 256 pixels apart in the buffer.
        for (uint32_t y = ty; y < std::min(h, ty + th); ++y)
          for (uint32_t x = tx; x < std::min(w, tx + tw); ++x)
            take(buf.data() + (size_t(y - ty) * tw + (x - tx)) * px, size_t(y) * w + x);
      }
    }
  } else {
    const tmsize_t lineBytes = TIFFScanlineSize(tif);
    if (lineBytes <= 0 || size_t(lineBytes) < size_t(w) * px)
      return Fail(1, "unreadable strip layout" + (error.empty() ? "" : " (" + error + ")"));
    std::vector<uint8_t> buf(static_cast<size_t>(lineBytes));
    for (uint32_t y = 0; y < h; ++y) {
      // Rows are added 256 at a time: row 0 makes room for 0 to 255, row 256 for the next block,
      // and growTo clips the last block to h.
      if (y % 256 == 0) growTo(size_t(y) + 256);
      if (TIFFReadScanline(tif, buf.data(), y, 0) < 0)
        return Fail(1, "row " + std::to_string(y) + " could not be read" +
                           (error.empty() ? "" : " (" + error + ")"));
      for (uint32_t x = 0; x < w; ++x) take(buf.data() + size_t(x) * px, size_t(y) * w + x);
    }
  }
  return {};
}

}  // namespace

HeightMapStatus ReadTiffHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                  HeightMap& out) {
  {
    // Opening the file first separates a missing or locked file (code 3) from one that opens but
    // is no TIFF (code 1).
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return Fail(3, "the file cannot be opened");
  }
  std::string error;
  PrepareGeoTiffTags();
  TIFF* tif = OpenTiff(path, "r", error);
  if (!tif) return Fail(1, "not a readable TIFF" + (error.empty() ? "" : ": " + error));
  RawImage img;
  img.title = TitleOf(path);
  // A GeoTIFF says its pixel size, units and no-data value.
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  GeoReference geo;
  std::string problem;
  // The size has not been checked yet, so it is clamped to 2^30 to stay positive as an int.
  // DecodeTiff refuses the real size later.
  if (!ReadGeoReference(tif, int(std::min<uint32_t>(w, 1u << 30)),
                        int(std::min<uint32_t>(h, 1u << 30)), geo, problem)) {
    TIFFClose(tif);
    return Fail(1, problem);
  }
  double noData = 0;
  bool hasNoData = false;
  // The tag's text is read as libtiff defines the field (with or without a count).
  std::string noDataText;
  // TIFFGetField takes variable arguments, so the pointers passed must match the field's
  // definition exactly: text alone, a 32-bit count and text, or a 16-bit count and text. A wrong
  // form would make libtiff write through the wrong pointer.
  if (const TIFFField* field = TIFFFindField(tif, TIFFTAG_GDAL_NODATA, TIFF_ASCII)) {
    char* text = nullptr;
    int got = 0;
    if (!TIFFFieldPassCount(field)) {
      got = TIFFGetField(tif, TIFFTAG_GDAL_NODATA, &text);
      if (got == 1 && text) noDataText.assign(text, strnlen(text, 64));
    } else if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
      uint32_t count = 0;
      got = TIFFGetField(tif, TIFFTAG_GDAL_NODATA, &count, &text);
      if (got == 1 && text) noDataText.assign(text, strnlen(text, std::min<uint32_t>(count, 64)));
    } else {
      uint16_t count = 0;
      got = TIFFGetField(tif, TIFFTAG_GDAL_NODATA, &count, &text);
      if (got == 1 && text) noDataText.assign(text, strnlen(text, std::min<uint16_t>(count, 64)));
    }
  }
  if (!noDataText.empty()) {
    char* end = nullptr;
    noData = std::strtod(noDataText.c_str(), &end);
    // If strtod consumed nothing, the text is no number and no marker is set. Trailing text is
    // tolerated, so "-9999 m" gives -9999.
    hasNoData = end != noDataText.c_str() && !std::isnan(noData);  // "nan": NaN is empty anyway
  }
  // Passing geo.placed as real guarantees that a placed image arrives in img.value, which the
  // terrain path below moves from.
  HeightMapStatus st =
      DecodeTiff(tif, options, img, error, geo.placed, hasNoData ? &noData : nullptr);
  // Closed before the status is looked at, so failure and success both release the handle.
  TIFFClose(tif);
  if (!st.Ok()) return st;
  if (!geo.placed) return ToRelief(img, options, out);
  TerrainGrid g;
  g.width = img.width, g.height = img.height;
  g.value = std::move(img.value);
  // TerrainGrid has no mask, so cells that alpha marked as clear become NaN here. The mask is
  // empty when the file has no second sample, and the loop then does nothing.
  for (size_t k = 0; k < img.empty.size() && k < g.value.size(); ++k)
    if (img.empty[k]) g.value[k] = std::numeric_limits<float>::quiet_NaN();
  g.pixelX = geo.pixelX, g.pixelY = geo.pixelY;
  g.metresPerUnit = geo.metresPerHeightUnit;
  g.title = img.title;
  g.facts.format = "GeoTIFF";
  g.facts.coordinates = geo.coordinates;
  g.facts.heightUnit = geo.heightUnit;
  g.facts.noDataGiven = hasNoData, g.facts.noData = noData;
  return TerrainToRelief(g, options, out);
}

HeightMapStatus WriteTiffHeightMap(const std::string& path, const HeightMap& relief, bool alpha) {
  // Tested before the file is opened for writing, since that would truncate an existing file.
  if (relief.Columns() < 1 || relief.Rows() < 1) return Fail(9, "there is no relief to write");
  std::string error;
  TIFF* tif = OpenTiff(path, "w", error);
  if (!tif) return Fail(1, "the file cannot be created" + (error.empty() ? "" : ": " + error));
  const uint32_t w = uint32_t(relief.Columns()), h = uint32_t(relief.Rows());
  const bool holes =
      std::find(relief.cells.begin(), relief.cells.end(), EmptyCell) != relief.cells.end();
  // Without an empty cell the alpha channel would be opaque throughout, so it is dropped and the
  // file stays single-sample.
  alpha = alpha && holes;
  const uint16_t spp = alpha ? 2 : 1;
  const std::string text = HeightMapText(relief.header);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_UINT));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  // The predictor tag belongs to the deflate codec, so it can be set only after the compression.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
  // Aims at strips of about 256 KiB: 1000 columns without alpha are 2000 bytes a row, giving 131
  // rows. The maximum keeps at least one row per strip.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<uint32_t>(1, (256u * 1024u) / (w * 2u * spp)));
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, text.c_str());
  if (alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  } else if (holes) {
    // The no-data tag geographic readers look for: ASCII, the empty grey as a number.
    static const TIFFFieldInfo noData[] = {{TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM,
                                            1, 0, const_cast<char*>("GDALNoData")}};
    // libtiff rejects a tag it does not know, so the field is defined on this handle first, unless
    // an earlier registration already did so.
    if (!TIFFFindField(tif, TIFFTAG_GDAL_NODATA, TIFF_ANY)) TIFFMergeFieldInfo(tif, noData, 1);
    TIFFSetField(tif, TIFFTAG_GDAL_NODATA, std::to_string(EmptyGrey).c_str());
  }
  std::vector<uint16_t> row(size_t(w) * spp);
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int16_t v = relief.cells[size_t(y) * w + x];
      // The sum is made in int and then stored as unsigned 16-bit. Multiplying by spp leaves every
      // second slot free for alpha when there is one.
      row[size_t(x) * spp] = uint16_t(int(v) + HeightOffset);
      if (alpha) row[size_t(x) * spp + 1] = v == EmptyCell ? 0 : 0xFFFF;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  // The flush stands first so that it runs even after a failed row. It writes out what is still
  // buffered while an error can be seen, since TIFFClose returns nothing.
  ok = TIFFFlush(tif) == 1 && ok;
  TIFFClose(tif);
  if (!ok)
    return Fail(
        1, "writing the file failed" + (error.empty() ? " (is the disk full?)" : ": " + error));
  return {};
}

}  // namespace rg
