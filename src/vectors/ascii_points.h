#pragma once
// ASCII point import: a text list of points X Y Z, one a line, joined into polylines under a
// direction rule and drawn into the relief with KeepHigher.
#include <cstdint>
#include <string>

namespace rg {

// Reader state of the running point-list read.
struct AsciiPointState {
  bool newPolyline = true;
  bool unreadableLine = false;
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
extern AsciiPointState AsciiReader;

// directionValue (RICHTOP) rounds half to even; its low 16 bits are the rule 1..5. Sets
// ResultState 912 when no record was written, otherwise rasterises "VekAR2.TMP" with the title
// "Import ASCII " + name part + extension.
void ImportAsciiPoints(const std::string& sourcePath, float stepX, float stepY,
                       float directionValue);

// Reads the list into vectorFile; recordCount is the number of records written (0 after a
// cancel).
void ReadAsciiPointFile(const std::string& sourcePath, const std::string& vectorFile, int16_t rule,
                        int32_t& recordCount);

// Parses one line (consumed in place) into AsciiReader; true when three numbers were read.
// Markers: "M" (drops three characters) and "NEWROW" start a new polyline; a lone "N" is dropped.
bool ParseAsciiPointLine(std::string& line);

// Reads the next run of number characters (+ - . 0-9 E) from the line and removes it together
// with the character after it. False (value 0) when the run is not a decimal number.
bool ParseAsciiNumber(std::string& line, float& value);

// The direction rule from RICHTOP.
int16_t AsciiDirectionRule(float directionValue);

}  // namespace rg
