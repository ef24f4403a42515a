// Platform stand-in, files as files: which file a name denotes, kept contents and second names,
// syncing files and folders, unique temporary names, the copy loop, and the folder lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace rg {

namespace {

// An inode number is unique only within one file system, so the device goes with it. Hard links to
// one file yield equal pairs.
FileIdentity IdentityOf(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  return id;
}

// "a/b" gives "a", "/x" gives "/", and a bare "x" gives ".", so the result can always be opened or
// joined as a folder.
std::string FolderOf(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

std::string BareName(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// Folds only ASCII a to z, whatever the locale; all other bytes must match exactly.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = char(x - 32);
    if (y >= 'a' && y <= 'z') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Identity

FileIdentity IdentifyFile(const std::string& name) {
  struct stat st;
  const std::string path = NativePath(name);
  // stat follows symbolic links, so a link reports the file behind it, and a link to nothing
  // reports the same as a missing name.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return IdentityOf(st);
}

// Uses lstat, so a symbolic link reports its own identity even when its destination is gone.
FileIdentity IdentifyEntry(const std::string& name) {
  struct stat st;
  const std::string path = NativePath(name);
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return {};
  return IdentityOf(st);
}

// Takes the identity from an open descriptor, so it belongs to the file that really opened, even
// if the name is changed meanwhile. A file that cannot be opened for reading gives the empty
// identity.
FileIdentity IdentifyOpenedFile(const std::string& name) {
  const std::string path = NativePath(name);
  if (path.empty()) return {};
  // Non-blocking, so that a FIFO does not hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  FileIdentity id;
  if (::fstat(fd, &st) == 0) id = IdentityOf(st);
  ::close(fd);
  return id;
}

// Follows one link step and returns the destination's bare name if it lies directly in the current
// folder, otherwise an empty string. Only the destination's folder is resolved, so the destination
// itself need not exist. For "sub/l" holding "../x", the path becomes "sub/../x", its folder
// resolves to the current one, and the result is "x".
std::string LinkDestinationInFolder(const std::string& name) {
  const std::string path = NativePath(name);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length has to come from its result.
  std::string dest(buf, size_t(n));
  if (dest[0] != '/') dest = FolderOf(path) + "/" + dest;
  // With a null buffer realpath allocates the result, which is freed below. It returns null on
  // failure, which then counts as not in the folder.
  char* folder = ::realpath(FolderOf(dest).c_str(), nullptr);
  char* here = ::realpath(".", nullptr);
  const bool inFolder = folder && here && std::strcmp(folder, here) == 0;
  std::free(folder);
  std::free(here);
  return inFolder ? BareName(dest) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Names that get a file of their own before they are written

namespace {

// Keyed by device and inode, not by name, so a kept file is recognised through any of its hard
// links and after a rename.
std::set<std::pair<uint64_t, uint64_t>>& KeptFiles() {
  static std::set<std::pair<uint64_t, uint64_t>> kept;
  return kept;
}

std::set<std::string>& LinkProtectedNames() {
  static std::set<std::string> names;
  return names;
}

std::set<std::string>& WrittenFiles() {
  static std::set<std::string> written;
  return written;
}

bool IsLinkProtected(const std::string& path) {
  // Only names in the current folder can be protected; a path into another folder is rejected
  // before the list is searched.
  if (FolderOf(path) != ".") return false;
  for (const std::string& n : LinkProtectedNames())
    if (EqualIgnoringCase(n, path)) return true;
  return false;
}

}  // namespace

bool KeepFileContents(const std::string& name) {
  struct stat st;
  const std::string path = NativePath(name);
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  KeptFiles().insert({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  // A kept link is kept with the file behind it.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    KeptFiles().insert({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  return true;
}

void ForgetKeptFiles() { KeptFiles().clear(); }

// Replaces the whole list; names from an earlier call do not stay protected.
void ProtectFromLinks(const std::vector<std::string>& names) {
  LinkProtectedNames() = std::set<std::string>(names.begin(), names.end());
}

// Called before a write through path, so that the write cannot reach a kept file or pass through a
// protected link. True means the write may go on, also when nothing had to be done; on false,
// errno holds the reason. Other names of the old file still show its old contents.
bool GiveNameFileOfItsOwn(const std::string& path, bool emptied) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return true;
  const bool link = S_ISLNK(sb.st_mode) && IsLinkProtected(path);
  if (!link) {
    // An unprotected symbolic link also leaves here, since lstat does not report it as a regular
    // file.
    if (KeptFiles().empty() || !S_ISREG(sb.st_mode)) return true;
    if (!KeptFiles().count({uint64_t(sb.st_dev), uint64_t(sb.st_ino)})) return true;
  }
  // The old contents are not wanted, so dropping the name is enough and no copy is made. The name
  // does not exist afterwards; the caller has to create it.
  if (emptied) return SysUnlink(path) == 0 || errno == ENOENT;
  // A copy of what the name shows now (through a link: the file behind it), put in place by
  // one rename.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // A link to nothing: the name just loses the link.
    return errno == ENOENT && (SysUnlink(path) == 0 || errno == ENOENT);
  }
  std::string copy;
  // The copy must be in the same folder, because rename cannot move a file to another file system.
  const int out = CreateTemporaryBeside(path, copy);
  if (out < 0) {
    // close may overwrite errno, so the cause is saved across it.
    const int err = errno;
    ::close(in);
    errno = err;
    return false;
  }
  bool ok = CopyFileData(in, out);
  int err = errno;
  ::close(in);
  // close can report a late write error, so it counts as a failure of the copy. It runs in every
  // case, but replaces err only if nothing failed earlier.
  if (::close(out) != 0 && ok) ok = false, err = errno;
  if (ok && SysRename(copy, path) != 0) ok = false, err = errno;
  if (!ok) {
    SysUnlink(copy);
    errno = err;
  }
  return ok;
}

void NoteWrittenFile(const std::string& path) { WrittenFiles().insert(path); }

// Syncs the contents of the noted files first, then the folders that hold their names, so that a
// durable name does not precede its data. The list is cleared even after a failure, so a second
// call does not retry.
bool SyncWrittenFiles() {
  bool ok = true;
  std::set<std::string> folders;
  for (const std::string& path : WrittenFiles()) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone since
    // The sync stands before "&& ok" so that it still runs after an earlier file failed.
    ok = SyncFile(path) && ok;
    // The set leaves one sync per folder: "a/x" and "a/y" together sync "a" once.
    folders.insert(FolderOf(path));
  }
  WrittenFiles().clear();
  for (const std::string& f : folders) ok = SyncFolder(f) && ok;
  return ok;
}

void ForgetWrittenFiles() { WrittenFiles().clear(); }

// ---------------------------------------------------------------------------------------------
// Second names, replacing and removing names. None of these sets the pending code.

bool LinkFile(const std::string& existing, const std::string& newName) {
  const std::string from = NativePath(existing), to = NativePath(newName, true);
  if (from.empty() || to.empty()) return false;
  // Counts as a create event for the fault points; SysLink then counts the same call as a rename
  // event too.
  if (FaultHit(FaultKind::Create)) return false;
  // A regular file, or a symbolic link (the link itself gets the second name).
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
    return false;
  return SysLink(from, to) == 0;
}

bool ReplaceFile(const std::string& source, const std::string& target) {
  const std::string from = NativePath(source), to = NativePath(target, true);
  if (from.empty() || to.empty()) return false;
  // Both sides are examined with lstat, so a symbolic link to the other name has an inode of its
  // own and takes the rename path.
  struct stat a, b;
  if (::lstat(from.c_str(), &a) != 0) return false;
  // Two names of one file: rename would keep both, so the source name is removed.
  if (::lstat(to.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return SysUnlink(from) == 0;
  return SysRename(from, to) == 0;
}

// A name that is already gone counts as removed. Folders are refused, but a link to a folder is
// unlinked like any other link.
bool RemoveFileName(const std::string& name) {
  const std::string path = NativePath(name);
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return true;
  if (S_ISDIR(st.st_mode)) return false;
  return SysUnlink(path) == 0;
}

// ---------------------------------------------------------------------------------------------
// Syncing

bool SyncEnabled() {
  // The variable is read once, at the first call; only the exact value "1" turns syncing off. The
  // simulator is asked each time and overrides it, because it must see the syncs to know what is
  // durable.
  static const bool enabled = [] {
    const char* v = std::getenv("RG_NO_SYNC");
    return v == nullptr || std::strcmp(v, "1") != 0;
  }();
  return enabled || CrashSimulatorActive();
}

namespace {
// A file system that cannot sync at all (EINVAL, ENOTSUP) is taken as it is: nothing to wait for.
bool Synced(int fd) { return SysFsync(fd) == 0 || errno == EINVAL || errno == ENOTSUP; }
}  // namespace

bool SyncFile(const std::string& path) {
  if (!SyncEnabled()) return true;
  // A read-only descriptor is enough: fsync flushes the file's data whichever descriptor wrote it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = Synced(fd);
  ::close(fd);
  return ok;
}

bool SyncFolder(const std::string& folder) {
  if (!SyncEnabled()) return true;
  const std::string f = folder.empty() ? "." : folder;
  const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = Synced(fd);
  ::close(fd);
  // SysFsync records only known files for the crash simulator, so the folder's names must be
  // reported as durable separately, and only after success.
  if (ok) NoteFolderSynced(f);
  return ok;
}

bool SyncFolderOf(const std::string& path) { return SyncFolder(FolderOf(path)); }

// ---------------------------------------------------------------------------------------------
// Temporary names

int CreateTemporaryBeside(const std::string& path, std::string& temp) {
  // Keeps counting across calls, so later calls do not start again at names already used.
  static unsigned counter = 0;
  const std::string folder = FolderOf(path);
  // For "d/x" in process 42, the first name is "d/", the prefix, then "x-42-1".
  const std::string prefix = (folder == "." ? std::string() : folder + "/") + TemporaryPrefix +
                             BareName(path) + "-" + std::to_string(::getpid()) + "-";
  for (int tries = 0; tries < 1000; ++tries) {
    temp = prefix + std::to_string(++counter);
    // O_EXCL makes the open fail if the name exists in any form, even as a dangling link, so an
    // existing file is never reused.
    const int fd = SysOpen(temp, O_RDWR | O_CREAT | O_EXCL, 0666);
    // Only a taken name is worth another number; any other error would repeat, so it is returned
    // at once with errno intact.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Searching backwards from position 0 tests only the start of the string. Expects a bare name, not
// a path.
bool IsTemporaryName(const std::string& name) { return name.rfind(TemporaryPrefix, 0) == 0; }

bool RemoveTemporaryFiles(const std::string& folder) {
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return false;
  // Names are collected first and unlinked after the folder is closed, because removing entries
  // during readdir can disturb the listing.
  std::set<std::string> stale;
  while (struct dirent* e = ::readdir(d))
    if (IsTemporaryName(e->d_name)) stale.insert(e->d_name);
  ::closedir(d);
  bool ok = true;
  for (const std::string& n : stale) {
    const std::string path = folder.empty() || folder == "." ? n : folder + "/" + n;
    if (SysUnlink(path) != 0 && errno != ENOENT) ok = false;
  }
  return ok;
}

// ---------------------------------------------------------------------------------------------
// The copy loop

bool CopyFileData(int in, int out) {
  // 262144 bytes, kept on the heap. A file of 300000 bytes takes reads of 262144 and 37856, then
  // one of 0 that ends the loop.
  constexpr size_t Block = 1u << 18;
  std::unique_ptr<uint8_t[]> block(new uint8_t[Block]);
  for (uint64_t at = 0;;) {
    // Reads and writes use explicit offsets, so the descriptors' own positions neither matter nor
    // move.
    ssize_t r = ::pread(in, block.get(), Block, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (FaultHit(FaultKind::Write) || !SysWriteAll(out, block.get(), size_t(r), at)) return false;
    at += uint64_t(r);
  }
}

bool WriteDescriptor(int fd, const void* data, size_t n, uint64_t offset) {
  return SysWriteAll(fd, static_cast<const uint8_t*>(data), n, offset);
}

// Needs no SyncEnabled check here: SysFsync makes it and reports success when syncing is off.
bool SyncDescriptor(int fd) { return Synced(fd); }

bool RenameOver(const std::string& from, const std::string& to) { return SysRename(from, to) == 0; }

// ---------------------------------------------------------------------------------------------
// The folder lock

int LockFolderFile(const std::string& name, uint32_t waitMs) {
  // The returned descriptor carries the lock and belongs to the caller; the lock lasts until it is
  // closed.
  int fd = SysOpen(name, O_RDWR | O_CREAT, 0666);
  if (fd < 0) fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);  // a folder we may not write
  if (fd < 0) return -1;
  // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
  // ms.
  const uint32_t start = PlatformTickCount();
  for (;;) {
    // A blocking flock could notice neither a quit nor the time limit, so the lock is polled every
    // 10 ms. With waitMs 0 it is tried once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if ((err != EWOULDBLOCK && err != EINTR) || QuitRequested() ||
        uint32_t(PlatformTickCount() - start) >= waitMs) {
      ::close(fd);
      // Set after close, which may change errno. EINTR tells the caller of a quit or interruption,
      // EWOULDBLOCK that the lock stayed taken.
      errno = err == EINTR || QuitRequested() ? EINTR : err;
      return -1;
    }
    SleepMilliseconds(10);
  }
}

}  // namespace rg
