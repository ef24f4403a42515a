#pragma once
// Shared pieces of the command line for people (convert, info): the table of file kinds, the
// options of a conversion, number and text helpers, the progress bar and the scratch directory.
// Only src/cli/command_line.cpp calls in here; the batch run never does.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "heightmap/cli_formats.h"
#include "ops/edit.h"

namespace rg {
struct ProgressEvent;
}

namespace rg::cli {

namespace fs = std::filesystem;

inline constexpr int UsageStatus = 64;  // a malformed command line; distinct from every code

// ---- file kinds ------------------------------------------------------------------------------

struct ConvertOptions;

// One row per extension the command line knows. A new kind is one more row: its import or
// export function when the job's dispatch does not serve it, and what its options mean for it.
struct FileKind {
  const char* extension;          // upper case, with the dot
  const char* what;               // for the usage text
  bool source = false;            // may be converted from
  bool target = false;            // may be converted to
  bool rasterised = false;        // a source drawn onto a grid: --step applies
  bool pointList = false;         // --direction applies
  bool surface = false;           // a target fitted within --tolerance
  const char* counted = nullptr;  // what the exporter counts: "faces" or "patches"
  double bytesPerCount = 0;       // about this many bytes a face or patch in the target
  // Own stages for kinds the job does not know; null: the job's ImportSource / ExportTarget.
  void (*import)(const std::string& path, const ConvertOptions& o) = nullptr;
  void (*exportTo)(const std::string& path, const ConvertOptions& o) = nullptr;
};

const std::vector<FileKind>& FileKinds();
// The stages of the height maps, bounded meshes and the preview (height_map_kinds.cpp).
void ImportHeightMap(const std::string& path, const ConvertOptions& o);
// .ASC: an Esri grid (first word ncols) as a terrain, any other as the job's point list.
void ImportAscii(const std::string& path, const ConvertOptions& o);
bool ImportedEsriGrid();  // the last ImportAscii read a grid (its step is the file's own)
// --size and --z-scale on the relief a source without its own reader gave (the work file).
void SizeImportedRelief(const ConvertOptions& o);
void ExportOwnKind(const std::string& path, const ConvertOptions& o);
void ExportMesh(const std::string& path, const ConvertOptions& o);  // bounded or the job's
const FileKind* SourceKind(const std::string& extension);           // null when not a source kind
const FileKind* TargetKind(const std::string& extension);           // null when not a target kind
std::string KindList(bool sources);                                 // ".QRL .QRP ..."

// ---- options ---------------------------------------------------------------------------------

struct ConvertOptions {
  std::string source, target;
  float stepX = 0.05f, stepY = 0.05f;
  float direction = 2.0f;
  float tolerance = 0.1f;
  int operation = 0;
  std::string operationName;
  EditParameters edit = DefaultEditParameters;  // --close-gaps, --scale, --zero
  std::string keepWork;
  bool quiet = false;
  bool summary = true;  // the closing line on stdout (off where a command loads its source)
  bool stepGiven = false, directionGiven = false, toleranceGiven = false;
  int threads = 0;  // 0: the default count
  // many files at once
  std::string toExtension;  // --to: upper case with the dot; empty for SOURCE TARGET
  std::string toSuffix;     // --to as given, with the dot: the targets' extension
  std::string outDir;
  int jobs = 0;
  std::vector<std::string> sources;
  std::vector<std::string> passOn;  // the options as given, for the per-file processes
  CliFormatOptions formats;         // height maps, bounded meshes, the preview (src/heightmap/)
};

// Parses argv[first..] of `convert`. Returns -1 when the conversion should run, else the exit
// status (0 after --help, UsageStatus after a mistake, with the message printed).
int ParseConvert(int argc, char** argv, int first, ConvertOptions& o);

// ---- text ------------------------------------------------------------------------------------

std::optional<float> ParseNumber(const std::string& text);
std::optional<std::vector<float>> ParseList(const std::string& text, size_t minCount,
                                            size_t maxCount);
std::string Num(double v);  // %.6g, "not a number" for NaN
std::string UpperExtension(const std::string& name);
std::string SizeText(uintmax_t bytes);
std::string DurationText(double seconds);  // "0.51 s", "31 s", "2 min 05 s"
// "reliefgate: PROBLEM" and "see 'reliefgate HELP --help'" on stderr; returns UsageStatus.
int UsageError(const std::string& problem, const char* help);
void Warn(const std::string& text);  // "reliefgate: warning: TEXT" on stderr
// Whether both paths name one existing file (device and inode, so also through links).
bool SameFile(const fs::path& a, const fs::path& b);
// The words for a failed conversion's state (ResultState) and the reader's note.
std::string Explain(int16_t state, const ConvertOptions& o, const std::string& note);

// ---- progress bar ----------------------------------------------------------------------------

using rg::ProgressEvent;

struct ProgressBar {
  bool enabled = false;
  std::string stage;
  std::chrono::steady_clock::time_point stageStart, phaseStart, lastDraw;
  float shown = -1.0f;     // percent last drawn in this phase
  double rate = 0;         // smoothed percent per second of this phase
  double lastSeconds = 0;  // phase time at the last rate sample
  float lastPercent = 0;
  bool drawn = false;

  void Stage(const std::string& name);  // ends the stage before at 100 % and starts this one
  void Event(const ProgressEvent& ev);
  void Finish();  // ends the current stage at 100 % on its own line
  void Clear();   // removes a half-drawn line (before an error or the interrupt line)
  void Draw(float percent, bool force);
};

// ---- conversion ------------------------------------------------------------------------------

// An upper estimate of the bytes of a surface target of the relief in reliefFile, from samples
// exported into the folder scratch; 0 when the target cannot reach limit bytes (then nothing is
// exported) or nothing could be sampled. progress receives 0 when the sampling starts, then the
// percent done after each sample.
double EstimateTargetBytes(const FileKind& kind, const ConvertOptions& o,
                           const std::string& reliefFile, const fs::path& scratch, double limit,
                           const std::function<void(float)>& progress);

// Puts the finished file from in the place of the target to, in one step (replace_target.cpp):
// to is then either the file it was or the complete new one. false with the reason in problem.
bool ReplaceTarget(const fs::path& from, const fs::path& to, std::string& problem);

int ConvertOne(const ConvertOptions& o);
int ConvertMany(const ConvertOptions& o, const char* self);
int Info(int argc, char** argv);

// Process-wide: what a quit signal must undo, and how the process then ends.
void InstallInterruptHandling();
void SetInterruptScratch(const fs::path& dir, bool remove);  // empty path: nothing to remove

}  // namespace rg::cli
