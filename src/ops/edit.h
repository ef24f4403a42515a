#pragma once
// The edit dispatcher of a job and the two header operations, scale and zero point.
#include <cstdint>

namespace rg {

// The parameters of the edit operations (job keys LUECKENTOL, ABMESSUNGX..Z, NULLPUNKTX..Z),
// shared by the job file and the command line.
struct EditParameters {
  float gapTolerance = 0;                 // EditCloseGaps
  float sizeX = 0, sizeY = 0, sizeZ = 0;  // EditScale
  float zeroX = 0, zeroY = 0, zeroZ = 0;  // EditZeroPoint
};
// The values a job takes when it does not name them.
inline constexpr EditParameters DefaultEditParameters{0.1f, 50.0f, 50.0f, 5.0f, 0, 0, 0};

// The operation numbers of EDITOP.
inline constexpr uint8_t EditSmooth5 = 1;    // smoothing 5 x 5
inline constexpr uint8_t EditSmooth7 = 2;    // smoothing 7 x 7
inline constexpr uint8_t EditRefine = 3;     // refinement and smoothing 7 x 7
inline constexpr uint8_t EditDespike = 4;    // spike removal (0.1)
inline constexpr uint8_t EditMedian = 5;     // median filter
inline constexpr uint8_t EditCloseGaps = 6;  // gap closing (radius gapTolerance / 2)
inline constexpr uint8_t EditScale = 7;      // scaling to sizeX, sizeY, sizeZ
inline constexpr uint8_t EditZeroPoint = 8;  // moving to the zero point zeroX, zeroY, zeroZ

// Checks the relief work file and the parameters of the chosen operation and runs it.
// Codes: 909 no relief, 904 unknown operation, 905 gap tolerance, 906 sizes, 910 zero point.
void ApplyEditOperation(uint8_t operation, const EditParameters& edit);

// New grid steps from overall dimensions: each size over (count - 1), Z over
// (highest - lowest - 1); a divisor below 1 is 1. Rewrites the header in place.
void ScaleRelief(float sizeX, float sizeY, float sizeZ);

// New origin; rewrites the header in place.
void SetReliefZeroPoint(float zeroX, float zeroY, float zeroZ);

}  // namespace rg
