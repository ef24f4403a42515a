// The one way the command line puts a finished file in the person's place: in one step, so that
// the name holds either the file it held before or the complete new one, never a part of it.
//
// 1. The new file is made durable where it was written (fsync).
// 2. It is renamed over the target. Where the target lies on another file system, it is first
//    copied beside the target under a temporary name of its own (same folder, created with
//    O_EXCL), flushed (fsync) and closed, and that copy is renamed over the target; a failure
//    on the way removes the copy and leaves the target as it was.
// 3. The target's folder is synced, so that the rename survives a power cut.
// Every step goes through the platform's durable-file calls (syncing off with RG_NO_SYNC=1, as
// for the job; the crash simulator sees each of them).
// The new file takes the permission bits of the file it replaces (a new target: those of a file
// created with the process's umask).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "display/display.h"
#include "platform/platform.h"

namespace rg::cli {

namespace {

constexpr size_t CopyBlock = size_t(1) << 20;

// The system's text for an error in the words of our messages ("no space left on device").
std::string ErrorText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

// Copies from into a new file beside to (a temporary name of the platform's, created with
// O_EXCL) and renames it over to. errno on failure; the copy is then gone.
bool CopyBesideAndRename(const fs::path& from, const fs::path& to, const struct stat* old) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string beside;
  int out = -1;
  if (FaultHit(FaultKind::Create))  // a test's full disk (never set in a real run)
    errno = ENOSPC;
  else
    out = CreateTemporaryBeside(to.string(), beside);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[CopyBlock]);
  bool ok = true;
  int err = 0;
  for (uint64_t at = 0;;) {
    // A quit during the copy: the copy goes, the target stays, the process ends as after any
    // quit (the next poll).
    if (QuitRequested()) {
      ::close(in);
      ::close(out);
      RemoveFileName(beside);
      PollAbort();
    }
    const ssize_t r = ::read(in, block.get(), CopyBlock);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;
    const bool full = r > 0 && FaultHit(FaultKind::Write);  // as above
    if (full) errno = ENOSPC;
    if (r < 0 || full || !WriteDescriptor(out, block.get(), size_t(r), at)) {
      ok = false;
      err = errno;
      break;
    }
    at += uint64_t(r);
  }
  if (ok && old != nullptr && ::fchmod(out, old->st_mode & 07777) != 0) ok = false, err = errno;
  if (ok && !SyncDescriptor(out)) ok = false, err = errno;
  ::close(in);
  if (::close(out) != 0 && ok) ok = false, err = errno;
  if (ok && !RenameOver(beside, to.string())) ok = false, err = errno;
  if (!ok) {
    RemoveFileName(beside);
    errno = err;
  }
  return ok;
}

}  // namespace

bool ReplaceTarget(const fs::path& from, const fs::path& to, std::string& problem) {
  struct stat oldTarget;
  const bool replacing = ::lstat(to.c_str(), &oldTarget) == 0 && S_ISREG(oldTarget.st_mode);
  auto failed = [&](const std::string& what) {
    problem = what + ": " + ErrorText(errno);
    return false;
  };
  if (replacing && ::chmod(from.c_str(), oldTarget.st_mode & 07777) != 0)
    return failed("cannot write " + to.string());
  if (!SyncFile(from.string())) return failed("cannot write " + to.string());
  if (!RenameOver(from.string(), to.string())) {
    if (errno != EXDEV) return failed("cannot write " + to.string());
    if (!CopyBesideAndRename(from, to, replacing ? &oldTarget : nullptr))
      return failed("cannot write " + to.string());
  }
  if (!SyncFolder(to.parent_path().string()))
    return failed("cannot make " + to.string() + " durable");
  return true;
}

}  // namespace rg::cli
