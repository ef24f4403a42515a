#pragma once
// A hill-shaded picture of a relief for a first look: light from the azimuth (degrees clockwise
// from north) at the altitude (degrees above the horizon), optional colouring by height, empty
// cells transparent, scaled so that the longer side has `size` pixels (the world aspect kept).
#include <cstdint>
#include <string>
#include <vector>

#include "heightmap/height_maps.h"

namespace rg {

struct PreviewOptions {
  int size = 1024;
  double azimuth = 315;  // north-west
  double altitude = 45;
  bool colour = false;
};

struct PreviewImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, top row first
};

void RenderPreview(const HeightMap& relief, const PreviewOptions& options, PreviewImage& image);

// Renders and writes an 8-bit PNG: grey + alpha, or RGBA with --colour.
HeightMapStatus WritePreview(const HeightMap& relief, const std::string& path,
                             const PreviewOptions& options);

}  // namespace rg
