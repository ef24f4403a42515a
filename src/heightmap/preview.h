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
  // Vertical exaggeration of the shading: 1 shades the true proportions; 0 (the default) picks
  // one from the relief's slopes (see PreviewExaggeration).
  double zScale = 0;
};

// The exaggeration the preview uses when none is given: the one that brings the steeper slopes
// (the 90th percentile of the slopes over the valid cells, at true proportions) to 0.5, about
// 27 degrees, so that a flat terrain is not grey all over and a steep relief is not black and
// white. 1 for a relief without slopes.
double PreviewExaggeration(const HeightMap& relief);

struct PreviewImage {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4, top row first
};

void RenderPreview(const HeightMap& relief, const PreviewOptions& options, PreviewImage& image);

// Renders and writes an 8-bit PNG: grey + alpha, or RGBA with --colour.
HeightMapStatus WritePreview(const HeightMap& relief, const std::string& path,
                             const PreviewOptions& options);

}  // namespace rg
