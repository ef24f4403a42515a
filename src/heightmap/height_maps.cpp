#include "heightmap/height_maps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "heightmap/height_map_image.h"
#include "heightmap/terrain_formats.h"
#include "platform/little_endian.h"
#include "relief/memory_relief.h"

namespace rg {

using namespace height_map_image;

namespace height_map_image {

HeightMapStatus Fail(int code, const std::string& message) { return {code, message}; }

namespace {

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

std::string UpperExtensionOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Upper(path.substr(dot));
}

}  // namespace

std::string TitleOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

namespace {

// Grid steps and the Z unit of a relief made from an image without our header.
HeightMapStatus MakeHeader(const RawImage& img, const HeightMapReadOptions& o, float zStep,
                           float zOrigin, ReliefHeader& h) {
  // The relief is named after the image file.
  h = ReliefHeader{};
  h.formatByte = 1;
  h.columnCount = uint16_t(img.width);
  h.rowCount = uint16_t(img.height);
  h.xStep = o.stepGiven ? o.stepX : 0.05f;
  h.yStep = o.stepGiven ? o.stepY : 0.05f;
  h.zStep = zStep;
  h.zOrigin = zOrigin;
  if (!(std::fabs(zOrigin) <= 1000.0f))
    return Fail(1, "the heights lie beyond +-1000 mm; give --z-step or --z-range");
  SetReliefName(h, img.title.empty() ? "DEFREL" : img.title);
  return {};
}

HeightMapStatus ToReliefCells(RawImage& img, const HeightMapReadOptions& o, HeightMap& out);

}  // namespace

HeightMapStatus ToRelief(RawImage& img, const HeightMapReadOptions& o, HeightMap& out) {
  HeightMapStatus st = ToReliefCells(img, o, out);
  if (st.Ok() && o.zRangeGiven && img.kind != RawImage::Float32)
    st.warning = std::string("--z-range is used by float TIFF sources only; ignored for this ") +
                 (img.kind == RawImage::Unsigned8 ? "8-bit" : "16-bit") + " image";
  return st;
}

namespace {

HeightMapStatus ToReliefCells(RawImage& img, const HeightMapReadOptions& o, HeightMap& out) {
  const size_t n = size_t(img.width) * size_t(img.height);
  out.cells.assign(n, EmptyCell);
  if (o.stepGiven && (!InUnitRange(o.stepX) || !InUnitRange(o.stepY)))
    return Fail(2, "grid step " + std::to_string(o.stepX) + " x " + std::to_string(o.stepY) +
                       " is outside 0.001 .. 10");
  if (o.zStepGiven && !(o.zStep > 0 && std::isfinite(o.zStep)))
    return Fail(1, "--z-step must be a positive number");
  auto isEmpty = [&](size_t k) { return !img.empty.empty() && img.empty[k] != 0; };
  ReliefHeader own;
  const bool ours = !img.text.empty() && ParseHeightMapText(img.text, own) &&
                    own.columnCount == img.width && own.rowCount == img.height &&
                    img.kind == RawImage::Unsigned16;
  if (ours) {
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
      const float zs = o.zStepGiven ? o.zStep : 0.257f;
      st = MakeHeader(img, o, zs, 0.0f, out.header);
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) out.cells[k] = int16_t(int(img.grey[k]) - 128);
      break;
    }
    case RawImage::Unsigned16: {
      const float zs = o.zStepGiven ? o.zStep : 0.001f;
      int lo = 65535;
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) lo = std::min<int>(lo, img.grey[k]);
      // Grey levels 0 and 1 would fall below the valid heights: such an image is shifted.
      const int offset = lo >= 2 ? HeightOffset : lo + 32766;
      st = MakeHeader(img, o, zs, float((long double)(offset - HeightOffset) * zs), out.header);
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k)) out.cells[k] = int16_t(std::min(32767, int(img.grey[k]) - offset));
      break;
    }
    case RawImage::Signed16: {
      const float zs = o.zStepGiven ? o.zStep : 0.001f;
      st = MakeHeader(img, o, zs, 0.0f, out.header);
      for (size_t k = 0; k < n; ++k)
        if (!isEmpty(k))
          out.cells[k] = int16_t(std::max<int>(LowestValidHeight, int16_t(img.grey[k])));
      break;
    }
    case RawImage::Float32: {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      if (o.zRangeGiven) {
        if (!(o.zHigh > o.zLow) || !std::isfinite(o.zLow) || !std::isfinite(o.zHigh))
          return Fail(1, "--z-range needs LOW < HIGH");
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
        zOrigin = float(double(zs) * std::trunc(edge / zs));
        if ((hi - zOrigin) / zs > 32767.0 || (lo - zOrigin) / zs < double(LowestValidHeight))
          return Fail(1, "the heights " + std::to_string(lo) + " .. " + std::to_string(hi) +
                             " mm span more units of --z-step than a relief holds; give a "
                             "larger --z-step, or --z-range");
      }
      if (!o.zStepGiven && !(std::fabs(zOrigin) <= 1000.0f)) {
        // Heights far from 0: the origin as near their middle as a header allows, the unit
        // spreading them on both sides of it.
        zOrigin = float(std::clamp((lo + hi) / 2, -1000.0, 1000.0));
        zs = float(std::max(hi - double(zOrigin), double(zOrigin) - lo) / 32766.0);
        if (!(zs > 0)) zs = 0.001f;
      }
      st = MakeHeader(img, o, zs, zOrigin, out.header);
      for (size_t k = 0; k < n; ++k) {
        const float v = img.value[k];
        if (!std::isfinite(v) || isEmpty(k)) continue;
        const double u = std::nearbyint((double(v) - double(zOrigin)) / double(zs));
        out.cells[k] = int16_t(std::clamp(u, double(LowestValidHeight), 32767.0));
      }
      break;
    }
  }
  if (!st.Ok()) return st;
  UpdateHeightRange(out);
  if ((o.sizeGiven || o.zScaleGiven) && !ApplySizing(out.header, o))
    return Fail(1, "--size and --z-scale move the origin beyond what a relief header holds");
  return {};
}

std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[b[i] >> 4], s += d[b[i] & 15];
  return s;
}

}  // namespace

}  // namespace height_map_image

bool IsHeightMapExtension(const std::string& ext) {
  return ext == ".PNG" || ext == ".TIF" || ext == ".TIFF";
}

bool IsTerrainExtension(const std::string& ext) { return ext == ".HGT" || ext == ".ASC"; }

void UpdateHeightRange(HeightMap& relief) {
  int lo = 32767, hi = -32767;
  bool any = false;
  for (int16_t v : relief.cells)
    if (IsValidHeight(v)) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v), any = true;
  relief.header.lowestHeight = int16_t(any ? lo : EmptyCell);
  relief.header.highestHeight = int16_t(any ? hi : EmptyCell);
}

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
  for (char& c : name)
    if (c == '\n' || c == '\r' || c == '\0') c = ' ';
  s += "name=" + name + "\n";
  s += "empty=grey " + std::to_string(EmptyGrey) + "\n";
  s += "header=" + Hex(bytes, sizeof bytes) + "\n";
  return s;
}

bool ParseHeightMapText(const std::string& text, ReliefHeader& header) {
  const auto at = text.find("\nheader=");
  if (text.rfind("reliefgate relief", 0) != 0 || at == std::string::npos) return false;
  const std::string hex = text.substr(at + 8, 2 * ReliefHeaderBytes);
  if (hex.size() != 2 * ReliefHeaderBytes) return false;
  uint8_t bytes[ReliefHeaderBytes];
  for (int i = 0; i < ReliefHeaderBytes; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = hex[size_t(2 * i + k)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    bytes[i] = uint8_t(v);
  }
  DecodeReliefHeader(bytes, header);
  return true;
}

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

HeightMapStatus WriteHeightMapFile(const std::string& path, const HeightMap& relief, bool alpha) {
  const std::string ext = UpperExtensionOf(path);
  if (ext == ".PNG") return WritePngHeightMap(path, relief, alpha);
  if (ext == ".TIF" || ext == ".TIFF") return WriteTiffHeightMap(path, relief, alpha);
  return Fail(7, "target type '" + ext + "' is not a height map");
}

HeightMapStatus ReadReliefFile(const std::string& path, HeightMap& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(3, "the file cannot be opened");
  uint8_t head[ReliefHeaderBytes];
  in.read(reinterpret_cast<char*>(head), ReliefHeaderBytes);
  if (in.gcount() != ReliefHeaderBytes) return Fail(9, "the file holds no relief header");
  DecodeReliefHeader(head, out.header);
  const size_t w = out.header.columnCount;
  if (w == 0 || w > size_t(MaxReliefCount) || out.header.rowCount > MaxReliefCount)
    return Fail(9, "the file holds no relief");
  // Rows are read in blocks; only the complete rows the file holds are kept.
  out.cells.clear();
  const size_t perBlock = std::max<size_t>(1, (size_t(1) << 21) / w);
  std::vector<uint8_t> block(perBlock * 2 * w);
  size_t rows = 0;
  while (rows < out.header.rowCount) {
    const size_t want = std::min(perBlock, size_t(out.header.rowCount) - rows);
    in.read(reinterpret_cast<char*>(block.data()), std::streamsize(want * 2 * w));
    const size_t got = size_t(in.gcount()) / (2 * w);
    const size_t at = out.cells.size();
    out.cells.resize(at + got * w);
    for (size_t k = 0; k < got * w; ++k) out.cells[at + k] = GetI16(block.data() + 2 * k);
    rows += got;
    if (got < want) break;
  }
  if (rows == 0) return Fail(9, "the file holds no complete row");
  out.header.rowCount = uint16_t(rows);  // only the complete rows
  return {};
}

HeightMapStatus WriteReliefFile(const std::string& path, const HeightMap& relief) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return Fail(1, "the file cannot be created");
  uint8_t head[ReliefHeaderBytes];
  EncodeReliefHeader(relief.header, head);
  f.write(reinterpret_cast<const char*>(head), ReliefHeaderBytes);
  std::vector<uint8_t> bytes(relief.cells.size() * 2);
  for (size_t k = 0; k < relief.cells.size(); ++k) {
    bytes[2 * k] = uint8_t(uint16_t(relief.cells[k]) & 0xFF);
    bytes[2 * k + 1] = uint8_t(uint16_t(relief.cells[k]) >> 8);
  }
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  f.close();
  if (!f) return Fail(1, "writing the file failed (is the disk full?)");
  return {};
}

}  // namespace rg
