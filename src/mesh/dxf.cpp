#include "mesh/dxf.h"

#include "display/display.h"
#include "display/notes.h"
#include "files/workfiles.h"
#include "mesh/face_scan.h"
#include "mesh/mesh_text.h"
#include "mesh/stl.h"
#include "platform/globals.h"
#include "vectors/vector_file.h"

namespace rg {

namespace {

// A line of the drawing without its leading characters of code 32 or less or above 122. False at
// the end of the text; an empty result counts as no line for the callers.
bool ReadDxfLine(MeshSource& source, std::string_view& line) {
  if (!ReadMeshLine(source, line)) {
    line = {};
    return false;
  }
  size_t i = 0;
  while (i < line.size()) {
    unsigned char c = (unsigned char)line[i];
    if (c > 32 && c <= 122) break;
    ++i;
  }
  line.remove_prefix(i);
  return true;
}

struct FaceReader {
  MeshSource source;
  VectorWriter writer;
  MeshBox box{100000.0f, 100000.0f, 0.0f, -100000.0f, -100000.0f, 0.0f};
  // the face under construction: coordinates a face does not give keep the previous face's
  VectorRecord vertex[4];
  int64_t appended = 0;
  int64_t done = 0;

  bool Line(std::string_view& line) {
    bool got = ReadDxfLine(source, line);
    if (got) {
      done += (int64_t)line.size() + 2;
      ReportProgress(done > INT32_MAX ? INT32_MAX : (int32_t)done);
    }
    return got;
  }

  void StoreFace() {
    for (int i = 0; i < 4; ++i) box.Include(vertex[i].x, vertex[i].y, vertex[i].z);
    for (int i = 0; i < 4; ++i) AppendVectorRecord(writer, vertex[i]);
    // the closing record; the next face gets its code 11 only from a group 10 of its own
    vertex[0].code = DrawTo3D;
    AppendVectorRecord(writer, vertex[0]);
    appended += 5;
  }

  // Groups of one 3DFACE up to its group 33 (which stores the face) or a value that is missing
  // or does not convert (the face is dropped). Unknown groups are skipped one line at a time, so
  // their value lines are read as code lines.
  void ReadFace() {
    std::string_view line;
    for (;;) {
      if (!Line(line)) return;
      if (line.empty() && !Line(line)) return;
      int32_t code = -1;
      if (!ConvertIntegerRun(FirstPlainNumberRun(line), code)) code = -1;
      if (code == 8) {
        if (!Line(line) || line.empty()) return;
        continue;
      }
      const bool coordinate =
          (code >= 10 && code <= 13) || (code >= 20 && code <= 23) || (code >= 30 && code <= 33);
      if (!coordinate) continue;
      const int index = code % 10;
      const int axis = code / 10;  // 1 X, 2 Y, 3 Z
      if (code == 33) {
        float z = 0.0f;
        Line(line);
        if (!ConvertDecimalRun(FirstPlainNumberRun(line), false, z)) z = 0.0f;
        vertex[3].z = z;
        StoreFace();
        return;
      }
      if (!Line(line) || line.empty()) return;
      float value = 0.0f;
      if (!ConvertDecimalRun(FirstPlainNumberRun(line), false, value)) return;
      VectorRecord& v = vertex[index];
      if (axis == 1) {
        v.code = index == 0 ? MoveTo : DrawTo3D;
        v.x = value;
      } else if (axis == 2) {
        v.y = value;
      } else {
        v.z = value;
      }
    }
  }

  // Not bound to sections: every "0" line followed by "3DFACE" opens a face.
  void ReadDrawing() {
    std::string_view line;
    while (!PollAbort()) {
      if (!Line(line)) break;
      if (line.empty()) continue;
      if (line == "0") {
        if (!Line(line) || line.empty()) continue;
        if (line == "3DFACE") {
          ReadFace();
        } else if (line == "SECTION") {
          Line(line);
          Line(line);
        } else if (line == "EOF") {
          break;
        }
      } else if (line == "999") {
        if (Line(line)) {
          TakeMenuBar();
          ShowStatusLine(1, std::string(line), 0, 0);
        }
      }
    }
  }
};

}  // namespace

void ImportDxf(bool unattended, const std::string& path, float stepX, float stepY) {
  (void)unattended;  // no chooser or redraw exists in this program
  if (path.empty()) return;

  FaceReader reader;
  const int32_t size = FileByteSize(path);
  bool readable = size > 1;
  int32_t written = 0;
  if (readable) {
    BeginVectorWrite(reader.writer, VectorWorkFile2);
    if (OpenMeshSourceText(reader.source, path)) {
      StartProgress(size);
      reader.ReadDrawing();
    }
    CloseMeshSource(reader.source);
    written = EndVectorWrite(reader.writer);
  }

  // An unopenable drawing leaves 1003; a work file that did not take every face would be drawn
  // as if it were the whole drawing.
  if (ResultState == 0 && written != reader.appended) ResultState = StateAborted;
  if (ResultState != 0) return;
  if (!reader.box.HasArea()) {
    // nothing to lay a grid over: refused, the previous relief work file stays as it was
    SetImportNote(MeshRefusalNote("3DFACE", int32_t(reader.appended), path));
    ResultState = StateAborted;
    return;
  }
  CleanUpWorkFiles();
  BuildMeshRelief(reader.box, stepX, stepY, true);
}

}  // namespace rg
