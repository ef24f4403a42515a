// Files of the patch export: blocks laid over the relief and halved until their pieces fit, the
// VDA-FS lines and binary records of the accepted patches, and the export entry.
#include "export/patch_files.h"
#include "export/bezier_patches.h"
#include "export/vda_number.h"

#include "display/display.h"
#include "display/notes.h"
#include "display/text.h"
#include "files/channels.h"
#include "files/messages.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace rg {

namespace {

constexpr size_t kFlushSize = 1 << 16;
constexpr size_t kBodyBudget = size_t(16) << 20;  // bytes of fitted patches waiting to be written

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

void WriteVdaLine(PatchOutput& out, const std::string& content) {
  WriteVdaLine(out, content.data(), content.size());
}

void WriteVdaLine(PatchOutput& out, const char* content, size_t size) {
  // Columns 1..71 content, 72 blank, 73..79 the line counter, 80 "0". The counter keeps its
  // last seven digits so that a line never grows beyond 80 characters.
  char line[82];
  std::memset(line, ' ', 72);
  std::memcpy(line, content, std::min<size_t>(size, 71));
  PutSevenDigits(line + 72, uint32_t(out.lineCounter));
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

namespace {

// Body of a patch. VDA-FS: the digits of its 48 numbers (VdaDigits, 8 bytes each); the writer
// makes the lines. Binary: its 13 records as they are written.
constexpr size_t kVdaNumbers = 48;
constexpr size_t kVdaLine = 82;  // bytes of a VDA-FS line: 80 characters, CR, LF
constexpr size_t kVdaBodyBytes = kVdaNumbers * sizeof(VdaDigits);
constexpr size_t kVbiBodyBytes = 13 * 16;

size_t BodyBytes(uint8_t format) {
  return format == PatchFormatVda ? kVdaBodyBytes : format == PatchFormatVbi ? kVbiBodyBytes : 0;
}

}  // namespace

void AddPatchBody(PatchBodies& to, const PatchRelief& relief, int32_t c0, int32_t r0,
                  const BezierNet& net) {
  BezierNet world = net;
  const long double cx = (long double)c0 * relief.xStep;
  const long double ry = (long double)(relief.yRows - 1 - r0) * relief.yStep;
  for (NetPoint& p : world) {
    p.x = float(cx + p.x + relief.xOrigin);
    p.y = float(ry - p.y + relief.yOrigin);
    p.z = float((long double)p.z + relief.zOrigin);
  }
  float coef[3][4][4];
  BezierToPower(world, coef);
  const size_t size = BodyBytes(to.format);
  ++to.count;
  if (size == 0) return;
  const size_t at = to.bytes.size();
  to.bytes.resize(at + size);
  uint8_t* b = to.bytes.data() + at;
  if (to.format == PatchFormatVda) {
    // The x components of a(0,0), a(0,1), ..., a(3,3), then y, then z.
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p)
        for (int q = 0; q < 4; ++q, b += sizeof(VdaDigits)) {
          const VdaDigits d = VdaDigitsOf(coef[c][p][q]);
          std::memcpy(b, &d, sizeof d);
        }
  } else {
    PutF32(b, 1.0f), PutF32(b + 4, 1.0f), PutF32(b + 8, 1.0f), PutF32(b + 12, 0.0f);
    b += 16;
    for (int c = 0; c < 3; ++c)
      for (int p = 0; p < 4; ++p, b += 16)
        for (int q = 0; q < 4; ++q) PutF32(b + 4 * q, FiniteValue(coef[c][p][q]));
  }
}

void AppendPatchBodies(PatchOutput& out, const PatchBodies& bodies) {
  const size_t size = BodyBytes(out.format);
  for (int32_t n = 0; n < bodies.count; ++n) {
    ++out.patchCount;
    if (size == 0) continue;
    const uint8_t* body = bodies.bytes.data() + size_t(n) * size;
    if (out.format == PatchFormatVda) {
      // "S" and the patch number in at least seven digits, then the entity header.
      static const char kSurf[] = "  = SURF / 1,1,0.,1.,0.,1.,4,4,";
      char line[64];
      char digits[12];
      uint32_t v = uint32_t(out.patchNumber);
      int count = 0;
      do {
        digits[count++] = char('0' + v % 10);
        v /= 10;
      } while (v > 0);
      while (count < 7) digits[count++] = '0';
      size_t len = 0;
      line[len++] = 'S';
      while (count > 0) line[len++] = digits[--count];
      std::memcpy(line + len, kSurf, sizeof kSurf - 1);
      len += sizeof kSurf - 1;
      ++out.patchNumber;
      // That line and the 12 of the 48 numbers, each but the last followed by ",", filled into
      // lines of at most 70 characters as AppendVdaNumber fills the pending line (four to a
      // line), each line made as WriteVdaLine makes it, all at once at the end of the output.
      const size_t at = out.bytes.size();
      out.bytes.resize(at + 13 * kVdaLine);
      uint8_t* l = out.bytes.data() + at;
      std::memset(l, ' ', 13 * kVdaLine);
      std::memcpy(l, line, len);
      size_t row = 0, length = 0;
      for (size_t k = 0; k < kVdaNumbers; ++k) {
        VdaDigits d;
        std::memcpy(&d, body + k * sizeof d, sizeof d);
        const bool last = k + 1 == kVdaNumbers;
        const size_t numberLength = last ? 16 : 17;
        if (length + numberLength > 70) ++row, length = 0;
        char* text = reinterpret_cast<char*>(l + (row + 1) * kVdaLine + length);
        WriteVdaDigits(d, text);
        if (!last) text[16] = ',';
        length += numberLength;
      }
      for (size_t r = 0; r < 13; ++r, l += kVdaLine) {
        PutSevenDigits(reinterpret_cast<char*>(l + 72), uint32_t(out.lineCounter++));
        l[79] = '0';
        l[80] = '\r';
        l[81] = '\n';
      }
      out.pending.clear();
      FlushIfFull(out);
    } else {
      out.bytes.insert(out.bytes.end(), body, body + size);
      ++out.patchNumber;
      FlushIfFull(out);
    }
  }
}

void EmitPatch(PatchOutput& out, const PatchRelief& relief, int32_t c0, int32_t r0,
               const BezierNet& net) {
  PatchBodies one;
  one.format = out.format;
  AddPatchBody(one, relief, c0, r0, net);
  AppendPatchBodies(out, one);
}

namespace {

// Try a piece: fit it and keep it when it fits.
bool TryPiece(PatchFitter& f, PatchBodies& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1) {
  if (!FitPatch(f, c0, r0, c1, r1, false)) return false;
  AddPatchBody(out, f.relief, c0, r0, f.net);
  return true;
}

}  // namespace

void SubdividePatch(PatchFitter& f, PatchBodies& out, int32_t c0, int32_t r0, int32_t c1,
                    int32_t r1) {
  c1 = std::min(c1, f.relief.columns - 1);
  r1 = std::min(r1, f.relief.rowCount - 1);
  const int32_t hc = (c1 - c0 + 1) / 2, hr = (r1 - r0 + 1) / 2;  // halves rounded up
  // The net of a failed fit is written only when the block is too small to halve.
  if (FitPatch(f, c0, r0, c1, r1, hc <= 2 && hr <= 2)) {
    AddPatchBody(out, f.relief, c0, r0, f.net);
    return;
  }
  const int32_t cm = c0 + hc, rm = r0 + hr;
  if (hc > 2 && hr > 2) {
    if (TryPiece(f, out, c0, r0, c1, rm)) {     // top
      if (!TryPiece(f, out, c0, rm, c1, r1)) {  // bottom
        SubdividePatch(f, out, c0, rm, cm, r1);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, r0, cm, r1)) {     // left
      if (!TryPiece(f, out, cm, r0, c1, r1)) {  // right
        SubdividePatch(f, out, cm, r0, c1, rm);
        SubdividePatch(f, out, cm, rm, c1, r1);
      }
      return;
    }
    if (TryPiece(f, out, c0, rm, c1, r1)) {  // bottom
      SubdividePatch(f, out, c0, r0, cm, rm);
      SubdividePatch(f, out, cm, r0, c1, rm);
      return;
    }
    if (TryPiece(f, out, cm, r0, c1, r1)) {  // right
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
    AddPatchBody(out, f.relief, c0, r0, f.net);
  }
}

void WritePatchFile(const PatchRelief& relief, float tolerance, PatchOutput& out, int32_t divisor) {
  if (out.format == PatchFormatVda) {
    WriteVdaLine(out, "VDADAT    = HEADER / 3");
    WriteVdaLine(out, std::string(70, '*'));
    WriteVdaLine(out, "VDAFS Version      : 2.0");
    WriteVdaLine(out, std::string(70, '*'));
  } else if (out.format == PatchFormatVbi) {
    PutRecord(out, 0.0f, 0.0f, 0.0f, 0.0f);
  }
  const int32_t columns = relief.columns, rows = relief.rowCount;
  if (divisor < 1) divisor = 1;  // a divisor below 1 would divide by zero (the job passes 6)
  auto ceilDiv = [divisor](int32_t a) { return a / divisor + (a % divisor > 0 ? 1 : 0); };
  const int32_t w = std::min(ceilDiv(columns), kMaxPatchSpan);
  const int32_t hgt = std::min(ceilDiv(rows), kMaxPatchSpan);

  TakeMenuBar();
  int32_t done = 0;
  StartProgress(rows * columns);
  if (columns >= 2 && rows >= 2 && w > 0 && hgt > 0) {
    // Blocks in file order, row of blocks by row of blocks. Workers fit blocks (each with a
    // fitter of its own, all sharing the span models) into the bodies of their accepted pieces;
    // the calling thread writes them in block order and makes every status report and cancel
    // poll exactly where the loop over the blocks makes them. After a cancel, blocks not yet
    // started are skipped and nothing further is written.
    const int32_t perRow = (columns - 2) / w + 1, blockRows = (rows - 2) / hgt + 1;
    const int64_t blocks = int64_t(perRow) * blockRows;
    // The window of ParallelOrdered: the block being written, the next one, and for each of the
    // W workers the block it fits and one it has finished ahead of the next to be written.
    // Blocks differ widely in fitting time (a rough block is halved again and again), so with
    // W + 1 the workers would wait behind every slow block. What the finished blocks hold is
    // bounded by kBodyBudget below, not by the window.
    const int64_t window = 2 * int64_t(WorkerCount()) + 2;
    std::vector<PatchBodies> slots(size_t(std::min<int64_t>(window, blocks)));
    for (PatchBodies& b : slots) b.format = out.format;
    auto models = std::make_shared<SpanModelCache>();
    std::mutex idleMutex;
    std::vector<std::unique_ptr<PatchFitter>>
        idle;  // fitters not in use; one per busy thread at most
    std::atomic<bool> cancelled{false};
    // Bodies fitted but not yet written stay below kBodyBudget bytes: a worker starts a block
    // only while they do, or when its block is the next to be written (which is how the one that
    // everybody waits for always proceeds).
    auto Write = [&](int64_t i, const PatchBodies& bodies) {
      AppendPatchBodies(out, bodies);
      ShowStatusText(1, 2, FormatInt(out.patchCount, 0) + " Faces", false, StatusTextColour,
                     StatusCountBackColour);
      done += w * hgt;
      ReportProgress(done);
      if (PollAbort()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      if (i % perRow == perRow - 1) done = (int32_t(i / perRow) * hgt + hgt) * columns;
    };
    std::mutex budgetMutex;
    std::condition_variable budgetFreed;
    size_t inFlight = 0;
    int64_t nextToWrite = 0;
    ParallelOrdered(
        blocks, int64_t(slots.size()),
        [&](int64_t i) {
          PatchBodies& slot = slots[size_t(i % int64_t(slots.size()))];
          slot.bytes.clear();
          slot.count = 0;
          {
            std::unique_lock<std::mutex> lock(budgetMutex);
            budgetFreed.wait(lock, [&] {
              return inFlight < kBodyBudget || i == nextToWrite ||
                     cancelled.load(std::memory_order_relaxed);
            });
          }
          if (cancelled.load(std::memory_order_relaxed)) return;
          std::unique_ptr<PatchFitter> f;
          {
            std::lock_guard<std::mutex> lock(idleMutex);
            if (!idle.empty()) {
              f = std::move(idle.back());
              idle.pop_back();
            }
          }
          if (!f) {
            f = std::make_unique<PatchFitter>();
            PrepareFitter(*f, relief, tolerance, models);
          }
          const int32_t r0 = int32_t(i / perRow) * hgt, c0 = int32_t(i % perRow) * w;
          SubdividePatch(*f, slot, c0, r0, c0 + w, r0 + hgt);
          {
            std::lock_guard<std::mutex> lock(budgetMutex);
            inFlight += slot.bytes.size();
          }
          std::lock_guard<std::mutex> lock(idleMutex);
          idle.push_back(std::move(f));
        },
        [&](int64_t i) {
          PatchBodies& slot = slots[size_t(i % int64_t(slots.size()))];
          if (!cancelled.load(std::memory_order_relaxed)) Write(i, slot);
          {
            std::lock_guard<std::mutex> lock(budgetMutex);
            inFlight -= slot.bytes.size();
            nextToWrite = i + 1;
          }
          budgetFreed.notify_all();
          if (slot.bytes.capacity() > kFlushSize) std::vector<uint8_t>().swap(slot.bytes);
        });
  }
  if (out.format == PatchFormatVda) WriteVdaLine(out, "VDADAT    = END");
  if (out.flush && !out.bytes.empty()) {
    out.flush(out.context, out.bytes.data(), out.bytes.size());
    out.bytes.clear();
  } else if (!out.flush && out.format == PatchFormatVbi && out.bytes.size() >= 16) {
    // Record 0 := (patch number, 0, 0, 0): the number of patches plus one.
    PutF32(out.bytes.data(), float(out.patchNumber));
  }
}

namespace {

void WriteToFile(void* context, const uint8_t* data, size_t size) {
  WriteRecordsLong(*static_cast<FileRecord*>(context), data, int32_t(size));
}

}  // namespace

PatchRelief PatchReliefFromMemory(const MemoryRelief& relief,
                                  std::vector<const int16_t*>& rowTable) {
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

void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath,
                         int32_t divisor, float tolerance, uint8_t format, uint8_t headerVariant) {
  (void)headerVariant;  // one header for every value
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
  const PatchRelief patchRelief = PatchReliefFromMemory(relief, rowTable);
  PatchOutput out;
  out.format = format;
  out.flush = WriteToFile;
  out.context = &file;
  out.bytes.reserve(kFlushSize + 4096);
  WritePatchFile(patchRelief, tolerance, out, divisor);
  SetExportCount(out.patchNumber - 1);
  if (format == PatchFormatVbi) {
    // Record 0 is known only now: (patch number, 0, 0, 0).
    PutRecord(out, float(out.patchNumber), 0.0f, 0.0f, 0.0f);
    SeekFile(file, 0);
    WriteRecordsLong(file, out.bytes.data(), 16);
    out.bytes.clear();
  }
  FreeMemoryRelief(relief);
  CloseFileRecord(file);
  if (ExportPauseHeld()) Pause(500);
  RestoreMenuBar();
}

}  // namespace rg
