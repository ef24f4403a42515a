#pragma once
// Grey images to and from reliefs: every pixel is one relief cell, the pixel value its height.
// The image's top row is the relief's first stored row (highest Y) in both directions.
#include <cstdint>
#include <string>

namespace rg {

// PCX with 1, 4 or 8 bits per pixel (run-length coded or, at 8 bits, plain). Z step 0.01.
void ImportPcx(const std::string& sourcePath, const std::string& reliefName);
// Uncompressed 8-bit BMP, rows stored bottom-up. Z step 0.01.
void ImportBmp(const std::string& sourcePath, const std::string& reliefName);
// 8-bit run-length coded PCX with a grey palette and one extra grey 0 column.
void ExportPcx(const std::string& reliefName, const std::string& targetPath);
// 8-bit BMP with a grey ramp palette.
void ExportBmp(const std::string& reliefName, const std::string& targetPath);

// Grey level of a height between the relief's lowest and highest height: 32-bit arithmetic,
// division truncating toward zero, the low 8 bits kept; 0 for a relief of one height.
uint8_t GreyLevel(int16_t height, int16_t lowest, int16_t highest);

// Run-length codes one line of grey values into out (at most 2 bytes per value); returns the
// number of bytes. Runs of at most 63 equal values; a run is written as (192 + count, value)
// when count >= 2 or value >= 192, else as the value alone.
int32_t EncodePcxLine(const uint8_t* values, int32_t count, uint8_t* out);

}  // namespace rg
