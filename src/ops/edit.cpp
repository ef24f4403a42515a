// Edit dispatcher, scale and zero point.
#include "ops/edit.h"

#include <cmath>

#include "ops/gap_closing.h"
#include "ops/row_filters.h"
#include "platform/globals.h"
#include "relief/relief_file.h"

namespace rg {

void ApplyEditOperation(uint8_t operation, const EditParameters& edit) {
  // The relief is tested before the operation number is looked at.
  if (!ReliefExists(ReliefWorkFile)) {
    if (ResultState == 0) ResultState = StateNoRelief;  // else the folder could not be read
    return;
  }
  switch (operation) {
    case EditSmooth5: SmoothRelief(5); break;
    case EditSmooth7: SmoothRelief(7); break;
    case EditRefine: RefineAndSmoothRelief(ReliefWorkFile, 7); break;
    case EditDespike: RemoveSpikes(0.1f); break;
    case EditMedian: MedianFilterRelief(); break;
    case EditCloseGaps:
      if (!(edit.gapTolerance > 0.0f && edit.gapTolerance < 10.0f)) {
        ResultState = StateBadGapTolerance;
        return;
      }
      CloseGaps(edit.gapTolerance / 2);
      break;
    case EditScale: {
      // 1, 10000 and 1000 are single-precision bounds; 0.001 is compared in extended precision.
      const bool xOk = edit.sizeX > 1.0f && edit.sizeX < 10000.0f;
      const bool yOk = edit.sizeY > 1.0f && edit.sizeY < 10000.0f;
      const bool zOk = static_cast<long double>(edit.sizeZ) > 0.001L && edit.sizeZ < 1000.0f;
      if (!(xOk && yOk && zOk)) {
        ResultState = StateBadSizes;
        return;
      }
      ScaleRelief(edit.sizeX, edit.sizeY, edit.sizeZ);
      break;
    }
    case EditZeroPoint:
      if (!(std::fabs(edit.zeroX) < 10000.0f && std::fabs(edit.zeroY) < 10000.0f &&
            std::fabs(edit.zeroZ) < 10000.0f)) {
        ResultState = StateBadZeroPoint;
        return;
      }
      SetReliefZeroPoint(edit.zeroX, edit.zeroY, edit.zeroZ);
      break;
    default: ResultState = StateBadOperation; break;
  }
}

void ScaleRelief(float sizeX, float sizeY, float sizeZ) {
  ReliefHeader h;
  ReadWorkReliefHeader(h);
  if (ResultState != 0) return;  // a header the repair refused is not written back
  const int32_t dx = h.columnCount >= 2 ? int32_t(h.columnCount) - 1 : 1;
  const int32_t dy = h.rowCount >= 2 ? int32_t(h.rowCount) - 1 : 1;
  // The height range minus one: the stored heights span (range / (range - 1)) * sizeZ.
  const int32_t range = int32_t(h.highestHeight) - int32_t(h.lowestHeight) - 1;
  const int32_t dz = range >= 1 ? range : 1;
  h.xStep = float(static_cast<long double>(sizeX) / dx);
  h.yStep = float(static_cast<long double>(sizeY) / dy);
  h.zStep = float(static_cast<long double>(sizeZ) / dz);
  WriteReliefHeader(ReliefWorkFile, h);
}

void SetReliefZeroPoint(float zeroX, float zeroY, float zeroZ) {
  ReliefHeader h;
  ReadWorkReliefHeader(h);
  if (ResultState != 0) return;
  h.xOrigin = zeroX;
  h.yOrigin = zeroY;
  h.zOrigin = zeroZ;
  WriteReliefHeader(ReliefWorkFile, h);
}

}  // namespace rg
