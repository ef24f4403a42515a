// One conversion: checks that need no work first (source, kinds, the target's folder), then the
// job's stages in a scratch folder, the warnings a person should see, delivery of the target and
// the summary line.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "cli/cli.h"
#include "display/display.h"
#include "display/notes.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "job/job.h"
#include "ops/edit.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/relief_file.h"

namespace rg::cli {

namespace {

using Clock = std::chrono::steady_clock;

// ---- interrupt -------------------------------------------------------------------------------

struct Interrupt {
  fs::path scratch;    // removed whole
  fs::path ownFolder;  // removed whole too (the output folder inside a kept work folder)
  ProgressBar* bar = nullptr;
} Pending;

// Runs inside EndProcess after a quit: the conversion's own files go, the person is told, and
// the exit status is the one shells give a program ended by that signal.
void EndAfterInterrupt() {
  std::error_code ec;
  if (!Pending.ownFolder.empty()) fs::remove_all(Pending.ownFolder, ec);
  if (!Pending.scratch.empty()) fs::remove_all(Pending.scratch, ec);
  if (Pending.bar != nullptr) Pending.bar->Clear();
  std::fputs("reliefgate: interrupted: no target written\n", stderr);
  std::fflush(nullptr);
  const int signal = QuitSignal() != 0 ? QuitSignal() : SIGTERM;
  std::_Exit(128 + signal);
}

// ---- the work folder -------------------------------------------------------------------------

constexpr const char* WorkMarker = ".reliefgate-work";

fs::path MakeTempFolder(const fs::path& in, const char* prefix, std::string& problem) {
  std::string pattern = (in / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    problem = "cannot create a scratch folder in " + in.string() + ": " + std::strerror(errno);
    return {};
  }
  return fs::path(buf.data());
}

// The folder one conversion works in. A scratch folder is ours and removed at the end. A kept
// folder (--keep-work) must be new, empty, or one an earlier conversion marked as its own: the
// conversion replaces work files there, so it must not be a folder of the person's files.
struct WorkFolder {
  fs::path path, output;
  bool keep = false;
  fs::path caller;

  bool Enter(const std::string& keepDir, std::string& problem) {
    std::error_code ec;
    caller = fs::current_path(ec);
    if (!keepDir.empty()) {
      keep = true;
      path = fs::absolute(keepDir, ec);
      const bool existed = fs::exists(path, ec);
      if (existed && !fs::is_directory(path, ec)) {
        problem = "--keep-work " + keepDir + " is not a folder";
        return false;
      }
      if (existed && !fs::is_empty(path, ec) && !fs::exists(path / WorkMarker, ec)) {
        problem = "--keep-work " + keepDir +
                  ": the folder holds files of its own; name a new or empty folder (or one "
                  "reliefgate kept work files in before)";
        return false;
      }
      fs::create_directories(path, ec);
      std::ofstream(path / WorkMarker) << "work files of reliefgate convert\n";
      if (!fs::exists(path / WorkMarker, ec)) {
        problem = "cannot create the work directory " + keepDir;
        return false;
      }
    } else {
      const char* tmp = std::getenv("TMPDIR");
      path = MakeTempFolder(tmp && *tmp ? tmp : "/tmp", "reliefgate-", problem);
      if (path.empty()) return false;
      Pending.scratch = path;
    }
    output = MakeTempFolder(path, "out-", problem);
    if (output.empty()) return false;
    Pending.ownFolder = output;
    if (chdir(path.c_str()) != 0) {
      problem = "cannot enter the work folder " + path.string();
      return false;
    }
    return true;
  }

  void Leave() {
    if (!caller.empty() && chdir(caller.c_str()) != 0) {
      // The caller's folder went away; what is ours is removed by absolute path.
    }
    std::error_code ec;
    if (!output.empty()) fs::remove_all(output, ec);
    if (!keep && !path.empty()) fs::remove_all(path, ec);
    Pending.ownFolder.clear();
    Pending.scratch.clear();
    path.clear();
  }
};

// Name for the converter's own file calls: the extension in upper case, the rest as given.
std::string WorkName(const fs::path& path) {
  const std::string base = path.filename().string();
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) return base;
  return base.substr(0, dot) + UpperExtension(base);
}

// Makes the source readable under its work name in the work folder. Nothing there is removed or
// replaced unless it is a link an earlier conversion left in its own marked folder.
bool PlaceSource(const WorkFolder& work, const fs::path& source, const std::string& name,
                 std::string& problem) {
  std::error_code ec;
  const fs::path at = work.path / name;
  const fs::file_status st = fs::symlink_status(at, ec);
  if (fs::exists(st)) {
    if (fs::equivalent(at, source, ec) && !fs::is_symlink(st)) return true;  // the source itself
    if (!(work.keep && fs::is_symlink(st) && fs::exists(work.path / WorkMarker, ec))) {
      problem = "the work folder " + work.path.string() + " already holds " + name +
                "; nothing there is replaced";
      return false;
    }
    fs::remove(at, ec);
  }
  fs::create_symlink(source, at, ec);
  if (ec) {
    problem = "cannot link the source into the work folder: " + ec.message();
    return false;
  }
  return true;
}

// ---- what the relief says --------------------------------------------------------------------

struct ReliefFacts {
  bool present = false;
  ReliefHeader header;      // as stored
  uint64_t rowsStored = 0;  // whole rows the file holds
};

ReliefFacts ReadFacts(const std::string& file) {
  ReliefFacts f;
  std::ifstream in(file, std::ios::binary);
  uint8_t b[ReliefHeaderBytes];
  if (!in.read(reinterpret_cast<char*>(b), ReliefHeaderBytes)) return f;
  f.present = true;
  DecodeReliefHeader(b, f.header);
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (!ec && f.header.columnCount > 0)
    f.rowsStored = (size - ReliefHeaderBytes) / 2 / f.header.columnCount;
  return f;
}

// A surface target of this size or more is worth a warning before it is written.
double LargeTarget() {
  const char* given = std::getenv("RG_WARN_TARGET_BYTES");  // for the tests
  if (given && *given) return std::strtod(given, nullptr);
  return 100.0 * 1048576;
}

void WarnAboutImport(const FileKind& kind, const ConvertOptions& o) {
  const ReliefFacts f = ReadFacts(ReliefWorkFile);
  if (!f.present) return;
  const ReliefHeader& h = f.header;
  // An image or project that ended early has a header of the rows it stored; the import tells
  // how many its source declared. A relief copied as it is may still hold fewer than it says.
  if (LastImportRows.stored > 0 && LastImportRows.stored < LastImportRows.declared)
    Warn("source ended after " + std::to_string(LastImportRows.stored) + " of " +
         std::to_string(LastImportRows.declared) + " rows");
  else if (f.rowsStored > 0 && f.rowsStored < h.rowCount)
    Warn("source ended after " + std::to_string(f.rowsStored) + " of " +
         std::to_string(h.rowCount) + " rows");
  // A grid's step is its own, and --size sets the step on purpose.
  const bool ownStep = ImportedEsriGrid() || o.formats.read.sizeGiven;
  if (kind.rasterised && !ownStep && (h.xStep != o.stepX || h.yStep != o.stepY))
    Warn("the grid step became " + Num(h.xStep) + " x " + Num(h.yStep) + " mm (asked for " +
         Num(o.stepX) + " x " + Num(o.stepY) + "): the source is wider than a relief row holds");
}

// Why an NC program that read to its end drew nothing: words in lower case are passed over.
std::string NoToolPathNote(const fs::path& source) {
  std::ifstream in(source, std::ios::binary);
  std::string line;
  for (int n = 0; n < 100000 && std::getline(in, line); ++n) {
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const char c = line[i], d = line[i + 1];
      if (c == '(' || c == ';') break;  // a comment
      if ((c == 'g' || c == 'x' || c == 'y' || c == 'z') && ((d >= '0' && d <= '9') || d == '-'))
        return "words in lower case are not read (write G1 X10, not g1 x10)";
    }
  }
  return "no cutting move: no G1, G2 or G3 move with X, Y and Z known";
}

// The NC reader takes a line of more than 255 characters as several; the line of the file that
// holds the reader's line k (both counted from 1).
int64_t FileLineOf(const fs::path& source, int64_t k) {
  std::ifstream in(source, std::ios::binary);
  int64_t readerLines = 0, fileLine = 0, length = 0;
  char c;
  while (in.get(c) && c != 26) {
    if (c == '\n') {
      ++fileLine;
      readerLines += length / 255 + 1;
      if (readerLines >= k) return fileLine;
      length = 0;
    } else if (c != '\r') {
      ++length;
    }
  }
  return fileLine + 1;
}

// A height in world millimetres, the Z origin included, as the world box of `info` has it.
double WorldHeight(const ReliefHeader& h, int16_t units) {
  return float((long double)units * h.zStep + (long double)h.zOrigin);
}

std::string CellsText(const ReliefHeader& h) {
  return std::to_string(h.columnCount) + " x " + std::to_string(h.rowCount) + " cells";
}

}  // namespace

// The quit handlers record the first signal; the clean-up turns it into the exit status.
void InstallInterruptHandling() {
  InstallQuitHandlers();
  SetQuitCleanup(EndAfterInterrupt);
}

namespace {

int Fail(int code, const std::string& why) {
  std::fprintf(stderr, "reliefgate: error %d: %s\n", code, why.c_str());
  return code;
}

// What a conversion is asked to do, once its names are checked.
struct Request {
  fs::path source, target;  // absolute
  const FileKind* from = nullptr;
  const FileKind* to = nullptr;
};

// The checks that need no work: the source, both kinds, the target's folder, the target not the
// source. 0 when the conversion may start, else the exit status, the cause told.
int CheckRequest(const ConvertOptions& o, Request& r) {
  constexpr int NoSourceCode = BatchResultCode(StateNoSource);
  std::error_code ec;
  r.source = fs::absolute(o.source, ec);
  r.target = fs::absolute(o.target, ec);
  const fs::file_status st = fs::status(r.source, ec);
  if (!fs::exists(st)) return Fail(NoSourceCode, "source file " + o.source + " does not exist");
  if (fs::is_directory(st))
    return Fail(NoSourceCode, o.source + " is a directory, not a source file");
  if (!fs::is_regular_file(st)) return Fail(NoSourceCode, o.source + " is not a regular file");
  r.from = SourceKind(UpperExtension(r.source.filename().string()));
  if (r.from == nullptr) return Fail(NoSourceCode, Explain(StateNoSource, o, ""));
  r.to = TargetKind(UpperExtension(r.target.filename().string()));
  if (r.to == nullptr) return Fail(BatchResultCode(StateBadTarget), Explain(StateBadTarget, o, ""));
  const fs::path folder = r.target.parent_path();
  const std::string folderName = fs::path(o.target).parent_path().string();
  if (!fs::is_directory(folder, ec))
    return Fail(1, "cannot write " + o.target + ": the folder " + folderName + " does not exist");
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return Fail(1, "cannot write " + o.target + ": no permission to write in " +
                       (folderName.empty() ? "." : folderName));
  if (fs::is_directory(r.target, ec)) return Fail(1, "the target " + o.target + " is a directory");
  // The same file under another name, through a hard link or a symbolic link, counts too.
  if (SameFile(r.source, r.target))
    return UsageError(o.source + " would be converted onto itself (" + o.target +
                          " is the same file); name another target",
                      "convert ");
  return 0;
}

void WarnAboutIgnoredOptions(const ConvertOptions& o, const Request& r) {
  if (o.stepGiven && !r.from->rasterised && !r.from->heightMap)
    Warn("--step is used by " + RasterisedKindList() + " sources only; ignored for " +
         std::string(r.from->extension));
  if (o.directionGiven && !r.from->pointList)
    Warn("--direction is used by " + PointListKindList() + " sources only; ignored for " +
         std::string(r.from->extension));
  if (o.toleranceGiven && !r.to->surface)
    Warn("--tolerance is used by " + SurfaceKindList() + " targets only; ignored for " +
         std::string(r.to->extension));
}

// The warning before a surface target that may be large; the estimate is a stage of its own on
// the bar when it takes a while, the exporters' reports kept off it.
void WarnAboutLargeTarget(const ConvertOptions& o, const Request& r, const WorkFolder& work,
                          ProgressBar& bar) {
  const ReliefFacts f = ReadFacts(ReliefWorkFile);
  if (!r.to->surface || !f.present) return;
  SetProgressObserver({});
  const double limit = LargeTarget();
  const double bytes =
      EstimateTargetBytes(*r.to, o, ReliefWorkFile, work.output.filename(), limit, [&bar](float p) {
        if (p == 0)
          bar.Stage("estimate");
        else if (bar.enabled)
          bar.Draw(p, false);
      });
  SetProgressObserver([&bar](const ProgressEvent& ev) { bar.Event(ev); });
  if (bytes > 0 && bytes >= limit)
    Warn("the target may be large: about " + SizeText(uintmax_t(bytes)) + " for " +
         CellsText(f.header) + " at tolerance " + Num(o.tolerance) +
         " mm; a coarser --tolerance makes it smaller (Ctrl-C stops)");
}

// Import, operation and export in the work folder, each while ResultState is still 0. Returns
// the stage that ran last, the one that failed if any did.
std::string RunStages(const ConvertOptions& o, const Request& r, const WorkFolder& work,
                      const std::string& sourceName, const std::string& targetName,
                      ProgressBar& bar) {
  SetDisplayArea(1024, 768);
  SilentMode = true;
  SetExportPauseHeld(false);  // no status display to hold after an export
  ClearImportNote();
  ClearExportCount();
  CleanUpWorkFiles();
  ResultState = 0;
  std::string stage = "import";
  bar.Stage("import");
  if (r.from->import) {
    r.from->import(sourceName, o);
  } else {
    ImportSource(sourceName, o.stepX, o.stepY, o.direction);
    if (ResultState == 0) SizeImportedRelief(o);  // --size, --z-scale
  }
  if (ResultState == 0) {
    bar.Finish();
    WarnAboutImport(*r.from, o);
  }
  if (ResultState == 0 && o.operation != 0) {
    stage = "operation";
    bar.Stage("operation");
    RunEditStep(float(o.operation), o.edit);
    if (ResultState == 0) bar.Finish();
  }
  if (ResultState == 0) {
    WarnAboutLargeTarget(o, r, work, bar);
    stage = "export";
    bar.Stage("export");
    if (r.to->exportTo)
      r.to->exportTo(targetName, o);
    else
      ExportTarget(targetName, o.tolerance);
  }
  return stage;
}

// Why a conversion that ended with this state failed, in a person's words.
std::string FailureText(int16_t state, const ConvertOptions& o, const Request& r,
                        const WorkFolder& work, const std::string& failedStage) {
  std::error_code ec;
  std::string note = ImportNote();
  if (state == StateNoVectors && note.empty()) note = NoToolPathNote(r.source);
  if (!note.empty() && ImportNoteLine() > 0)
    note = "line " + std::to_string(FileLineOf(r.source, ImportNoteLine())) + ": " + note;
  const bool writing =
      state == StateAborted || state == StateCreateFailed || state == StateTransferFailed;
  if (note.empty() && writing && fs::space(work.path, ec).available < 1048576 && !ec)
    note = "cannot write in " + work.path.string() + ": no space left on device";
  std::string why = Explain(state, o, note);
  // The file services' own states say what failed, not where: the stage and a likely cause.
  if (state >= StateOpenFailed) {
    why = "the " + failedStage + " failed: " + why;
    if (note.empty() &&
        (state == StateCloseFailed || state == StateCreateFailed || state == StateTransferFailed))
      why += " (is the disk full, or a file size limit reached?)";
  }
  return why;
}

// The summary of a delivered target, with the warning that it holds no faces or patches.
void Summarise(const ConvertOptions& o, const Request& r, const ReliefHeader& h,
               Clock::time_point started) {
  std::error_code ec;
  const int64_t count = ExportCount();
  if (r.to->counted && count == 0)
    Warn("relief of " + CellsText(h) + " gives nothing to mesh: the target holds no " +
         r.to->counted);
  std::string line = o.source + " -> " + o.target + ": " + std::to_string(h.rowCount) + " rows x " +
                     std::to_string(h.columnCount) + " columns, step " + Num(h.xStep) + " x " +
                     Num(h.yStep) + " mm, heights " + Num(WorldHeight(h, h.lowestHeight)) + " .. " +
                     Num(WorldHeight(h, h.highestHeight)) + " mm";
  if (r.to->counted && count >= 0) line += ", " + std::to_string(count) + " " + r.to->counted;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  line += ", " + SizeText(fs::file_size(r.target, ec)) + ", " + DurationText(seconds);
  if (o.summary) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int ConvertOne(const ConvertOptions& o) {
  const auto started = Clock::now();
  if (o.threads > 0) SetWorkerCount(o.threads);

  // What can be told without any work is told first.
  Request r;
  if (const int code = CheckRequest(o, r); code != 0) return code;
  WarnAboutIgnoredOptions(o, r);

  // The quit signals are caught before the scratch folder exists, so that it is always removed.
  InstallInterruptHandling();
  LoadFaultPointsFromEnvironment();  // tests only
  // A quit that came before the work ends the conversion before any file is made.
  if (QuitRequested()) EndProcess(255);
  WorkFolder work;
  std::string problem;
  if (!work.Enter(o.keepWork, problem)) {
    work.Leave();
    return Fail(1, problem);
  }
  const std::string sourceName = WorkName(r.source);
  const std::string targetName = work.output.filename().string() + "/" + WorkName(r.target);
  if (!PlaceSource(work, r.source, sourceName, problem)) {
    work.Leave();
    return Fail(1, problem);
  }

  ProgressBar bar;
  bar.enabled = !o.quiet && isatty(STDERR_FILENO);
  Pending.bar = &bar;
  SetProgressObserver([&bar](const ProgressEvent& ev) { bar.Event(ev); });
  const std::string lastStage = RunStages(o, r, work, sourceName, targetName, bar);
  ReleaseHeldReliefGrid();  // a relief the estimate loaded for an export that did not run
  // A quit after the last poll of the stages still ends the conversion.
  PollAbort();
  const int16_t state = ResultState;
  int code = ResultCodeFor(state);
  if (code == 0)
    bar.Finish();
  else
    bar.Clear();
  Pending.bar = nullptr;
  SetProgressObserver({});
  ResetFileChannels();

  std::string why;
  if (code == 0 && !ReplaceTarget(targetName, r.target, why)) code = 1;
  if (code != 0 && why.empty()) why = FailureText(state, o, r, work, lastStage);
  const ReliefFacts facts = ReadFacts(ReliefWorkFile);
  DeleteWorkFile(ReliefBackupFile);
  ResultState = 0;
  work.Leave();

  if (code != 0) return Fail(code, why);
  Summarise(o, r, facts.header, started);
  return 0;
}

}  // namespace rg::cli

namespace rg::cli {

void SetInterruptScratch(const fs::path& dir, bool remove) {
  Pending.scratch = remove ? dir : fs::path();
}

}  // namespace rg::cli
