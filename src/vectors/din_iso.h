#pragma once
// DIN/ISO NC program import: the program's tool path is read into raw vector records
// ("VekAR2.TMP"), flattened into "VekAR1.TMP" and drawn into the relief work file with the
// keep rule KeepLower. Z is stored negated, so the deepest tool position wins a cell.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "vectors/vector_file.h"

namespace rg {

// Coordinates not yet programmed hold this value.
constexpr float DinIsoUnset = -10000.0f;

// Motion modes.
constexpr uint8_t MotionNone = 0;
constexpr uint8_t MotionRapid = 1;
constexpr uint8_t MotionLinear = 2;
constexpr uint8_t MotionClockwise = 3;
constexpr uint8_t MotionCounterClockwise = 4;

// Why a read stopped.
constexpr uint8_t DinIsoStopNone = 0;
constexpr uint8_t DinIsoStopNumber = 1;   // a word whose number cannot be read
constexpr uint8_t DinIsoStopWrite = 2;    // a flush wrote fewer records than it held
constexpr uint8_t DinIsoStopRefused = 3;  // the K-word question was answered no
constexpr uint8_t DinIsoStopFile = 4;     // a file failed under the read (the program's own read)

// State of the running ReadDinIsoProgram; reset when a read starts.
struct DinIsoReaderState {
  float x = DinIsoUnset, y = DinIsoUnset, z = DinIsoUnset;
  float i = 0.0f, j = 0.0f, r = 0.0f;
  bool centreWords = true;  // I or J set it, R clears it
  float f = 0.0f, s = 0.0f, t = 0.0f;
  bool toolChangePending = false;
  bool toolBlockOpen = false;
  uint8_t motionMode = MotionLinear;
  bool kAsked = false;
  uint8_t stop = DinIsoStopNone;
  bool drawn = false;
  bool motion = false;  // a number word of the current line was read
  VectorRecord lastRecord{MoveTo, 0.0f, 0.0f, 0.0f};
  std::string sourcePath;   // for the tool block's name
  VectorWriter writer;      // raw records into "VekAR2.TMP"
  int32_t appended = 0;     // records handed to the writer
  int16_t failedState = 0;  // the file failure that ended the read or the flattening, 0 none
};
extern DinIsoReaderState DinIsoReader;

// Sets every reader item to its start value (the writer is left alone).
void ResetDinIsoReader();

// The import of a ".ISO" source: read, flatten, and draw. ResultState 911 when "VekAR1.TMP"
// holds no point afterwards.
void ImportDinIsoProgram(const std::string& sourcePath, float stepX, float stepY);

// Reads the program into "VekAR2.TMP" and flattens it into target. A read that drew nothing or
// stopped leaves target empty.
void ReadDinIsoProgram(const std::string& sourcePath, const std::string& target);

// Handles one line of the program (leading characters below 33 or above 125 removed, then the
// words in order), then the move of the line. Used by ReadDinIsoProgram for every line read.
void HandleDinIsoLine(std::string_view line);

// Appends a record unless it repeats the last one exactly.
void AppendNcRecord(uint8_t code, float x, float y, float z);
// Arc from the last record's point to (endX, endY) about the absolute centre.
void AppendArcByCentre(bool counterclockwise, float endX, float endY, float centreX, float centreY);
// Arc of the given radius: positive for the shorter arc, negative for the longer one.
void AppendArcByRadius(bool counterclockwise, float radius, float endX, float endY);
// Closes an open tool block and writes the twelve records of a new one.
void AppendToolBlock();

// Line reader over a program text opened with OpenTextFile, in blocks: a line ends at LF, CR is
// dropped wherever it stands, at most 255 characters are taken (the rest of a longer line comes
// as the next line), and the text ends at its last byte or at a Ctrl-Z, as ReadRawLine reads it.
struct ProgramTextReader {
  TextFile* file = nullptr;
  std::vector<char> block;
  size_t position = 0;
  size_t length = 0;
  bool exhausted = false;
  bool failed = false;  // a read failed: the text ended early
};
void BeginProgramText(ProgramTextReader& reader, TextFile& file);
bool ProgramTextEnded(ProgramTextReader& reader);
// The line goes into out (at most 255 characters); its length is returned.
size_t ReadProgramLine(ProgramTextReader& reader, char* out);

// Reads the number of the word whose letter stands at letterPos: the first run of number
// characters after the letter (digits, '+', '-', '.'). False when the run is not a number or
// does not fit a single-precision value; value is then 0.
bool ParseDinIsoNumber(std::string_view line, size_t letterPos, float& value);

}  // namespace rg
