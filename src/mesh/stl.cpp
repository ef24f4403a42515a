#include "mesh/stl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "display/display.h"
#include "display/notes.h"
#include "files/workfiles.h"
#include "mesh/face_scan.h"
#include "mesh/mesh_text.h"
#include "platform/globals.h"
#include "platform/little_endian.h"
#include "vectors/relief_definition.h"
#include "vectors/vector_file.h"

namespace rg {

namespace {

std::string_view StripBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Writes each triangle as three code-12 records and measures the box, vertex by vertex.
struct TriangleOutput {
  VectorWriter writer;
  MeshBox box = StlStartBox();
  int64_t appended = 0;

  void Put(const VectorRecord* v) {
    for (int i = 0; i < 3; ++i) box.Include(v[i].x, v[i].y, v[i].z);
    for (int i = 0; i < 3; ++i) AppendVectorRecord(writer, v[i]);
    appended += 3;
  }
  // count binary facets of 50 bytes each, one after the other.
  void PutFacets(const uint8_t* facets, int64_t count);

  std::vector<uint8_t> records;  // the work file records of the facets being put
};

// A facet's three vertices are 36 bytes of little-endian singles after its normal: a work file
// record is the code byte followed by the same twelve bytes.
void TriangleOutput::PutFacets(const uint8_t* facets, int64_t count) {
  // Pieces small enough that the records are still in the cache when they are written.
  constexpr int64_t Piece = 4096;
  records.resize(size_t(std::min(count, Piece)) * 3 * VectorRecordSize);
  for (int64_t first = 0; first < count; first += Piece) {
    const int64_t n = std::min(count - first, Piece);
    const uint8_t* f = facets + 50 * first;
    uint8_t* r = records.data();
#if defined(__SSE2__)
    // Lanes x, y, z (the fourth is not used): minps / maxps take the new value exactly when it
    // is strictly below / above, as the vertex-by-vertex box does.
    __m128 low = _mm_setr_ps(box.minX, box.minY, box.minZ, 0.0f);
    __m128 high = _mm_setr_ps(box.maxX, box.maxY, box.maxZ, 0.0f);
    for (int64_t i = 0; i < n; ++i, f += 50, r += 3 * VectorRecordSize) {
      const __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(f + 12));  // x1 y1 z1 .
      const __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(f + 24));  // x2 y2 z2 .
      __m128 c = _mm_loadu_ps(reinterpret_cast<const float*>(f + 32));        // . x3 y3 z3
      c = _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 2, 1));
      low = _mm_min_ps(a, low);
      low = _mm_min_ps(b, low);
      low = _mm_min_ps(c, low);
      high = _mm_max_ps(a, high);
      high = _mm_max_ps(b, high);
      high = _mm_max_ps(c, high);
      for (int k = 0; k < 3; ++k) {
        r[VectorRecordSize * k] = DrawTo3D;
        std::memcpy(r + VectorRecordSize * k + 1, f + 12 + 12 * k, 12);
      }
    }
    alignas(16) float l[4], h[4];
    _mm_store_ps(l, low);
    _mm_store_ps(h, high);
    box = {l[0], l[1], l[2], h[0], h[1], h[2]};
#else
    for (int64_t i = 0; i < n; ++i, f += 50, r += 3 * VectorRecordSize) {
      for (int k = 0; k < 3; ++k) {
        const uint8_t* q = f + 12 + 12 * k;
        box.Include(GetF32(q), GetF32(q + 4), GetF32(q + 8));
        r[VectorRecordSize * k] = DrawTo3D;
        std::memcpy(r + VectorRecordSize * k + 1, q, 12);
      }
    }
#endif
    AppendVectorRecordBlock(writer, records.data(), n * 3);
  }
  appended += count * 3;
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// The rest of a VERTEX line: three numbers in turn. Each: skip to a number character (the
// skipping stops at the last character), take the run, convert it, drop the run and the one
// character after it. A failed conversion leaves that coordinate and the later ones 0.
VectorRecord ParseVertex(std::string_view rest) {
  VectorRecord r;
  r.code = DrawTo3D;
  float* coordinate[3] = {&r.x, &r.y, &r.z};
  size_t p = 0;
  const size_t n = rest.size();
  for (int k = 0; k < 3; ++k) {
    while (p + 1 < n && !IsNumberChar(rest[p])) ++p;
    size_t q = p;
    while (q < n && IsNumberChar(rest[q])) ++q;
    float value = 0.0f;
    if (!ConvertDecimalRun(rest.substr(p, q - p), true, value)) break;
    *coordinate[k] = value;
    p = q < n ? q + 1 : q;
  }
  return r;
}

int32_t ProgressValue(int64_t v) { return v > INT32_MAX ? INT32_MAX : (int32_t)v; }

void ReadAsciiStl(MeshSource& source, const std::string& path, TriangleOutput& out) {
  StartProgress(FileByteSize(path));
  int64_t done = 0;
  int counter = 0;
  VectorRecord slot[4];
  std::string_view line;
  while (ReadMeshLine(source, line)) {
    done += (int64_t)line.size() + 2;
    ReportProgress(ProgressValue(done));
    std::string_view t = StripBlanks(line);
    if (StartsWithKeyword(t, "VERTEX")) {
      if (counter >= 1 && counter <= 3) {
        slot[counter] = ParseVertex(t.size() > 6 ? t.substr(6) : std::string_view());
        if (counter == 3) {
          counter = 4;
          out.Put(slot + 1);
        } else {
          ++counter;
        }
      }
    } else if (StartsWithKeyword(t, "FACET NORMAL") || StartsWithKeyword(t, "ENDFACET")) {
    } else if (StartsWithKeyword(t, "OUTER LOOP")) {
      counter = 1;
    } else if (StartsWithKeyword(t, "ENDLOOP")) {
      counter = 0;
    } else if (StartsWithKeyword(t, "SOLID")) {
      ShowStatusLine(0, "STL - ASCII", 0, 0);
      ShowStatusLine(1, std::string(line), 0, 0);
    } else if (StartsWithKeyword(t, "ENDSOLID")) {
      break;
    }
  }
}

// 80-byte header, 32-bit facet count (shown, not used), then 50-byte facets: normal (ignored),
// three vertices of three floats, 16-bit attribute (ignored). A trailing partial facet is
// ignored.
void ReadBinaryStl(MeshSource& source, const std::string& path, TriangleOutput& out) {
  StartProgress(FileByteSize(path));
  uint8_t header[84] = {};
  ReadMeshBytes(source, header, 80);
  ReadMeshBytes(source, header + 80, 4);
  const uint32_t count = GetU32(header + 80);
  size_t textLength = 0;
  while (textLength < 80 && header[textLength] != 0) ++textLength;
  ShowStatusLine(0, "STL - Bin\xC3\xA4r " + std::to_string(count) + " Faces", 0, 0);
  ShowStatusLine(1, std::string(reinterpret_cast<const char*>(header), textLength), 0, 0);

  int64_t done = 0;
  uint8_t facet[50];
  for (;;) {
    // The facets wholly inside the read buffer are used in place; one that runs past its end
    // is put together by ReadMeshBytes, which reads on.
    const uint8_t* f;
    int64_t count = int64_t((source.len - source.pos) / 50);
    if (count > 0) {
      f = reinterpret_cast<const uint8_t*>(source.buffer.data()) + source.pos;
      source.pos += size_t(count) * 50;
    } else if (ReadMeshBytes(source, facet, 50) == 50) {
      f = facet;
      count = 1;
    } else {
      break;
    }
    if (ProgressObserved()) {
      for (int64_t i = 0; i < count; ++i) ReportProgress(ProgressValue(done + 50 * (i + 1)));
    }
    done += 50 * count;
    out.PutFacets(f, count);
  }
}

}  // namespace

bool IsAsciiStl(const std::string& path) {
  MeshSource source;
  bool ascii = false;
  if (OpenMeshSourceText(source, path)) {
    std::string_view line;
    if (!ReadMeshLine(source, line)) line = {};
    if (StartsWithKeyword(StripBlanks(line), "SOLID")) {
      if (!ReadMeshLine(source, line)) line = {};
      ascii = StartsWithKeyword(StripBlanks(line), "FACET NORMAL");
    }
  }
  CloseMeshSource(source);
  return ascii;
}

void BuildMeshRelief(const MeshBox& box, float stepX, float stepY, bool faceLayout) {
  ResultState = 0;
  float zRange = box.maxZ - box.minZ;
  if (!(zRange >= 0.0f)) zRange = 0.0f;  // no Z measured: an inverted Z extent
  SetXYWindow(box.minX, box.minY, box.maxX, box.maxY);
  DefineReliefFromExtent(box.minZ, zRange, stepX, stepY);
  if (ResultState != 0) return;

  MemoryRelief relief;
  int16_t undoFlag = 0;
  CreateEmptyMemoryRelief(relief, undoFlag);
  if (ResultState == 0) {
    if (faceLayout)
      ScanFaceFile(relief);
    else
      ScanTriangleFile(relief);
  }
  // each of these does nothing once ResultState is set (a refused header, a cancel)
  CloseRowGaps(relief, 3);
  FillSingleGaps(relief);
  MedianSmooth(relief);
  StoreMemoryRelief(relief, undoFlag);
}

void ImportStl(bool unattended, const std::string& path, float stepX, float stepY) {
  (void)unattended;  // no chooser or dialog exists in this program
  if (path.empty()) return;

  TriangleOutput out;
  BeginVectorWrite(out.writer, VectorWorkFile2);
  const bool ascii = IsAsciiStl(path);
  MeshSource source;
  if (ascii ? OpenMeshSourceText(source, path) : OpenMeshSourceBytes(source, path)) {
    if (ascii)
      ReadAsciiStl(source, path, out);
    else
      ReadBinaryStl(source, path, out);
  }
  CloseMeshSource(source);
  const int32_t written = EndVectorWrite(out.writer);

  // A source or work file that failed to read or write leaves its code; a work file that did
  // not take every record would draw part of the mesh as if it were all of it.
  if (ResultState == 0 && written != out.appended) ResultState = StateAborted;
  if (ResultState != 0) return;
  // Nothing to lay a grid over: refused, the previous relief work file stays as it was.
  if (!out.box.HasArea()) {
    SetImportNote(MeshRefusalNote("facet", int32_t(out.appended / 3), path));
    ResultState = StateAborted;
    return;
  }
  BuildMeshRelief(out.box, stepX, stepY, false);
}

}  // namespace rg
