#include "export/triangle_mesh.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <emmintrin.h>

#include "display/display.h"
#include "display/notes.h"
#include "display/text.h"
#include "export/mesh_numerics.h"
#include "files/channels.h"
#include "files/messages.h"
#include "platform/globals.h"
#include "platform/little_endian.h"
#include "platform/platform.h"
#include "platform/workers.h"

namespace rg {

namespace {

// Largest magnitude of a step or origin the export computes with: c * step + origin stays
// finite in single precision for every index of a grid.
constexpr long double MaxOrigin = 1e30L;
constexpr long double MaxStep = 1e30L / 65536.0L;

bool UsableStep(float s) {
  return s != 0 && std::isfinite(s) && std::fabs((long double)s) <= MaxStep;
}
bool UsableOrigin(float o) { return std::isfinite(o) && std::fabs((long double)o) <= MaxOrigin; }

// Flatness test. Every named value is single precision, each expression evaluated in extended
// precision and stored back, as the stored meshes were made (mesh_numerics.h gives the same
// values faster).
//
// The interior points of a row are screened four at a time in single precision: the screened
// deviation differs from the exact one by less than 2^-21 * (max(|L|, |R|) + |tolU|), so a
// deviation below tolU minus a margin of four times that is certainly within the tolerance. Only
// the points near or beyond the tolerance are decided exactly.
bool ExactPointOut(float sRow, float L, uint32_t k, int16_t h, long double tol) {
  const float v = float((long double)k * sRow + L);
  return std::fabs((long double)v - h) > tol;
}

bool FlatImpl(const MemoryRelief& relief, float tolU, uint32_t c0, uint32_t r0, uint32_t c1,
              uint32_t r1) {
  using namespace meshnum;
  const uint32_t dc = c1 - c0, dr = r1 - r0;
  if (dc <= 1 || dr <= 1) return true;  // no interior point
  const int16_t hA = relief.At(c0, r0), hB = relief.At(c1, r0);
  const int16_t hC = relief.At(c0, r1), hD = relief.At(c1, r1);
  const float sL = Slope(hC, hA, dr), sR = Slope(hD, hB, dr);
  const long double tol = tolU;
  const uint32_t n = dc - 1;
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  for (uint32_t r = r0 + 1; r < r1; ++r) {
    const uint32_t k = r - r0;
    const float L = Lerp(k, sL, hA);
    const float R = Lerp(k, sR, hB);
    const float sRow = Slope(R, L, dc);
    const int16_t* row = relief.Row(r) + c0 + 1;
    const double margin =
        (std::max(std::fabs(double(L)), std::fabs(double(R))) + std::fabs(double(tolU)) + 1.0) *
        0x1p-19;
    const float limit = float(double(tolU) - margin);  // NaN: every point is decided exactly
    uint32_t i = 0;
    if (n >= 8) {
      const __m128 vs = _mm_set1_ps(sRow), vL = _mm_set1_ps(L), vlim = _mm_set1_ps(limit);
      const __m128 eight = _mm_set1_ps(8.0f);
      __m128 k0 = _mm_setr_ps(1, 2, 3, 4), k1 = _mm_setr_ps(5, 6, 7, 8);
      for (; i + 8 <= n; i += 8) {
        const __m128i h16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128 h0 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(h16, h16), 16));
        const __m128 h1 = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(h16, h16), 16));
        const __m128 d0 = _mm_and_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(k0, vs), vL), h0), absMask);
        const __m128 d1 = _mm_and_ps(_mm_sub_ps(_mm_add_ps(_mm_mul_ps(k1, vs), vL), h1), absMask);
        const __m128 bad = _mm_or_ps(_mm_cmpnle_ps(d0, vlim), _mm_cmpnle_ps(d1, vlim));
        if (_mm_movemask_ps(bad) != 0)
          for (uint32_t j = 0; j < 8; ++j)
            if (ExactPointOut(sRow, L, i + j + 1, row[i + j], tol)) return false;
        k0 = _mm_add_ps(k0, eight);
        k1 = _mm_add_ps(k1, eight);
      }
    }
    for (; i < n; ++i) {
      const float v = float(i + 1) * sRow + L;
      if (!(std::fabs(v - float(row[i])) <= limit) && ExactPointOut(sRow, L, i + 1, row[i], tol))
        return false;
    }
  }
  return true;
}

// Recursive halving in the fixed order of tries that stored meshes follow.
template <class Emit>
struct Mesher {
  const MemoryRelief& relief;
  float tolU;
  Emit& emit;
  uint32_t columns, rows;

  bool Try(uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
    if (!FlatImpl(relief, tolU, c0, r0, c1, r1)) return false;
    emit(c0, r0, c1, r1);
    return true;
  }

  void Subdivide(uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
    c1 = std::min(c1, columns - 1);
    r1 = std::min(r1, rows - 1);
    if (FlatImpl(relief, tolU, c0, r0, c1, r1)) {
      emit(c0, r0, c1, r1);
      return;
    }
    const uint32_t hc = (c1 - c0 + 1) / 2, hr = (r1 - r0 + 1) / 2;
    const uint32_t cm = c0 + hc, rm = r0 + hr;
    if (hc > 1 && hr > 1) {
      if (Try(c0, r0, c1, rm)) {  // top
        if (!Try(c0, rm, c1, r1)) {
          Subdivide(c0, rm, cm, r1);
          Subdivide(cm, rm, c1, r1);
        }
        return;
      }
      if (Try(c0, r0, cm, r1)) {  // left
        if (!Try(cm, r0, c1, r1)) {
          Subdivide(cm, r0, c1, rm);
          Subdivide(cm, rm, c1, r1);
        }
        return;
      }
      if (Try(c0, rm, c1, r1)) {  // bottom
        Subdivide(c0, r0, cm, rm);
        Subdivide(cm, r0, c1, rm);
        return;
      }
      if (Try(cm, r0, c1, r1)) {  // right
        Subdivide(c0, r0, cm, rm);
        Subdivide(c0, rm, cm, r1);
        return;
      }
      Subdivide(c0, r0, cm, rm);
      Subdivide(cm, r0, c1, rm);
      Subdivide(c0, rm, cm, r1);
      Subdivide(cm, rm, c1, r1);
    } else if (hc > 1) {
      Subdivide(c0, r0, cm, r1);
      Subdivide(cm, r0, c1, r1);
    } else if (hr > 1) {
      Subdivide(c0, r0, c1, rm);
      Subdivide(c0, rm, c1, r1);
    } else {
      // 2 x 2 cells: four single cells, untested.
      emit(c0, r0, cm, rm);
      emit(cm, r0, c1, rm);
      emit(c0, rm, cm, r1);
      emit(cm, rm, c1, r1);
    }
  }
};

// Coarse block loop. afterBlock(done) is called after each block with the progress count and
// returns false to stop.
template <class Emit, class After>
void RunBlocks(const MemoryRelief& relief, int32_t divisor, float tolU, Emit& emit,
               After&& afterBlock) {
  if (relief.Empty()) return;
  const uint32_t columns = relief.columns, rows = relief.rows;
  const uint32_t s = MeshBlockSize(columns, rows, divisor);
  if (s == 0 || columns < 2 || rows < 2) return;
  Mesher<Emit> mesher{relief, tolU, emit, columns, rows};
  int32_t done = 0;
  for (uint32_t r0 = 0; r0 < rows - 1; r0 += s) {
    for (uint32_t c0 = 0; c0 < columns - 1; c0 += s) {
      mesher.Subdivide(c0, r0, c0 + s, r0 + s);
      done += int32_t(s * s);
      if (!afterBlock(done)) return;
    }
    done = int32_t((r0 + s) * columns);
  }
}

// Buffered writer on the target's file record (records of one byte).
struct OutFile {
  static constexpr size_t Capacity = size_t(1) << 20;
  FileRecord file;
  // Only the bytes put in are written out: the buffer is not cleared first.
  std::unique_ptr<uint8_t[]> buffer{new uint8_t[Capacity]};
  size_t used = 0;

  void Flush() {
    if (used > 0) WriteRecordsLong(file, buffer.get(), int32_t(used));
    used = 0;
  }
  void Put(const void* data, size_t n) {
    if (used + n > Capacity) Flush();
    if (n > Capacity) {
      WriteRecordsLong(file, data, int32_t(n));
      return;
    }
    std::memcpy(buffer.get() + used, data, n);
    used += n;
  }
  void Put(const std::string& s) { Put(s.data(), s.size()); }
  // Room for n bytes at the end (n at most the buffer's size); Commit says how many were used.
  uint8_t* Reserve(size_t n) {
    if (used + n > Capacity) Flush();
    return buffer.get() + used;
  }
  void Commit(size_t n) { used += n; }
};

// A block's formatted faces in memory, made on a worker.
struct ByteBuffer {
  std::vector<uint8_t> bytes;
  void Put(const void* data, size_t n) {
    const size_t at = bytes.size();
    bytes.resize(at + n);
    std::memcpy(bytes.data() + at, data, n);
  }
  uint8_t* Reserve(size_t n) {
    reserved = bytes.size();
    bytes.resize(reserved + n);
    return bytes.data() + reserved;
  }
  void Commit(size_t n) { bytes.resize(reserved + n); }
  size_t reserved = 0;
};

// One DXF group: code CR LF value CR LF, cut to 255 characters.
void PutGroup(OutFile& out, const std::string& code, const std::string& value) {
  std::string g = code + "\r\n" + value + "\r\n";
  if (g.size() > 255) g.resize(255);
  out.Put(g);
}

// Coordinate texts are taken from tables filled before the block loop: one entry per column,
// per row and per height value present, each formatted once with FormatFixed (0, 4, value).
struct TextTable {
  std::vector<char> chars;
  std::vector<uint32_t> start;  // entry i is chars[start[i] .. start[i+1])
  void Add(const std::string& s) {
    if (start.empty()) start.push_back(0);
    chars.insert(chars.end(), s.begin(), s.end());
    start.push_back(uint32_t(chars.size()));
  }
  const char* Text(size_t i) const { return chars.data() + start[i]; }
  size_t Size(size_t i) const { return start[i + 1] - start[i]; }
};

struct Geometry {
  std::vector<float> x;  // per column
  std::vector<float> y;  // per row
  std::vector<float> z;  // per height value, index h + 32768
  float Z(int16_t h) const { return z[size_t(int32_t(h) + 32768)]; }
};

Geometry MakeGeometry(const MemoryRelief& relief, const ReliefHeader& h) {
  Geometry g;
  g.x.resize(relief.columns);
  g.y.resize(relief.rows);
  for (uint32_t c = 0; c < relief.columns; ++c)
    g.x[c] = float((long double)c * h.xStep + h.xOrigin);
  for (uint32_t r = 0; r < relief.rows; ++r)
    g.y[r] = float((long double)(relief.rows - 1 - r) * h.yStep + h.yOrigin);
  g.z.resize(65536);
  for (int32_t v = -32768; v <= 32767; ++v)
    g.z[size_t(v + 32768)] = float((long double)v * h.zStep + h.zOrigin);
  return g;
}

// Puts f at p and returns the position after it.
inline uint8_t* PutNextF32(uint8_t* p, float f) {
  PutF32(p, f);
  return p + 4;
}

template <class Sink>
struct StlEmitter {
  const MemoryRelief& relief;
  const Geometry& g;
  Sink& out;
  int32_t& faces;

  void operator()(uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
    const float X0 = g.x[c0], X1 = g.x[c1], Y0 = g.y[r0], Y1 = g.y[r1];
    const float zA = g.Z(relief.At(c0, r0)), zB = g.Z(relief.At(c1, r0));
    const float zC = g.Z(relief.At(c0, r1)), zD = g.Z(relief.At(c1, r1));
    uint8_t rec[100];
    std::memset(rec, 0, sizeof rec);
    // Facet A, B, D.
    float nx = meshnum::EdgeSine(zB, zA, X1, X0);
    float ny = meshnum::EdgeSine(zD, zB, Y1, Y0);
    uint8_t* p = rec;
    p = PutNextF32(p, nx);
    p = PutNextF32(p, ny);
    p = PutNextF32(p, meshnum::NormalZ(nx, ny));
    p = PutNextF32(PutNextF32(PutNextF32(p, X0), Y0), zA);
    p = PutNextF32(PutNextF32(PutNextF32(p, X1), Y0), zB);
    p = PutNextF32(PutNextF32(PutNextF32(p, X1), Y1), zD);
    p += 2;  // attribute word 0
    // Facet A, C, D.
    nx = meshnum::EdgeSine(zD, zC, X1, X0);
    ny = meshnum::EdgeSine(zC, zA, Y1, Y0);
    p = PutNextF32(p, nx);
    p = PutNextF32(p, ny);
    p = PutNextF32(p, meshnum::NormalZ(nx, ny));
    p = PutNextF32(PutNextF32(PutNextF32(p, X0), Y0), zA);
    p = PutNextF32(PutNextF32(PutNextF32(p, X0), Y1), zC);
    p = PutNextF32(PutNextF32(PutNextF32(p, X1), Y1), zD);
    out.Put(rec, sizeof rec);
    faces += 2;
  }
};

template <class Sink>
struct DxfEmitter {
  const MemoryRelief& relief;
  const TextTable& xs;  // each entry: the text and CR LF
  const TextTable& ys;
  const TextTable& zs;  // indexed by height - lowest
  int32_t lowest;
  Sink& out;
  int32_t& faces;

  static char* Group(char* p, char code, char digit, const TextTable& t, size_t i) {
    p[0] = code;
    p[1] = digit;
    p[2] = '\r';
    p[3] = '\n';
    std::memcpy(p + 4, t.Text(i), t.Size(i));
    return p + 4 + t.Size(i);
  }
  char* Corner(char* p, char digit, uint32_t c, uint32_t r) const {
    p = Group(p, '1', digit, xs, c);
    p = Group(p, '2', digit, ys, r);
    return Group(p, '3', digit, zs, size_t(int32_t(relief.At(c, r)) - lowest));
  }
  void operator()(uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
    // At most 22 + 12 * (4 + 22) bytes: written straight into the output buffer.
    char* const start = reinterpret_cast<char*>(out.Reserve(512));
    static const char head[] = "0\r\n3DFACE\r\n8\r\nRelief\r\n";
    std::memcpy(start, head, sizeof head - 1);
    char* p = start + sizeof head - 1;
    p = Corner(p, '0', c0, r0);  // A
    p = Corner(p, '1', c1, r0);  // B
    p = Corner(p, '2', c1, r1);  // D
    p = Corner(p, '3', c0, r1);  // C
    out.Commit(size_t(p - start));
    faces += 1;
  }
};

// The coarse blocks on the worker threads: each block's pieces (and as many of its faces as fit
// a slot's share of memory, formatted) are made by a worker; the main thread writes the blocks
// in order and reports and polls after each as the block loop does.
struct Piece {
  uint16_t c0, r0, c1, r1;
};

struct BlockSlot {
  std::vector<Piece> pieces;
  ByteBuffer formatted;
  size_t formattedPieces = 0;
};

// format(piece, sink) writes one piece; faces per piece: 2 (STL) or 1 (DXF).
template <class FormatMem, class FormatOut, class After>
void RunBlocksParallel(const MemoryRelief& relief, int32_t divisor, float tolU, OutFile& out,
                       int32_t& faces, int32_t facesPerPiece, FormatMem formatMem,
                       FormatOut formatOut, After&& afterBlock) {
  if (relief.Empty()) return;
  const uint32_t columns = relief.columns, rows = relief.rows;
  const uint32_t s = MeshBlockSize(columns, rows, divisor);
  if (s == 0 || columns < 2 || rows < 2) return;
  const uint32_t perRow = (columns - 1 + s - 1) / s, blockRows = (rows - 1 + s - 1) / s;
  const int64_t count = int64_t(perRow) * blockRows;
  // One block in hand per worker and two waiting to be written: at most that many blocks of
  // formatted faces are held.
  const int64_t window = WorkerCount() <= 1 ? 1 : int64_t(WorkerCount()) + 2;
  std::vector<BlockSlot> slots(size_t(std::min<int64_t>(window, count)));
  std::atomic<bool> stopped{false};
  auto compute = [&](int64_t i) {
    if (stopped.load(std::memory_order_relaxed)) return;
    BlockSlot& slot = slots[size_t(i % int64_t(slots.size()))];
    slot.pieces.clear();
    slot.formatted.bytes.clear();
    auto collect = [&](uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
      slot.pieces.push_back(Piece{uint16_t(c0), uint16_t(r0), uint16_t(c1), uint16_t(r1)});
    };
    Mesher<decltype(collect)> mesher{relief, tolU, collect, columns, rows};
    const uint32_t r0 = uint32_t(i / perRow) * s, c0 = uint32_t(i % perRow) * s;
    mesher.Subdivide(c0, r0, c0 + s, r0 + s);
    size_t k = 0;
    for (; k < slot.pieces.size() && slot.formatted.bytes.size() < MeshBlockFaceBytes; ++k)
      formatMem(slot.pieces[k], slot.formatted);
    slot.formattedPieces = k;
  };
  int32_t done = 0;
  auto consume = [&](int64_t i) {
    if (stopped.load(std::memory_order_relaxed)) return;
    BlockSlot& slot = slots[size_t(i % int64_t(slots.size()))];
    out.Put(slot.formatted.bytes.data(), slot.formatted.bytes.size());
    for (size_t k = slot.formattedPieces; k < slot.pieces.size(); ++k)
      formatOut(slot.pieces[k], out);
    faces += int32_t(slot.pieces.size()) * facesPerPiece;
    const uint32_t r0 = uint32_t(i / perRow) * s, col = uint32_t(i % perRow);
    done = (col == 0 ? int32_t(r0 * columns) : done) + int32_t(s * s);
    if (!afterBlock(done)) stopped.store(true, std::memory_order_relaxed);
  };
  ParallelOrdered(count, int64_t(slots.size()), compute, consume);
}

}  // namespace

uint32_t MeshBlockSize(uint32_t columns, uint32_t rows, int32_t divisor) {
  const uint32_t d = divisor < 1 ? 1u : uint32_t(divisor);
  auto up = [d](uint32_t a) { return a / d + (a % d > 0 ? 1 : 0); };
  return std::min(up(columns), up(rows));
}

void SanitiseExportGeometry(ReliefHeader& h) {
  if (!UsableStep(h.xStep)) h.xStep = 1.0f;
  if (!UsableStep(h.yStep)) h.yStep = 1.0f;
  if (!UsableStep(h.zStep)) h.zStep = 1.0f;
  if (!UsableOrigin(h.xOrigin) || !UsableOrigin(h.yOrigin) || !UsableOrigin(h.zOrigin)) {
    h.xOrigin = 0;
    h.yOrigin = 0;
    h.zOrigin = 0;
  }
}

bool IsBlockFlat(const MemoryRelief& relief, float tolU, uint32_t c0, uint32_t r0, uint32_t c1,
                 uint32_t r1) {
  return FlatImpl(relief, tolU, c0, r0, c1, r1);
}

void TessellateRelief(const MemoryRelief& relief, int32_t divisor, float tolU,
                      const MeshPieceSink& emit, const std::function<bool()>& afterBlock) {
  auto e = [&](uint32_t c0, uint32_t r0, uint32_t c1, uint32_t r1) {
    emit(uint16_t(c0), uint16_t(r0), uint16_t(c1), uint16_t(r1));
  };
  RunBlocks(relief, divisor, tolU, e, [&](int32_t) { return afterBlock ? afterBlock() : true; });
}

bool WriteTriangleMeshFile(const std::string& reliefFile, const std::string& targetPath,
                           int32_t divisor, float tolerance, uint8_t format) {
  if (!ReliefExists(reliefFile)) {
    ShowMessageNumber(42);
    return false;
  }
  MemoryRelief relief;
  LoadWholeRelief(reliefFile, relief);
  ReliefHeader h = relief.header;
  SanitiseExportGeometry(h);
  const std::string title = ReliefName(h);

  int32_t faces = 0;
  OutFile out;
  BindFile(out.file, targetPath);
  CreateRecordFile(out.file, 1);

  int32_t countPosition = 0;
  const bool stl = format == MeshFormatStl;
  if (stl) {
    uint8_t head[80] = {};
    std::string text = "KOTU: " + title;
    if (text.size() > 69) text.resize(69);
    std::memcpy(head, text.data(), text.size());
    out.Put(head, sizeof head);
    out.Flush();
    countPosition = FilePositionInRecords(out.file);
    uint8_t zero[4] = {};
    out.Put(zero, 4);
  } else {
    PutGroup(out, "999", ProductCaption() + " / " + "Version 5.33 #KT2093847");
    std::string named = title + " / ";
    if (named.size() > 66) named.resize(66);
    PutGroup(out, "999", named + DateTimeText());
    PutGroup(out, "999",
             FormatShortInt(relief.columns, 0) + "Pkte. x " + FormatShortInt(relief.rows, 0) +
                 "Pkte. / " + FormatFixed(0, 4, float((long double)relief.columns * h.xStep)) +
                 "mm x " + FormatFixed(0, 4, float((long double)relief.rows * h.yStep)) + "mm");
    PutGroup(out, "0", "SECTION");
    PutGroup(out, "2", "ENTITIES");
  }

  const float tolU = float((long double)tolerance / h.zStep);
  TakeMenuBar();
  StartProgress(int32_t(relief.rows) * int32_t(relief.columns));
  auto after = [&](int32_t done) {
    ShowStatusText(1, 2, FormatInt(faces, 0) + " Faces", false, StatusTextColour,
                   StatusCountBackColour);
    ReportProgress(done);
    return !PollAbort();
  };

  if (!relief.Empty()) {
    Geometry g = MakeGeometry(relief, h);
    // The emitters' own counts are not used: faces are counted as the blocks are written.
    if (stl) {
      auto formatMem = [&](const Piece& p, ByteBuffer& sink) {
        int32_t unused = 0;
        StlEmitter<ByteBuffer>{relief, g, sink, unused}(p.c0, p.r0, p.c1, p.r1);
      };
      auto formatOut = [&](const Piece& p, OutFile& sink) {
        int32_t unused = 0;
        StlEmitter<OutFile>{relief, g, sink, unused}(p.c0, p.r0, p.c1, p.r1);
      };
      RunBlocksParallel(relief, divisor, tolU, out, faces, 2, formatMem, formatOut, after);
    } else {
      TextTable xs, ys, zs;
      for (float x : g.x) xs.Add(FormatFixed(0, 4, x) + "\r\n");
      for (float y : g.y) ys.Add(FormatFixed(0, 4, y) + "\r\n");
      // Only the height values that occur are formatted; the others get empty entries.
      std::vector<uint8_t> present(65536, 0);
      for (uint32_t r = 0; r < relief.rows; ++r) {
        const int16_t* row = relief.Row(r);
        for (uint32_t c = 0; c < relief.columns; ++c) present[size_t(int32_t(row[c]) + 32768)] = 1;
      }
      int32_t lowest = 0, highest = -1;
      for (int32_t v = -32768; v <= 32767; ++v)
        if (present[size_t(v + 32768)]) {
          if (highest < lowest) lowest = v;
          highest = v;
        }
      for (int32_t v = lowest; v <= highest; ++v)
        zs.Add(present[size_t(v + 32768)] ? FormatFixed(0, 4, g.Z(int16_t(v))) + "\r\n"
                                          : std::string());
      auto formatMem = [&](const Piece& p, ByteBuffer& sink) {
        int32_t unused = 0;
        DxfEmitter<ByteBuffer>{relief, xs, ys, zs, lowest, sink, unused}(p.c0, p.r0, p.c1, p.r1);
      };
      auto formatOut = [&](const Piece& p, OutFile& sink) {
        int32_t unused = 0;
        DxfEmitter<OutFile>{relief, xs, ys, zs, lowest, sink, unused}(p.c0, p.r0, p.c1, p.r1);
      };
      RunBlocksParallel(relief, divisor, tolU, out, faces, 1, formatMem, formatOut, after);
    }
  }
  FreeMemoryRelief(relief);
  SetExportCount(faces);

  if (stl) {
    out.Flush();
    SeekFile(out.file, countPosition);
    uint8_t count[4];
    PutU32(count, uint32_t(faces));
    out.Put(count, 4);
  } else {
    PutGroup(out, "0", "ENDSEC");
    PutGroup(out, "0", "EOF");
  }
  out.Flush();
  CloseFileRecord(out.file);
  return true;
}

void ExportTriangleMesh(const std::string& reliefFile, const std::string& targetPath,
                        int32_t divisor, float tolerance, uint8_t format) {
  if (!WriteTriangleMeshFile(reliefFile, targetPath, divisor, tolerance, format)) return;
  if (ExportPauseHeld()) Pause(500);
  RestoreMenuBar();
}

}  // namespace rg
