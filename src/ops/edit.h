#pragma once
// The edit dispatcher of a job and the two header operations, scale and zero point.
#include <cstdint>

namespace rg {

// Checks the relief work file and the parameters of the chosen operation and runs it:
// 1 smoothing 5, 2 smoothing 7, 3 refinement and smoothing 7, 4 spike removal (0.1),
// 5 median filter, 6 gap closing (radius gapTolerance / 2), 7 scale, 8 zero point.
// Codes: 909 no relief, 904 unknown operation, 905 gap tolerance, 906 sizes, 910 zero point.
void ApplyEditOperation(uint8_t operation, float gapTolerance, float sizeX, float sizeY,
                        float sizeZ, float zeroX, float zeroY, float zeroZ);

// New grid steps from overall dimensions: each size over (count - 1), Z over
// (highest - lowest - 1); a divisor below 1 is 1. Rewrites the header in place.
void ScaleRelief(float sizeX, float sizeY, float sizeZ);

// New origin; rewrites the header in place.
void SetReliefZeroPoint(float zeroX, float zeroY, float zeroZ);

}  // namespace rg
