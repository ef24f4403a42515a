// Relief operation benchmark.
//   bench_ops gen N FILE            writes an N x N relief (step 0.05) with ridges, holes and
//   grooves bench_ops run FILE OP [TOL]     copies FILE to RELAR0.TMR in the current directory and
//   runs
//                                   edit operation OP on it; one result line
//   bench_ops kernels FILE          the smoothing and dilation kernels alone, in memory
// Result line: case, cells, wall seconds, peak RSS in MB, cells per second.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "ops/edit.h"
#include "ops/gap_closing.h"
#include "ops/row_filters.h"
#include "platform/globals.h"
#include "platform/workers.h"
#include "relief/relief_file.h"

using namespace rg;

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double PeakMb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

int Generate(int n, const char* file) {
  ReliefHeader h;
  h.formatByte = 1;
  h.rowCount = uint16_t(n);
  h.columnCount = uint16_t(n);
  h.xStep = h.yStep = 0.05f;
  h.zStep = 0.001f;
  SetReliefName(h, "BENCH");
  std::vector<int16_t> cells(size_t(n) * n);
  std::mt19937 rng(42);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      double v = 3000 * std::sin(x * 0.01) * std::cos(y * 0.013) + 800 * std::sin((x + y) * 0.05);
      if ((x / 40) % 7 == 3 && (x % 40) < 3) v -= 2500;  // narrow grooves
      if (rng() % 997 == 0) v -= 4000;                   // single holes
      cells[size_t(y) * n + x] = int16_t(std::lround(v));
    }
  for (int k = 0; k < n / 10; ++k) cells[size_t(rng() % n) * n + rng() % n] = -32767;  // empty
  int16_t lo = 32767, hi = -32768;
  for (int16_t c : cells) lo = std::min(lo, c), hi = std::max(hi, c);
  h.lowestHeight = lo;
  h.highestHeight = hi;
  uint8_t b[ReliefHeaderBytes];
  EncodeReliefHeader(h, b);
  std::ofstream f(file, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b), sizeof b);
  f.write(reinterpret_cast<const char*>(cells.data()), std::streamsize(cells.size() * 2));
  return 0;
}

int RunOp(const char* file, int op, float tol) {
  std::filesystem::copy_file(file, ReliefWorkFile,
                             std::filesystem::copy_options::overwrite_existing);
  ReliefHeader h;
  ReadReliefHeader(ReliefWorkFile, h);
  const double cells = double(h.rowCount) * h.columnCount;
  SilentMode = true;
  ResultState = 0;
  const double t0 = Now();
  ApplyEditOperation(uint8_t(op), EditParameters{tol, 50, 50, 5, 0, 0, 0});
  const double s = Now() - t0;
  const char* names[] = {"",       "smooth5",  "smooth7", "refine+smooth7", "spikes",
                         "median", "gapclose", "scale",   "zeropoint"};
  char name[64];
  if (op == 6)
    std::snprintf(name, sizeof name, "gapclose_tol%g", tol);
  else
    std::snprintf(name, sizeof name, "%s", names[op]);
  std::printf("%-20s %6dx%-6d %9.3f s %8.0f MB %12.3e cells/s%s\n", name, h.columnCount, h.rowCount,
              s, PeakMb(), cells / s,
              ResultState ? (" result " + std::to_string(ResultState)).c_str() : "");
  return 0;
}

// Best of five runs of f (the first warms the buffers).
template <class F>
double Best(F f) {
  double best = 1e30;
  for (int run = 0; run < 6; ++run) {
    const double t0 = Now();
    f();
    const double s = Now() - t0;
    if (run > 0) best = std::min(best, s);
  }
  return best;
}

int Kernels(const char* file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  ReliefHeader h;
  DecodeReliefHeader(bytes.data(), h);
  HeightGrid g;
  g.rows = h.rowCount;
  g.columns = h.columnCount;
  g.cells.resize(size_t(g.rows) * g.columns);
  std::memcpy(g.cells.data(), bytes.data() + ReliefHeaderBytes, g.cells.size() * 2);
  const double cells = double(g.rows) * g.columns;
  auto line = [&](const std::string& name, double s, const std::string& note = "") {
    std::printf("%-20s %6dx%-6d %9.4f s %8.0f MB %12.3e cells/s%s\n", name.c_str(), g.columns,
                g.rows, s, PeakMb(), cells / s, note.c_str());
  };
  HeightGrid out = g;
  for (int w : {5, 7}) {
    const int hw = w / 2;
    const int64_t direct = SmoothDirectCells.load();
    const double s = Best([&] {
      for (int i = hw; i < g.rows - hw; ++i) {
        const int16_t* rows[7];
        for (int k = 0; k < w; ++k) rows[k] = g.Row(i - hw + k);
        SmoothRowKernel(w, rows, g.columns, out.cells.data() + size_t(i) * g.columns);
      }
    });
    line("kernel_smooth" + std::to_string(w), s,
         " (direct sums " + std::to_string((SmoothDirectCells.load() - direct) / 6) + ")");
  }
  int32_t count = 0;
  double s = Best([&] {
    count = 0;
    for (int i = 1; i + 1 < g.rows; ++i)
      count += MedianRowFull(g.Row(i - 1), g.Row(i), g.Row(i + 1), g.columns,
                             out.cells.data() + size_t(i) * g.columns);
  });
  line("kernel_median", s, " (" + std::to_string(count) + ")");
  // The spike test as the filter computes it: the inner rows in order, each against the
  // processed row above (16 rows at a time where the processor allows), and row after row.
  const int32_t t = SpikeThreshold(0.1f, h.zStep);
  s = Best([&] {
    std::memcpy(out.cells.data(), g.Row(0), size_t(g.columns) * 2);
    count = RemoveSpikesRows(g.Row(0), g.Row(1), g.rows - 2, g.columns, t,
                             out.cells.data() + size_t(g.columns));
  });
  line("kernel_spikes", s, " (" + std::to_string(count) + ")");
  s = Best([&] {
    count = 0;
    std::memcpy(out.cells.data(), g.Row(0), size_t(g.columns) * 2);
    for (int i = 1; i + 1 < g.rows; ++i) {
      int16_t* c = out.cells.data() + size_t(i) * g.columns;
      std::memcpy(c, g.Row(i), size_t(g.columns) * 2);
      count += RemoveSpikesRow(c - g.columns, c, g.Row(i + 1), g.columns, t);
    }
  });
  line("kernel_spikes_rows", s, " (" + std::to_string(count) + ")");
  // The spike test in the filter's bands of rows on the worker threads (RG_THREADS), each band
  // following the one above as far as its last row is final; in memory, so the figure is the
  // compute alone.
  {
    const int32_t band = SpikeBandRows, inner = g.rows - 2;
    const int64_t bands = (inner + band - 1) / band;
    std::vector<std::atomic<int32_t>> done(static_cast<size_t>(bands));
    std::vector<int32_t> counts(static_cast<size_t>(bands));
    s = Best([&] {
      for (auto& d : done) d.store(0);
      std::memcpy(out.cells.data(), g.Row(0), size_t(g.columns) * 2);
      ParallelFor(bands, [&](int64_t b) {
        const int32_t first = int32_t(b) * band + 1, n = std::min(band, inner + 1 - first);
        SpikeProgress p;
        p.above = b == 0 ? nullptr : &done[size_t(b - 1)];
        p.own = &done[size_t(b)];
        counts[size_t(b)] =
            RemoveSpikesRows(out.cells.data() + size_t(first - 1) * g.columns, g.Row(first), n,
                             g.columns, t, out.cells.data() + size_t(first) * g.columns, p);
      });
      count = 0;
      for (int32_t c : counts) count += c;
    });
    line("kernel_spikes_bands", s,
         " (" + std::to_string(count) + ", " + std::to_string(WorkerCount()) + " threads)");
  }
  // The closing as the job computes it: two dilations of the grid in place, in waves of about
  // 2 MB, each wave inverted as it is written back.
  HeightGrid a = g;
  for (int radius : {5, 20, 50}) {
    const float r = float(radius) * h.xStep;
    const std::vector<int32_t> runs = DilationRuns(g.rows, g.columns, r, h.xStep, h.yStep);
    const int32_t nb = int32_t(runs.size()), cols = g.columns;
    const int32_t wave = std::max<int32_t>(32, int32_t(GapWaveBytes / (2 * size_t(cols))));
    std::vector<int16_t> out(size_t(wave) * cols), halo(size_t(nb) * cols), next(halo.size());
    s = Best([&] {
      std::memcpy(a.cells.data(), g.cells.data(), g.cells.size() * 2);
      for (int pass = 0; pass < 2; ++pass)
        for (int32_t w0 = 0; w0 < a.rows; w0 += wave) {
          const int32_t w1 = std::min(a.rows, w0 + wave);
          auto rowAt = [&](int32_t i) -> const int16_t* {
            return i >= w0 ? a.Row(i) : halo.data() + size_t(i - (w0 - nb)) * cols;
          };
          DilateRowRange(runs, a.rows, cols, rowAt, w0, w1, out.data());
          for (int32_t k = 0; k < nb; ++k)
            if (w1 - nb + k >= 0)
              std::memcpy(next.data() + size_t(k) * cols, rowAt(w1 - nb + k), size_t(cols) * 2);
          halo.swap(next);
          typedef uint16_t U __attribute__((vector_size(32)));
          const size_t n = size_t(w1 - w0) * cols;
          int16_t* to = a.cells.data() + size_t(w0) * cols;
          size_t x = 0;
          for (; x + 16 <= n; x += 16) {
            U v;
            std::memcpy(&v, out.data() + x, sizeof v);
            v = (U{} + uint16_t(32767)) - v;
            std::memcpy(to + x, &v, sizeof v);
          }
          for (; x < n; ++x) to[x] = int16_t(uint16_t(32767 - int32_t(out[x])));
        }
    });
    line("kernel_close_r" + std::to_string(radius), s);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "gen") == 0) return Generate(std::atoi(argv[2]), argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "run") == 0)
    return RunOp(argv[2], std::atoi(argv[3]), argc >= 5 ? float(std::atof(argv[4])) : 0.1f);
  if (argc >= 3 && std::strcmp(argv[1], "kernels") == 0) return Kernels(argv[2]);
  std::fprintf(stderr, "usage: bench_ops gen N FILE | run FILE OP [TOL] | kernels FILE\n");
  return 2;
}
