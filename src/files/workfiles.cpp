/*
 * Splits and rebuilds path names, searches directories, and tests, deletes, renames and measures
 * the program's work files. The work-file operations build on the path helpers and on the guarded
 * file calls, whose pending I/O code they clear through CheckIoError so that it does not leak into
 * a later operation. Record counts go through a file channel, which covers disk and RAM files
 * alike. Layer file names share one directory prefix, and the layer table holds the counts from
 * the last time it was filled.
 */
#include "files/workfiles.h"

#include "files/channels.h"
#include "files/messages.h"
#include "platform/globals.h"

namespace rg {

// Put directly in front of the file name, so a non-empty prefix must end with its own separator.
std::string WorkDirectoryPrefix;
int32_t LayerRecordTable[LayerCount] = {};

namespace {

size_t LastSeparator(const std::string& name) { return name.find_last_of("\\/:"); }

bool HasWildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

std::string Cut(const std::string& s, int limit) {
  if (limit < 0) limit = 0;
  return s.size() > static_cast<size_t>(limit) ? s.substr(0, static_cast<size_t>(limit)) : s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path operations

bool PathFileExists(const std::string& name) {
  if (name.empty()) return false;
  if (HasWildcard(name)) {
    SearchRec rec;
    int r = FindFirst(name, faAnyFile & ~faDirectory & ~faVolumeId, rec);
    bool found = false;
    while (r == 0) {
      // Checks the attribute again, so a directory that matches the pattern never counts as a
      // file.
      if (!(rec.attr & faDirectory)) {
        found = true;
        break;
      }
      r = FindNext(rec);
    }
    FindClose(rec);
    return found;
  }
  return NativeFileExists(name);
}

// The record becomes active only on success, so EndSearch may be called after a failed start and
// does nothing then.
int StartSearch(const std::string& pattern, uint8_t attributes, SearchRecord& search) {
  search.active = false;
  int r = FindFirst(pattern, attributes, search.rec);
  if (r == 0) search.active = true;
  return r;
}

int NextSearch(SearchRecord& search) {
  if (!search.active) return -1;
  return FindNext(search.rec);
}

void EndSearch(SearchRecord& search) {
  if (!search.active) return;
  FindClose(search.rec);
  search.active = false;
}

void ExpandPath(const std::string& name, std::string& path) { path = FullPathName(name); }

std::string ExpandPath(const std::string& name) { return FullPathName(name); }

std::string DirectoryOf(const std::string& name) {
  size_t cut = LastSeparator(name);
  return cut == std::string::npos ? std::string() : name.substr(0, cut + 1);
}

std::string ExtensionOf(const std::string& name) {
  size_t cut = LastSeparator(name);
  size_t dot = name.find_last_of('.');
  // A dot before the last separator belongs to a directory: "jobs.old\part" has no extension.
  if (dot == std::string::npos || (cut != std::string::npos && dot < cut)) return {};
  return name.substr(dot);
}

// Cuts at the first dot, while ExtensionOf starts at the last one: "part.v2.TMP" gives "part" and
// ".TMP". A name without a dot gives an empty part.
void NamePart(const std::string& name, std::string& part) {
  size_t cut = LastSeparator(name);
  std::string file = cut == std::string::npos ? name : name.substr(cut + 1);
  size_t dot = file.find('.');
  part = dot == std::string::npos ? std::string() : file.substr(0, dot);
}

std::string NamePart(const std::string& name) {
  std::string part;
  NamePart(name, part);
  return part;
}

void SplitPath(const std::string& name, std::string& directory, int directoryLimit,
               std::string& extension, int extensionLimit, std::string& namePart,
               int namePartLimit) {
  directory = Cut(DirectoryOf(name), directoryLimit);
  extension = Cut(ExtensionOf(name), extensionLimit);
  namePart = Cut(NamePart(name), namePartLimit);
}

// Only the capitals D, E and N are known; any other letter leaves part as it was.
void PathPart(const std::string& name, char letter, std::string& part) {
  switch (letter) {
    case 'D': part = DirectoryOf(name); break;
    case 'E': part = ExtensionOf(name); break;
    case 'N': NamePart(name, part); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------------
// Work files

bool WorkFileExists(const std::string& name) {
  CheckIoError();
  std::string dir, ext, base;
  SplitPath(name, dir, 255, ext, 255, base, 255);
  // For "*.TMR" or "RELAR0.*" every kind of entry counts, directories included. Other patterns,
  // such as "RE*.TMR", go to PathFileExists, which accepts files only.
  if (base == "*" || ext == ".*") {
    SearchRecord search;
    bool found = StartSearch(name, AllEntries, search) == 0;
    EndSearch(search);
    return found;
  }
  return PathFileExists(name);
}

void ChangeExtension(const std::string& name, const std::string& newExtension, std::string& out) {
  // The new extension must bring its own dot. Text between the first and the last dot is lost, so
  // "part.v2.TMP" with ".BAK" becomes "part.BAK".
  out = DirectoryOf(name) + NamePart(name) + newExtension;
  if (out.size() > 255) out.resize(255);
}

std::string ChangeExtension(const std::string& name, const std::string& newExtension) {
  std::string out;
  ChangeExtension(name, newExtension, out);
  return out;
}

void BackupName(const std::string& name, std::string& out) { ChangeExtension(name, ".BAK", out); }

void DeleteWorkFile(const std::string& name) {
  // Testing first means a missing file is simply skipped rather than raising an erase error.
  if (WorkFileExists(name)) {
    FileRecord file;
    BindFile(file, name);
    EraseNamedFile(file);
  }
  CheckIoError();
}

void MoveWorkFile(const std::string& source, const std::string& target) {
  // The target goes first so that the rename finds its name free; the source is not checked before
  // that.
  DeleteWorkFile(target);
  FileRecord file;
  BindFile(file, source);
  RenameNamedFile(file, target);
  CheckIoError();
}

int32_t RecordCount(const std::string& name) {
  FileChannel channel = 0;
  // The type chosen from the name sets the record size, and with it the unit of the count.
  OpenChannel(name, ChannelTypeForName(name), channel, 0);
  if (channel == 0) return 0;
  int32_t count = 0;
  if (channel <= DiskChannelCount) {
    count = FileSizeInRecords(ChannelFile(channel));
  } else if (RamFile* ram = ChannelRamFile(channel)) {
    count = ram->size;
  }
  // Needed on every pass: there are only eight disk channels, and CountLayerRecords opens up to
  // sixteen files in a row.
  CloseChannel(channel);
  return count;
}

int32_t FileByteSize(const std::string& name) {
  if (name.empty()) return 0;
  // Clears any older code, so the check at the end reports only what this search caused.
  CheckIoError();
  SearchRec rec;
  int32_t size = 0;
  if (FindFirst(name, AllEntries, rec) == 0)
    size = rec.size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(rec.size);
  FindClose(rec);
  // A folder that could not be read: the size is not known, which is a failed query.
  if (CheckIoError() != 0) ResultState = StateQueryFailed;
  return size;
}

void CleanUpWorkFiles() {
  CheckIoError();
  SearchRecord search;
  std::string pattern = ExpandPath("*.TMR");
  int r = StartSearch(pattern, OrdinaryFiles, search);
  while (r == 0) {
    // Stale work files carry "RO" in their name (upper case); "RELAR0" has a zero there.
    if (search.rec.name.find("RO") != std::string::npos) {
      FileRecord file;
      // The pattern was expanded from the current directory, so the bare name found there binds to
      // the same file. "ROSICH.TMR" contains "RO" and is erased too.
      BindFile(file, search.rec.name);
      EraseNamedFile(file);
    }
    r = NextSearch(search);
  }
  EndSearch(search);
}

void LayerFileName(int32_t layer, std::string& out) {
  // Negative layers count as 0 and the rest wrap at 16, so layer 17 gives "Layer1.TMP".
  int32_t n = layer >= 0 ? layer : 0;
  n %= LayerCount;
  out = WorkDirectoryPrefix + "Layer" + std::to_string(n) + ".TMP";
}

void WLayerFileName(int32_t number, std::string& out) {
  // Keeps at most two characters of the number, so names are distinct for 0 to 99.
  out = WorkDirectoryPrefix + "WLayer" + std::to_string(number).substr(0, 2) + ".TMP";
}

void PLayerFileName(int32_t number, std::string& out) {
  out = WorkDirectoryPrefix + "PLayer" + std::to_string(number) + ".TMP";
}

// The table is a snapshot: call this again after layer files change. A layer whose file cannot be
// opened counts as 0.
void CountLayerRecords() {
  for (int layer = 0; layer < LayerCount; ++layer) {
    std::string name;
    LayerFileName(layer, name);
    LayerRecordTable[layer] = RecordCount(name);
  }
}

}  // namespace rg
