#pragma once
// The batch job: read "MorvexDa.TXT", import the source into the relief work file, apply one
// edit operation, export the relief, and write the result line "FEHLER=" + code back.
#include <cstdint>
#include <string>

#include "ops/edit.h"

namespace rg {

inline constexpr const char* JobFileName = "MorvexDa.TXT";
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

// The relief a job found, kept for the length of the job (see job.cpp): BeginReliefKeep before
// the first stage that may change "RELAR0.TMR" (false: it could not be kept, run nothing),
// EndReliefKeep(success) before the result is reported -- false puts the relief found back in
// one step (or removes a relief work file the job made where there was none).
inline constexpr const char* KeptReliefFile = "RELAR0.KEP";
bool BeginReliefKeep();
void EndReliefKeep(bool success);
// A "RELAR0.KEP" found when a job starts is the relief from before a job that never ended (the
// process was killed): it is put back as the relief work file.
void RecoverKeptRelief();

// Process entry: display area, SilentMode, the job, deletion of "RELAR0.BAK". Exit code 0.
int RunProcess();

}  // namespace rg
