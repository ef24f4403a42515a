#include "mesh/stl.h"

#include <cstring>

#include "display/display.h"
#include "display/notes.h"
#include "files/workfiles.h"
#include "mesh/face_scan.h"
#include "mesh/mesh_text.h"
#include "platform/little_endian.h"
#include "platform/globals.h"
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
  // The three vertices of a binary facet (36 bytes of little-endian singles): a work file record
  // is the code byte followed by the same twelve bytes.
  void PutFacet(const uint8_t* vertices);
};

void TriangleOutput::PutFacet(const uint8_t* vertices) {
  for (int i = 0; i < 3; ++i) {
    const uint8_t* p = vertices + 12 * i;
    box.Include(GetF32(p), GetF32(p + 4), GetF32(p + 8));
  }
  uint8_t record[13];
  record[0] = DrawTo3D;
  for (int i = 0; i < 3; ++i) {
    std::memcpy(record + 1, vertices + 12 * i, 12);
    AppendVectorRecordBytes(writer, record);
  }
  appended += 3;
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
    // A facet wholly inside the read buffer is used in place.
    const uint8_t* f;
    if (source.len - source.pos >= 50) {
      f = reinterpret_cast<const uint8_t*>(source.buffer.data()) + source.pos;
      source.pos += 50;
    } else if (ReadMeshBytes(source, facet, 50) == 50) {
      f = facet;
    } else {
      break;
    }
    done += 50;
    ReportProgress(ProgressValue(done));
    out.PutFacet(f + 12);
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
  BeginVectorWrite(out.writer, MeshWorkFileName);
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
