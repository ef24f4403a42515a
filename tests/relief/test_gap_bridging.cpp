// Gap closing against a plain transcription of its rule: a gap between valid cells b at p and
// c at q (q - p <= d) gets Round(i * r + b) with r = (c - b) / (q - p) as a single-precision
// float and the sum in extended precision. The closing steps gaps in integers; on random
// lines with heights over the whole range it must give the same cells.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/globals.h"
#include "relief/memory_relief.h"

using namespace rg;

namespace {

void ReferenceCloseLine(std::vector<int16_t>& line, size_t from, size_t stride, size_t n,
                        int32_t d) {
  int state = 0;
  size_t p = 0;
  for (size_t i = 0; i < n; ++i) {
    const int16_t v = line[from + i * stride];
    if (IsValidHeight(v)) {
      if (state == 2 && int32_t(i - p) <= d) {
        const int16_t b = line[from + p * stride];
        const float r = float((long double)(v - b) / (long double)(i - p));
        for (size_t k = 1; k < i - p; ++k)
          line[from + (p + k) * stride] = int16_t(std::nearbyint((long double)k * r + b));
      }
      state = 1;
    } else if (state == 1) {
      p = i - 1;
      state = 2;
    }
  }
}

}  // namespace

TEST(GapBridging, RandomLinesMatchTheExtendedRule) {
  std::mt19937 random(7);
  const uint16_t columns = 301, rows = 257;
  for (int32_t d : {3, 2, 40, 300}) {
    for (int32_t span : {20, 32767}) {
      std::uniform_int_distribution<int32_t> height(-span, span), empty(0, 99);
      // Runs of empty cells of every length up to about d, spread over the relief.
      const int emptyShare = d <= 3 ? 45 : 90;
      MemoryRelief m;
      m.columns = columns;
      m.rows = rows;
      m.header.columnCount = columns;
      m.header.rowCount = rows;
      m.cells.reset(new int16_t[size_t(columns) * rows]);
      std::vector<int16_t> ref(size_t(columns) * rows);
      for (size_t i = 0; i < ref.size(); ++i) {
        const int32_t h = std::max(-32766, height(random));
        ref[i] = m.cells[i] = empty(random) < emptyShare ? EmptyCell : int16_t(h);
      }
      ResultState = 0;
      CloseRowGaps(m, d);
      for (size_t k = 0; k < rows; ++k) ReferenceCloseLine(ref, k * columns, 1, columns, d);
      CloseColumnGaps(m, d);
      for (size_t c = 0; c < columns; ++c) ReferenceCloseLine(ref, c, columns, rows, d);
      size_t differ = 0;
      for (size_t i = 0; i < ref.size(); ++i) differ += m.cells[i] != ref[i];
      EXPECT_EQ(differ, 0u) << "d " << d << " span " << span;
    }
  }
}
