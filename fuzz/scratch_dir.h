#pragma once
// The private scratch directory of a fuzz target, entered again when it has been removed from
// under the running target (by a clean-up of /tmp, say): a removed directory has no links, every
// file made in it fails, and each input would test nothing from then on.
#include <sys/stat.h>

inline bool KeepScratch(bool& ready, bool (*enter)()) {
  struct stat st;
  if (ready && (stat(".", &st) != 0 || st.st_nlink == 0)) ready = false;
  if (!ready) ready = enter();
  return ready;
}
