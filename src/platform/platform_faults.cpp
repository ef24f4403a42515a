// Platform stand-in, faults: the test fault points, the crash simulator, and the system calls
// that change files and folders, which both of them watch. None of the test hooks is set in a
// real run; the system calls then do what their names say and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace rg {

// ---------------------------------------------------------------------------------------------
// Fault points (tests only). Each kind counts its events; the Nth (or, persistent, the Nth and
// every later one) fails. A failing write, create or seek reports a full disk (errno ENOSPC,
// code 101); a failing poll sees a quit; a failing rename, unlink or link reports an I/O error.
// The process reads RG_FAULT_WRITE, RG_FAULT_CREATE, RG_FAULT_SEEK, RG_FAULT_POLL and
// RG_FAULT_RENAME (N), RG_FAULT_PERSIST (1: from N on) and RG_FAULT_COUNTS (a file that receives
// the event counts when the process ends: the five kinds, then the I/O calls the crash simulator
// counts).

namespace {
struct FaultPoint {
  int64_t failAt = 0;  // 0: never
  int64_t events = 0;
};
FaultPoint FaultPoints[FaultKindCount];
bool FaultPersistent = false;
std::string FaultCountsFile;
int64_t IoCalls = 0;  // the calls CrashPoint counted
}  // namespace

void SetFaultPoint(FaultKind kind, int64_t n, bool persistent) {
  FaultPoints[int(kind)] = FaultPoint{n, 0};
  FaultPersistent = persistent;
}

bool FaultHit(FaultKind kind) {
  FaultPoint& f = FaultPoints[int(kind)];
  ++f.events;
  const bool hit =
      f.failAt > 0 && (f.events == f.failAt || (FaultPersistent && f.events > f.failAt));
  if (hit) errno = ENOSPC;
  return hit;
}

void LoadFaultPointsFromEnvironment() {
  const char* names[FaultKindCount] = {"RG_FAULT_WRITE", "RG_FAULT_CREATE", "RG_FAULT_SEEK",
                                       "RG_FAULT_POLL", "RG_FAULT_RENAME"};
  const char* persist = std::getenv("RG_FAULT_PERSIST");
  FaultPersistent = persist != nullptr && std::strcmp(persist, "1") == 0;
  for (int k = 0; k < FaultKindCount; ++k) {
    const char* v = std::getenv(names[k]);
    FaultPoints[k] = FaultPoint{v ? std::strtoll(v, nullptr, 10) : 0, 0};
  }
  const char* counts = std::getenv("RG_FAULT_COUNTS");
  FaultCountsFile = counts ? counts : "";
  LoadCrashSimulatorFromEnvironment();
}

void WriteFaultCounts() {
  if (FaultCountsFile.empty()) return;
  if (std::FILE* f = std::fopen(FaultCountsFile.c_str(), "w")) {
    for (const FaultPoint& p : FaultPoints) std::fprintf(f, "%lld ", (long long)p.events);
    std::fprintf(f, "%lld\n", (long long)IoCalls);
    std::fclose(f);
  }
}

// ---------------------------------------------------------------------------------------------
// Crash simulator (tests only). RG_CRASH_AT=N stops the process dead at its Nth I/O call (every
// call of the Sys* functions below: an open for writing, a write, a cut, a sync, a rename, an
// unlink, a link). Before it ends, the current folder is put into the state a power cut would
// leave: every name created, renamed, linked or unlinked since the last sync of the folder is
// undone, and every file holds what its last sync made durable (a file never synced is empty).
// RG_CRASH_MODE=subset applies instead a random part of those changes (RG_CRASH_SEED picks it):
// each folder change since the last sync, in order, and for each file either its durable or its
// current contents. Only the entries of the current folder are modelled; folders are left alone.

namespace {

struct SimObject {
  bool symlink = false;       // the contents are the link's text
  bool durableKnown = false;  // synced, or found when the process started
  std::string durable;
};
enum class DirChange { Create, Rename, Unlink, Link };
struct DirOp {
  DirChange change;
  std::string a, b;
  int object;
};

struct CrashSimulator {
  bool active = false;
  bool subset = false;
  int64_t crashAt = 0;
  uint64_t random = 1;
  std::vector<SimObject> objects;
  std::map<std::string, int> current, durable;  // name -> object
  std::map<std::pair<uint64_t, uint64_t>, int> byInode;
  std::vector<DirOp> log;  // folder changes since the last folder sync
} Sim;

uint64_t NextRandom() {
  uint64_t x = Sim.random;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return Sim.random = x;
}

// The bare name of a path in the current folder; false for a path elsewhere.
bool NameInFolder(const std::string& path, std::string& name) {
  std::string p = path;
  while (p.rfind("./", 0) == 0) p.erase(0, 2);
  if (p.empty() || p == "." || p.find('/') != std::string::npos) return false;
  name = p;
  return true;
}

std::string ReadWhole(int fd) {
  std::string s;
  char block[65536];
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, block, sizeof block, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    s.append(block, size_t(r));
    at += r;
  }
  return s;
}

// What a name holds now: link text or file contents; false when it cannot be read.
bool ReadEntry(const std::string& name, bool symlink, std::string& out) {
  if (symlink) {
    char buf[4096];
    const ssize_t n = ::readlink(name.c_str(), buf, sizeof buf);
    if (n < 0) return false;
    out.assign(buf, size_t(n));
    return true;
  }
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  out = ReadWhole(fd);
  ::close(fd);
  return true;
}

int NewObject(bool symlink) {
  Sim.objects.push_back(SimObject{symlink, false, {}});
  return int(Sim.objects.size()) - 1;
}

void ApplyChange(const DirOp& op, std::map<std::string, int>& names) {
  switch (op.change) {
    case DirChange::Create: names[op.a] = op.object; break;
    case DirChange::Rename:
      if (names.count(op.a)) {
        const int o = names[op.a];
        names.erase(op.a);
        names[op.b] = o;
      }
      break;
    case DirChange::Unlink: names.erase(op.a); break;
    case DirChange::Link:
      if (names.count(op.a)) names[op.b] = names[op.a];
      break;
  }
}

[[noreturn]] void CrashNow() {
  std::map<std::string, int> names = Sim.durable;
  if (Sim.subset)
    for (const DirOp& op : Sim.log)
      if (NextRandom() & 1) ApplyChange(op, names);
  // The contents of every object that keeps a name, read before the folder is emptied.
  std::map<int, std::string> contents;
  for (const auto& [name, id] : names) {
    if (contents.count(id)) continue;
    const SimObject& o = Sim.objects[size_t(id)];
    std::string now;
    bool useNow = o.symlink || (Sim.subset && (NextRandom() & 1));
    if (useNow) {
      useNow = false;
      for (const auto& [n, cid] : Sim.current)
        if (cid == id && ReadEntry(n, o.symlink, now)) {
          useNow = true;
          break;
        }
    }
    contents[id] = useNow ? now : (o.durableKnown ? o.durable : std::string());
  }
  if (DIR* d = ::opendir(".")) {
    std::vector<std::string> entries;
    while (struct dirent* e = ::readdir(d)) entries.push_back(e->d_name);
    ::closedir(d);
    for (const std::string& n : entries) {
      struct stat sb;
      if (n != "." && n != ".." && ::lstat(n.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode))
        ::unlink(n.c_str());
    }
  }
  std::map<int, std::string> made;
  for (const auto& [name, id] : names) {
    if (made.count(id)) {
      if (::link(made[id].c_str(), name.c_str()) != 0) std::_Exit(98);
      continue;
    }
    const std::string& bytes = contents[id];
    if (Sim.objects[size_t(id)].symlink) {
      if (::symlink(bytes.c_str(), name.c_str()) != 0) std::_Exit(98);
    } else {
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
        std::_Exit(98);
      ::close(fd);
    }
    made[id] = name;
  }
  std::_Exit(99);
}

}  // namespace

bool CrashSimulatorActive() { return Sim.active; }

void LoadCrashSimulatorFromEnvironment() {
  Sim = CrashSimulator{};
  const char* at = std::getenv("RG_CRASH_AT");
  if (at == nullptr || std::strtoll(at, nullptr, 10) <= 0) return;
  Sim.active = true;
  Sim.crashAt = std::strtoll(at, nullptr, 10);
  const char* mode = std::getenv("RG_CRASH_MODE");
  Sim.subset = mode != nullptr && std::strcmp(mode, "subset") == 0;
  const char* seed = std::getenv("RG_CRASH_SEED");
  Sim.random = (seed ? std::strtoull(seed, nullptr, 10) : 0) * 2654435761u + 88172645463325252u;
  // Everything found at the start counts as durable.
  if (DIR* d = ::opendir(".")) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      struct stat sb;
      if (n == "." || n == ".." || ::lstat(n.c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
      const std::pair<uint64_t, uint64_t> key{uint64_t(sb.st_dev), uint64_t(sb.st_ino)};
      int id;
      if (Sim.byInode.count(key)) {
        id = Sim.byInode[key];
      } else {
        id = NewObject(S_ISLNK(sb.st_mode));
        Sim.byInode[key] = id;
        SimObject& o = Sim.objects[size_t(id)];
        o.durableKnown = ReadEntry(n, o.symlink, o.durable);
      }
      Sim.current[n] = id;
    }
    ::closedir(d);
  }
  Sim.durable = Sim.current;
}

void CrashPoint() {
  ++IoCalls;
  if (Sim.active && IoCalls == Sim.crashAt) CrashNow();
}

void NoteCreated(const std::string& path, int fd) {
  std::string name;
  struct stat sb;
  if (!Sim.active || !NameInFolder(path, name) || ::fstat(fd, &sb) != 0) return;
  const int id = NewObject(false);
  Sim.byInode[{uint64_t(sb.st_dev), uint64_t(sb.st_ino)}] = id;
  Sim.current[name] = id;
  Sim.log.push_back({DirChange::Create, name, {}, id});
}

void NoteRenamed(const std::string& from, const std::string& to) {
  if (!Sim.active) return;
  std::string a, b;
  const bool inA = NameInFolder(from, a), inB = NameInFolder(to, b);
  if (inA && inB) {
    DirOp op{DirChange::Rename, a, b, -1};
    ApplyChange(op, Sim.current);
    Sim.log.push_back(op);
  } else if (inA) {
    NoteUnlinked(from);
  } else if (inB) {
    // A file from elsewhere: its contents were never synced here.
    const int id = NewObject(false);
    struct stat sb;
    if (::lstat(b.c_str(), &sb) == 0) Sim.byInode[{uint64_t(sb.st_dev), uint64_t(sb.st_ino)}] = id;
    Sim.current[b] = id;
    Sim.log.push_back({DirChange::Create, b, {}, id});
  }
}

void NoteUnlinked(const std::string& path) {
  std::string name;
  if (!Sim.active || !NameInFolder(path, name)) return;
  DirOp op{DirChange::Unlink, name, {}, -1};
  ApplyChange(op, Sim.current);
  Sim.log.push_back(op);
}

void NoteLinked(const std::string& existing, const std::string& newName) {
  std::string a, b;
  if (!Sim.active || !NameInFolder(existing, a) || !NameInFolder(newName, b)) return;
  DirOp op{DirChange::Link, a, b, -1};
  ApplyChange(op, Sim.current);
  Sim.log.push_back(op);
}

void NoteFileSynced(int fd) {
  struct stat sb;
  if (!Sim.active || ::fstat(fd, &sb) != 0) return;
  const auto it = Sim.byInode.find({uint64_t(sb.st_dev), uint64_t(sb.st_ino)});
  if (it == Sim.byInode.end()) return;
  SimObject& o = Sim.objects[size_t(it->second)];
  o.durable = ReadWhole(fd);
  o.durableKnown = true;
}

void NoteFolderSynced(const std::string& dir) {
  if (!Sim.active) return;
  if (!(dir.empty() || dir == "." || dir == "./" || dir == CurrentDirectory())) return;
  Sim.durable = Sim.current;
  Sim.log.clear();
}

// ---------------------------------------------------------------------------------------------
// The system calls that change files and folders.

namespace {
bool Mutating(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }
}  // namespace

int SysOpen(const std::string& path, int flags, mode_t mode) {
  if (!Mutating(flags)) return ::open(path.c_str(), flags | O_CLOEXEC, mode);
  CrashPoint();
  struct stat sb;
  const bool existed = (flags & O_CREAT) != 0 && ::lstat(path.c_str(), &sb) == 0;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd >= 0 && (flags & O_CREAT) != 0 && !existed) NoteCreated(path, fd);
  return fd;
}

bool SysWriteAll(int fd, const uint8_t* data, size_t n, uint64_t offset) {
  CrashPoint();
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

int SysFtruncate(int fd, off_t length) {
  CrashPoint();
  return ::ftruncate(fd, length);
}

namespace {
bool NameFault() {
  if (!FaultHit(FaultKind::Rename)) return false;
  errno = EIO;
  return true;
}
}  // namespace

int SysRename(const std::string& from, const std::string& to) {
  CrashPoint();
  if (NameFault()) return -1;
  const int r = ::rename(from.c_str(), to.c_str());
  if (r == 0) NoteRenamed(from, to);
  return r;
}

int SysUnlink(const std::string& path) {
  CrashPoint();
  if (NameFault()) return -1;
  const int r = ::unlink(path.c_str());
  if (r == 0) NoteUnlinked(path);
  return r;
}

int SysLink(const std::string& existing, const std::string& newName) {
  CrashPoint();
  if (NameFault()) return -1;
  // link() names the entry itself: a symbolic link gets a second name, not the file behind it.
  const int r = ::link(existing.c_str(), newName.c_str());
  if (r == 0) NoteLinked(existing, newName);
  return r;
}

int SysFsync(int fd) {
  if (!SyncEnabled()) return 0;
  CrashPoint();
  // Under the crash simulator durability is its own record: the disk need not be troubled.
  if (CrashSimulatorActive()) {
    NoteFileSynced(fd);
    return 0;
  }
  int r;
  while ((r = ::fsync(fd)) != 0 && errno == EINTR) {}
  return r;
}

}  // namespace rg
