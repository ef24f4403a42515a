/*
 * Holds the last import note with its source line, the export count and the pause flag in
 * file-scope variables shared by the whole process, and builds the sentences that explain a
 * refusal. The builders only return text; a reader must pass it to SetImportNote for it to be
 * kept. The BMP and PCX builders run after the refusal and work out the reason again from the
 * header values, so their tests have to match what the readers accept.
 */
#include "display/notes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace rg {

namespace {
std::string Note;
int64_t NoteLine = 0;
// -1 keeps "no export ran" apart from an export that wrote 0 faces.
int64_t Count = -1;
bool PauseHeld = true;
}  // namespace

void SetImportNote(const std::string& text) { Note = text; }
const std::string& ImportNote() { return Note; }
// The line number goes with the text, because SetImportNote leaves NoteLine alone and a later note
// would otherwise show an old line.
void ClearImportNote() {
  Note.clear();
  NoteLine = 0;
}

void SetExportCount(int64_t count) { Count = count; }
int64_t ExportCount() { return Count; }
void ClearExportCount() { Count = -1; }

void SetExportPauseHeld(bool held) { PauseHeld = held; }
bool ExportPauseHeld() { return PauseHeld; }

namespace {

// Six significant digits without trailing zeros: 0.50 gives "0.5", 1234567 gives "1.23457e+06".
std::string Plain(long double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6Lg", v);
  return buf;
}

// Built byte by byte, low byte first, so neither alignment nor the host's byte order matters.
uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// The coarsest grid a relief holds without widening: 16384 cells a side.
constexpr int64_t CellLimit = 16384;

}  // namespace

std::string GridTooLargeNote(long double width, long double depth, float stepX, float stepY,
                             int64_t columns, int64_t rows) {
  std::string text =
      "the drawing is " + Plain(width) + " x " + Plain(depth) + " mm: at step " + Plain(stepX);
  if (stepY != stepX) text += "," + Plain(stepY);
  text += " that is " + std::to_string(columns) + " x " + std::to_string(rows) +
          " cells, more than " + std::to_string(CellLimit);
  // The smallest step of two significant digits that keeps both sides within the limit.
  const long double side = std::max(width, depth);
  // A side has trunc(side / step) + 1 cells, hence the limit less one. For 20000 mm, need is
  // 1.2208, unit 0.1 and step 1.3, which gives 15385 cells.
  long double need = side / (CellLimit - 1);
  // A zero or non-finite extent has no usable logarithm, so the note then ends without advice.
  if (need > 0 && std::isfinite(need)) {
    const long double unit = std::pow(10.0L, std::floor(std::log10(need)) - 1);
    long double step = std::ceil(need / unit) * unit;
    while (std::trunc(side / step) + 1 > CellLimit) step += unit;
    if (step <= 10)
      text += "; a step of " + Plain(step) + " or more fits";
    else
      text += "; no step up to 10 fits it";
  }
  return text;
}

// The first test that applies names the reason, so the order matters: each field is judged only
// after the more basic ones have passed.
std::string BmpRefusalNote(const uint8_t* h, int32_t got) {
  const std::string only = "only uncompressed 8-bit palette BMP images are read";
  // 30 bytes cover every field read below except the compression at offset 30, which has its own
  // length check.
  if (got < 30) return "the file is too short for a BMP header (" + std::to_string(got) + " bytes)";
  if (U16(h) != 0x4D42) return "the file does not start with 'BM': it is no BMP image";
  const uint32_t headerSize = U32(h + 14);
  if (headerSize == 12 || headerSize == 16 || headerSize == 64)
    return only + " (this one has an OS/2 header)";
  const uint16_t bits = U16(h + 28);
  if (bits != 8) return only + " (this one is " + std::to_string(bits) + "-bit)";
  // A header cut before byte 34 counts as uncompressed here and is caught by the 1078-byte test
  // further down.
  const uint32_t compression = got >= 34 ? U32(h + 30) : 0;
  if (compression == 1 || compression == 2) return only + " (this one is run-length coded)";
  if (compression != 0)
    return only + " (this one is compressed, method " + std::to_string(compression) + ")";
  if (U16(h + 26) != 1)
    return "the header gives " + std::to_string(U16(h + 26)) + " colour planes, not 1";
  const int32_t width = int32_t(U32(h + 18)), height = int32_t(U32(h + 22));
  if (height < 0) return only + ", stored bottom-up (this one is top-down)";
  if (height == 0) return "the image has no rows";
  if (width < 0 || width >= 8192)
    return "the image is " + std::to_string(width) + " pixels wide; less than 8192 is read";
  if (height > CellLimit)
    return "the image is " + std::to_string(height) + " rows high, more than " +
           std::to_string(CellLimit);
  if (got < 1078)
    return "the file ends inside the header and palette (" + std::to_string(got) +
           " of 1078 bytes)";
  return "the BMP header is not one this program reads";
}

std::string PcxRefusalNote(int32_t bitsPerPixel, int32_t planes, int32_t width, int32_t height) {
  const std::string only = "only 1-bit (1 to 15 planes), 4-bit and 8-bit PCX images are read";
  if (bitsPerPixel != 1 && bitsPerPixel != 4 && bitsPerPixel != 8)
    return only + " (this one has " + std::to_string(bitsPerPixel) + " bits per pixel in " +
           std::to_string(planes) + " plane" + (planes == 1 ? "" : "s") + ")";
  if (bitsPerPixel == 1 && (planes < 1 || planes > 15))
    return only + " (this one is 1-bit in " + std::to_string(planes) + " planes)";
  if (width < 1 || height < 1) return "the image box is empty or inverted";
  if (width > CellLimit || height > CellLimit)
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels, more than " + std::to_string(CellLimit) + " a side";
  // Reached by elimination: depth, planes and size have passed, so the line length is named
  // without being checked here.
  return "the PCX header's line length does not fit the image";
}

std::string MeshRefusalNote(const char* entity, int32_t recordsRead, const std::string& path) {
  const bool drawing = std::string(entity) == "3DFACE";
  if (drawing) {
    // If the file cannot be opened, gcount is 0 and the general wording below is used.
    std::ifstream in(path, std::ios::binary);
    char head[32] = {};
    in.read(head, sizeof head);
    const std::string start(head, size_t(in.gcount()));
    if (start.find("Binary DXF") != std::string::npos)
      return "binary DXF is not read; save it as ASCII DXF";
  }
  const std::string where = drawing ? " entity in the drawing" : " in the mesh";
  if (recordsRead == 0) return std::string("no ") + entity + where;
  return std::string("the ") + entity + (drawing ? " entities" : "s") + " span no area in X and Y";
}

std::string NcWordNote(const char* line, size_t length, size_t letterAt) {
  // Starting past the letter keeps at least that letter in the quote, and 40 characters is the
  // most quoted. In "G1 X1.2.3 Y5" with letterAt 3, end stops at 9 and the note quotes 'X1.2.3'.
  size_t end = letterAt + 1;
  while (end < length && line[end] != ' ' && line[end] != '\t' && end - letterAt < 40) ++end;
  return "'" + std::string(line + letterAt, end - letterAt) +
         "' is not a number; reading stopped there";
}

void SetImportNoteLine(int64_t lineNumber) { NoteLine = lineNumber; }
int64_t ImportNoteLine() { return NoteLine; }

}  // namespace rg
