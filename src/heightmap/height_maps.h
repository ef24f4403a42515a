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
// What a terrain file said about itself (elevation models: GeoTIFF, .HGT, Esri ASCII grid), for
// `info`. Ground sizes and heights are in metres; empty cells are those the file marks as no data.
struct TerrainFacts {
  bool terrain = false;
  std::string format;             // "GeoTIFF", "SRTM height file", "Esri ASCII grid"
  std::string coordinates;        // "projected, metres", "geographic, degrees at 47.5 N", ...
  std::string heightUnit;         // "metres", "feet"
  double pixelX = 0, pixelY = 0;  // metres on the ground
  double groundX = 0, groundY = 0;
  double lowest = 0, highest = 0;  // valid heights in metres (both 0 when none is valid)
  size_t emptyCells = 0, cells = 0;
  bool noDataGiven = false;
  double noData = 0;  // in the file's own unit
};

struct HeightMap {
  ReliefHeader header;
  std::vector<int16_t> cells;  // rows * columns
  TerrainFacts terrain;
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
  // Sizing for the machine: the relief is scaled uniformly (heights too) so that it fits
  // sizeX (x sizeY when that is > 0) mm; zScale then multiplies the heights (1: true proportions).
  bool sizeGiven = false;
  float sizeX = 0, sizeY = 0;
  bool zScaleGiven = false;
  float zScale = 1;
};

// The factor that makes a grid of columns x rows at these steps fit the --size box (1 without
// --size): the extent is (count - 1) steps, a single column or row counting as one step.
double SizeFactor(int columns, int rows, double xStep, double yStep,
                  const HeightMapReadOptions& options);
// Applies --size and --z-scale to a header: steps and origins by the size factor, the Z step and
// Z origin also by --z-scale. False when the origins leave the range a relief header holds.
bool ApplySizing(ReliefHeader& header, const HeightMapReadOptions& options);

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
// Sources read like height maps that are never written: ".HGT" and the Esri grid form of ".ASC".
bool IsTerrainExtension(const std::string& upperExtension);
// True when the file starts (after blanks) with the word "ncols" in any letter case.
bool IsEsriGridFile(const std::string& path);

// Reads a .PNG, .TIF or .TIFF height map, a .HGT or an Esri grid .ASC (chosen by the extension
// in any letter case).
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
