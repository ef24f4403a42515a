#include "job/job.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "display/display.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "relief/memory_relief.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"
// Importers, exporters and the edit dispatcher of the other subsystems, called from the rows of
// the kind table below.
#include "export/bezier_patches.h"
#include "export/triangle_mesh.h"
#include "images/images.h"
#include "mesh/dxf.h"
#include "mesh/stl.h"
#include "ops/edit.h"
#include "vectors/ascii_points.h"
#include "vectors/din_iso.h"

namespace rg {

JobParameterRecord JobParameters;

namespace {

constexpr int MaxJobLine = 255;

enum class JobKey {
  Quelle,
  RastauflX,
  RastauflY,
  Richtop,
  Editop,
  Lueckentol,
  AbmessungX,
  AbmessungY,
  AbmessungZ,
  NullpunktX,
  NullpunktY,
  NullpunktZ,
  Ziel,
  Exporttoleranz
};

// Key letters in the order they are tried; the first prefix match wins.
struct KeyRow {
  const char* letters;
  JobKey key;
};
constexpr KeyRow KeyTable[] = {
    {"QUELLE", JobKey::Quelle},
    {"RASTAUFLX", JobKey::RastauflX},
    {"RASTAUFLY", JobKey::RastauflY},
    {"RICHTOP", JobKey::Richtop},
    {"EDITOP", JobKey::Editop},
    {"LUECKENTOL", JobKey::Lueckentol},
    {"ABMESSUNGX", JobKey::AbmessungX},
    {"ABMESSUNGY", JobKey::AbmessungY},
    {"ABMESSUNGZ", JobKey::AbmessungZ},
    {"NULLPUNKTX", JobKey::NullpunktX},
    {"NULLPUNKTY", JobKey::NullpunktY},
    {"NULLPUNKTZ", JobKey::NullpunktZ},
    {"ZIEL", JobKey::Ziel},
    {"EXPORTTOLERANZ", JobKey::Exporttoleranz},
};

float* NumberField(JobParameterRecord& job, JobKey key) {
  switch (key) {
    case JobKey::RastauflX: return &job.stepX;
    case JobKey::RastauflY: return &job.stepY;
    case JobKey::Richtop: return &job.directionOption;
    case JobKey::Editop: return &job.editOperation;
    case JobKey::Lueckentol: return &job.edit.gapTolerance;
    case JobKey::AbmessungX: return &job.edit.sizeX;
    case JobKey::AbmessungY: return &job.edit.sizeY;
    case JobKey::AbmessungZ: return &job.edit.sizeZ;
    case JobKey::NullpunktX: return &job.edit.zeroX;
    case JobKey::NullpunktY: return &job.edit.zeroY;
    case JobKey::NullpunktZ: return &job.edit.zeroZ;
    case JobKey::Exporttoleranz: return &job.exportTolerance;
    default: return nullptr;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Steps and tolerances: [0.001, 10], 0.001 compared in extended precision, 10 as a float.
bool InUnitRange(float v) { return (long double)v >= 0.001L && v <= 10.0f; }

// ---- the file kinds ------------------------------------------------------------------------
// One row per extension a job knows, as a source, a target or both. No extension stands twice,
// so the order of the rows decides nothing. The grid steps are checked for the sources drawn onto
// a grid, the export tolerance for the targets fitted within it; format and divisor are passed on
// to the surface writers.

using Importer = void (*)(const std::string& path, float stepX, float stepY, float direction);
using Exporter = void (*)(const std::string& path, float tolerance, uint8_t format,
                          int32_t divisor);

void ImportProject(const std::string& path, float, float, float) {
  // The import passes over a source of one byte or less: the relief left from before would then
  // go out as this job's result. Such a source gives no relief.
  if (FileByteSize(path) <= 1) {
    ResultState = StateAborted;
    return;
  }
  ImportReliefProject(path, ReliefWorkFile);
}
void ImportCopy(const std::string& path, float, float, float) {
  CopyReliefFile(path, ReliefWorkFile);
}
void ImportNcProgram(const std::string& path, float stepX, float stepY, float) {
  ImportDinIsoProgram(path, stepX, stepY);
}
void ImportPoints(const std::string& path, float stepX, float stepY, float direction) {
  ImportAsciiPoints(path, stepX, stepY, direction);
}
void ImportStlMesh(const std::string& path, float stepX, float stepY, float) {
  ImportStl(true, path, stepX, stepY);
}
void ImportDxfFaces(const std::string& path, float stepX, float stepY, float) {
  ImportDxf(true, path, stepX, stepY);
}
void ImportPcxImage(const std::string& path, float, float, float) {
  ImportPcx(path, ReliefWorkFile);
}
void ImportBmpImage(const std::string& path, float, float, float) {
  ImportBmp(path, ReliefWorkFile);
}

void ExportProject(const std::string& path, float, uint8_t, int32_t) {
  ExportReliefProject(ReliefWorkFile, path);
}
void ExportCopy(const std::string& path, float, uint8_t, int32_t) {
  CopyReliefFile(ReliefWorkFile, path);
}
void ExportMesh(const std::string& path, float tolerance, uint8_t format, int32_t divisor) {
  ExportTriangleMesh(ReliefWorkFile, path, divisor, tolerance, format);
}
void ExportPcxImage(const std::string& path, float, uint8_t, int32_t) {
  ExportPcx(ReliefWorkFile, path);
}
void ExportBmpImage(const std::string& path, float, uint8_t, int32_t) {
  ExportBmp(ReliefWorkFile, path);
}
void ExportPatches(const std::string& path, float tolerance, uint8_t format, int32_t divisor) {
  ExportBezierPatches(ReliefWorkFile, path, divisor, tolerance, format, 0);
}

constexpr int32_t SurfaceDivisor = 6;

struct FileKindRow {
  const char* extension;  // upper case, with the dot
  Importer import;        // null: not a source
  bool checksGridSteps;   // a source drawn onto a grid with the steps
  Exporter exportTo;      // null: not a target
  bool checksTolerance;   // a target fitted within the export tolerance
  uint8_t format;         // the surface writer's format
  int32_t divisor;        // the surface writer's coarse blocks per side
};

constexpr FileKindRow FileKinds[] = {
    {".QRP", ImportProject, false, ExportProject, false, 0, 0},
    {".QRL", ImportCopy, false, ExportCopy, false, 0, 0},
    {".ISO", ImportNcProgram, true, nullptr, false, 0, 0},
    {".ASC", ImportPoints, true, nullptr, false, 0, 0},
    {".STL", ImportStlMesh, true, ExportMesh, true, MeshFormatStl, SurfaceDivisor},
    {".DXF", ImportDxfFaces, true, ExportMesh, true, MeshFormatDxf, SurfaceDivisor},
    {".PCX", ImportPcxImage, false, ExportPcxImage, false, 0, 0},
    {".BMP", ImportBmpImage, false, ExportBmpImage, false, 0, 0},
    {".VBI", nullptr, false, ExportPatches, true, PatchFormatVbi, SurfaceDivisor},
    {".VDA", nullptr, false, ExportPatches, true, PatchFormatVda, SurfaceDivisor},
};

// The row of an extension, null when the job does not know it.
const FileKindRow* FileKindFor(const std::string& extension) {
  for (const FileKindRow& row : FileKinds)
    if (extension == row.extension) return &row;
  return nullptr;
}

}  // namespace

void ClearJobParameters() { JobParameters = JobParameterRecord{}; }

void SetJobDefaults(JobParameterRecord& job) {
  job = JobParameterRecord{};
  job.stepX = 0.05f;
  job.stepY = 0.05f;
  job.directionOption = 2.0f;
  job.editOperation = 0;
  job.edit = DefaultEditParameters;
  job.exportTolerance = 0.1f;
}

float ParseJobNumber(const std::string& raw) {
  std::string v = raw;
  size_t comma = v.find(',');
  if (comma != std::string::npos) v[comma] = '.';
  // sign? digits+ ('.' digits+)? ('E' sign? digits+)?, the whole value.
  size_t i = 0, n = v.size();
  if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
  size_t start = i;
  while (i < n && IsDigit(v[i])) ++i;
  if (i == start) return 0;
  if (i < n && v[i] == '.') {
    size_t f = ++i;
    while (i < n && IsDigit(v[i])) ++i;
    if (i == f) return 0;
  }
  if (i < n && v[i] == 'E') {
    ++i;
    if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
    size_t e = i;
    while (i < n && IsDigit(v[i])) ++i;
    if (i == e) return 0;
  }
  if (i != n) return 0;
  // Read in extended precision, stored as a float; a value beyond the float range is no number.
  long double x = std::strtold(v.c_str(), nullptr);
  if (!(std::fabs(x) <= (long double)std::numeric_limits<float>::max())) return 0;
  return float(x);
}

void ParseJobLine(const std::string& raw, JobParameterRecord& job) {
  size_t first = 0;
  while (first < raw.size() && raw[first] == ' ') ++first;
  if (first == raw.size()) return;
  if (raw[first] == '[' || raw[first] == ';') return;
  std::string line = raw.substr(first);
  UpperCaseString(line);

  const KeyRow* row = nullptr;
  for (const KeyRow& k : KeyTable) {
    if (line.compare(0, std::strlen(k.letters), k.letters) == 0) {
      row = &k;
      break;
    }
  }
  if (!row) return;

  // The value: after the first '=', leading blanks dropped, up to a blank, ';' or the end.
  std::string value;
  size_t eq = line.find('=');
  if (eq != std::string::npos) {
    size_t b = eq + 1;
    while (b < line.size() && line[b] == ' ') ++b;
    size_t e = line.find_first_of(" ;", b);
    value = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
  }

  if (row->key == JobKey::Quelle)
    job.sourcePath = value;
  else if (row->key == JobKey::Ziel)
    job.targetPath = value;
  else
    *NumberField(job, row->key) = ParseJobNumber(value);
}

void ReadJobFile() {
  SetJobDefaults(JobParameters);
  TextFile file;
  BindFile(file, JobFileName);
  if (!OpenTextFile(file)) return;
  // The first line is parsed even when the file is empty.
  std::string line;
  do {
    ReadTextLine(file, line, MaxJobLine);
    ParseJobLine(line, JobParameters);
  } while (!TextEof(file) && PendingIoResult() == 0);
  CloseFileRecord(file);
}

uint16_t ResultCodeFor(int16_t state) {
  if (state == 0) return 0;
  if (state >= 900 && state <= 999) return uint16_t(state - 900);
  return 1;  // any other failure: the job was not carried out
}

void ImportSource(const std::string& path, float stepX, float stepY, float directionOption) {
  LastImportRows = ImportedRows{};
  // A FIFO would block the open for ever, a device or a folder holds no source: like a missing
  // source, refused before anything is opened.
  if (!WorkFileExists(path) || !NativeRegularFileExists(path)) {
    ResultState = StateNoSource;
    return;
  }
  const FileKindRow* kind = FileKindFor(ExtensionOf(path));
  if (kind == nullptr || kind->import == nullptr) {
    ResultState = StateNoSource;
    return;
  }
  // Vector, point and mesh sources are rasterised with the grid steps, so those are checked.
  if (kind->checksGridSteps && !(InUnitRange(stepX) && InUnitRange(stepY))) {
    ResultState = StateBadGridStep;
    return;
  }
  kind->import(path, stepX, stepY, directionOption);
  // An import that ended without a relief beyond its header (an image the importer refused, a
  // project or relief of no rows) leaves nothing to work on: the later stages do not run.
  // (A folder that could not be read is that failure, not a missing relief.)
  if (ResultState == 0 && !ReliefExists(ReliefWorkFile) && ResultState == 0)
    ResultState = StateNoRelief;
}

int EditOperationNumber(float editOperation) {
  // Round to a 64-bit integer, halves to even. Floats of 2^63 and more are multiples of 256, so
  // their low 8 bits are 0.
  long double r = std::nearbyint((long double)editOperation);
  if (!(r > 0)) return -1;  // 0, negative (and NaN): no operation
  if (r >= 9223372036854775808.0L) return 0;
  return int(uint64_t(r) & 0xFF);
}

bool RunEditStep(float editOperation, const EditParameters& edit) {
  const int op = EditOperationNumber(editOperation);
  if (op < 0) return false;
  ApplyEditOperation(uint8_t(op), edit);
  return true;
}

void ExportTarget(const std::string& path, float tolerance) {
  if (!ReliefExists(ReliefWorkFile)) {
    if (ResultState == 0) ResultState = StateNoRelief;  // else the folder could not be read
    return;
  }
  const FileKindRow* kind = FileKindFor(ExtensionOf(path));
  if (kind == nullptr || kind->exportTo == nullptr) {
    ResultState = StateBadTarget;
    return;
  }
  // Surface exports work within the tolerance, so it is checked for them alone.
  if (kind->checksTolerance && !InUnitRange(tolerance)) {
    ResultState = StateBadExportTolerance;
    return;
  }
  kind->exportTo(path, tolerance, kind->format, kind->divisor);
}

uint16_t RunConversion(const JobParameterRecord& job) {
  if (!job.sourcePath.empty())
    ImportSource(job.sourcePath, job.stepX, job.stepY, job.directionOption);
  if (ResultState == 0) RunEditStep(job.editOperation, job.edit);
  if (ResultState == 0 && !job.targetPath.empty())
    ExportTarget(job.targetPath, job.exportTolerance);
  return ResultCodeFor(ResultState);
}

}  // namespace rg
