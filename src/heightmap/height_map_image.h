#pragma once
// What the PNG and TIFF height-map files share: the decoded samples of an image, the text block's
// key, the grey of a height, and the relief an image gives.
#include <cstdint>
#include <string>
#include <vector>

#include "heightmap/height_maps.h"
#include "relief/memory_relief.h"

namespace rg::height_map_image {

inline constexpr const char* TextKey = "reliefgate";
inline constexpr int HeightOffset = 32768;  // written grey = height + 32768
// The grey of an empty cell in a one-channel image: the empty marker plus the offset.
inline constexpr uint16_t EmptyGrey = uint16_t(EmptyCell + HeightOffset);

HeightMapStatus Fail(int code, const std::string& message);

// The decoded samples of an image before they become heights.
struct RawImage {
  int width = 0, height = 0;
  // Float32: any real-valued samples (32/64-bit float, 32-bit integers, a GeoTIFF of any type),
  // NaN where the file marks no data.
  enum Kind { Unsigned8, Unsigned16, Signed16, Float32 } kind = Unsigned16;
  std::vector<uint16_t> grey;  // Unsigned8 / Unsigned16 / Signed16 (bit pattern)
  std::vector<float> value;    // Float32
  std::vector<uint8_t> empty;  // per pixel, when the image has alpha
  std::string text;            // our text block, if present
  std::string title;           // the file name without folder and extension
};

// The file name without folder and extension.
std::string TitleOf(const std::string& path);
// The relief of a decoded image, with a warning for a reading option this image has no use for.
HeightMapStatus ToRelief(RawImage& img, const HeightMapReadOptions& o, HeightMap& out);

}  // namespace rg::height_map_image
