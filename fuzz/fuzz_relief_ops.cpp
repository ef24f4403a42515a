// Turns the input bytes into a small relief work file (header fields, steps and heights from the
// bytes: empty cells, both 16-bit extremes, zero / NaN / infinite steps, now and then a header
// that does not match the rows behind it) and does one job's work on it: the first byte picks an
// edit operation (or none), the second what follows on its result (or on the relief itself): one
// export, a project file round trip, the patch fit or the kernel checks. The row filters and the
// gap closing are run with both the SSE2 and the AVX2 code where the processor has it, and must
// give the same bytes; a good operation must leave a relief of the size its header names, and a
// project file written from a sound relief must read back to the same rows. The fast dilation
// and smoothing kernels are checked against their reference computations on the same cells, and
// the patch fit's quick answer for a block against its full one.
// Input layout: operation byte (% 9, 0 none), follow-up byte (% 11: 0 .. 7 an export, 8 the round
// trip, 9 the patch fit, 10 the kernels), the relief (MakeRelief), the seven edit parameters, the
// export tolerance, the patch fit's blocks.
// Runs in a private scratch directory: the converter works on files in the current directory.
#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "export/patch_files.h"
#include "files/channels.h"
#include "job/job.h"
#include "ops/edit.h"
#include "ops/gap_closing.h"
#include "ops/row_filters.h"
#include "ops/simd.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/memory_relief.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"
#include "scratch_dir.h"

// The exports wait half a second at their end to show the finished progress bar. On the fuzzing
// thread a wait only moves the tick counter on, so each input stays fast; other threads (the
// fuzzer's own watchdog) sleep for real.
namespace {
pthread_t FuzzThread;
bool FuzzThreadKnown = false;
}  // namespace

extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (FuzzThreadKnown && pthread_equal(pthread_self(), FuzzThread)) {
    rg::TickOffset += uint32_t(request->tv_sec * 1000 + request->tv_nsec / 1000000 + 1);
    return 0;
  }
  const int e = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

namespace {

// Reads the input front to back; past its end every read gives 0.
struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  uint8_t U8() { return pos < size ? data[pos++] : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  float RawFloat() {
    const uint32_t bits = U32();
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  bool Empty() const { return pos >= size; }
};

// A grid step: mostly ordinary, sometimes zero, negative, NaN, infinite, tiny, huge or raw bits.
float Step(Bytes& in) {
  const uint8_t kind = in.U8();
  switch (kind % 12) {
    case 0: return 0.0f;
    case 1: return std::numeric_limits<float>::quiet_NaN();
    case 2: return std::numeric_limits<float>::infinity();
    case 3: return -std::numeric_limits<float>::infinity();
    case 4: return -0.5f;
    case 5: return 1e-30f;
    case 6: return 1e30f;
    case 7: return in.RawFloat();
    default: return 0.001f + float(in.U16()) / 256.0f;
  }
}

uint16_t Count(uint8_t b) { return uint16_t(b >= 232 ? b % 49 : b % 17); }

float Origin(Bytes& in) {
  const uint8_t kind = in.U8();
  if (kind % 8 == 0) return in.RawFloat();
  return float(int16_t(in.U16())) / 8.0f;
}

// A parameter: mostly in a range the checks accept, sometimes a raw value.
float Parameter(Bytes& in, float lo, float hi) {
  const uint8_t kind = in.U8();
  if (kind % 8 == 0) return in.RawFloat();
  return lo + (hi - lo) * float(in.U16()) / 65535.0f;
}

void WriteFile(const char* name, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return;
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool ReadFile(const char* name, std::vector<uint8_t>& bytes) {
  bytes.clear();
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return false;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Empties the scratch directory so that every run starts from the relief alone.
void ClearDirectory() {
  DIR* d = opendir(".");
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  for (const std::string& n : names) unlink(n.c_str());
}

void Reset() {
  rg::ResetFileChannels();
  rg::ResultState = 0;
  rg::SilentMode = true;
}

bool EnterScratch() {
  FuzzThread = pthread_self();
  FuzzThreadKnown = true;
  return MakeScratch("ops");
}

// Builds the relief file from the input. `consistent` tells whether the rows behind the header
// are exactly the ones it declares.
std::vector<uint8_t> MakeRelief(Bytes& in, bool& consistent) {
  rg::ReliefHeader h;
  const uint8_t shape = in.U8();
  h.formatByte = in.U8();
  h.secondByte = in.U8();
  // Mostly up to 16 x 16, now and then up to 48 x 48: the surface exports of a rough relief take
  // most of the time.
  const uint16_t cols = Count(in.U8());
  const uint16_t rows = Count(in.U8());
  h.columnCount = cols;
  h.rowCount = rows;
  h.xStep = Step(in);
  h.yStep = Step(in);
  h.zStep = Step(in);
  h.xOrigin = Origin(in);
  h.yOrigin = Origin(in);
  h.zOrigin = Origin(in);
  if (shape & 0x80) {
    for (uint8_t& b : h.label) b = in.U8();
    for (uint8_t& b : h.name) b = in.U8();
  } else {
    rg::SetReliefLabel(h, "FUZZ");
    rg::SetReliefName(h, "RELIEF");
  }

  // Heights: one byte a cell picks empty, an extreme, a raw value or a step from a base level.
  const int base = int16_t(in.U16()) / 4;
  const int scale = 1 + in.U8() % 64;
  const size_t cells = size_t(cols) * rows;
  std::vector<int16_t> z(cells);
  const size_t heightStart = in.pos;
  for (size_t i = 0; i < cells; ++i) {
    uint8_t b;
    if (in.size > heightStart) {
      b = in.data[heightStart + (i % (in.size - heightStart))];
    } else {
      b = uint8_t(i * 37);
    }
    if (b < 24) {
      z[i] = -32767;
    } else if (b == 24) {
      z[i] = -32768;
    } else if (b == 25) {
      z[i] = 32767;
    } else if (b == 26) {
      z[i] = int16_t(b * 2531 + i * 977);
    } else {
      long v = base + long(b - 140) * scale;
      if (v < -32766) v = -32766;
      if (v > 32767) v = 32767;
      z[i] = int16_t(v);
    }
  }
  in.pos = in.size > heightStart + cells ? heightStart + cells : in.size;

  // Lowest and highest from the cells, or as the bytes say.
  int lo = 32767, hi = -32767;
  for (int16_t v : z) {
    if (v <= -32767) continue;
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (lo > hi) lo = hi = 0;
  h.lowestHeight = int16_t(lo);
  h.highestHeight = int16_t(hi);
  if (shape & 0x01) {
    h.lowestHeight = int16_t(in.U16());
    h.highestHeight = int16_t(in.U16());
  }

  // Now and then a header that lies about the rows behind it.
  consistent = true;
  size_t cellBytes = cells * 2;
  if ((shape & 0x06) == 0x06) {
    consistent = false;
    switch (in.U8() % 4) {
      case 0: h.columnCount = uint16_t(cols + 1 + in.U8()); break;
      case 1: h.rowCount = uint16_t(rows + 1 + in.U8()); break;
      case 2: cellBytes = cellBytes > 0 ? cellBytes - 1 - in.U8() % cellBytes : 0; break;
      default: h.rowCount = uint16_t(16384 + in.U8() % 4); break;
    }
  }

  std::vector<uint8_t> bytes(128);
  rg::EncodeReliefHeader(h, bytes.data());
  for (size_t i = 0; i < cellBytes / 2; ++i) {
    bytes.push_back(uint8_t(z[i]));
    bytes.push_back(uint8_t(uint16_t(z[i]) >> 8));
  }
  if (cellBytes % 2 == 1) bytes.push_back(uint8_t(z[cellBytes / 2]));
  return bytes;
}

// After a good operation on a sound relief the work file holds exactly the rows its header
// names.
void CheckReliefFile(uint8_t op) {
  std::vector<uint8_t> out;
  if (!ReadFile(rg::ReliefWorkFile, out)) {
    std::fprintf(stderr, "operation %d left no relief\n", op);
    std::abort();
  }
  if (out.size() < 128) std::abort();
  rg::ReliefHeader h;
  rg::DecodeReliefHeader(out.data(), h);
  if (out.size() != 128 + 2 * size_t(h.columnCount) * h.rowCount) {
    std::fprintf(stderr, "operation %d: %zu bytes for %u x %u\n", op, out.size(),
                 unsigned(h.columnCount), unsigned(h.rowCount));
    std::abort();
  }
}

// The fast kernels against their reference computations on the relief's cells: the dilation
// from runs and row tables (with a large and a one-byte cache) against the table walk, and the
// smoothing row kernel against the direct sum of each cell.
void CheckKernels(const rg::HeightGrid& grid, float r, float xStep, float yStep, float zStep) {
  if (grid.rows == 0 || grid.columns == 0) return;
  rg::HeightGrid direct, fast, small;
  rg::DilateGridDirect(grid, rg::BuildReachTable(r, xStep, yStep, zStep, grid.columns, grid.rows),
                       direct);
  rg::DilateGridFast(grid, r, xStep, yStep, fast);
  rg::DilateGridFast(grid, r, xStep, yStep, small, 1);
  if (direct.cells != fast.cells || direct.cells != small.cells) {
    std::fprintf(stderr, "fast and direct dilation differ\n");
    std::abort();
  }
  for (int window : {5, 7}) {
    const int h = window / 2;
    if (grid.rows < window || grid.columns < h) continue;
    std::vector<int16_t> out(size_t(grid.columns));
    for (int32_t j = 0; j + window <= grid.rows; ++j) {
      const int16_t* rows[7];
      for (int k = 0; k < window; ++k) rows[k] = grid.Row(j + k);
      rg::SmoothRowKernel(window, rows, grid.columns, out.data());
      for (int i = h; i < grid.columns - h; ++i) {
        if (out[size_t(i)] != rg::SmoothCellDirect(window, rows, i)) {
          std::fprintf(stderr, "smoothing kernel and direct sum differ\n");
          std::abort();
        }
      }
    }
  }
}

// The patch fit asked for blocks of the relief work file: the answer without the net of a failed
// fit must be the answer with it.
void CheckPatchFit(Bytes& in, float tolerance) {
  rg::MemoryRelief relief;
  rg::LoadWholeRelief(rg::ReliefWorkFile, relief);
  std::vector<const int16_t*> rowTable;
  const rg::PatchRelief pr = rg::PatchReliefFromMemory(relief, rowTable);
  if (pr.columns < 1 || pr.rowCount < 1) return;
  rg::PatchFitter f;
  rg::PrepareFitter(f, pr, tolerance);
  for (int k = 0; k < 4; ++k) {
    const int32_t c0 = in.U8() % pr.columns, r0 = in.U8() % pr.rowCount;
    const int32_t c1 = c0 + in.U8() % (pr.columns - c0), r1 = r0 + in.U8() % (pr.rowCount - r0);
    const bool full = rg::FitPatch(f, c0, r0, c1, r1, true);
    const bool quick = rg::FitPatch(f, c0, r0, c1, r1, false);
    if (full != quick) {
      std::fprintf(stderr, "patch fit of %d,%d..%d,%d: %d with the net, %d without\n", c0, r0, c1,
                   r1, int(full), int(quick));
      std::abort();
    }
  }
}

// The gap closing widens the relief by Round(R / X step) cells on every side before it dilates,
// so a fine X step with a wide gap tolerance makes a grid of millions of cells from a few:
// bounded, but seconds a run. Such reliefs are not closed or dilated here.
bool WideGapGrid(const rg::ReliefHeader& header, float gapTolerance) {
  const int64_t margin = rg::MarginWidth(gapTolerance / 2, header.xStep == 0 ? 1.0f : header.xStep);
  return margin > 0 &&
         (header.columnCount + 2 * margin) * (header.rowCount + 2 * margin) > (int64_t(1) << 18);
}

// The rows behind the header are exactly the ones it declares.
bool Consistent(const std::vector<uint8_t>& relief) {
  if (relief.size() < 128) return false;
  rg::ReliefHeader h;
  rg::DecodeReliefHeader(relief.data(), h);
  return relief.size() == 128 + 2 * size_t(h.columnCount) * h.rowCount;
}

// What follows the operation, on its result (or on the relief itself).
constexpr uint8_t FollowExports = 8;  // 0 .. 7: one export each
constexpr uint8_t FollowVda = 4, FollowVbi = 5;
constexpr uint8_t FollowRoundTrip = 8;
constexpr uint8_t FollowPatchFit = 9;
constexpr uint8_t FollowKernels = 10;
constexpr uint8_t FollowChoices = 11;

const char* const Targets[FollowExports] = {"OUT.QRL", "OUT.QRP", "OUT.STL", "OUT.DXF",
                                            "OUT.VDA", "OUT.VBI", "OUT.PCX", "OUT.BMP"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  Bytes in{data, size};
  // One job's work an input: the first byte picks the operation, the second what follows it.
  const uint8_t op = in.U8() % 9;
  const uint8_t follow = in.U8() % FollowChoices;
  bool consistent = true;
  const std::vector<uint8_t> relief = MakeRelief(in, consistent);

  const float gapTolerance = Parameter(in, 0.0f, 12.0f);
  const float sizeX = Parameter(in, 0.0f, 12000.0f);
  const float sizeY = Parameter(in, 0.0f, 12000.0f);
  const float sizeZ = Parameter(in, 0.0f, 1200.0f);
  const float zeroX = Parameter(in, -12000.0f, 12000.0f);
  const float zeroY = Parameter(in, -12000.0f, 12000.0f);
  const float zeroZ = Parameter(in, -12000.0f, 12000.0f);
  const rg::EditParameters edit{gapTolerance, sizeX, sizeY, sizeZ, zeroX, zeroY, zeroZ};
  const uint8_t tolByte = in.U8();
  float tolerance = 0.001f + float(tolByte % 128) / 12.0f;
  if (tolByte >= 250) tolerance = in.RawFloat();

  rg::ReliefHeader header;
  rg::DecodeReliefHeader(relief.data(), header);
  if (op == rg::EditCloseGaps && WideGapGrid(header, gapTolerance)) return 0;

  // The relief the follow-up works on: the operation's result where it stood, else the input.
  std::vector<uint8_t> current = relief;
  if (op != 0) {
    // Operations 1, 2, 4, 5 and 6 have vector code: run them on each path and compare.
    const bool vector = __builtin_cpu_supports("avx2") && op != rg::EditRefine && op <= 6;
    std::vector<uint8_t> first, second;
    int16_t state0 = 0;
    for (int level = 0; level <= (vector ? 1 : 0); ++level) {
      ClearDirectory();
      WriteFile(rg::ReliefWorkFile, relief);
      Reset();
      rg::VectorLevel = vector ? level : -1;
      rg::ApplyEditOperation(op, edit);
      const int16_t state = rg::ResultState;
      rg::ResetFileChannels();
      if (level == 0) {
        state0 = state;
        ReadFile(rg::ReliefWorkFile, first);
      } else {
        ReadFile(rg::ReliefWorkFile, second);
        if (state != state0 || first != second) {
          std::fprintf(stderr, "operation %d: SSE2 and AVX2 results differ\n", op);
          std::abort();
        }
      }
      if (state == 0 && consistent) CheckReliefFile(op);
    }
    rg::VectorLevel = -1;
    if (state0 == 0 && first.size() >= 128) current = first;
  }

  rg::ReliefHeader h;
  rg::DecodeReliefHeader(current.data(), h);
  const bool sound = Consistent(current);
  // The patch files and the patch fit on at most 32 x 32 cells: a relief is fitted in 6 x 6
  // blocks, so larger ones only make each block larger and rougher (tens of milliseconds a run)
  // without reaching other code.
  const bool patches = follow == FollowVda || follow == FollowVbi || follow == FollowPatchFit;
  if (patches && int64_t(h.columnCount) * h.rowCount > 32 * 32) {
    ClearDirectory();
    Reset();
    return 0;
  }
  if (follow < FollowExports) {
    ClearDirectory();
    WriteFile(rg::ReliefWorkFile, current);
    Reset();
    rg::ExportTarget(Targets[follow], tolerance);
    rg::ResetFileChannels();
  } else if (follow == FollowRoundTrip && sound) {
    // A sound relief written as a project file and read back keeps every cell (the header may
    // be repaired on the way: zero steps, origins out of range).
    ClearDirectory();
    WriteFile(rg::ReliefWorkFile, current);
    Reset();
    rg::ExportReliefProject(rg::ReliefWorkFile, "ROUND.QRP");
    const bool exported = rg::ResultState == 0;
    rg::ResetFileChannels();
    if (exported) {
      Reset();
      rg::ImportReliefProject("ROUND.QRP", "BACK.TMR");
      rg::ResetFileChannels();
      std::vector<uint8_t> back;
      if (rg::ResultState == 0 &&
          (!ReadFile("BACK.TMR", back) || back.size() != current.size() ||
           !std::equal(back.begin() + 128, back.end(), current.begin() + 128))) {
        std::fprintf(stderr, "project file round trip changed the rows\n");
        std::abort();
      }
    }
  } else if (follow == FollowPatchFit && tolerance >= 0.001f && tolerance <= 10.0f) {
    ClearDirectory();
    WriteFile(rg::ReliefWorkFile, current);
    Reset();
    CheckPatchFit(in, tolerance);
    rg::ResetFileChannels();
  } else if (follow == FollowKernels && sound && !WideGapGrid(h, gapTolerance)) {
    // The kernels on the cells of the result (or of the relief itself).
    rg::HeightGrid grid;
    grid.rows = h.rowCount;
    grid.columns = h.columnCount;
    grid.cells.resize(size_t(grid.rows) * size_t(grid.columns));
    for (size_t i = 0; i < grid.cells.size(); ++i)
      grid.cells[i] = int16_t(current[128 + 2 * i] | current[129 + 2 * i] << 8);
    CheckKernels(grid, gapTolerance / 2, h.xStep, h.yStep, h.zStep);
  }
  ClearDirectory();
  Reset();
  return 0;
}
