#pragma once
// Height maps of the command line: grey PNG and TIFF images to and from reliefs, and a relief
// file held in memory. The batch converter never reaches this folder.
//
// Heights in an image are grey levels. The images this program writes are one-channel 16-bit
// grey (grey and alpha on request when the relief has empty cells) holding height + 32768, with the
// whole relief header in a text block ("reliefgate" PNG text / TIFF image description): reading
// such a file back gives the relief it came from, byte for byte. Images from elsewhere map one grey
// level to one height unit:
//   16-bit: height = grey - 32768, one unit 0.001 mm unless --z-step says otherwise (an image
//           that uses grey levels 0 or 1 is shifted up so that its lowest level is the lowest
//           valid height, with the Z origin keeping the physical heights);
//   8-bit:  height = grey - 128, one unit 0.257 mm (the same 65.5 mm as the 16-bit range)
//           unless --z-step says otherwise;
//   signed 16-bit TIFF: height = value;
//   32-bit float TIFF: values are millimetres; the range (the data's own, or --z-range LOW,HIGH)
//           is spread over the heights (or --z-step sets the unit); NaN and infinities are empty.
// Alpha 0 marks an empty cell.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "relief/relief_file.h"

namespace rg {

// A relief in file order: row 0 is the top row (highest Y).
struct HeightMap {
  ReliefHeader header;
  std::vector<int16_t> cells;  // rows * columns
  int Columns() const { return header.columnCount; }
  int Rows() const { return header.rowCount; }
};

struct HeightMapReadOptions {
  bool stepGiven = false;
  float stepX = 0.05f, stepY = 0.05f;
  bool zStepGiven = false;
  float zStep = 0;
  bool zRangeGiven = false;
  float zLow = 0, zHigh = 0;
  size_t maxCells = size_t(MaxReliefCount) * MaxReliefCount;  // refuse larger images
};

// Result codes as the converter uses them: 0 done, 1 could not be done (an unreadable or
// unsuitable file, a failed write), 2 grid step outside 0.001 .. 10, 3 source missing.
struct HeightMapStatus {
  HeightMapStatus() = default;
  HeightMapStatus(int c, std::string why) : code(c), message(std::move(why)) {}
  int code = 0;
  std::string message;  // names the cause when code != 0
  std::string warning;  // something a person should know about a read that succeeded
  bool Ok() const { return code == 0; }
};

bool IsHeightMapExtension(const std::string& upperExtension);  // ".PNG" ".TIF" ".TIFF"

// Reads a .PNG, .TIF or .TIFF height map (chosen by the extension in any letter case).
HeightMapStatus ReadHeightMapFile(const std::string& path, const HeightMapReadOptions& options,
                                  HeightMap& out);
HeightMapStatus ReadPngHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                 HeightMap& out);
HeightMapStatus ReadTiffHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                  HeightMap& out);

// Writes the relief as a one-channel 16-bit grey image with its header in the text block; empty
// cells are grey 1, named as the PNG's transparent grey and the TIFF's GDAL_NODATA. With alpha,
// a relief with empty cells is written as grey + alpha instead (alpha 0: empty).
HeightMapStatus WriteHeightMapFile(const std::string& path, const HeightMap& relief,
                                   bool alpha = false);
HeightMapStatus WritePngHeightMap(const std::string& path, const HeightMap& relief,
                                  bool alpha = false);
HeightMapStatus WriteTiffHeightMap(const std::string& path, const HeightMap& relief,
                                   bool alpha = false);

// A relief file (.QRL layout). Reading takes the complete rows only and refuses a file without
// a header or without one whole row.
HeightMapStatus ReadReliefFile(const std::string& path, HeightMap& out);
HeightMapStatus WriteReliefFile(const std::string& path, const HeightMap& relief);

// The text block: the header as hex, plus steps, origin and name in words. Parse returns false
// when the block holds no valid header.
std::string HeightMapText(const ReliefHeader& header);
bool ParseHeightMapText(const std::string& text, ReliefHeader& header);

// Lowest and highest valid heights into the header (both the empty marker when none is valid).
void UpdateHeightRange(HeightMap& relief);

}  // namespace rg
