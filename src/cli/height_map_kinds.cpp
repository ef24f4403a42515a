// The stages of the command line's own kinds (src/heightmap/): PNG and TIFF height maps in and
// out, the error-bounded meshes and the preview. Their failures become the job's states, with
// the words in the note, so that the conversion reports them like any other.
#include <cstdio>

#include "cli/cli.h"
#include "display/notes.h"
#include "files/workfiles.h"
#include "job/job.h"
#include "platform/globals.h"

namespace rg::cli {

namespace {

constexpr const char* HeightMapRelief = "HEIGHTMAP.QRL";

// A status code that is the result code of one of the job's batch errors becomes that error;
// any other failure is a failed import or a failed write.
void Refuse(const HeightMapStatus& st, bool importing) {
  ResultState = importing ? StateAborted : StateTransferFailed;
  for (int16_t state : {StateBadGridStep, StateBadTarget, StateBadExportTolerance, StateNoRelief})
    if (st.code == BatchResultCode(state)) ResultState = state;
  SetImportNote(st.message);
}

}  // namespace

void ImportHeightMap(const std::string& path, const ConvertOptions& o) {
  CliFormatOptions f = o.formats;
  f.read.stepGiven = o.stepGiven;
  f.read.stepX = o.stepX, f.read.stepY = o.stepY;
  const HeightMapStatus st = PrepareCliSource(path, f, HeightMapRelief);
  if (!st.Ok()) return Refuse(st, true);
  if (!st.warning.empty()) Warn(st.warning);
  // The relief file goes the way of any .QRL source.
  ImportSource(HeightMapRelief, o.stepX, o.stepY, o.direction);
  std::remove(HeightMapRelief);
}

namespace {
bool GridImported = false;
}  // namespace

bool ImportedEsriGrid() { return GridImported; }

void ImportAscii(const std::string& path, const ConvertOptions& o) {
  GridImported = IsEsriGridFile(path);
  if (GridImported) return ImportHeightMap(path, o);
  ImportSource(path, o.stepX, o.stepY, o.direction);
  if (ResultState == 0) SizeImportedRelief(o);
}

void SizeImportedRelief(const ConvertOptions& o) {
  std::string problem;
  if (!SizeReliefFile(ReliefWorkFile, o.formats, problem)) Refuse({1, problem}, true);
}

void ExportOwnKind(const std::string& path, const ConvertOptions& o) {
  int64_t count = -1;
  const HeightMapStatus st = WriteCliTarget(ReliefWorkFile, path, o.formats, o.tolerance, count);
  if (!st.Ok()) return Refuse(st, false);
  if (count >= 0) SetExportCount(count);
}

void ExportMesh(const std::string& path, const ConvertOptions& o) {
  if (o.formats.meshBounded) return ExportOwnKind(path, o);
  ExportTarget(path, o.tolerance);  // the converter's own block mesh
}

}  // namespace rg::cli
