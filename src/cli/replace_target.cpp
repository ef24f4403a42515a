// The one way the command line puts a finished file in the person's place: in one step, so that
// the name holds either the file it held before or the complete new one, never a part of it.
//
// 1. The new file is made durable where it was written (fsync).
// 2. It is renamed over the target. Where the target lies on another file system, it is first
//    copied beside the target under a name of its own (same folder, created with O_EXCL),
//    flushed (fsync) and closed, and that copy is renamed over the target; a failure on the way
//    removes the copy and leaves the target as it was.
// 3. The target's folder is synced, so that the rename survives a power cut.
// The new file takes the permission bits of the file it replaces (a new target: those of a file
// created with the process's umask).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

bool SyncFile(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

// A folder that cannot be synced at all (some network and user-space file systems) is no error.
bool SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP;
  const int err = errno;
  ::close(fd);
  errno = err;
  return ok;
}

bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    if (FaultHit(FaultKind::Write)) {  // a test's full disk (never set in a real run)
      errno = ENOSPC;
      return false;
    }
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Creates a file of its own beside the target: ".NAME.rg-PID-N", created with O_EXCL.
int CreateBeside(const fs::path& target, fs::path& made) {
  const auto seed = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    made = target.parent_path() /
           ("." + target.filename().string() + ".rg-" + std::to_string(::getpid()) + "-" +
            std::to_string((seed + uint64_t(attempt)) % 1000000));
    if (FaultHit(FaultKind::Create)) {  // a test's full disk (never set in a real run)
      errno = ENOSPC;
      return -1;
    }
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Copies from into a new file beside to and renames it over to. errno on failure; the copy is
// then gone.
bool CopyBesideAndRename(const fs::path& from, const fs::path& to, const struct stat* old) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  fs::path beside;
  const int out = CreateBeside(to, beside);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  std::unique_ptr<uint8_t[]> block(new uint8_t[CopyBlock]);
  bool ok = true;
  int err = 0;
  for (;;) {
    // A quit during the copy: the copy goes, the target stays, the process ends as after any
    // quit (the next poll).
    if (QuitRequested()) {
      ::close(in);
      ::close(out);
      ::unlink(beside.c_str());
      PollAbort();
    }
    const ssize_t r = ::read(in, block.get(), CopyBlock);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r > 0 && !WriteAll(out, block.get(), size_t(r)))) {
      ok = false;
      err = errno;
      break;
    }
    if (r == 0) break;
  }
  if (ok && old != nullptr && ::fchmod(out, old->st_mode & 07777) != 0) ok = false, err = errno;
  if (ok && ::fsync(out) != 0) ok = false, err = errno;
  ::close(in);
  if (::close(out) != 0 && ok) ok = false, err = errno;
  if (ok && ::rename(beside.c_str(), to.c_str()) != 0) ok = false, err = errno;
  if (!ok) {
    ::unlink(beside.c_str());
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
  if (!SyncFile(from)) return failed("cannot write " + to.string());
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno != EXDEV) return failed("cannot write " + to.string());
    if (!CopyBesideAndRename(from, to, replacing ? &oldTarget : nullptr))
      return failed("cannot write " + to.string());
  }
  if (!SyncFolder(to.parent_path())) return failed("cannot make " + to.string() + " durable");
  return true;
}

}  // namespace rg::cli
