#pragma once
// The edit dispatcher of a job and the two header operations, scale and zero point.
#include <cstdint>

namespace rg {

// The parameters of the edit operations (job keys LUECKENTOL, ABMESSUNGX..Z, NULLPUNKTX..Z),
// shared by the job file and the command line.
struct EditParameters {
  float gapTolerance = 0;                 // operation 6
  float sizeX = 0, sizeY = 0, sizeZ = 0;  // operation 7
  float zeroX = 0, zeroY = 0, zeroZ = 0;  // operation 8
};
// The values a job takes when it does not name them.
inline constexpr EditParameters DefaultEditParameters{0.1f, 50.0f, 50.0f, 5.0f, 0, 0, 0};

// Checks the relief work file and the parameters of the chosen operation and runs it:
// 1 smoothing 5, 2 smoothing 7, 3 refinement and smoothing 7, 4 spike removal (0.1),
// 5 median filter, 6 gap closing (radius gapTolerance / 2), 7 scale, 8 zero point.
// Codes: 909 no relief, 904 unknown operation, 905 gap tolerance, 906 sizes, 910 zero point.
void ApplyEditOperation(uint8_t operation, const EditParameters& edit);

// New grid steps from overall dimensions: each size over (count - 1), Z over
// (highest - lowest - 1); a divisor below 1 is 1. Rewrites the header in place.
void ScaleRelief(float sizeX, float sizeY, float sizeZ);

// New origin; rewrites the header in place.
void SetReliefZeroPoint(float zeroX, float zeroY, float zeroZ);

}  // namespace rg
