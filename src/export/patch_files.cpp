// Files of the patch export: blocks laid over the relief and halved until their pieces fit, the
// VDA-FS lines and binary records of the accepted patches, and the export entry.
#include "export/bezier_patches.h"
#include "export/patch_files.h"
#include "export/vda_number.h"

#include "display/display.h"
#include "display/text.h"
#include "files/channels.h"
#include "files/messages.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rg {

namespace {

constexpr size_t kFlushSize = 1 << 16;

void FlushIfFull(PatchOutput& out) {
  if (out.flush && out.bytes.size() >= kFlushSize) {
    out.flush(out.context, out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  }
}

// One record of four single-precision floats, little-endian.
void PutRecord(PatchOutput& out, float a, float b, float c, float d) {
  const size_t at = out.bytes.size();
  out.bytes.resize(at + 16);
  uint8_t* p = out.bytes.data() + at;
  PutF32(p, FiniteValue(a));
  PutF32(p + 4, FiniteValue(b));
  PutF32(p + 8, FiniteValue(c));
  PutF32(p + 12, FiniteValue(d));
}

// Bezier-to-power matrix.
constexpr int kM[4][4] = {{1, 0, 0, 0}, {-3, 3, 0, 0}, {3, -6, 3, 0}, {-1, 3, -3, 1}};

}  // namespace

void BezierToPower(const BezierNet& net, float coef[3][4][4]) {
  for (int p = 0; p < 4; ++p) {
    for (int q = 0; q < 4; ++q) {
      long double sx = 0.0L, sy = 0.0L, sz = 0.0L;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const int m = kM[p][j] * kM[q][i];
          if (m == 0) continue;
          const NetPoint& pt = net[4 * i + j];
          sx += (long double)m * pt.x;
          sy += (long double)m * pt.y;
          sz += (long double)m * pt.z;
        }
      }
      coef[0][p][q] = float(sx);
      coef[1][p][q] = float(sy);
      coef[2][p][q] = float(sz);
    }
  }
}

void WriteVdaLine(PatchOutput& out, const std::string& content) { WriteVdaLine(out, content.data(), content.size()); }

void WriteVdaLine(PatchOutput& out, const char* content, size_t size) {
  // Columns 1..71 content, 72 blank, 73..79 the line counter, 80 "0". The counter keeps its
  // last seven digits so that a line never grows beyond 80 characters.
  char line[82];
  std::memset(line, ' ', 72);
  std::memcpy(line, content, std::min<size_t>(size, 71));
  uint32_t n = uint32_t(out.lineCounter) % 10000000u;
  for (int i = 78; i >= 72; --i) {
    line[i] = char('0' + n % 10);
    n /= 10;
  }
  line[79] = '0';
  line[80] = '\r';
  line[81] = '\n';
  const size_t at = out.bytes.size();
  out.bytes.resize(at + 82);
  std::memcpy(out.bytes.data() + at, line, 82);
  ++out.lineCounter;
  out.pending.clear();
  FlushIfFull(out);
}

void AppendVdaNumber(PatchOutput& out, float value, bool last) {
  char text[17];
  FormatVdaNumberTo(text, value);
  size_t len = 16;
  if (!last) text[len++] = ',';
  if (out.pending.size() + len > 70) WriteVdaLine(out, out.pending);
  out.pending.append(text, len);
}

void EmitPatch(PatchOutput& out, const PatchRelief& relief, int32_t c0, int32_t r0, const BezierNet& net) {
  BezierNet world = net;
  const long double cx = (long double)c0 * relief.xStep;
  const long double ry = (long double)(relief.yRows - 1 - r0) * relief.yStep;
  for (NetPoint& p : world) {
    p.x = float(cx + p.x + relief.xOrigin);
    p.y = float(ry - p.y + relief.yOrigin);
    p.z = float((long double)p.z + relief.zOrigin);
  }
  ++out.patchCount;
  float coef[3][4][4];
  BezierToPower(world, coef);
  if (out.format == 2) {
    // "S" and the patch number in at least seven digits, then the entity header.
    static const char kSurf[] = "  = SURF / 1,1,0.,1.,0.,1.,4,4,";
    char line[64];
    char digits[12];
    uint32_t n = uint32_t(out.patchNumber);
    int count = 0;
    do {
      digits[count++] = char('0' + n % 10);
      n /= 10;
    } while (n > 0);
    while (count < 7) digits[count++] = '0';
    size_t len = 0;
    line[len++] = 'S';
    while (count > 0) line[len++] = digits[--count];
    std::memcpy(line + len, kSurf, sizeof kSurf - 1);
    len += sizeof kSurf - 1;
    ++out.patchNumber;
    WriteVdaLine(out, line, len);
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q) AppendVdaNumber(out, coef[c][p][q], c == 2 && p == 3 && q == 3);
    if (!out.pending.empty()) WriteVdaLine(out, out.pending);
  } else if (out.format == 4) {
    PutRecord(out, 1.0f, 1.0f, 1.0f, 0.0f);
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p) PutRecord(out, coef[c][p][0], coef[c][p][1], coef[c][p][2], coef[c][p][3]);
    ++out.patchNumber;
    FlushIfFull(out);
  }
}

namespace {

// Try a piece: fit it and write it when it fits.
bool TryPiece(PatchFitter& f, PatchOutput& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  if (!FitPatch(f, c0, r0, c1, r1, false)) return false;
  EmitPatch(out, f.relief, c0, r0, f.net);
  return true;
}

}  // namespace

void SubdividePatch(PatchFitter& f, PatchOutput& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  c1 = std::min(c1, f.relief.columns - 1);
  r1 = std::min(r1, f.relief.rowCount - 1);
  const int32_t hc = (c1 - c0 + 1) / 2, hr = (r1 - r0 + 1) / 2;  // halves rounded up
  // The net of a failed fit is written only when the block is too small to halve.
  if (FitPatch(f, c0, r0, c1, r1, hc <= 2 && hr <= 2)) {
    EmitPatch(out, f.relief, c0, r0, f.net);
    return;
  }
  const int32_t cm = c0 + hc, rm = r0 + hr;
  if (hc > 2 && hr > 2) {
    if (TryPiece(f, out, c0, r0, c1, rm)) {          // top
      if (!TryPiece(f, out, c0, rm, c1, r1)) {       // bottom
        SubdividePatch(f, out, c0, rm, cm, r1);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, r0, cm, r1)) {          // left
      if (!TryPiece(f, out, cm, r0, c1, r1)) {       // right
        SubdividePatch(f, out, cm, r0, c1, rm);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, rm, c1, r1)) {          // bottom
      SubdividePatch(f, out, c0, r0, cm, rm);
      SubdividePatch(f, out, cm, r0, c1, rm);
      return;
    }
    if (TryPiece(f, out, cm, r0, c1, r1)) {          // right
      SubdividePatch(f, out, c0, r0, cm, rm);
      SubdividePatch(f, out, c0, rm, cm, r1);
      return;
    }
    SubdividePatch(f, out, c0, r0, cm, rm);
    SubdividePatch(f, out, cm, r0, c1, rm);
    SubdividePatch(f, out, c0, rm, cm, r1);
    SubdividePatch(f, out, cm, rm, c1, r1);
  } else if (hc > 2) {
    SubdividePatch(f, out, c0, r0, cm, r1);
    SubdividePatch(f, out, cm, r0, c1, r1);
  } else if (hr > 2) {
    SubdividePatch(f, out, c0, r0, c1, rm);
    SubdividePatch(f, out, c0, rm, c1, r1);
  } else {
    // Too small to halve: written with the net its failed fit left.
    EmitPatch(out, f.relief, c0, r0, f.net);
  }
}

void WritePatchFile(PatchFitter& f, PatchOutput& out, int32_t divisor) {
  if (out.format == 2) {
    WriteVdaLine(out, "VDADAT    = HEADER / 3");
    WriteVdaLine(out, std::string(70, '*'));
    WriteVdaLine(out, "VDAFS Version      : 2.0");
    WriteVdaLine(out, std::string(70, '*'));
  } else if (out.format == 4) {
    PutRecord(out, 0.0f, 0.0f, 0.0f, 0.0f);
  }
  const int32_t columns = f.relief.columns, rows = f.relief.rowCount;
  if (divisor < 1) divisor = 1;  // the driver passes 6; a divisor below 1 would divide by zero
  auto ceilDiv = [divisor](int32_t a) { return a / divisor + (a % divisor > 0 ? 1 : 0); };
  const int32_t w = std::min(ceilDiv(columns), kMaxPatchSpan);
  const int32_t hgt = std::min(ceilDiv(rows), kMaxPatchSpan);

  TakeMenuBar();
  int32_t done = 0;
  StartProgress(rows * columns);
  if (columns >= 2 && rows >= 2 && w > 0 && hgt > 0) {
    bool cancelled = false;
    for (int32_t r0 = 0; r0 < rows - 1 && !cancelled; r0 += hgt) {
      for (int32_t c0 = 0; c0 < columns - 1; c0 += w) {
        SubdividePatch(f, out, c0, r0, c0 + w, r0 + hgt);
        ShowStatusText(1, 2, FormatInt(out.patchCount, 0) + " Faces", false, 274, 261);
        done += w * hgt;
        ReportProgress(done);
        if (PollAbort()) {
          cancelled = true;
          break;
        }
      }
      if (!cancelled) done = (r0 + hgt) * columns;
    }
  }
  if (out.format == 2) WriteVdaLine(out, "VDADAT    = END");
  if (out.flush && !out.bytes.empty()) {
    out.flush(out.context, out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  } else if (!out.flush && out.format == 4 && out.bytes.size() >= 16) {
    // Record 0 := (patch number, 0, 0, 0): the number of patches plus one.
    PutF32(out.bytes.data(), float(out.patchNumber));
  }
}

namespace {

void WriteToFile(void* context, const uint8_t* data, size_t size) {
  WriteRecordsLong(*static_cast<FileRecord*>(context), data, int32_t(size));
}

}  // namespace

PatchRelief PatchReliefFromMemory(const MemoryRelief& relief, std::vector<const int16_t*>& rowTable) {
  PatchRelief r;
  rowTable.resize(relief.Empty() ? 0 : relief.rows);
  for (size_t k = 0; k < rowTable.size(); ++k) rowTable[k] = relief.Row(uint32_t(k));
  r.rows = rowTable.data();
  r.columns = relief.Empty() ? 0 : relief.columns;
  r.rowCount = int32_t(rowTable.size());
  r.yRows = relief.header.rowCount;
  auto step = [](float s) { return (s == 0.0f || !std::isfinite(s)) ? 1.0f : s; };
  r.xStep = step(relief.header.xStep);
  r.yStep = step(relief.header.yStep);
  r.zStep = step(relief.header.zStep);
  r.xOrigin = relief.header.xOrigin;
  r.yOrigin = relief.header.yOrigin;
  r.zOrigin = relief.header.zOrigin;
  if (!std::isfinite(r.xOrigin) || !std::isfinite(r.yOrigin) || !std::isfinite(r.zOrigin))
    r.xOrigin = r.yOrigin = r.zOrigin = 0.0f;
  return r;
}

void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath, int32_t divisor,
                         float tolerance, uint8_t format, uint8_t headerVariant) {
  (void)headerVariant;  // 0 is the only header there is
  if (!ReliefExists(reliefFile)) {
    ShowMessageNumber(42);
    return;
  }
  MemoryRelief relief;
  LoadWholeRelief(reliefFile, relief);
  FileRecord file;
  BindFile(file, targetPath);
  CreateRecordFile(file, 1);

  std::vector<const int16_t*> rowTable;
  PatchFitter fitter;
  PrepareFitter(fitter, PatchReliefFromMemory(relief, rowTable), tolerance);
  PatchOutput out;
  out.format = format;
  out.flush = WriteToFile;
  out.context = &file;
  out.bytes.reserve(kFlushSize + 4096);
  WritePatchFile(fitter, out, divisor);
  if (format == 4) {
    // Record 0 is known only now: (patch number, 0, 0, 0).
    PutRecord(out, float(out.patchNumber), 0.0f, 0.0f, 0.0f);
    SeekFile(file, 0);
    WriteRecordsLong(file, out.bytes.data(), 16);
    out.bytes.clear();
  }
  fitter = PatchFitter{};
  FreeMemoryRelief(relief);
  CloseFileRecord(file);
  Pause(500);
  RestoreMenuBar();
}

}  // namespace rg
