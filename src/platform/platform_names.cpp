// Platform stand-in, names: case-insensitive name resolution, existence tests, full paths and
// directory search with wildcards.
#include "platform/platform.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace rg {

// ---------------------------------------------------------------------------------------------
// Names

namespace {

// Turns names written with either slash and in any letter case into paths on a case-sensitive file
// system, and lists folders by wildcard. The existence tests and FindFirst go through NativePath,
// whose empty result means the name cannot be used. FindFirst reads the whole folder into a sorted
// list inside the SearchRec, and FindNext steps through that list, examining an entry only when
// its turn comes. Letter case is folded for ASCII letters only.
bool HasDrivePrefix(const std::string& name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

char Fold(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Fold(a[i]) != Fold(b[i])) return false;
  return true;
}

// lstat does not follow links, so a dangling symbolic link counts as present and NativePath keeps
// that name instead of looking for another spelling.
bool Exists(const std::string& path) {
  struct stat sb;
  return ::lstat(path.c_str(), &sb) == 0;
}

// The entry of dir whose name equals comp ignoring case (the first in byte order), or "".
std::string FindFolded(const std::string& dir, const std::string& comp) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string best;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // readdir promises no order, so the smallest name is taken to keep the choice repeatable: with
    // "Data" and "DATA" both present, "data" resolves to "DATA".
    if (EqualFold(n, comp) && (best.empty() || n < best)) best = n;
  }
  ::closedir(d);
  return best;
}

}  // namespace

// An exact spelling wins over a folded one, and the folder is searched only when the exact name is
// missing. With sub/file.txt on disk, "Sub\FILE.txt" becomes "sub/file.txt". A name that matches
// nothing still yields a path, so a result does not prove that the file exists.
std::string NativePath(const std::string& name, bool /*forCreate*/) {
  // A NUL inside a name would silently name a shorter file.
  if (name.empty() || HasDrivePrefix(name) || name.find('\0') != std::string::npos) return {};
  bool absolute = name[0] == '/' || name[0] == '\\';
  std::vector<std::string> comps;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      // Empty components are dropped, so doubled and trailing slashes vanish: "a//b\" gives "a/b".
      if (!cur.empty()) comps.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) comps.push_back(cur);
  if (comps.empty()) return absolute ? "/" : ".";
  bool resolving = true;  // once a component is missing, the rest is taken as given
  std::string base = absolute ? "/" : "";
  for (size_t i = 0; i < comps.size(); ++i) {
    const std::string& comp = comps[i];
    std::string candidate = base + comp;
    if (resolving && comp != "." && comp != ".." && !Exists(candidate)) {
      std::string found = FindFolded(base, comp);
      if (!found.empty())
        candidate = base + found;
      else
        resolving = false;
    }
    base = candidate;
    if (i + 1 < comps.size()) base += "/";
  }
  return base;
}

bool NativeFileExists(const std::string& name) {
  std::string p = NativePath(name);
  struct stat sb;
  return !p.empty() && ::stat(p.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode);
}

bool NativeDirectoryExists(const std::string& name) {
  std::string p = NativePath(name);
  struct stat sb;
  return !p.empty() && ::stat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Narrower than NativeFileExists, which also accepts devices and pipes. stat follows links, so a
// link to a regular file passes.
bool NativeRegularFileExists(const std::string& name) {
  const std::string p = NativePath(name);
  struct stat sb;
  return !p.empty() && ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means the path did not fit, so the buffer doubles and the call is repeated. Another
    // error, or a failure with more than 1 MiB, gives ".".
    if (errno != ERANGE || buf.size() > (1u << 20)) return ".";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::string FullPathName(const std::string& name) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return name;
  if (HasDrivePrefix(name)) return name;
  std::string cwd = CurrentDirectory();
  if (name.empty()) return cwd + "\\";
  // The root already ends in a slash, so "x" there becomes "/x" and not "//x".
  if (cwd.size() > 1 && cwd.back() != '/') cwd += "/";
  return cwd + name;
}

// ---------------------------------------------------------------------------------------------
// Directory search

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Iterative '*' backtracking; '?' matches one character.
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pattern.size() && (pattern[p] == '?' || Fold(pattern[p]) == Fold(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      // On a mismatch the latest star takes one more character and matching restarts after it. For
      // "*ab" on "aab", the star first takes nothing, fails at the second "a", then takes one
      // character and matches.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over means no match: "a?" fails on "a", and "*.*" fails on a name without a dot.
  return p == pattern.size();
}

namespace {

// Returns false, with rec unchanged, for an entry to be skipped. The read-only and archive bits
// are reported but never exclude an entry.
bool FillEntry(SearchRec& rec, const std::string& n) {
  std::string full = rec.directory.empty() ? n : rec.directory + "/" + n;
  struct stat sb;
  // A dangling link, or an entry deleted since the folder was listed, is passed over without an
  // error.
  if (::stat(full.c_str(), &sb) != 0) return false;
  uint8_t attr = 0;
  if (S_ISDIR(sb.st_mode))
    attr |= faDirectory;
  else if (!S_ISREG(sb.st_mode))
    attr |= faSysFile;
  else
    attr |= faArchive;
  if (!n.empty() && n[0] == '.') attr |= faHidden;
  if (::access(full.c_str(), W_OK) != 0) attr |= faReadOnly;
  // Hidden, system and directory entries only when asked for.
  if ((attr & (faHidden | faSysFile | faDirectory)) & ~rec.wanted) return false;
  rec.name = n;
  rec.size = S_ISDIR(sb.st_mode) ? 0 : static_cast<int64_t>(sb.st_size);
  rec.attr = attr;
  return true;
}

}  // namespace

namespace {
std::function<bool(const std::string&)> DirectoryReadHook;
}  // namespace

void SetDirectoryReadHook(std::function<bool(const std::string& folder)> hook) {
  DirectoryReadHook = std::move(hook);
}

int FindFirst(const std::string& pattern, uint8_t attr, SearchRec& rec) {
  rec = SearchRec{};
  rec.wanted = attr;
  size_t cut = pattern.find_last_of("/\\");
  // The slash stays in the folder part, so "/x*" searches the root and not the current folder.
  std::string dirName = cut == std::string::npos ? "" : pattern.substr(0, cut + 1);
  std::string mask = cut == std::string::npos ? pattern : pattern.substr(cut + 1);
  if (HasDrivePrefix(pattern)) return SearchPathNotFound;
  std::string dir;
  if (dirName.empty()) {
    dir = "";
  } else {
    dir = NativePath(dirName);
    struct stat sb;
    if (dir.empty() || ::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
      return SearchPathNotFound;
  }
  if (mask.empty()) return SearchNoMoreFiles;
  rec.directory = dir;
  const std::string folder = dir.empty() ? "." : dir;
  // A folder that cannot be read says nothing about what it holds: that is a read error, not
  // "no such file".
  if (DirectoryReadHook && DirectoryReadHook(folder)) {
    SetIoResult(100);
    return SearchPathNotFound;
  }
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno != ENOENT && errno != ENOTDIR) SetIoResult(100);
    return SearchPathNotFound;
  }
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    if (WildcardMatch(mask, n)) rec.pendingNames.push_back(n);
  }
  // Saved before closedir, which may change errno.
  const int readError = errno;
  ::closedir(d);
  if (readError != 0) {
    rec.pendingNames.clear();
    SetIoResult(100);
    return SearchPathNotFound;
  }
  std::sort(rec.pendingNames.begin(), rec.pendingNames.end());
  return FindNext(rec);
}

int FindNext(SearchRec& rec) {
  while (rec.next < rec.pendingNames.size()) {
    const std::string n = rec.pendingNames[rec.next++];
    if (FillEntry(rec, n)) return 0;
  }
  return SearchNoMoreFiles;
}

// The folder itself was closed in FindFirst, so only the list is released; a later FindNext
// reports no more files.
void FindClose(SearchRec& rec) {
  rec.pendingNames.clear();
  rec.next = 0;
}

}  // namespace rg
