#pragma once
// Elevation models as the command line reads them: GeoTIFF (through the TIFF reader, with the
// keys read by libgeotiff), SRTM .HGT tiles and Esri ASCII grids. A terrain comes in at true
// scale: its step is the pixel size on the ground in millimetres and its heights are the file's
// heights in millimetres, unless --size and --z-scale size it for the machine. Cells the file
// marks as no data (the nodata value, NaN, the int16 void -32768) are empty cells.
#include <string>
#include <vector>

#include "heightmap/height_maps.h"

typedef struct tiff TIFF;

namespace rg {

// The heights of a terrain file before they become a relief.
struct TerrainGrid {
  int width = 0, height = 0;
  std::vector<float> value;       // width * height, top row first, NaN for an empty cell
  double pixelX = 0, pixelY = 0;  // metres on the ground
  double metresPerUnit = 1;       // of the values
  std::string title;              // names the relief
  TerrainFacts facts;             // format, coordinates, height unit, nodata: the reader's
};

// Sizing, units and the height unit of the relief: heights in millimetres are spread over the
// 16-bit heights (or --z-step sets the unit), the Z origin kept within what a header holds.
HeightMapStatus TerrainToRelief(TerrainGrid& grid, const HeightMapReadOptions& options,
                                HeightMap& out);

HeightMapStatus ReadHgtHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                 HeightMap& out);
HeightMapStatus ReadEsriGridHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                      HeightMap& out);

// ---- GeoTIFF keys ----------------------------------------------------------------------------

// What the GeoTIFF keys of an open TIFF say about its pixels.
struct GeoReference {
  bool found = false;             // the file carries geo keys or a model transformation
  bool placed = false;            // they give the pixel size
  bool geographic = false;        // coordinates in degrees (converted at the centre latitude)
  double pixelX = 0, pixelY = 0;  // metres
  double centreLatitude = 0;
  double metresPerHeightUnit = 1;
  std::string coordinates, heightUnit;
};

// Makes libtiff know the GeoTIFF tags for the files opened after it. libgeotiff is loaded on the
// first call only, so that nothing else (the batch run above all) pays for loading it.
void PrepareGeoTiffTags();
// Reads the keys; false with the reason when the file has them but they cannot be read.
bool ReadGeoReference(TIFF* tif, int width, int height, GeoReference& out, std::string& problem);

// Metres on the ground per degree of latitude and of longitude at this latitude (WGS 84).
double MetresPerDegreeLatitude(double latitude);
double MetresPerDegreeLongitude(double latitude);

}  // namespace rg
