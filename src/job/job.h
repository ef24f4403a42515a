#pragma once
// The batch job: read "MorvexDa.TXT", import the source into the relief work file, apply one
// edit operation, export the relief, and write the result line "FEHLER=" + code back.
#include <cstdint>
#include <string>
#include <vector>

#include "files/workfiles.h"
#include "ops/edit.h"

namespace rg {

inline constexpr const char* ResultKey = "FEHLER=";

// The values of the job file, in the order of the record's fields. Paths are upper case and at
// most 255 characters.
struct JobParameterRecord {
  std::string sourcePath;     // QUELLE
  float stepX = 0;            // RASTAUFLX
  float stepY = 0;            // RASTAUFLY
  float directionOption = 0;  // RICHTOP
  float editOperation = 0;    // EDITOP
  EditParameters edit;        // LUECKENTOL, ABMESSUNGX..Z, NULLPUNKTX..Z
  std::string targetPath;     // ZIEL
  float exportTolerance = 0;  // EXPORTTOLERANZ
};
extern JobParameterRecord JobParameters;

// Job-file grammar.
void ClearJobParameters();                     // all zero / empty
void SetJobDefaults(JobParameterRecord& job);  // the defaults of the key table
// Parses one line as read from the job file (already cut to 255 characters).
void ParseJobLine(const std::string& line, JobParameterRecord& job);
// A job-file number: the first ',' becomes '.', then sign, digits, optional '.' fraction and
// optional exponent, in full. Anything else (an empty value included) gives 0.
float ParseJobNumber(const std::string& value);
void ReadJobFile();

// Result codes: 900..999 -> value - 900; 0 -> 0; any other failure -> 1.
uint16_t ResultCodeFor(int16_t state);
// true when the whole result line was written (the job file could be opened, written and closed).
bool WriteResultCode(uint16_t code);

// The stages, usable one by one by a front end that runs a single conversion. Each sets
// ResultState on failure.
void ImportSource(const std::string& path, float stepX, float stepY, float directionOption);
// EDITOP rounded to a 64-bit integer (halves to even); > 0 calls the edit dispatcher with its
// low 8 bits. Returns whether an operation was called.
bool RunEditStep(float editOperation, const EditParameters& edit);
void ExportTarget(const std::string& path, float tolerance);
// The operation number EDITOP selects: -1 for none (rounds to 0 or less), else the low 8 bits.
int EditOperationNumber(float editOperation);
// Import (if a source is named), edit and export (if a target is named), each only while
// ResultState is still 0; returns the result code of the final ResultState.
uint16_t RunConversion(const JobParameterRecord& job);

void RunJob();

// The job as a transaction (transaction.cpp): the folder lock, the relief found kept until the
// commit, the commit before the result line, the result line written by one rename, and the
// recovery of what a killed job left.
//
// How long a converter waits for another one in the same folder before it gives up (code 1).
inline constexpr uint32_t LockWaitMs = 10u * 60u * 1000u;
// Puts back what a job that never ended left ("RELAR0.KEP" over "RELAR0.TMR", or removes a relief
// made where there was none, "RELAR0.NEU"); false when that failed (nothing may run then).
bool RecoverInterruptedJob();
// Whether a source or target name denotes one of the job folder's own files (the work files, the
// kept relief, the job file, the lock), by the file it opens, by the entry itself or, for a link
// into the folder, by the name it points to. ids: the identities of those files, taken when the
// job started.
std::vector<FileIdentity> WorkFileIdentities();
bool IsWorkFileAlias(const std::string& path, const std::vector<FileIdentity>& ids);

// Process entry: display area, SilentMode, the job, deletion of "RELAR0.BAK". Exit code 0.
int RunProcess();

}  // namespace rg
