#pragma once
// Between the parts of the platform stand-in only.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace rg {

// Writes the buffered data of every open record file back (the end of the process).
void FlushOpenRecordFiles();

// The calls that change what a folder holds or what a file contains. Every such call of the
// stand-in goes through one of these, so that the crash simulator sees each of them: it counts
// them, stops the process dead at the Nth, and knows which names and contents were made durable.
// They behave as the system calls of the same name (errno set on failure).
int SysOpen(const std::string& path, int flags, mode_t mode = 0666);
bool SysWriteAll(int fd, const uint8_t* data, size_t n, uint64_t offset);
int SysFtruncate(int fd, off_t length);
int SysRename(const std::string& from, const std::string& to);
int SysUnlink(const std::string& path);
int SysLink(const std::string& existing, const std::string& newName);
int SysFsync(int fd);  // no call at all while syncing is switched off

// Before a name is opened for writing: a kept file, or a symbolic link under a name protected
// from links, is first replaced under that name by a file of its own -- a new empty one when the
// open empties it anyway, else a copy put in place by one rename. false (errno) when that failed;
// the name then is as it was.
bool GiveNameFileOfItsOwn(const std::string& path, bool emptied);
// A file opened for writing, synced by SyncWrittenFiles.
void NoteWrittenFile(const std::string& path);

// Crash simulator (tests only; every call below does nothing unless RG_CRASH_AT is set).
void LoadCrashSimulatorFromEnvironment();
void CrashPoint();  // one I/O call: at the Nth the folder is put in its durable state, then _exit
void NoteCreated(const std::string& path, int fd);
void NoteRenamed(const std::string& from, const std::string& to);
void NoteUnlinked(const std::string& path);
void NoteLinked(const std::string& existing, const std::string& newName);
void NoteFileSynced(int fd);
void NoteFolderSynced(const std::string& dir);
bool CrashSimulatorActive();

}  // namespace rg
