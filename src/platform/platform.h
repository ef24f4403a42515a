#pragma once
// Operating-system stand-in: typed record files with a pending I/O result code, case-insensitive
// name resolution, directory search, tick counter, message box and beep, quit signal, memory and
// disk queries. Everything above this layer talks to the system only through these calls.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rg {

// ---------------------------------------------------------------------------------------------
// Pending I/O result code. Every file operation below sets it on failure (0 = no error). While a
// code is pending, further file operations do nothing and return 0 / leave their outputs, so an
// unchecked failure makes the next operation count as failed too. Read and clear with IoResult().
// Codes: 2 file not found, 3 path not found, 4 too many open files, 5 access denied,
// 6 invalid handle, 12 invalid access mode, 100 read error, 101 write error (disk full),
// 102 name not bound, 103 file not open, 104 not open for input, 105 not open for output,
// 106 invalid argument, 131 seek error.
uint16_t IoResult();              // returns the pending code and clears it
uint16_t PendingIoResult();       // returns the pending code, keeps it
void SetIoResult(uint16_t code);  // sets a pending code (0 clears)

// File-access mode used by ResetFile: 0 read-only, 1 write-only, 2 read-write (default).
extern uint8_t FileMode;

struct FileState;  // open handle and its buffer (platform_files.cpp)

// A typed record file: bound name, record size, open handle. Movable, not copyable.
struct FileRecord {
  std::string name;                  // name as bound (job names: upper case, '\' or '/')
  uint32_t recordSize = 1;           // bytes per record
  std::unique_ptr<FileState> state;  // null while closed

  FileRecord();
  ~FileRecord();
  FileRecord(FileRecord&&) noexcept;
  FileRecord& operator=(FileRecord&&) noexcept;
  FileRecord(const FileRecord&) = delete;
  FileRecord& operator=(const FileRecord&) = delete;
};

// Text files are record files of 1-byte records read and written by characters and lines.
using TextFile = FileRecord;

void AssignFile(FileRecord& file, const std::string& name);  // bind a name (closes nothing)
bool IsFileOpen(const FileRecord& file);
// Open an existing file with the current FileMode; position 0.
void ResetFile(FileRecord& file, uint32_t recordSize);
// Tests only: called with the bound name before every ResetFile, so a test can make a file
// vanish or shrink between a caller's existence test and its open. Empty function removes it.
void SetOpenExistingHook(std::function<void(const std::string& name)> hook);
// Create the file or cut it to length 0, open for reading and writing; position 0.
void RewriteFile(FileRecord& file, uint32_t recordSize);
// Block transfers of whole records at the current position. The count moved is returned; a short
// count at the end of the file (reading) is not an error. A short write (disk full) sets 101.
int32_t BlockRead(FileRecord& file, void* buffer, int32_t count);
int32_t BlockWrite(FileRecord& file, const void* buffer, int32_t count);
// Reads up to n bytes at a byte offset of an open file straight into buffer, as the file holds
// them: neither the position, the window nor the pending code is touched, so several threads may
// read one file at once. For files with nothing written that is not yet in the file (a file
// opened read-only, say). The bytes read (fewer at the end of the file), -1 on failure (errno).
int64_t ReadFileAt(const FileRecord& file, void* buffer, size_t n, uint64_t offset);
void SeekFile(FileRecord& file, int64_t record);  // seek past the end is allowed
int64_t FileSizeRecords(FileRecord& file);        // whole records in the file
int64_t FilePosRecords(FileRecord& file);
void TruncateFile(FileRecord& file);  // cut the file at the current position
void FlushFile(FileRecord& file);
void CloseFile(FileRecord& file);                               // 103 when not open
void EraseFile(FileRecord& file);                               // erase the bound (closed) file
void RenameFile(FileRecord& file, const std::string& newName);  // file takes the new name

// Text reading (1-byte records). ReadTextChar returns false at the end of the file (no error).
bool ReadTextChar(TextFile& file, char& c);
bool PeekTextChar(TextFile& file, char& c);
bool TextEof(TextFile& file);
// Reads up to maxLength characters of the current line and skips the rest of it. A line ends at
// CR (a following LF is taken with it); a lone LF is part of the line; character 26 ends the file.
void ReadTextLn(TextFile& file, std::string& line, int maxLength);
// Reads a line of any line-end convention: LF ends it, CR is dropped wherever it stands, at most
// 255 characters are taken (the rest comes as the next line), and characters beyond maxLength
// up to the LF are dropped. Character 26 ends the file.
void ReadRawTextLine(TextFile& file, std::string& line, int maxLength);
void WriteText(TextFile& file, const std::string& text);

// ---------------------------------------------------------------------------------------------
// Names. '\' and '/' both separate; a component that does not exist as written is matched
// case-insensitively against the directory's entries; a component that matches nothing keeps the
// spelling given (so a new file is created as named). A name with a drive prefix ("C:...") names
// nothing here: NativePath returns "" and opens fail with 3 (path not found).
std::string NativePath(const std::string& name, bool forCreate = false);
bool NativeFileExists(const std::string& name);  // regular file
bool NativeDirectoryExists(const std::string& name);
std::string CurrentDirectory();  // native, no trailing separator
// Full path of a name: absolute native directory, then the name's own separators kept.
std::string FullPathName(const std::string& name);

// Directory search. Attribute bits as the job-side code expects them.
constexpr uint8_t faReadOnly = 0x01;
constexpr uint8_t faHidden = 0x02;
constexpr uint8_t faSysFile = 0x04;
constexpr uint8_t faVolumeId = 0x08;
constexpr uint8_t faDirectory = 0x10;
constexpr uint8_t faArchive = 0x20;
constexpr uint8_t faAnyFile = 0x3F;
constexpr int SearchNoMoreFiles = 18;
constexpr int SearchPathNotFound = 3;

struct SearchRec {
  std::string name;  // entry name as stored
  int64_t size = 0;  // bytes
  uint8_t attr = 0;
  // internal: the remaining matches
  std::vector<std::string> pendingNames;
  std::string directory;
  uint8_t wanted = 0;
  size_t next = 0;
};
// '*' and '?' match case-insensitively. Entries with hidden/system/directory attributes are only
// returned when asked for in attr; ordinary files always are. 0 = found, else an error code.
// A folder that cannot be read (no such folder aside) leaves the pending code 100 (read error)
// and finds nothing.
int FindFirst(const std::string& pattern, uint8_t attr, SearchRec& rec);
// Tests only: asked with the folder before every directory read of FindFirst; true makes that
// read fail as a failing device would. Empty function removes it.
void SetDirectoryReadHook(std::function<bool(const std::string& folder)> hook);
int FindNext(SearchRec& rec);
void FindClose(SearchRec& rec);
bool WildcardMatch(const std::string& pattern, const std::string& name);  // case-insensitive

// ---------------------------------------------------------------------------------------------
// Time. Monotonic milliseconds, unsigned 32-bit, wrapping. TickOffset is added to the reading
// (tests use it to place a wrap-around inside a wait).
extern uint32_t TickOffset;
uint32_t PlatformTickCount();
void SleepMilliseconds(uint32_t ms);
struct LocalDateTime {
  int year, month, day, hour, minute, second;
};
LocalDateTime LocalNow();

// ---------------------------------------------------------------------------------------------
// Message box and beep. There is no desktop: a box goes to the installed recorder if any, else it
// is not shown and the call answers 0 (failure to show). Button results as the callers expect.
constexpr int IdOk = 1, IdCancel = 2, IdAbort = 3, IdRetry = 4, IdIgnore = 5, IdYes = 6, IdNo = 7;
constexpr uint32_t MbOk = 0x00, MbYesNo = 0x04, MbIconWarning = 0x30, MbSystemModal = 0x1000;
using MessageBoxRecorder =
    std::function<int(const std::string& caption, const std::string& text, uint32_t style)>;
void SetMessageBoxRecorder(MessageBoxRecorder recorder);  // empty function removes it
int PlatformMessageBox(const std::string& caption, const std::string& text, uint32_t style);
void PlatformBeep();
uint32_t PlatformBeepCount();  // beeps since start (nothing is sounded)

// ---------------------------------------------------------------------------------------------
// Quit signal: SIGTERM, SIGINT and SIGHUP only set a flag; the cancel poll ends the process.
void InstallQuitHandlers();
// The handlers, installed by the program's first instruction (src/main.cpp); the quit signals
// are unblocked there too.
void CatchQuitSignalsAtStart();
bool QuitRequested();
int QuitSignal();    // the first quit signal caught by these handlers, 0 none
void RequestQuit();  // as if a quit signal had arrived
[[noreturn]] void EndProcess(int exitCode);  // flushes open record files, then exits
// Called by EndProcess after the flush, before the process ends (a front end removes its scratch
// directory there). Null removes it.
void SetQuitCleanup(void (*cleanup)());

// ---------------------------------------------------------------------------------------------
// Memory and disk.
uint64_t TotalPhysicalMemory();
// Memory for a whole grid, left uninitialised: a block of several megabytes is aligned so that
// the system can back it with large pages (far fewer page faults on first touch, and a faster
// release). Released with LargeMemoryFree; throws std::bad_alloc when there is none.
void* LargeMemoryAllocate(size_t bytes);
struct LargeMemoryFree {
  void operator()(void* p) const;
};
template <class T>
using LargeArray = std::unique_ptr<T[], LargeMemoryFree>;
template <class T>
LargeArray<T> AllocateLargeArray(size_t count) {
  return LargeArray<T>(static_cast<T*>(LargeMemoryAllocate(count * sizeof(T))));
}
int64_t FreeDiskSpace();  // bytes free on the current directory's file system, -1 if unknown

bool NativeRegularFileExists(const std::string& name);  // a regular file (no FIFO, device, folder)

// ---------------------------------------------------------------------------------------------
// Files as files (platform_durable.cpp). None of these sets the pending code.

// Which file a name denotes: device and inode. The same identity before and after a rename, a
// new one for a file created anew under the old name.
struct FileIdentity {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity& o) const {
    return exists == o.exists && device == o.device && inode == o.inode;
  }
};
FileIdentity IdentifyFile(const std::string& name);  // the file behind the name (links followed)
// Names equal but for the case of the ASCII letters, as the folder lookup compares them.
bool EqualIgnoringCase(const std::string& a, const std::string& b);
FileIdentity IdentifyEntry(const std::string& name);  // the entry itself (a link is not followed)
// The file as opened for reading (without blocking on a FIFO): what a reader would get.
FileIdentity IdentifyOpenedFile(const std::string& name);
// For a name that is a symbolic link into the current folder: the bare name it points to (whether
// that exists or not); "" for anything else.
std::string LinkDestinationInFolder(const std::string& name);

// Keeping a file's contents for the length of a job. A kept file is never changed through any of
// its names: creating (emptying) one of them gives that name a new file, opening one for writing
// first gives that name a copy of its own. A kept symbolic link keeps the file behind it too.
// KeepFileContents: false when the name is no regular file or link.
bool KeepFileContents(const std::string& name);
void ForgetKeptFiles();
// Names in the current folder that are never written through a symbolic link: opened for
// writing, such a name first gets a file of its own (as a kept file does). Compared ignoring case.
void ProtectFromLinks(const std::vector<std::string>& names);
// A second name (a hard link) for a regular file or a symbolic link (the link itself); false
// for anything else or on failure.
bool LinkFile(const std::string& existing, const std::string& newName);
// source takes the name target in one step (rename over it); two names of one file: source is
// removed. RemoveFileName: no such name counts as done.
bool ReplaceFile(const std::string& source, const std::string& target);
bool RemoveFileName(const std::string& name);

// Durability. SyncFile and SyncFolder take native paths and flush a file's data, or a folder's
// entries, to the disk (fsync). Syncing is on unless the environment sets RG_NO_SYNC=1 (then the
// calls do nothing and report success). SyncWrittenFiles syncs every file opened for writing since
// the last call that still exists, then the folders holding them.
bool SyncEnabled();
bool SyncFile(const std::string& path);
bool SyncFolder(const std::string& folder);
bool SyncFolderOf(const std::string& path);
bool SyncWrittenFiles();
void ForgetWrittenFiles();

// Temporary files. Every temporary file the program makes is named TemporaryPrefix + the name it
// stands for + a unique tail, in the folder of that name, and created exclusively (O_EXCL).
// CreateTemporaryBeside returns the open descriptor (read-write) and the native name, or -1.
// RemoveTemporaryFiles removes every such file of a folder (left by a process that was killed).
inline constexpr const char* TemporaryPrefix = ".rgtmp-";
int CreateTemporaryBeside(const std::string& path, std::string& temp);
bool IsTemporaryName(const std::string& name);
bool RemoveTemporaryFiles(const std::string& folder);
// Copies all of in (from its start) to out (from its start); false (errno) on a failure.
bool CopyFileData(int in, int out);
// Descriptor and native-path calls for files written beside their final name: write all of data
// at offset, sync the file (nothing while syncing is off), rename over an existing name.
bool WriteDescriptor(int fd, const void* data, size_t n, uint64_t offset);
bool SyncDescriptor(int fd);
bool RenameOver(const std::string& from, const std::string& to);

// An exclusive lock (flock) on the named file, created if need be; the kernel releases it when
// the process ends. Waits up to waitMs, looking every 10 ms, and gives up early on a quit
// request. The descriptor (kept open for the life of the lock), or -1 with errno (EWOULDBLOCK:
// the wait ran out; EINTR: a quit).
int LockFolderFile(const std::string& name, uint32_t waitMs);

// ---------------------------------------------------------------------------------------------
// Fault points, for tests only: the Nth event of a kind fails (persistent: every event from the
// Nth on). Write: a block write or the write-back of a buffered window; Create: a create or an
// open for writing, and a second name given to a file; Seek: a seek. These fail with a full disk
// (code 101). Poll: a cancel poll, which then sees a quit. Rename: a rename, unlink or link,
// which fails with an I/O error. The process takes them from
// RG_FAULT_WRITE, RG_FAULT_CREATE, RG_FAULT_SEEK, RG_FAULT_POLL, RG_FAULT_RENAME,
// RG_FAULT_PERSIST=1 and writes the five event counts, then the count of I/O calls, to the file
// RG_FAULT_COUNTS when it ends (LoadFaultPointsFromEnvironment, WriteFaultCounts). The crash
// simulator is set up by the same call: RG_CRASH_AT=N stops the process dead at its Nth I/O call
// and leaves the current folder as a power cut would (RG_CRASH_MODE=subset, RG_CRASH_SEED; see
// platform_faults.cpp). Never set in a real run.
enum class FaultKind : int { Write = 0, Create = 1, Seek = 2, Poll = 3, Rename = 4 };
constexpr int FaultKindCount = 5;
void SetFaultPoint(FaultKind kind, int64_t n, bool persistent = false);  // n = 0: off
bool FaultHit(FaultKind kind);  // counts one event: true when it is to fail
void LoadFaultPointsFromEnvironment();
void WriteFaultCounts();

}  // namespace rg
