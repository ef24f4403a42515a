#pragma once
// Work files in the current directory and path helpers ('\' and '/' both separate).
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rg {

// Every file of the job folder the program itself names, once.
inline constexpr const char* JobFileName = "MorvexDa.TXT";       // the job, and its result line
inline constexpr const char* ReliefWorkFile = "RELAR0.TMR";      // the relief work file
inline constexpr const char* ReliefBackupFile = "RELAR0.BAK";    // an operation's input
inline constexpr const char* SecondReliefFile = "RELAR1.TMR";    // gap closing
inline constexpr const char* SecondReliefBackup = "RELAR1.BAK";  // gap closing
inline constexpr const char* UndoReliefFile = "ROSICH.TMR";      // undo copy of the mesh merge
inline constexpr const char* VectorWorkFile1 = "VekAR1.TMP";
inline constexpr const char* VectorWorkFile2 = "VekAR2.TMP";
// The job's own: the relief found, kept while the job runs (or only its header, for a job that
// changes nothing else); the mark of a job that found no relief; the lock a converter holds on
// the folder.
inline constexpr const char* KeptReliefFile = "RELAR0.KEP";
inline constexpr const char* KeptHeaderFile = "RELAR0.KOP";
inline constexpr const char* NoReliefMarker = "RELAR0.NEU";
inline constexpr const char* JobLockFile = "MorvexDa.LCK";

// Search record: the platform's record plus the marker "no search active".
struct SearchRecord {
  SearchRec rec;
  bool active = false;
};
constexpr uint8_t AllEntries = faAnyFile;  // every attribute, directories and labels included
constexpr uint8_t OrdinaryFiles = faReadOnly | faArchive;  // not hidden, system or directory

constexpr int LayerCount = 16;
extern std::string WorkDirectoryPrefix;  // empty: layer files live in the current directory
extern int32_t LayerRecordTable[LayerCount];

// Path operations.
bool PathFileExists(const std::string& name);
int StartSearch(const std::string& pattern, uint8_t attributes, SearchRecord& search);
int NextSearch(SearchRecord& search);  // -1 when no search is active
void EndSearch(SearchRecord& search);
void ExpandPath(const std::string& name, std::string& path);
std::string ExpandPath(const std::string& name);
void NamePart(const std::string& name, std::string& part);
std::string NamePart(const std::string& name);
void SplitPath(const std::string& name, std::string& directory, int directoryLimit,
               std::string& extension, int extensionLimit, std::string& namePart,
               int namePartLimit);
void PathPart(const std::string& name, char letter, std::string& part);
std::string DirectoryOf(const std::string& name);  // up to the last '\', '/' or ':', inclusive
std::string ExtensionOf(const std::string& name);  // from the last '.' after it, "" if none

// Work-file operations.
bool WorkFileExists(const std::string& name);
void ChangeExtension(const std::string& name, const std::string& newExtension, std::string& out);
std::string ChangeExtension(const std::string& name, const std::string& newExtension);
void BackupName(const std::string& name, std::string& out);
void DeleteWorkFile(const std::string& name);
void MoveWorkFile(const std::string& source, const std::string& target);
int32_t RecordCount(const std::string& name);
int32_t FileByteSize(const std::string& name);
void CleanUpWorkFiles();
void LayerFileName(int32_t layer, std::string& out);
void WLayerFileName(int32_t number, std::string& out);
void PLayerFileName(int32_t number, std::string& out);
void CountLayerRecords();

}  // namespace rg
