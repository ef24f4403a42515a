// Platform stand-in, record files: the pending I/O result code, buffered record files, text
// reading and writing. Every change they make goes through the watched system calls of
// platform_faults.cpp; which file a name denotes, syncing and temporary names are in
// platform_durable.cpp.
#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace rg {

// ---------------------------------------------------------------------------------------------
// Pending I/O result code

namespace {
uint16_t PendingCode = 0;
}

uint16_t IoResult() {
  uint16_t code = PendingCode;
  PendingCode = 0;
  return code;
}
uint16_t PendingIoResult() { return PendingCode; }
void SetIoResult(uint16_t code) { PendingCode = code; }

uint8_t FileMode = 2;

namespace {

uint16_t CodeForErrno(int err, uint16_t fallback) {
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EEXIST:
    case EBUSY: return 5;
    case EBADF: return 6;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return 101;
    case EINVAL: return 106;
    default: return fallback;
  }
}

// Fails the operation when a code is already pending; such operations do nothing.
bool Blocked() { return PendingCode != 0; }
void Fail(uint16_t code) {
  if (PendingCode == 0) PendingCode = code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Buffered record file: one window of the file held in memory, written back when it is left.

constexpr size_t FileBufferBytes = 1u << 18;  // 256 KiB per open file

struct FileState {
  int fd = -1;
  bool canRead = false;
  bool canWrite = false;
  uint64_t pos = 0;                    // logical byte position
  uint64_t size = 0;                   // logical file size in bytes
  uint64_t bufStart = 0;               // file offset of buf[0]
  size_t bufLen = 0;                   // valid bytes in buf
  size_t dirtyLow = 0, dirtyHigh = 0;  // dirty range within buf (empty when equal)
  std::unique_ptr<uint8_t[]> buf;
  // Bytes written since the disk was last asked to start on them: the range they span.
  uint64_t unstartedLow = 0, unstartedHigh = 0;
};

namespace {

// Widens the range [low, high) (empty when equal) to take in [from, to).
template <class T>
void WidenRange(T& low, T& high, T from, T to) {
  if (high == low) {
    low = from;
    high = to;
  } else {
    low = std::min(low, from);
    high = std::max(high, to);
  }
}

std::set<FileState*>& OpenStates() {
  static std::set<FileState*> states;
  return states;
}

// Every file written is synced before a job commits. So that the sync does not wait for the
// whole file at the end, the disk is asked to start writing each few megabytes as soon as they
// are written (the request does not wait and makes nothing durable by itself).
constexpr uint64_t WriteBackStartBytes = uint64_t(4) << 20;

void NoteWritten(FileState& s, uint64_t offset, size_t n) {
  if (n == 0) return;
  WidenRange(s.unstartedLow, s.unstartedHigh, offset, offset + n);
  if (s.unstartedHigh - s.unstartedLow < WriteBackStartBytes) return;
  // Off where nothing is synced, and under the crash simulator (it keeps its own record).
  if (SyncEnabled() && !CrashSimulatorActive())
    ::sync_file_range(s.fd, off_t(s.unstartedLow), off_t(s.unstartedHigh - s.unstartedLow),
                      SYNC_FILE_RANGE_WRITE);
  s.unstartedLow = s.unstartedHigh = 0;
}

bool WriteAll(FileState& s, const uint8_t* data, size_t n, uint64_t offset) {
  if (!SysWriteAll(s.fd, data, n, offset)) return false;
  NoteWritten(s, offset, n);
  return true;
}

ssize_t ReadSome(int fd, uint8_t* data, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, data + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Writes the dirty part of the window back. false (and errno) on failure. A window that could
// not be written is forgotten whole: its bytes are never written later, at this offset or at
// another, and the logical size falls back to what the file holds.
bool FlushBuffer(FileState& s) {
  if (s.dirtyHigh > s.dirtyLow) {
    const bool ok =
        !FaultHit(FaultKind::Write) &&
        WriteAll(s, s.buf.get() + s.dirtyLow, s.dirtyHigh - s.dirtyLow, s.bufStart + s.dirtyLow);
    if (!ok) {
      const int err = errno;
      s.dirtyLow = s.dirtyHigh = 0;
      s.bufLen = 0;
      struct stat sb;
      if (::fstat(s.fd, &sb) == 0) s.size = static_cast<uint64_t>(sb.st_size);
      errno = err;
      return false;
    }
  }
  s.dirtyLow = s.dirtyHigh = 0;
  return true;
}

// Drops the window (after flushing it).
bool DropBuffer(FileState& s) {
  bool ok = FlushBuffer(s);
  s.bufLen = 0;
  s.bufStart = s.pos;
  return ok;
}

void CloseState(std::unique_ptr<FileState>& st, bool report) {
  if (!st) return;
  bool ok = FlushBuffer(*st);
  int err = errno;
  if (::close(st->fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  OpenStates().erase(st.get());
  st.reset();
  if (!ok && report) Fail(CodeForErrno(err, 101));
}

void OpenState(FileRecord& f, uint32_t recordSize, int flags, bool canRead, bool canWrite) {
  if (Blocked()) return;
  if (f.state) CloseState(f.state, false);
  if (recordSize == 0) {
    Fail(106);
    return;
  }
  if (f.name.empty()) {
    Fail(2);
    return;
  }
  std::string path = NativePath(f.name, (flags & O_CREAT) != 0);
  if (path.empty()) {
    Fail(3);
    return;
  }
  if (canWrite) {
    if (FaultHit(FaultKind::Create)) {
      Fail(101);
      return;
    }
    if (!GiveNameFileOfItsOwn(path, (flags & O_TRUNC) != 0)) {
      Fail(CodeForErrno(errno, 101));
      return;
    }
  }
  int fd = SysOpen(path, flags, 0666);
  if (fd < 0) {
    Fail(CodeForErrno(errno, 5));
    return;
  }
  struct stat sb;
  if (::fstat(fd, &sb) != 0 || S_ISDIR(sb.st_mode)) {
    ::close(fd);
    Fail(5);
    return;
  }
  if (canWrite) NoteWrittenFile(path);
  auto st = std::make_unique<FileState>();
  st->fd = fd;
  st->canRead = canRead;
  st->canWrite = canWrite;
  st->size = static_cast<uint64_t>(sb.st_size);
  st->buf.reset(new uint8_t[FileBufferBytes]);  // only bytes read or written are ever used
  OpenStates().insert(st.get());
  f.state = std::move(st);
  f.recordSize = recordSize;
}

// Byte-level read at the current position; returns bytes moved (< n at the end or on error).
size_t ReadBytes(FileState& s, uint8_t* out, size_t n, bool& failed) {
  failed = false;
  size_t done = 0;
  while (done < n && s.pos < s.size) {
    uint64_t want64 = std::min<uint64_t>(n - done, s.size - s.pos);
    size_t want = static_cast<size_t>(want64);
    if (s.pos >= s.bufStart && s.pos < s.bufStart + s.bufLen) {
      size_t off = static_cast<size_t>(s.pos - s.bufStart);
      size_t take = std::min(want, s.bufLen - off);
      std::memcpy(out + done, s.buf.get() + off, take);
      done += take;
      s.pos += take;
      continue;
    }
    if (!DropBuffer(s)) {
      Fail(CodeForErrno(errno, 101));
      failed = true;
      return done;
    }
    if (want >= FileBufferBytes) {
      // Large request: straight into the caller's memory.
      ssize_t r = ReadSome(s.fd, out + done, want, s.pos);
      if (r < 0) {
        Fail(CodeForErrno(errno, 100));
        failed = true;
        return done;
      }
      if (r == 0) {
        s.size = s.pos;  // the file shrank under us
        break;
      }
      done += static_cast<size_t>(r);
      s.pos += static_cast<uint64_t>(r);
      s.bufStart = s.pos;
      continue;
    }
    ssize_t r = ReadSome(s.fd, s.buf.get(), FileBufferBytes, s.pos);
    if (r < 0) {
      Fail(CodeForErrno(errno, 100));
      failed = true;
      return done;
    }
    s.bufStart = s.pos;
    s.bufLen = static_cast<size_t>(r);
    if (r == 0) {
      // Logical size beyond the data on disk: a seek past the end left a hole never written.
      s.size = s.pos;
      break;
    }
  }
  return done;
}

size_t WriteBytes(FileState& s, const uint8_t* data, size_t n, bool& failed) {
  failed = false;
  size_t done = 0;
  while (done < n) {
    size_t left = n - done;
    // A write of a window or more goes to the file as it is, after what the window holds.
    bool inWindow = s.pos >= s.bufStart && s.pos <= s.bufStart + s.bufLen &&
                    s.pos < s.bufStart + FileBufferBytes && left < FileBufferBytes;
    if (!inWindow) {
      if (!DropBuffer(s)) {
        Fail(CodeForErrno(errno, 101));
        failed = true;
        return done;
      }
      if (left >= FileBufferBytes) {
        if (!WriteAll(s, data + done, left, s.pos)) {
          Fail(CodeForErrno(errno, 101));
          failed = true;
          return done;
        }
        done += left;
        s.pos += left;
        s.size = std::max(s.size, s.pos);
        s.bufStart = s.pos;
        continue;
      }
      s.bufStart = s.pos;
    }
    size_t off = static_cast<size_t>(s.pos - s.bufStart);
    size_t take = std::min(left, FileBufferBytes - off);
    std::memcpy(s.buf.get() + off, data + done, take);
    WidenRange(s.dirtyLow, s.dirtyHigh, off, off + take);
    s.bufLen = std::max(s.bufLen, off + take);
    done += take;
    s.pos += take;
    s.size = std::max(s.size, s.pos);
  }
  return done;
}

}  // namespace

FileRecord::FileRecord() = default;
FileRecord::~FileRecord() { CloseState(state, false); }
FileRecord::FileRecord(FileRecord&&) noexcept = default;
FileRecord& FileRecord::operator=(FileRecord&& other) noexcept {
  if (this != &other) {
    CloseState(state, false);
    name = std::move(other.name);
    recordSize = other.recordSize;
    state = std::move(other.state);
  }
  return *this;
}

void AssignFile(FileRecord& file, const std::string& name) {
  if (file.state) CloseState(file.state, false);
  file.name = name;
}

bool IsFileOpen(const FileRecord& file) { return file.state != nullptr; }

namespace {
std::function<void(const std::string&)> OpenHook;
}  // namespace

void SetOpenExistingHook(std::function<void(const std::string& name)> hook) {
  OpenHook = std::move(hook);
}

void ResetFile(FileRecord& file, uint32_t recordSize) {
  if (OpenHook) OpenHook(file.name);
  int flags;
  bool r = true, w = true;
  switch (FileMode) {
    case 0:
      flags = O_RDONLY;
      w = false;
      break;
    case 1:
      flags = O_WRONLY;
      r = false;
      break;
    case 2: flags = O_RDWR; break;
    default:
      if (!Blocked()) Fail(12);
      return;
  }
  OpenState(file, recordSize, flags, r, w);
}

void RewriteFile(FileRecord& file, uint32_t recordSize) {
  OpenState(file, recordSize, O_RDWR | O_CREAT | O_TRUNC, true, true);
}

namespace {

// The tests before a block transfer: no pending code, an open file (else 103) that may be read
// (else 104) or written (else 105).
bool TransferAllowed(const FileRecord& file, bool write) {
  if (Blocked()) return false;
  if (!file.state) {
    Fail(103);
    return false;
  }
  if (!(write ? file.state->canWrite : file.state->canRead)) {
    Fail(write ? 105 : 104);
    return false;
  }
  return true;
}

}  // namespace

int32_t BlockRead(FileRecord& file, void* buffer, int32_t count) {
  if (!TransferAllowed(file, false) || count <= 0) return 0;
  FileState& s = *file.state;
  const uint64_t rs = file.recordSize;
  // Only whole records are moved; a partial record at the end is left unread.
  uint64_t avail = s.pos < s.size ? (s.size - s.pos) / rs : 0;
  uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), avail);
  if (n == 0) return 0;
  bool failed = false;
  size_t got = ReadBytes(s, static_cast<uint8_t*>(buffer), static_cast<size_t>(n * rs), failed);
  if (failed) return static_cast<int32_t>(got / rs);
  if (got % rs != 0) {  // file cut short under us: keep the position on a record boundary
    s.pos -= got % rs;
  }
  return static_cast<int32_t>(got / rs);
}

int32_t BlockWrite(FileRecord& file, const void* buffer, int32_t count) {
  if (!TransferAllowed(file, true) || count <= 0) return 0;
  if (FaultHit(FaultKind::Write)) {
    Fail(101);
    return 0;
  }
  bool failed = false;
  const uint64_t rs = file.recordSize;
  size_t put = WriteBytes(*file.state, static_cast<const uint8_t*>(buffer),
                          static_cast<size_t>(static_cast<uint64_t>(count) * rs), failed);
  return static_cast<int32_t>(put / rs);
}

int64_t ReadFileAt(const FileRecord& file, void* buffer, size_t n, uint64_t offset) {
  if (!file.state || !file.state->canRead) {
    errno = EBADF;
    return -1;
  }
  return ReadSome(file.state->fd, static_cast<uint8_t*>(buffer), n, offset);
}

void SeekFile(FileRecord& file, int64_t record) {
  if (Blocked()) return;
  if (!file.state) {
    Fail(103);
    return;
  }
  if (record < 0) {
    Fail(131);
    return;
  }
  if (FaultHit(FaultKind::Seek)) {
    Fail(101);
    return;
  }
  file.state->pos = static_cast<uint64_t>(record) * file.recordSize;
}

int64_t FileSizeRecords(FileRecord& file) {
  if (Blocked()) return 0;
  if (!file.state) {
    Fail(103);
    return 0;
  }
  return static_cast<int64_t>(file.state->size / file.recordSize);
}

int64_t FilePosRecords(FileRecord& file) {
  if (Blocked()) return 0;
  if (!file.state) {
    Fail(103);
    return 0;
  }
  return static_cast<int64_t>(file.state->pos / file.recordSize);
}

void TruncateFile(FileRecord& file) {
  if (Blocked()) return;
  if (!file.state) {
    Fail(103);
    return;
  }
  FileState& s = *file.state;
  if (!s.canWrite) {
    Fail(105);
    return;
  }
  if (!DropBuffer(s)) {
    Fail(CodeForErrno(errno, 101));
    return;
  }
  if (SysFtruncate(s.fd, static_cast<off_t>(s.pos)) != 0) {
    Fail(CodeForErrno(errno, 101));
    return;
  }
  s.size = s.pos;
}

void FlushFile(FileRecord& file) {
  if (Blocked() || !file.state) return;
  if (!FlushBuffer(*file.state)) Fail(CodeForErrno(errno, 101));
}

void CloseFile(FileRecord& file) {
  if (Blocked()) return;
  if (!file.state) {
    Fail(103);
    return;
  }
  CloseState(file.state, true);
}

void EraseFile(FileRecord& file) {
  if (Blocked()) return;
  if (file.state) {
    Fail(5);  // an open file is not erased
    return;
  }
  std::string path = NativePath(file.name);
  if (path.empty()) {
    Fail(file.name.empty() ? 2 : 3);
    return;
  }
  struct stat sb;
  if (::stat(path.c_str(), &sb) != 0) {
    Fail(CodeForErrno(errno, 2));
    return;
  }
  if (S_ISDIR(sb.st_mode)) {
    Fail(5);
    return;
  }
  if (SysUnlink(path) != 0) Fail(CodeForErrno(errno, 5));
}

void RenameFile(FileRecord& file, const std::string& newName) {
  if (Blocked()) return;
  if (file.state) {
    Fail(5);
    return;
  }
  std::string from = NativePath(file.name);
  std::string to = NativePath(newName, true);
  if (from.empty() || to.empty()) {
    Fail(from.empty() && file.name.empty() ? 2 : 3);
    return;
  }
  struct stat sb;
  if (::stat(from.c_str(), &sb) != 0) {
    Fail(CodeForErrno(errno, 2));
    return;
  }
  // The target must not exist (callers delete it first).
  if (::access(to.c_str(), F_OK) == 0 && from != to) {
    Fail(5);
    return;
  }
  if (SysRename(from, to) != 0) {
    Fail(CodeForErrno(errno, 5));
    return;
  }
  file.name = newName;
}

// ---------------------------------------------------------------------------------------------
// Text files

bool ReadTextChar(TextFile& file, char& c) {
  if (Blocked()) return false;
  if (!file.state) {
    Fail(103);
    return false;
  }
  FileState& s = *file.state;
  if (!s.canRead) {
    Fail(104);
    return false;
  }
  if (s.pos >= s.bufStart && s.pos < s.bufStart + s.bufLen) {  // fast path
    c = static_cast<char>(s.buf[static_cast<size_t>(s.pos - s.bufStart)]);
    ++s.pos;
    return true;
  }
  uint8_t b;
  bool failed;
  if (ReadBytes(s, &b, 1, failed) != 1) return false;
  c = static_cast<char>(b);
  return true;
}

bool PeekTextChar(TextFile& file, char& c) {
  if (!file.state || Blocked()) return false;
  uint64_t at = file.state->pos;
  if (!ReadTextChar(file, c)) return false;
  file.state->pos = at;
  return true;
}

bool TextEof(TextFile& file) {
  if (Blocked()) return true;
  if (!file.state) {
    Fail(103);
    return true;
  }
  char c;
  if (!PeekTextChar(file, c)) return true;
  return c == 26;  // Ctrl-Z ends a text file
}

namespace {

// Makes the window hold the byte at the current position; false at the end of the file or on
// failure (the code is then pending).
bool EnsureByte(FileState& s) {
  if (s.pos >= s.bufStart && s.pos < s.bufStart + s.bufLen) return true;
  if (s.pos >= s.size) return false;
  uint8_t b;
  bool failed;
  if (ReadBytes(s, &b, 1, failed) != 1) return false;
  --s.pos;  // the byte is now in the window
  return s.pos >= s.bufStart && s.pos < s.bufStart + s.bufLen;
}

bool TextReady(TextFile& file) {
  if (Blocked()) return false;
  if (!file.state) {
    Fail(103);
    return false;
  }
  if (!file.state->canRead) {
    Fail(104);
    return false;
  }
  return true;
}

}  // namespace

void ReadTextLn(TextFile& file, std::string& line, int maxLength) {
  line.clear();
  if (!TextReady(file)) return;
  FileState& s = *file.state;
  while (EnsureByte(s)) {
    char c = static_cast<char>(s.buf[static_cast<size_t>(s.pos - s.bufStart)]);
    if (c == 26) return;  // stays at the Ctrl-Z: the file is at its end
    ++s.pos;
    if (c == '\r') {
      if (EnsureByte(s) && s.buf[static_cast<size_t>(s.pos - s.bufStart)] == '\n') ++s.pos;
      return;
    }
    if (static_cast<int>(line.size()) < maxLength) line.push_back(c);
  }
}

void ReadRawTextLine(TextFile& file, std::string& line, int maxLength) {
  line.clear();
  if (!TextReady(file)) return;
  FileState& s = *file.state;
  while (line.size() < 255 && EnsureByte(s)) {
    char c = static_cast<char>(s.buf[static_cast<size_t>(s.pos - s.bufStart)]);
    if (c == 26) return;
    ++s.pos;
    if (c == '\n') return;
    if (c == '\r') continue;
    if (static_cast<int>(line.size()) < maxLength) line.push_back(c);
  }
}

void WriteText(TextFile& file, const std::string& text) {
  if (text.empty()) return;
  uint32_t rs = file.recordSize;
  if (file.state && rs != 1) {
    file.recordSize = 1;
    BlockWrite(file, text.data(), static_cast<int32_t>(text.size()));
    file.recordSize = rs;
    return;
  }
  BlockWrite(file, text.data(), static_cast<int32_t>(text.size()));
}

// ---------------------------------------------------------------------------------------------
// Ending the process

void FlushOpenRecordFiles() {
  for (FileState* s : OpenStates()) FlushBuffer(*s);
}

}  // namespace rg
