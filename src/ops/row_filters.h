#pragma once
// Row filters of the relief work file: weighted smoothing (windows 5 and 7), refinement,
// spike removal and the three-point median filter. Each streams its source row by row from the
// top through a window of 3, 5 or 7 rows and writes a relief of the same size (the refinement
// doubles it).
//
// A relief the filters cannot serve (too few rows, too narrow for the window's border copies,
// too large to refine, a truncated start) is refused: the relief work file is left exactly as
// it was and ResultState is 909.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace rg {

// ---- entries -----------------------------------------------------------------------------

// MoveReliefToBackup, SmoothReliefFile("RELAR0.BAK", "RELAR0.TMR", window), redraw.
void SmoothRelief(uint8_t window);
// The smoothing itself; a window other than 5 or 7 is taken as 5.
void SmoothReliefFile(const std::string& sourceName, const std::string& targetName, uint8_t window);
// RefineRelief(name, "RELAR0.BAK"), then SmoothReliefFile("RELAR0.BAK", name, window).
void RefineAndSmoothRelief(const std::string& name, uint8_t window);
// Writes the refined grid (rows and columns doubled, X and Y step halved).
void RefineRelief(const std::string& sourceName, const std::string& targetName);
// Threshold in length units; the test runs against |threshold / Z step| height units.
void RemoveSpikes(float threshold);
void MedianFilterRelief();

// ---- kernels (one output row from a window of rows; also used by the benchmark) ----------

// Smoothing weights in thousandths by |dy| and |dx| (window 7: the corner |dx| = |dy| = 3 is
// not used), and the divisors (the sums of the used weights) in thousandths.
inline constexpr int SmoothDivisor5 = 7188;
inline constexpr int SmoothDivisor7 = 12960;

// The centre row of a window of w rows (w = 5 or 7; rows[0] is the top row). Cells h .. cols-h-1
// (h = w div 2) are smoothed; the border cells are copied from the centre row. cols >= h.
void SmoothRowKernel(int window, const int16_t* const* rows, int cols, int16_t* out);
// Cells the smoothing kernel has left to the direct sum (exact halves, rows shorter than one
// vector block), over all threads; for tests and benchmarks.
inline std::atomic<int64_t> SmoothDirectCells{0};
// Tests clear it to see what the kernel gives at exact halves without the direct sum.
inline bool SmoothTieFallback = true;
// One cell by the direct sum: weights and divisor as extended-precision constants, the rows
// from the top and each row from left to right, rounded halves to even.
int16_t SmoothCellDirect(int window, const int16_t* const* rows, int i);

// Spike threshold T in height units: |threshold / zStep| rounded. A threshold that cannot be
// represented (NaN step, beyond 16 bits) gives SpikeNever, for which no cell is a spike.
inline constexpr int32_t SpikeNever = 1 << 20;
int32_t SpikeThreshold(float threshold, float zStep);
// Processes the centre row c in place against the (already processed) row above and the row
// below; returns the number of spikes replaced and, if asked, lists their cells in order.
int32_t RemoveSpikesRow(const int16_t* above, int16_t* centre, const int16_t* below, int cols,
                        int32_t threshold, std::vector<int32_t>* spikes = nullptr);
// Columns of a processed row known final, counted from the left: published by the thread that
// computes the row, waited for by the one that needs it as its row above.
struct SpikeProgress {
  const std::atomic<int32_t>* above = nullptr;  // the row above the first; null: all final
  std::atomic<int32_t>* own = nullptr;          // the last row processed; null: nobody waits
};
// Waits until *done reaches need (null: returns at once); returns the value seen.
int32_t WaitSpikeColumns(const std::atomic<int32_t>* done, int32_t need);
void PublishSpikeColumns(std::atomic<int32_t>* done, int32_t columns);
// Processes n consecutive centre rows as RemoveSpikesRow row after row would: rows holds them
// and the row below the last (n + 1 rows, stride cols), above is the processed row above the
// first, out takes the n processed rows (stride cols). The row above is read only as far as
// progress.above says it is final, and progress.own follows the last row. Returns the number
// of spikes replaced.
int32_t RemoveSpikesRows(const int16_t* above, const int16_t* rows, int n, int cols,
                         int32_t threshold, int16_t* out, const SpikeProgress& progress = {});
// Rows are taken 16 at a time in vectors where the processor has AVX2 and spikes are frequent
// (1), else cell by cell; tests choose: 0 cell by cell only, 2 in vectors wherever 16 rows fit.
inline int SpikeGroupMode = 1;
// Rows per band of the spike removal on the worker threads (a group of vectors).
inline constexpr int32_t SpikeBandRows = 16;

// Median rows: horizontal (first and last row) and full (every other row). Return the number
// of cells that took a filtered value.
int32_t MedianRowHorizontal(const int16_t* c, int cols, int16_t* out);
int32_t MedianRowFull(const int16_t* a, const int16_t* c, const int16_t* b, int cols, int16_t* out);

// Refinement: the doubled row d (2 * cols cells) of a source row, and the in-between row built
// in p (the previous doubled row on entry).
void RefineDoubleRow(const int16_t* a, int cols, int16_t* d);
void RefineBetweenRow(int16_t* p, const int16_t* d, int cols2);

// Running lowest / highest height over a row of cells.
void RowMinMax(const int16_t* cells, int count, int32_t& lowest, int32_t& highest);

}  // namespace rg
