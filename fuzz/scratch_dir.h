#pragma once
// The private scratch directory of a fuzz target, entered again when it has been removed from
// under the running target (by a clean-up of /tmp, say): a removed directory has no links, every
// file made in it fails, and each input would test nothing from then on.
// The directory is removed, with everything in it, when the target ends.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// Scratch directories are made in memory (/dev/shm) where the system has one, in /tmp otherwise:
// every input makes, writes and removes a dozen work files, and on a disk that is most of the
// time a run takes. The converter's syncs are switched off for the same reason; what survives a
// power cut is not what the targets look at.
inline const std::string& ScratchRoot() {
  static const std::string root = [] {
    struct stat st;
    const bool shm =
        stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK | X_OK) == 0;
    return std::string(shm ? "/dev/shm" : "/tmp");
  }();
  return root;
}

// Makes a scratch directory "<root>/rg-fuzz-<tag>-XXXXXX" and enters it.
// The converter computes on one thread unless RG_THREADS says otherwise: with more, every face
// scan gathers its faces in a 20 MB batch and every parallel loop hands its work over, which
// under the sanitizers takes several times as long as the input's own work. The threads have
// tests of their own (identity across thread counts, ThreadSanitizer).
inline bool MakeScratch(const char* tag) {
  setenv("RG_NO_SYNC", "1", 1);
  setenv("RG_THREADS", "1", 0);
  std::string t = ScratchRoot() + "/rg-fuzz-" + tag + "-XXXXXX";
  return mkdtemp(t.data()) != nullptr && chdir(t.c_str()) == 0;
}

inline std::string& ScratchPath() {
  static std::string path;
  return path;
}

inline void RemoveScratch() {
  const std::string& path = ScratchPath();
  // Only a directory this target made.
  if (path.rfind(ScratchRoot() + "/rg-fuzz-", 0) != 0 || chdir("/") != 0) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

inline bool KeepScratch(bool& ready, bool (*enter)()) {
  struct stat st;
  if (ready && (stat(".", &st) != 0 || st.st_nlink == 0)) ready = false;
  if (!ready) {
    ready = enter();
    static bool registered = false;
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    if (ready && !error) {
      ScratchPath() = here.string();
      if (!registered) registered = std::atexit(RemoveScratch) == 0;
    }
  }
  return ready;
}

#include <cstdint>
#include <cstdio>

// Makes sure the target works in a private scratch directory "<root>/rg-fuzz-<tag>-XXXXXX" of its
// own (made on the first call, made anew when it was removed) and writes the input there as
// name; false when either cannot be done.
inline bool EnterScratchWith(const char* tag, const char* name, const uint8_t* data, size_t size) {
  static const char* scratchTag;
  scratchTag = tag;
  static bool ready = false;
  KeepScratch(ready, [] { return MakeScratch(scratchTag); });
  if (!ready) return false;
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return false;
  const bool whole = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && whole;
}
