// The job as a transaction. The rules below hold for every job the converter runs in a folder;
// each is proved by the tests that name it (tests/faults/test_transaction.cpp; for failures at
// every write, create, rename and poll tests/faults/test_fault_loops.cpp; for what a kill or a
// power cut may leave tests/faults/test_crash.cpp).
//
//  1. One job at a time. Before it reads the job file, a converter takes an exclusive lock (flock)
//     on "MorvexDa.LCK" in the job folder and holds it until the process ends (the kernel drops
//     it then, a kill included). A second converter waits for it, up to LockWaitMs; if the wait
//     runs out it reports code 1 and changes nothing else.
//  2. Identity by file. Before anything is written, the source and the target are opened and
//     compared by device and inode -- and a target that is a link into the folder by the name it
//     points to -- with the job folder's own files: the work files, the kept relief, the job file
//     and the lock. The same file is refused: code 3 for a source, 7 for a target.
//  3. No work file is written through a symbolic link: a work file name that is a link gets a
//     file of its own before it is written; the link stays what the rollback puts back.
//  4. Before the first stage that may change the relief (an import or an operation), the relief
//     found is recorded durably: a second name "RELAR0.KEP" of "RELAR0.TMR" (a copy where the file
//     system has no hard links), or, where there was none, the mark "RELAR0.NEU"; then the folder
//     is synced. No stage changes the kept file through any of its names. A job whose only change
//     is operation 7 or 8 (they rewrite the 128-byte header alone) keeps just the header found, as
//     "RELAR0.KOP" (written beside, synced, renamed into place, folder synced).
//  5. Commit before report, durably. A job that succeeded syncs every file it wrote and leaves,
//     and their folders; writes the complete new job file beside the old one and syncs it; then
//     removes "RELAR0.KEP" (or "RELAR0.NEU", "RELAR0.KOP") and syncs the folder. That removal is
//     the commit: from then on the new relief stands. Only then is the result line published
//     (rule 6).
//  6. The result line cannot tear. The new job file replaces the old one by one rename, then the
//     folder is synced: a reader sees the old job file or the complete new one, never a mix. A
//     job file that cannot be read in full or written stays as it is, and the job then counts as
//     failed (rule 7): a result line that cannot be written never stands over a rolled-back
//     relief, and "FEHLER=0" never stands before the commit.
//  7. A job that fails, or is quit, puts the relief found back before it reports: the kept name
//     is renamed over "RELAR0.TMR" (or a relief made where there was none is removed, or the header
//     kept is written back and synced), the folder synced, the record removed. A rollback that
//     cannot be completed reports code 1 and leaves its record, so that the next job completes it
//     (rule 8).
//  8. Recovery. Every job, under the lock and before anything else, completes the rollback of a
//     job that never ended (a record of rule 4 found) and removes every temporary file a killed
//     process left. So after a kill or a power cut the next job finds either the state before the
//     killed job or its committed one, and no temporary file.
//
// The one window: a kill or power cut after the commit and before the rename of rule 6 leaves the
// new relief and no result line (the caller sees no result; the relief is the job's).
//
// Syncing can be switched off with RG_NO_SYNC=1 (then rules 4 to 7 hold against a killed
// process, not against a power cut).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/display.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "job/job.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {

namespace {

// The folder's own files, which no source or target may be (rule 2).
constexpr const char* OwnFiles[] = {
    JobFileName,        ReliefWorkFile, ReliefBackupFile, SecondReliefFile,
    SecondReliefBackup, UndoReliefFile, VectorWorkFile1,  VectorWorkFile2,
    KeptReliefFile,     KeptHeaderFile, NoReliefMarker,   JobLockFile,
};
// The work files the stages write, never through a link (rule 3).
const std::vector<std::string> LinkFreeNames = {
    ReliefWorkFile,  ReliefBackupFile, SecondReliefFile, SecondReliefBackup, UndoReliefFile,
    VectorWorkFile1, VectorWorkFile2,  KeptReliefFile,   KeptHeaderFile,     NoReliefMarker,
};

bool EntryExists(const char* name) { return IdentifyEntry(name).exists; }

// ---- the relief found (rules 4 and 7) ----------------------------------------------------

struct ReliefKeep {
  bool active = false;
  bool hadRelief = false;   // "RELAR0.TMR" existed when the job started
  bool headerOnly = false;  // only its header is kept, in "RELAR0.KOP"
  // Work files of the operations that this job, not an earlier run, may leave.
  bool hadGapWork = false, hadGapBackup = false;
} Keep;

// A copy of the relief work file under the kept name, for file systems without hard links: written
// beside, synced, renamed into place.
bool CopyToKeptName() {
  const std::string from = NativePath(ReliefWorkFile);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string temp;
  const int out = CreateTemporaryBeside(KeptReliefFile, temp);
  bool ok = out >= 0 && CopyFileData(in, out) && SyncDescriptor(out);
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (ok) ok = ReplaceFile(temp, KeptReliefFile);
  if (!ok && out >= 0) RemoveFileName(temp);
  return ok;
}

constexpr size_t HeaderBytes = 128;

// The header found, beside the relief work file (a regular file of a whole header at least);
// false when there is none such, or it could not be kept.
bool KeepHeader() {
  struct stat st;
  const std::string path = NativePath(ReliefWorkFile);
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size < off_t(HeaderBytes))
    return false;
  uint8_t header[HeaderBytes];
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const bool read = ::pread(in, header, HeaderBytes, 0) == ssize_t(HeaderBytes);
  ::close(in);
  std::string temp;
  const int out = read ? CreateTemporaryBeside(KeptHeaderFile, temp) : -1;
  if (out < 0) return false;
  bool ok = !FaultHit(FaultKind::Write) && WriteDescriptor(out, header, HeaderBytes, 0) &&
            SyncDescriptor(out);
  if (::close(out) != 0) ok = false;
  if (ok) ok = ReplaceFile(temp, KeptHeaderFile);
  if (!ok) RemoveFileName(temp);
  return ok;
}

// Writes the kept header back over the relief work file's first 128 bytes and syncs it; a kept
// header of any other length is no record (it was never renamed into place whole).
bool RestoreHeader() {
  const std::string kept = NativePath(KeptHeaderFile), path = NativePath(ReliefWorkFile);
  uint8_t header[HeaderBytes + 1];
  const int in = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const ssize_t got = ::pread(in, header, sizeof header, 0);
  ::close(in);
  if (got != ssize_t(HeaderBytes)) return true;
  const int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (out < 0) return false;
  bool ok = WriteDescriptor(out, header, HeaderBytes, 0) && SyncDescriptor(out);
  if (::close(out) != 0) ok = false;
  return ok;
}

bool BeginReliefKeep(bool headerOnly) {
  Keep = ReliefKeep{};
  if (headerOnly && KeepHeader()) {
    if (!SyncFolder(".")) {
      RemoveFileName(KeptHeaderFile);
      return false;
    }
    Keep.hadRelief = Keep.headerOnly = Keep.active = true;
    return true;
  }
  Keep.hadGapWork = NativeFileExists(SecondReliefFile);
  Keep.hadGapBackup = NativeFileExists(SecondReliefBackup);
  Keep.hadRelief = EntryExists(ReliefWorkFile);
  if (Keep.hadRelief) {
    if (!LinkFile(ReliefWorkFile, KeptReliefFile) && !CopyToKeptName()) return false;
    if (!KeepFileContents(KeptReliefFile)) {
      RemoveFileName(KeptReliefFile);
      return false;
    }
  } else {
    FileRecord mark;
    AssignFile(mark, NoReliefMarker);
    IoResult();
    RewriteFile(mark, 1);
    if (IsFileOpen(mark)) CloseFile(mark);
    if (IoResult() != 0) {
      RemoveFileName(NoReliefMarker);
      return false;
    }
  }
  if (!SyncFolder(".")) {
    ForgetKeptFiles();
    RemoveFileName(Keep.hadRelief ? KeptReliefFile : NoReliefMarker);
    return false;
  }
  Keep.active = true;
  return true;
}

// Puts the relief found back (rule 7); false when that could not be completed -- the record of
// rule 4 then stays for the next job.
bool RollBackRelief() {
  if (!Keep.active) return true;
  Keep.active = false;
  ForgetKeptFiles();
  ForgetWrittenFiles();
  if (!Keep.hadGapWork) RemoveFileName(SecondReliefFile);
  if (!Keep.hadGapBackup) RemoveFileName(SecondReliefBackup);
  if (Keep.headerOnly) return RestoreHeader() && RemoveFileName(KeptHeaderFile) && SyncFolder(".");
  if (Keep.hadRelief) return ReplaceFile(KeptReliefFile, ReliefWorkFile) && SyncFolder(".");
  return RemoveFileName(ReliefWorkFile) && SyncFolder(".") && RemoveFileName(NoReliefMarker) &&
         SyncFolder(".");
}

// The commit (rule 5): the record of the relief found goes.
bool CommitRelief() {
  if (!Keep.active) return true;
  Keep.active = false;
  ForgetKeptFiles();
  const char* record = Keep.headerOnly  ? KeptHeaderFile
                       : Keep.hadRelief ? KeptReliefFile
                                        : NoReliefMarker;
  return RemoveFileName(record) && SyncFolder(".");
}

// ---- the result line (rule 6) ------------------------------------------------------------

// The new job file, complete, in a temporary file beside the job file (behind it, if the job
// file is a link): the job file up to and including the first "FEHLER=" (found as the 7-byte
// window of upper-cased bytes), or all of it followed by CR LF "FEHLER=", then the code and CR LF.
// false (and no temporary file) when the job file cannot be read in full, may not be written, or
// the new one cannot be written and synced.
bool PrepareResultLine(uint16_t code, std::string& temp, std::string& jobPath) {
  std::string path = NativePath(JobFileName);
  if (path.empty()) return false;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    struct stat entry;
    if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) path = real;
    std::free(real);
  }
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  // A job file the converter may not write stays as it is, as it would if written in place.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), W_OK) != 0 ||
      FaultHit(FaultKind::Create)) {
    ::close(in);
    return false;
  }
  const int out = CreateTemporaryBeside(path, temp);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char window[7];
  std::memset(window, ' ', sizeof window);
  bool found = false, ok = true;
  uint64_t at = 0;
  uint8_t block[4096];
  while (ok && !found) {
    const ssize_t got = ::pread(in, block, sizeof block, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    ssize_t keep = got;
    for (ssize_t i = 0; i < got; ++i) {
      char c = char(block[i]);
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
      std::memmove(window, window + 1, 6);
      window[6] = c;
      if (std::memcmp(window, ResultKey, 7) == 0) {
        found = true;
        keep = i + 1;
        break;
      }
    }
    ok = !FaultHit(FaultKind::Write) && WriteDescriptor(out, block, size_t(keep), at);
    at += uint64_t(keep);
  }
  ::close(in);
  std::string text = found ? std::string() : std::string("\r\n") + ResultKey;
  text += std::to_string(code) + "\r\n";
  ok = ok && !FaultHit(FaultKind::Write) && WriteDescriptor(out, text.data(), text.size(), at);
  ok = ok && ::fchmod(out, st.st_mode & 07777) == 0 && SyncDescriptor(out);
  if (::close(out) != 0) ok = false;
  if (!ok) RemoveFileName(temp);
  jobPath = path;
  return ok;
}

bool PublishResultLine(const std::string& temp, const std::string& jobPath) {
  if (!RenameOver(temp, jobPath)) {
    RemoveFileName(temp);
    return false;
  }
  SyncFolderOf(jobPath);
  return true;
}

// ---- the start of a job (rules 1, 2, 8) --------------------------------------------------

// Where the lock wait is shortened (tests only).
uint32_t LockWait() {
  const char* v = std::getenv("RG_LOCK_WAIT_MS");
  return v ? uint32_t(std::strtoul(v, nullptr, 10)) : LockWaitMs;
}

// A quit ends the job wherever it is: the relief the job found is put back, and the backup goes
// as at every end of a run.
void RollBackReliefOnQuit() {
  RollBackRelief();
  RemoveFileName(ReliefBackupFile);
}

}  // namespace

bool WriteResultCode(uint16_t code) {
  std::string temp, jobPath;
  return PrepareResultLine(code, temp, jobPath) && PublishResultLine(temp, jobPath);
}

bool RecoverInterruptedJob() {
  if (EntryExists(KeptHeaderFile)) {
    if (!(RestoreHeader() && RemoveFileName(KeptHeaderFile) && SyncFolder("."))) return false;
  }
  if (EntryExists(KeptReliefFile)) {
    if (!(ReplaceFile(KeptReliefFile, ReliefWorkFile) && SyncFolder("."))) return false;
  } else if (EntryExists(NoReliefMarker)) {
    if (!(RemoveFileName(ReliefWorkFile) && SyncFolder("."))) return false;
  }
  return RemoveFileName(NoReliefMarker) && RemoveTemporaryFiles(".");
}

std::vector<FileIdentity> WorkFileIdentities() {
  std::vector<FileIdentity> ids;
  for (const char* name : OwnFiles) {
    for (const FileIdentity& id : {IdentifyFile(name), IdentifyEntry(name)})
      if (id.exists) ids.push_back(id);
  }
  return ids;
}

bool IsWorkFileAlias(const std::string& path, const std::vector<FileIdentity>& ids) {
  const FileIdentity opened = IdentifyOpenedFile(path), entry = IdentifyEntry(path);
  for (const FileIdentity& id : ids)
    if ((opened.exists && opened == id) || (entry.exists && entry == id)) return true;
  const std::string dest = LinkDestinationInFolder(path);
  if (!dest.empty())
    for (const char* name : OwnFiles)
      if (EqualIgnoringCase(dest, name)) return true;
  return false;
}

void RunJob() {
  if (!WorkFileExists(JobFileName)) {
    // The result cannot be written: the open fails as every file failure does (a journal line),
    // and nothing is created.
    FileRecord file;
    BindFile(file, JobFileName);
    OpenRecordFile(file, 1, 2);
    uint8_t byte;
    ReadRecordsLong(file, &byte, 1);
    ResultState = 0;
    return;
  }
  // Rule 1: nothing is read or written before the lock is held.
  const int lock = LockFolderFile(JobLockFile, LockWait());
  if (lock < 0) {
    if (QuitRequested()) EndProcess(255);
    WriteResultCode(1);
    return;
  }
  ProtectFromLinks(LinkFreeNames);
  // Rule 8: what a killed job left goes first; if it cannot, nothing runs.
  if (!RecoverInterruptedJob()) {
    WriteResultCode(1);
    return;
  }
  // Rule 2 compares with the files as the job found them, before the clean-up removes some.
  const std::vector<FileIdentity> ownFiles = WorkFileIdentities();
  ClearJobParameters();
  CleanUpWorkFiles();
  SilentMode = true;
  ResultState = 0;
  ReadJobFile();
  ForgetWrittenFiles();
  const JobParameterRecord& job = JobParameters;
  if (!job.sourcePath.empty() && IsWorkFileAlias(job.sourcePath, ownFiles))
    ResultState = StateNoSource;
  else if (!job.targetPath.empty() && IsWorkFileAlias(job.targetPath, ownFiles))
    ResultState = StateBadTarget;
  uint16_t code = ResultCodeFor(ResultState);
  if (code == 0) {
    // Only an import or an operation changes the relief; a job that only exports keeps none.
    const int op = EditOperationNumber(job.editOperation);
    const bool changesRelief = !job.sourcePath.empty() || op > 0;
    const bool headerOnly = job.sourcePath.empty() && (op == 7 || op == 8);
    code = 1;  // the relief found could not be kept: nothing runs
    if (!changesRelief || BeginReliefKeep(headerOnly)) code = RunConversion(job);
  }
  // A quit that came after the last poll of the stages (during the pause after an export, say)
  // still ends the job without a result line.
  PollAbort();
  if (code == 0) {
    // Rule 5: everything durable, the new job file ready, then the commit, then the report.
    std::string temp, jobPath;
    if (SyncWrittenFiles() && SyncFolder(".") && PrepareResultLine(0, temp, jobPath)) {
      if (CommitRelief()) {
        PublishResultLine(temp, jobPath);
        return;
      }
      RemoveFileName(temp);
      code = 1;  // the record of the relief found could not be removed: the job is undone
    } else {
      // Not durable, or no way to report success: undone, and reported as failed if possible.
      if (!temp.empty()) RemoveFileName(temp);
      code = 1;
    }
  }
  // Rule 7: the relief found is back before the code is reported.
  if (!RollBackRelief()) code = 1;
  WriteResultCode(code);
}

int RunProcess() {
  InstallQuitHandlers();
  // A quit that came before the job started ends the run before any file is touched.
  if (QuitRequested()) EndProcess(255);
  SetDisplayArea(1024, 768);
  SilentMode = true;
  LoadFaultPointsFromEnvironment();
  SetQuitCleanup(RollBackReliefOnQuit);
  RunJob();
  DeleteWorkFile(ReliefBackupFile);
  WriteFaultCounts();
  return 0;
}

}  // namespace rg
