/*
 * Turns PNG, TIFF, .HGT and .ASC height maps into reliefs of 16-bit cells, and writes reliefs back
 * as 16-bit grey images or as relief files. A PNG or plain TIFF is first decoded into a RawImage,
 * which ToRelief converts: with the header from our text block when that still fits the image,
 * otherwise with a unit and origin chosen by sample type. A placed GeoTIFF goes through
 * TerrainToRelief instead, and .HGT and .ASC have readers of their own. The writers store the
 * whole header in the text block, so a map left unchanged reads back to the same cells. Failures
 * travel as a HeightMapStatus holding a code and a reason.
 */
#include "heightmap/height_maps.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "heightmap/terrain_formats.h"
#include "platform/little_endian.h"
#include "relief/memory_relief.h"

namespace rg {

namespace {

// The PNG text keyword that EncodePng writes and DecodePng looks for. With another key, maps
// already written would no longer be recognised as ours and would lose their header.
constexpr const char* TextKey = "reliefgate";
// Shifts the whole int16 range onto 0 .. 65535 without loss: height 0 becomes grey 32768, height
// -32767 becomes grey 1.
constexpr int HeightOffset = 32768;  // written grey = height + 32768
// The grey of an empty cell in a one-channel image: the empty marker plus the offset.
constexpr uint16_t EmptyGrey = uint16_t(EmptyCell + HeightOffset);

// The warning of the status stays empty here; ToRelief fills it on success only.
HeightMapStatus Fail(int code, const std::string& message) { return {code, message}; }

// Changes ASCII letters only, so the result does not depend on the locale and other bytes of a
// name pass through untouched.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// The last dot counts only when it follows the last slash: "maps.v2/relief" has no extension,
// while "maps/relief.tif" gives ".TIF".
std::string UpperExtensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Upper(path.substr(dot));
}

// The lower limit is compared in long double because the float nearest to 0.001 lies slightly
// above it (0.00100000005) and so passes, while the next smaller float is refused. NaN fails both
// comparisons.
bool InStepRange(float v) { return (long double)v >= 0.001L && v <= 10.0f; }

// The decoded samples of an image before they become heights.
struct RawImage {
  int width = 0, height = 0;
  // Float32: any real-valued samples (32/64-bit float, 32-bit integers, a GeoTIFF of any type),
  // NaN where the file marks no data.
  enum Kind { Unsigned8, Unsigned16, Signed16, Float32 } kind = Unsigned16;
  // Either grey or value is filled, as kind says, with width * height samples row by row.
  std::vector<uint16_t> grey;  // Unsigned8 / Unsigned16 / Signed16 (bit pattern)
  std::vector<float> value;    // Float32
  // Has no elements when the image has neither alpha nor marked no-data greys, so its size must be
  // tested before it is indexed.
  std::vector<uint8_t> empty;  // per pixel, when the image has alpha
  std::string text;            // our text block, if present
  std::string title;           // the file name without folder and extension
};

// A dot in first place is part of the name, so ".png" stays ".png"; only the last extension goes,
// so "a.b.tif" becomes "a.b".
std::string TitleOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// Grid steps and the Z unit of a relief made from an image without our header.
HeightMapStatus MakeHeader(const RawImage& img, const HeightMapReadOptions& o, float zStep,
                           float zOrigin, ReliefHeader& h) {
  // The relief is named after the image file.
  h = ReliefHeader{};
  h.formatByte = 1;
  // The narrowing loses nothing as long as the decoders have refused sides above MaxReliefCount
  // before they fill the image.
  h.columnCount = uint16_t(img.width);
  h.rowCount = uint16_t(img.height);
  // Without a given step each pixel is 0.05 mm wide and high, so 1000 columns make about 50 mm.
  h.xStep = o.stepGiven ? o.stepX : 0.05f;
  h.yStep = o.stepGiven ? o.stepY : 0.05f;
  h.zStep = zStep;
  h.zOrigin = zOrigin;
  // Written as a negated comparison so that a NaN origin is refused as well as one that is too
  // large.
  if (!(std::fabs(zOrigin) <= 1000.0f))
    return Fail(1, "the heights lie beyond +-1000 mm; give --z-step or --z-range");
  SetReliefName(h, img.title.empty() ? "DEFREL" : img.title);
  return {};
}

// Does the conversion itself; it is split off so that ToRelief can add its warning in one place,
// whichever return was taken.
HeightMapStatus ToReliefCells(RawImage& img, const HeightMapReadOptions& o, HeightMap& out);

// The relief of a decoded image, with a warning for a reading option this image has no use for.
HeightMapStatus ToRelief(RawImage& img, const HeightMapReadOptions& o, HeightMap& out) {
  // A failed conversion is passed on as it is, because its message matters more than an ignored
  // option.
  HeightMapStatus st = ToReliefCells(img, o, out);
  if (st.Ok() && o.zRangeGiven && img.kind != RawImage::Float32)
    st.warning = std::string("--z-range is used by float TIFF sources only; ignored for this ") +
                 (img.kind == RawImage::Unsigned8 ? "8-bit" : "16-bit") + " image";
  return st;
}

// Takes one of two paths. With our own header still valid the cells are restored exactly;
// otherwise each sample kind gets its own unit, origin and shift into the valid heights. Sizing
// comes last on both paths, as it works on the finished header.
HeightMapStatus ToReliefCells(RawImage& img, const HeightMapReadOptions& o, HeightMap& out) {
  const size_t n = size_t(img.width) * size_t(img.height);
  // Every cell starts empty, so the branches for foreign images only write the cells that hold
  // data and skip the others.
  out.cells.assign(n, EmptyCell);
  if (o.stepGiven && (!InStepRange(o.stepX) || !InStepRange(o.stepY)))
    return Fail(2, "grid step " + std::to_string(o.stepX) + " x " + std::to_string(o.stepY) +
                       " is outside 0.001 .. 10");
  if (o.zStepGiven && !(o.zStep > 0 && std::isfinite(o.zStep)))
    return Fail(1, "--z-step must be a positive number");
  // The size test comes first because most images carry no mask at all.
  auto isEmpty = [&](size_t k) { return !img.empty.empty() && img.empty[k] != 0; };
  ReliefHeader own;
  // The header is trusted only while the image still has its size and its 16-bit samples. A map
  // that was cropped, scaled or saved with 8 bits keeps its text, but its greys no longer mean
  // what the header says, so it is then read like any foreign image.
  const bool ours = !img.text.empty() && ParseHeightMapText(img.text, own) &&
                    own.columnCount == img.width && own.rowCount == img.height &&
                    img.kind == RawImage::Unsigned16;
  if (ours) {
    // The stored header is taken over whole, with origin and name; explicitly given steps replace
    // only their own fields.
    out.header = own;
    if (o.stepGiven) out.header.xStep = o.stepX, out.header.yStep = o.stepY;
    if (o.zStepGiven) out.header.zStep = o.zStep;
    for (size_t k = 0; k < n; ++k) {
      // Every 16-bit value comes back as it was written (grey 1 is the empty marker itself).
      out.cells[k] = isEmpty(k) ? EmptyCell : int16_t(int(img.grey[k]) - HeightOffset);
    }
    if ((o.sizeGiven || o.zScaleGiven) && !ApplySizing(out.header, o))
      return Fail(1, "--size and --z-scale move the origin beyond what a relief header holds");
    return {};
  }
  HeightMapStatus st;
  switch (img.kind) {
    case RawImage::Unsigned8: {
      // Greys 0 .. 255 become -128 .. 127, with grey 128 at height 0. At 0.257 the full range
      // spans 255 * 0.257 = 65.535 mm, the same as 65535 levels of the 0.001 used for 16-bit
      // images.
      const float zs = o.zStepGiven ? o.zStep : 0.257f;
      st = MakeHeader(img, o, zs, 0.0f, out.header);
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) out.cells[k] = int16_t(int(img.grey[k]) - 128);
      break;
    }
    case RawImage::Unsigned16: {
      const float zs = o.zStepGiven ? o.zStep : 0.001f;
      // Only the lowest grey of the non-empty pixels decides about the shift. When every pixel is
      // empty, lo stays 65535 and the usual offset applies.
      int lo = 65535;
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) lo = std::min<int>(lo, img.grey[k]);
      // Grey levels 0 and 1 would fall below the valid heights: such an image is shifted.
      const int offset = lo >= 2 ? HeightOffset : lo + 32766;
      // The origin makes up for the shift, so the real heights do not move. With lo = 0 the offset
      // is 32766 and the origin -2 units: grey 0 gives cell -32766, which lies at -32768 units,
      // just as the usual offset would place it.
      st = MakeHeader(img, o, zs, float((long double)(offset - HeightOffset) * zs), out.header);
      // A smaller offset can push the brightest greys past int16: with offset 32766, greys 65534
      // and 65535 are both held at 32767.
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) out.cells[k] = int16_t(std::min(32767, int(img.grey[k]) - offset));
      break;
    }
    case RawImage::Signed16: {
      const float zs = o.zStepGiven ? o.zStep : 0.001f;
      st = MakeHeader(img, o, zs, 0.0f, out.header);
      // The bit pattern is read as signed again. Values below the lowest valid height are raised
      // to it, since they would otherwise collide with the empty marker; only pixels in the mask
      // become empty.
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k))
          out.cells[k] = int16_t(std::max<int>(LowestValidHeight, int16_t(img.grey[k])));
      break;
    }
    case RawImage::Float32: {
      // Starting with lo at plus and hi at minus infinity makes lo <= hi false until a first
      // finite value was seen.
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      if (o.zRangeGiven) {
        // Tested as a negated comparison, so NaN limits are refused here; infinite ones fall to
        // the isfinite tests.
        if (!(o.zHigh > o.zLow) || !std::isfinite(o.zLow) || !std::isfinite(o.zHigh))
          return Fail(1, "--z-range needs LOW < HIGH");
        // A given range replaces the scan of the data. Values outside it are not dropped: the
        // clamp in the cell loop holds them at the lowest or highest height.
        lo = o.zLow, hi = o.zHigh;
      } else {
        for (size_t k = 0; k < n; ++k) {
          const float v = img.value[k];
          if (std::isfinite(v) && !isEmpty(k))
            lo = std::min<double>(lo, v), hi = std::max<double>(hi, v);
        }
        if (!(lo <= hi)) lo = hi = 0;  // nothing valid: every cell empty
      }
      // 65533 units between the lowest and the highest valid height.
      float zs = o.zStepGiven ? o.zStep : float((hi - lo) / 65533.0);
      // A flat image has hi == lo and would get a unit of 0, by which the cell loop then divides.
      if (!(zs > 0)) zs = 0.001f;
      // A given unit keeps the origin on a multiple of it, in the middle of the data, so values
      // that are multiples of the unit are kept exactly; otherwise the lowest value is the
      // lowest valid height.
      float zOrigin = o.zStepGiven ? float(double(zs) * std::nearbyint((lo + hi) / 2 / zs))
                                   : float(lo + 32766.0 * double(zs));
      if (o.zStepGiven && !(std::fabs(zOrigin) <= 1000.0f)) {
        // The origin on the multiple of the unit nearest the middle that a header holds; the
        // heights must then fit on both sides of it.
        const double edge = std::clamp((lo + hi) / 2, -1000.0, 1000.0);
        // Truncating towards 0 keeps the origin inside the limit: with a unit of 0.7, 1000 / 0.7 =
        // 1428.57 becomes 1428 and the origin 999.6, while rounding to nearest would give 1000.3
        // and be refused by MakeHeader.
        zOrigin = float(double(zs) * std::trunc(edge / zs));
        // The given unit must not be changed silently, so heights that do not fit are an error
        // here, unlike below where the unit is free to grow.
        if ((hi - zOrigin) / zs > 32767.0 || (lo - zOrigin) / zs < double(LowestValidHeight))
          return Fail(1, "the heights " + std::to_string(lo) + " .. " + std::to_string(hi) +
                             " mm span more units of --z-step than a relief holds; give a "
                             "larger --z-step, or --z-range");
      }
      if (!o.zStepGiven && !(std::fabs(zOrigin) <= 1000.0f)) {
        // Heights far from 0: the origin as near their middle as a header allows, the unit
        // spreading them on both sides of it.
        zOrigin = float(std::clamp((lo + hi) / 2, -1000.0, 1000.0));
        // The farther end decides the unit. Heights 2000 .. 2100 get origin 1000 and a unit of
        // 1100 / 32766 = 0.03357, which puts 2100 at cell 32766 and 2000 near 29787. Resolution is
        // given up to keep the origin within the limit.
        zs = float(std::max(hi - double(zOrigin), double(zOrigin) - lo) / 32766.0);
        if (!(zs > 0)) zs = 0.001f;
      }
      st = MakeHeader(img, o, zs, zOrigin, out.header);
      for (size_t k = 0; k < n; ++k) {
        const float v = img.value[k];
        if (!std::isfinite(v) || isEmpty(k)) continue;
        // Computed in double, as the difference of two floats far from 0 would lose the low
        // digits. The clamp before the cast keeps rounding at the ends from reaching the empty
        // marker or overflowing int16.
        const double u = std::nearbyint((double(v) - double(zOrigin)) / double(zs));
        out.cells[k] = int16_t(std::clamp(u, double(LowestValidHeight), 32767.0));
      }
      break;
    }
  }
  if (!st.Ok()) return st;
  // Runs before ApplySizing and needs the final cells; an image with our own header returned
  // earlier with the range that header stores.
  UpdateHeightRange(out);
  if ((o.sizeGiven || o.zScaleGiven) && !ApplySizing(out.header, o))
    return Fail(1, "--size and --z-scale move the origin beyond what a relief header holds");
  return {};
}

// ---- PNG -------------------------------------------------------------------------------------

struct PngRead {
  // Carries the state of one decode between ReadPngHeightMap, DecodePng and the error callback.
  // The caller owns what the pointers refer to, so the buffers are still destroyed properly after
  // a libpng error has jumped out of the decoder.
  FILE* file = nullptr;
  RawImage* img = nullptr;
  size_t maxCells = 0;
  std::vector<uint8_t>* row = nullptr;
  char message[200] = "";
  // Set instead of a message, so the caller can tell our own limit from an error of libpng.
  bool tooLarge = false;
  bool colour = false;  // red, green and blue channels, read as grey while they are equal
};

void PngError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
  // libpng requires that its error callback does not return; the jump lands in the setjmp of the
  // function that is running and that frees the libpng structures.
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: a libpng error jumps back to the setjmp below.
bool DecodePng(PngRead* s) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, PngError, PngWarning);
  if (!png) {
    std::snprintf(s->message, sizeof s->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(s->message, sizeof s->message, "out of memory");
    return false;
  }
  // From here on a libpng error continues inside this branch. png and info are set before the
  // setjmp and not changed afterwards, which keeps their values defined after the jump. The
  // objects that own memory live in the caller, so none is skipped.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The limits must stand before png_read_info, which is where libpng checks the image size and
  // loads the leading chunks. They bound the sides, the number of cached chunks and the memory of
  // a single chunk (8 MiB).
  png_set_user_limits(png, MaxReliefCount, MaxReliefCount);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_init_io(png, s->file);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // Checked from the header alone, before any pixel memory is reserved.
  if (size_t(w) * size_t(h) > s->maxCells) {
    s->tooLarge = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // A colour image whose red, green and blue are equal everywhere is read as the grey it holds
  // (exactly: libpng passes equal channels through); the first pixel that is not grey stops it.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour & PNG_COLOR_MASK_COLOR) {
    // Remembered so that ReadPngHeightMap can explain a failure by colour; it must be set before
    // the rows are read, as the error comes from there.
    s->colour = true;
    png_set_rgb_to_gray_fixed(png, PNG_ERROR_ACTION_ERROR, -1, -1);
  }
  png_textp text = nullptr;
  int textCount = 0;
  // At this point libpng knows only the text chunks that stand before the image data, which is
  // where EncodePng puts ours. At most 4096 characters are taken.
  if (png_get_text(png, info, &text, &textCount) > 0)
    for (int i = 0; i < textCount; ++i)
      if (text[i].key && std::strcmp(text[i].key, TextKey) == 0 && text[i].text)
        s->img->text.assign(text[i].text, std::min<size_t>(text[i].text_length, 4096));
  // These requests only take effect through png_read_update_info, so the channels, bits and row
  // size are queried after it. The tRNS step turns a named transparent grey into an alpha channel,
  // which is how the empty cells of our one-channel files come back as empty.
  if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int bits = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  // The loops below index the row by these numbers, so a layout other than one or two channels of
  // 8 or 16 bits must not get past here.
  if ((bits != 8 && bits != 16) || channels < 1 || channels > 2 ||
      rowBytes != size_t(w) * size_t(channels) * size_t(bits / 8)) {
    std::snprintf(s->message, sizeof s->message, "unsupported sample layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  RawImage& img = *s->img;
  img.width = int(w), img.height = int(h);
  img.kind = bits == 8 ? RawImage::Unsigned8 : RawImage::Unsigned16;
  const bool alpha = channels == 2;
  // Adam7 interlacing delivers the image in seven passes, each over the full set of rows.
  const int passes = interlace == PNG_INTERLACE_NONE ? 1 : 7;
  // Interlaced images need the whole image in memory for the passes; plain ones grow row by row.
  if (passes > 1) {
    img.grey.assign(size_t(w) * h, 0);
    if (alpha) img.empty.assign(size_t(w) * h, 0);
  }
  std::vector<uint8_t>& row = *s->row;
  row.assign(rowBytes, 0);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) {
      if (passes > 1) {
        // Rebuild the row from what earlier passes decoded, so libpng combines correctly.
        for (png_uint_32 x = 0; x < w; ++x) {
          const size_t k = size_t(y) * w + x;
          const uint16_t g = img.grey[k];
          // Only clear or not clear was kept of the alpha, so it is rebuilt as 0 or full; the
          // exact value does not matter to the test after the read.
          const uint16_t a = alpha && img.empty[k] ? 0 : 0xFFFF;
          uint8_t* p = row.data() + size_t(x) * channels * (bits / 8);
          if (bits == 8) {
            p[0] = uint8_t(g);
            if (alpha) p[1] = uint8_t(a);
          } else {
            // PNG stores 16-bit samples with the high byte first.
            p[0] = uint8_t(g >> 8), p[1] = uint8_t(g);
            if (alpha) p[2] = uint8_t(a >> 8), p[3] = uint8_t(a);
          }
        }
      }
      png_read_row(png, row.data(), nullptr);
      for (png_uint_32 x = 0; x < w; ++x) {
        const uint8_t* p = row.data() + size_t(x) * channels * (bits / 8);
        const uint16_t g = bits == 8 ? p[0] : uint16_t((p[0] << 8) | p[1]);
        // Only a fully transparent pixel counts as empty; a half-transparent one keeps its height.
        const bool clear = alpha && (bits == 8 ? p[1] == 0 : (p[2] | p[3]) == 0);
        // With passes the same pixel is stored again each time and the last pass leaves the final
        // value; without them each pixel comes once, in order, and is appended.
        if (passes > 1) {
          img.grey[size_t(y) * w + x] = g;
          if (alpha) img.empty[size_t(y) * w + x] = clear;
        } else {
          img.grey.push_back(g);
          if (alpha) img.empty.push_back(clear);
        }
      }
    }
  // Reads up to the end chunk, so a file that is cut off or damaged after the last row is still
  // reported as an error.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// What EncodePng works on, owned by WritePngHeightMap for the same reason as in reading: a jump
// out of the encoder must not skip a destructor.
struct PngWrite {
  FILE* file = nullptr;
  const HeightMap* relief = nullptr;
  const std::string* text = nullptr;
  std::vector<uint8_t>* row = nullptr;
  bool alpha = false;  // grey + alpha instead of one channel with the empty grey named
  char message[200] = "";
};

bool EncodePng(PngWrite* s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // As in DecodePng, both pointers are complete before this line and stay unchanged after it.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const HeightMap& r = *s->relief;
  const int w = r.Columns(), h = r.Rows();
  const bool holes = std::find(r.cells.begin(), r.cells.end(), EmptyCell) != r.cells.end();
  // A relief without empty cells is written as plain grey even when alpha was asked for, since the
  // second channel would be opaque everywhere and double the raw size.
  const bool alpha = s->alpha && holes;
  png_init_io(png, s->file);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 16,
               alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // libpng's text structure has non-const pointers, hence the casts; the string belongs to the
  // caller and outlives the write.
  png_text t{};
  t.compression = PNG_TEXT_COMPRESSION_NONE;
  t.key = const_cast<char*>(TextKey);
  t.text = const_cast<char*>(s->text->c_str());
  t.text_length = s->text->size();
  // Set before png_write_info so that the text stands ahead of the image data, where DecodePng
  // looks for it.
  png_set_text(png, info, &t, 1);
  if (holes && !alpha) {
    // One grey channel: the empty grey is the transparent colour, which viewers honour and
    // readers see as the no-data value.
    png_color_16 empty{};
    empty.gray = EmptyGrey;
    png_set_tRNS(png, info, nullptr, 0, &empty);
  }
  png_write_info(png, info);
  std::vector<uint8_t>& row = *s->row;
  const int px = alpha ? 4 : 2;
  row.assign(size_t(w) * px, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int16_t v = r.cells[size_t(y) * w + x];
      // Cannot wrap: -32768 gives 0 and 32767 gives 65535.
      const uint16_t g = uint16_t(int(v) + HeightOffset);
      uint8_t* p = row.data() + size_t(x) * px;
      p[0] = uint8_t(g >> 8), p[1] = uint8_t(g);
      // An empty cell keeps its grey 1 and also gets alpha 0; the two alpha bytes are equal, so
      // their order is irrelevant.
      if (alpha) p[2] = p[3] = v == EmptyCell ? 0 : 0xFF;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- TIFF ------------------------------------------------------------------------------------

int TiffMessage(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  // Keeps the first message only, because the later ones of a failing call tend to be consequences
  // of it.
  auto* msg = static_cast<std::string*>(user);
  if (msg && msg->empty()) {
    char buf[200];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    *msg = std::string(module ? module : "TIFF") + ": " + buf;
  }
  // A result other than 0 tells libtiff that the message was dealt with, so it does not go on to
  // the global handler.
  return 1;
}
int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens with handlers for this one file instead of libtiff's global ones. The handle keeps the
// address of error, so that string must live until TIFFClose; later reads and writes add their
// messages to it.
TIFF* OpenTiff(const std::string& path, const char* mode, std::string& error) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffMessage, &error);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffQuiet, nullptr);
  // Caps a single allocation of libtiff at 256 MiB, whatever sizes the file claims.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, tmsize_t(256) << 20);
  TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return tif;
}

// real: every sample type is read as a real value (a GeoTIFF); noData: the value the file marks
// empty cells with (GDAL_NODATA), when it has one; int16 -32768 is empty in a GeoTIFF too.
HeightMapStatus DecodeTiff(TIFF* tif, const HeightMapReadOptions& o, RawImage& img,
                           const std::string& error, bool real, const double* noData) {
  // Tags that are absent leave w and h at 0, which the size check refuses. The defaulted calls
  // supply the standard values instead, so a file without a bit depth counts as 1-bit and is
  // refused further down.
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
  // Comes after the check of the sides, so the product cannot overflow.
  if (size_t(w) * h > o.maxCells) return Fail(1, "the image is too large");
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)
    return Fail(1, "the image is not grey (photometric " + std::to_string(photometric) + ")");
  // A second sample is read as alpha and must lie next to the first; with separate planes it would
  // have to be fetched from elsewhere.
  if (spp < 1 || spp > 2 || (spp == 2 && planar != PLANARCONFIG_CONTIG))
    return Fail(1, "the image holds " + std::to_string(spp) + " samples per pixel");
  if (photometric == PHOTOMETRIC_MINISWHITE && format != SAMPLEFORMAT_UINT)
    return Fail(1, "a white-is-zero image must hold unsigned samples");
  const bool integer = format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_INT;
  if (!((integer && (bits == 8 || bits == 16 || bits == 32)) ||
        (format == SAMPLEFORMAT_IEEEFP && (bits == 32 || bits == 64))))
    return Fail(1, "unsupported samples: " + std::to_string(bits) + "-bit, format " +
                       std::to_string(format));
  // Signed 8-bit samples match none of the branches below and stay Float32, so they are read as
  // real values.
  RawImage::Kind kind = RawImage::Float32;
  if (real || bits > 16 || format == SAMPLEFORMAT_IEEEFP)
    kind = RawImage::Float32;
  else if (format == SAMPLEFORMAT_UINT && bits == 8)
    kind = RawImage::Unsigned8;
  else if (format == SAMPLEFORMAT_UINT && bits == 16)
    kind = RawImage::Unsigned16;
  else if (format == SAMPLEFORMAT_INT && bits == 16)
    kind = RawImage::Signed16;
  if (photometric == PHOTOMETRIC_MINISWHITE && kind == RawImage::Float32)
    return Fail(1, "a white-is-zero image must hold 8- or 16-bit samples");
  img.width = int(w), img.height = int(h), img.kind = kind;
  char* desc = nullptr;
  // The description is where WriteTiffHeightMap puts our text block. strnlen bounds the copy at
  // 4096 characters.
  if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &desc) == 1 && desc)
    img.text.assign(desc, strnlen(desc, 4096));
  const size_t bytesPerSample = bits / 8;
  const size_t px = bytesPerSample * spp;
  // One sample as a real value (samples are in the machine's byte order once libtiff read them).
  auto sample = [&](const uint8_t* p) -> double {
    if (format == SAMPLEFORMAT_IEEEFP) {
      if (bits == 32) {
        // memcpy is used because a sample in the byte buffer need not be aligned for its type.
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
  // Stores the pixel at p as cell k. Real samples mark no data by NaN, the grey kinds by the mask,
  // and an alpha of 0 sets the mask for both. The vectors must already reach past k, which growTo
  // sees to.
  auto take = [&](const uint8_t* p, size_t k) {
    if (kind == RawImage::Float32) {
      const double v = sample(p);
      const bool none = (noData && v == *noData) || (voidMarker && v == -32768.0);
      img.value[k] = none ? std::numeric_limits<float>::quiet_NaN() : float(v);
    } else if (bytesPerSample == 1) {
      // White-is-zero images count downwards, so the value is mirrored: 0 becomes 255, or 65535
      // with 16 bits.
      img.grey[k] = photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(255 - p[0]) : p[0];
    } else {
      uint16_t v;
      std::memcpy(&v, p, 2);
      img.grey[k] = photometric == PHOTOMETRIC_MINISWHITE ? uint16_t(65535 - v) : v;
    }
    // Compared with the sample as the file stores it, before any mirroring, because the no-data
    // value refers to stored values.
    if (kind != RawImage::Float32 && noData && sample(p) == *noData) img.empty[k] = 1;
    if (spp == 2) {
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
    // Held at h rows, as the last tile row or block usually reaches beyond the image.
    const size_t n = size_t(w) * std::min<size_t>(rows, h);
    if (kind == RawImage::Float32)
      img.value.resize(n, 0.0f);
    else
      img.grey.resize(n, 0);
    // The mask must be sized in exactly the cases where take writes to it.
    if (spp == 2 || (noData && kind != RawImage::Float32)) img.empty.resize(n, 0);
  };
  if (TIFFIsTiled(tif)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &th);
    const tmsize_t tileBytes = TIFFTileSize(tif);
    // take reads px bytes for each pixel of a full tile, so a tile size below tw * th * px would
    // lead it past the buffer. The limit of 64 Mi pixels also keeps ty + th within 32 bits.
    if (tw == 0 || th == 0 || tileBytes <= 0 || size_t(tileBytes) < size_t(tw) * th * px ||
        size_t(tw) * th > (size_t(64) << 20))
      return Fail(1, "unreadable tile layout" + (error.empty() ? "" : " (" + error + ")"));
    std::vector<uint8_t> buf(static_cast<size_t>(tileBytes));
    for (uint32_t ty = 0; ty < h; ty += th) {
      growTo(size_t(ty) + th);
      for (uint32_t tx = 0; tx < w; tx += tw) {
        if (TIFFReadTile(tif, buf.data(), tx, ty, 0, 0) < 0)
          return Fail(1, "a tile could not be read" + (error.empty() ? "" : " (" + error + ")"));
        // Tiles at the right and lower edge are padded to full size; the bounds leave the padding
        // out, while the offset in the buffer still uses the full tile width tw.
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
    // Rows are read in ascending order, which libtiff needs for compressed strips. Memory grows by
    // 256 rows at a time.
    for (uint32_t y = 0; y < h; ++y) {
      if (y % 256 == 0) growTo(size_t(y) + 256);
      if (TIFFReadScanline(tif, buf.data(), y, 0) < 0)
        return Fail(1, "row " + std::to_string(y) + " could not be read" +
                           (error.empty() ? "" : " (" + error + ")"));
      for (uint32_t x = 0; x < w; ++x) take(buf.data() + size_t(x) * px, size_t(y) * w + x);
    }
  }
  return {};
}

// Two lower-case digits per byte, high half first, the only form ParseHeightMapText accepts.
std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[b[i] >> 4], s += d[b[i] & 15];
  return s;
}

}  // namespace

// Expects upper case with the dot, as UpperExtensionOf returns it.
bool IsHeightMapExtension(const std::string& ext) {
  return ext == ".PNG" || ext == ".TIF" || ext == ".TIFF";
}

// Kept apart from the image types because these can be read but WriteHeightMapFile has no branch
// for them.
bool IsTerrainExtension(const std::string& ext) { return ext == ".HGT" || ext == ".ASC"; }

// Brings the header's range in line with the cells and has to be called after they change. Empty
// cells are left out; if nothing valid remains, both ends are set to the empty marker.
void UpdateHeightRange(HeightMap& relief) {
  int lo = 32767, hi = -32767;
  bool any = false;
  for (int16_t v : relief.cells)
    if (IsValidHeight(v)) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v), any = true;
  relief.header.lowestHeight = int16_t(any ? lo : EmptyCell);
  relief.header.highestHeight = int16_t(any ? hi : EmptyCell);
}

// Builds the text that both writers embed. The readable lines are for people; ParseHeightMapText
// uses only the opening words and the header= line, so editing the steps or the name in the text
// has no effect on reading.
std::string HeightMapText(const ReliefHeader& h) {
  uint8_t bytes[ReliefHeaderBytes];
  EncodeReliefHeader(h, bytes);
  char line[256];
  std::string s = "reliefgate relief height map: grey = height + 32768\n";
  std::snprintf(line, sizeof line, "steps=%.9g %.9g %.9g mm\norigin=%.9g %.9g %.9g mm\n",
                double(h.xStep), double(h.yStep), double(h.zStep), double(h.xOrigin),
                double(h.yOrigin), double(h.zOrigin));
  s += line;
  std::string name = ReliefName(h);
  // A line break in the name could start a false header= line ahead of the real one, and the
  // parser takes the first it finds. A zero byte would end the text early where it is passed on as
  // a C string.
  for (char& c : name)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  s += "name=" + name + "\n";
  s += "empty=grey " + std::to_string(EmptyGrey) + "\n";
  s += "header=" + Hex(bytes, sizeof bytes) + "\n";
  return s;
}

// Leaves header untouched unless the whole text is good: right opening, a header= line and enough
// valid digits. Upper-case digits are refused.
bool ParseHeightMapText(const std::string& text, ReliefHeader& header) {
  const auto at = text.find("\nheader=");
  if (text.rfind("reliefgate relief", 0) != 0 || at == std::string::npos) return false;
  // The search text is 8 characters long with its line break. substr shortens silently at the end
  // of the text, so a cut-off header shows in the size.
  const std::string hex = text.substr(at + 8, 2 * ReliefHeaderBytes);
  if (hex.size() != 2 * ReliefHeaderBytes) return false;
  uint8_t bytes[ReliefHeaderBytes];
  for (int i = 0; i < ReliefHeaderBytes; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[size_t(2 * i + k)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      // The pair "3f" gives 3 * 16 + 15 = 63.
      v = v * 16 + d;
    }
    bytes[i] = uint8_t(v);
  }
  DecodeReliefHeader(bytes, header);
  return true;
}

HeightMapStatus ReadPngHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                 HeightMap& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(3, "the file cannot be opened");
  png_byte signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, f);
  // Checked here first so that a file of another type gets a plain message and never reaches the
  // decoder.
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    std::fclose(f);
    return Fail(1, "not a PNG file");
  }
  // DecodePng has not told libpng that the signature was read, so it must find it again at the
  // start.
  std::rewind(f);
  RawImage img;
  img.title = TitleOf(path);
  std::vector<uint8_t> row;
  PngRead s;
  s.file = f, s.img = &img, s.maxCells = options.maxCells, s.row = &row;
  const bool ok = DecodePng(&s);
  std::fclose(f);
  if (s.tooLarge) return Fail(1, "the image is too large");
  // The colour flag alone is not enough: a colour file can also be damaged. Only libpng's
  // complaint about a pixel that is not grey gets the advice to convert.
  if (!ok && s.colour && std::strstr(s.message, "gray") != nullptr)
    return Fail(1,
                "the image is in colour, and only grey is read as heights: save it as a grey "
                "image (greyscale, 16 bits per pixel to keep every height) and convert that");
  if (!ok) {
    const std::string why =
        std::strcmp(s.message, "Read Error") == 0 ? "the file ends early" : s.message;
    return Fail(1, "not a readable grey PNG: " + why);
  }
  return ToRelief(img, options, out);
}

HeightMapStatus ReadTiffHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                  HeightMap& out) {
  {
    // libtiff would report a missing file and a wrong format alike; the probe separates them, as
    // code 3 and code 1.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) return Fail(3, "the file cannot be opened");
  }
  // Declared before the handle is opened because the message handler writes into it until
  // TIFFClose.
  std::string error;
  PrepareGeoTiffTags();
  TIFF* tif = OpenTiff(path, "r", error);
  if (!tif) return Fail(1, "not a readable TIFF" + (error.empty() ? "" : ": " + error));
  RawImage img;
  img.title = TitleOf(path);
  // A GeoTIFF says its pixel size, units and no-data value.
  uint32_t w = 0, h = 0;
  // Held at 2^30 for the call below so that the conversion to int stays positive; DecodeTiff
  // applies the real limit later.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  GeoReference geo;
  std::string problem;
  if (!ReadGeoReference(tif, int(std::min<uint32_t>(w, 1u << 30)),
                        int(std::min<uint32_t>(h, 1u << 30)), geo, problem)) {
    TIFFClose(tif);
    return Fail(1, problem);
  }
  double noData = 0;
  bool hasNoData = false;
  // The tag's text is read as libtiff defines the field (with or without a count).
  std::string noDataText;
  if (const TIFFField* field = TIFFFindField(tif, TIFFTAG_GDAL_NODATA, TIFF_ASCII)) {
    char* text = nullptr;
    int got = 0;
    // TIFFGetField takes variable arguments, so their number and types must match the field's
    // definition: no count, a 32-bit count or a 16-bit count. A wrong match would make libtiff
    // write through the wrong pointer. The text is held to 64 characters.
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
    // Text without a leading number leaves end at the start and counts as no value given.
    hasNoData = end != noDataText.c_str() && !std::isnan(noData);  // "nan": NaN is empty anyway
  }
  // A placed file is decoded as real values whatever its sample type, so the terrain path finds
  // its data in img.value.
  HeightMapStatus st =
      DecodeTiff(tif, options, img, error, geo.placed, hasNoData ? &noData : nullptr);
  TIFFClose(tif);
  if (!st.Ok()) return st;
  // Without a geographic reference the file is an ordinary image, though its no-data value has
  // already been applied.
  if (!geo.placed) return ToRelief(img, options, out);
  TerrainGrid g;
  g.width = img.width, g.height = img.height;
  g.value = std::move(img.value);
  // The grid takes only values, so cells emptied by alpha are folded into them as NaN. This must
  // follow the move, when g.value holds the data.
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

// Chooses the reader by extension alone. An .ASC file is looked into first, because that extension
// is also used for other kinds of text.
HeightMapStatus ReadHeightMapFile(const std::string& path, const HeightMapReadOptions& options,
                                  HeightMap& out) {
  const std::string ext = UpperExtensionOf(path);
  if (ext == ".PNG") return ReadPngHeightMap(path, options, out);
  if (ext == ".TIF" || ext == ".TIFF") return ReadTiffHeightMap(path, options, out);
  if (ext == ".HGT") return ReadHgtHeightMap(path, options, out);
  if (ext == ".ASC") {
    if (!IsEsriGridFile(path)) return Fail(1, "the file is not an Esri ASCII grid (no ncols)");
    return ReadEsriGridHeightMap(path, options, out);
  }
  return Fail(3, "source type '" + ext + "' is not a height map");
}

HeightMapStatus WritePngHeightMap(const std::string& path, const HeightMap& relief, bool alpha) {
  if (relief.Columns() < 1 || relief.Rows() < 1) return Fail(9, "there is no relief to write");
  // The file is created, or an existing one emptied, before encoding begins; a later failure
  // leaves an incomplete file behind.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Fail(1, "the file cannot be created");
  const std::string text = HeightMapText(relief.header);
  std::vector<uint8_t> row;
  PngWrite s;
  s.file = f, s.relief = &relief, s.text = &text, s.row = &row, s.alpha = alpha;
  const bool ok = EncodePng(&s);
  // Buffered data may reach the disk only at this point, so a full disk can show up here although
  // the encoder succeeded.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed)
    return Fail(1, "writing the file failed" +
                       (s.message[0] ? std::string(": ") + s.message : " (is the disk full?)"));
  return {};
}

HeightMapStatus WriteTiffHeightMap(const std::string& path, const HeightMap& relief, bool alpha) {
  if (relief.Columns() < 1 || relief.Rows() < 1) return Fail(9, "there is no relief to write");
  std::string error;
  TIFF* tif = OpenTiff(path, "w", error);
  if (!tif) return Fail(1, "the file cannot be created" + (error.empty() ? "" : ": " + error));
  const uint32_t w = uint32_t(relief.Columns()), h = uint32_t(relief.Rows());
  const bool holes =
      std::find(relief.cells.begin(), relief.cells.end(), EmptyCell) != relief.cells.end();
  // As in the PNG writer, the alpha channel is dropped when there is nothing to mark as empty.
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
  // The predictor belongs to the compression scheme, so libtiff knows this tag only after the
  // compression was set.
  TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
  // Aims at strips of about 256 KiB: 1000 columns of one sample give 262144 / 2000 = 131 rows. The
  // maximum keeps at least one row.
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::max<uint32_t>(1, (256u * 1024u) / (w * 2u * spp)));
  TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, text.c_str());
  if (alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
  } else if (holes) {
    // The no-data tag geographic readers look for: ASCII, the empty grey as a number.
    static const TIFFFieldInfo noData[] = {{TIFFTAG_GDAL_NODATA, -1, -1, TIFF_ASCII, FIELD_CUSTOM,
                                            1, 0, const_cast<char*>("GDALNoData")}};
    if (!TIFFFindField(tif, TIFFTAG_GDAL_NODATA, TIFF_ANY)) TIFFMergeFieldInfo(tif, noData, 1);
    // Written as the text "1", the grey that an empty cell has in the rows below.
    TIFFSetField(tif, TIFFTAG_GDAL_NODATA, std::to_string(EmptyGrey).c_str());
  }
  std::vector<uint16_t> row(size_t(w) * spp);
  bool ok = true;
  for (uint32_t y = 0; y < h && ok; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const int16_t v = relief.cells[size_t(y) * w + x];
      // Samples are handed over in the machine's byte order; libtiff sees to the order in the
      // file.
      row[size_t(x) * spp] = uint16_t(int(v) + HeightOffset);
      if (alpha) row[size_t(x) * spp + 1] = v == EmptyCell ? 0 : 0xFFFF;
    }
    ok = TIFFWriteScanline(tif, row.data(), y, 0) >= 0;
  }
  // TIFFClose returns nothing, so the flush is the last chance to learn that the remaining data
  // could not be written. It runs even after a failed row, but cannot turn that failure into
  // success.
  ok = TIFFFlush(tif) == 1 && ok;
  TIFFClose(tif);
  if (!ok)
    return Fail(
        1, "writing the file failed" + (error.empty() ? " (is the disk full?)" : ": " + error));
  return {};
}

HeightMapStatus WriteHeightMapFile(const std::string& path, const HeightMap& relief, bool alpha) {
  const std::string ext = UpperExtensionOf(path);
  if (ext == ".PNG") return WritePngHeightMap(path, relief, alpha);
  if (ext == ".TIF" || ext == ".TIFF") return WriteTiffHeightMap(path, relief, alpha);
  return Fail(7, "target type '" + ext + "' is not a height map");
}

// Reads the header and then the cells row by row, and accepts a file that ends early: with 100
// rows announced and 60 and a half present, the relief gets 60 rows.
HeightMapStatus ReadReliefFile(const std::string& path, HeightMap& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(3, "the file cannot be opened");
  uint8_t head[ReliefHeaderBytes];
  in.read(reinterpret_cast<char*>(head), ReliefHeaderBytes);
  if (in.gcount() != ReliefHeaderBytes) return Fail(9, "the file holds no relief header");
  DecodeReliefHeader(head, out.header);
  const size_t w = out.header.columnCount;
  // The width is checked before it is used as a divisor and for the block size. A row count of 0
  // passes here and is refused after the loop.
  if (w == 0 || w > size_t(MaxReliefCount) || out.header.rowCount > MaxReliefCount)
    return Fail(9, "the file holds no relief");
  // Rows are read in blocks; only the complete rows the file holds are kept.
  out.cells.clear();
  // About 2 Mi cells, or 4 MiB, at a time: 1000 columns give 2097 rows per block. The grid
  // therefore grows with what the file really holds, not with what its header claims.
  const size_t perBlock = std::max<size_t>(1, (size_t(1) << 21) / w);
  std::vector<uint8_t> block(perBlock * 2 * w);
  size_t rows = 0;
  while (rows < out.header.rowCount) {
    const size_t want = std::min(perBlock, size_t(out.header.rowCount) - rows);
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(want * 2 * w));
    // The division drops a row that is only partly there. gcount stays valid when the read hits
    // the end of the file.
    const size_t got = size_t(in.gcount()) / (2 * w);
    const size_t at = out.cells.size();
    out.cells.resize(at + got * w);
    for (size_t k = 0; k < got * w; ++k) out.cells[at + k] = GetI16(block.data() + 2 * k);
    rows += got;
    if (got < want) break;
  }
  if (rows == 0) return Fail(9, "the file holds no complete row");
  // Keeps the header in step with the cells, so that row count times width is again the number of
  // cells.
  out.header.rowCount = uint16_t(rows);  // only the complete rows
  return {};
}

// Writes the header and then the cells as they are. The row and column counts come from the
// header, so the caller must have them agree with the number of cells.
HeightMapStatus WriteReliefFile(const std::string& path, const HeightMap& relief) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(1, "the file cannot be created");
  uint8_t head[ReliefHeaderBytes];
  EncodeReliefHeader(relief.header, head);
  f.write(reinterpret_cast<const char*>(head), ReliefHeaderBytes);
  std::vector<uint8_t> bytes(relief.cells.size() * 2);
  for (size_t k = 0; k < relief.cells.size(); ++k) {
    // Low byte first, as ReadReliefFile expects, independent of the machine's own byte order.
    bytes[2 * k] = uint8_t(uint16_t(relief.cells[k]) & 0xFF);
    bytes[2 * k + 1] = uint8_t(uint16_t(relief.cells[k]) >> 8);
  }
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing flushes the buffer and sets the stream's error state if that fails, so the test has to
  // come after it.
  f.close();
  if (!f) return Fail(1, "writing the file failed (is the disk full?)");
  return {};
}

}  // namespace rg
