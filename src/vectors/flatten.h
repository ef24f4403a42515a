#pragma once
// Flattening of a raw vector work file for the rasteriser: arcs become points on their circle,
// moves are held back until something is drawn after them, and points that repeat the last
// written one are dropped.
#include <cstdint>
#include <string>

#include "vectors/vector_file.h"

namespace rg {

constexpr float FlattenTolerance = 0.001f;
// Start value of the last written record and of the current position.
constexpr float FlattenStartCoordinate = -99999.0f;
// Points of one arc: at most this many, the end point included.
constexpr int FlattenArcMaxPoints = 503;

// State of the running flattening.
struct FlattenState {
  VectorRecord lastWritten{0, FlattenStartCoordinate, FlattenStartCoordinate, 0.0f};
  VectorRecord current{0, FlattenStartCoordinate, FlattenStartCoordinate, 0.0f};
  VectorRecord heldMove{};
  bool moveHeld = false;
  bool havePosition = false;  // a move or point has been handled (current is a real point)
  VectorWriter* output = nullptr;
  int32_t pointsWritten = 0;  // records of codes 10, 11 and 12 written
};
extern FlattenState Flattening;

// Points (codes 10, 11, 12) written by the last FlattenVectorFile; tool records do not count.
extern int32_t FlattenedPointCount;

// Copies source into target (rewritten from empty), flattening arcs and merging moves and
// points. No result; a cancel leaves the records of the chunks handled so far.
void FlattenVectorFile(const std::string& source, const std::string& target);

// Steps of the running flattening; they work on Flattening and write to Flattening.output.
void EmitMerged(const VectorRecord& record);
void FlushPendingMove(float z);
void FlattenArc(const VectorRecord& record);

}  // namespace rg
