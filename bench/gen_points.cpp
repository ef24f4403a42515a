// Point-list benchmark helper.
//   gen_points FILE [POINTS]   writes a point list: rows of points along +X over 100 x 100 mm,
//                              heights of a smooth terrain (default 2 000 000 points)
//   gen_points --read FILE     the baseline: reads the text line by line with a plain line
//                              reader and prints the line count and bytes
//   gen_points --phases FILE   runs the import in the current directory and prints the time of
//                              the point reading and of the rasterisation
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/globals.h"
#include "vectors/ascii_points.h"
#include "vectors/rasterise.h"

static int Generate(const char* name, long points) {
  FILE* out = std::fopen(name, "wb");
  if (!out) return 1;
  // 2000 points a row over 100 mm, rows spaced so that the list covers 100 mm in Y.
  const long perRow = 2000;
  const long rows = (points + perRow - 1) / perRow;
  const double dy = rows > 1 ? 100.0 / double(rows - 1) : 0.0;
  std::fprintf(out, "X Y Z\n");
  long written = 0;
  for (long j = 0; j < rows && written < points; ++j) {
    const double y = j * dy;
    for (long i = 0; i < perRow && written < points; ++i, ++written) {
      const double x = i * (100.0 / double(perRow - 1));
      const double z = 2.0 * std::sin(x * 0.09) * std::cos(y * 0.07) + 0.3 * std::sin(x * 1.3 + y);
      std::fprintf(out, "%.3f %.3f %.4f\n", x, y, z);
    }
  }
  return std::fclose(out) == 0 ? 0 : 1;
}

static int ReadLines(const char* name) {
  FILE* in = std::fopen(name, "rb");
  if (!in) return 1;
  char* line = nullptr;
  size_t cap = 0;
  long lines = 0, bytes = 0;
  ssize_t n;
  while ((n = getline(&line, &cap, in)) >= 0) {
    ++lines;
    bytes += n;
  }
  std::free(line);
  std::fclose(in);
  std::printf("%ld lines %ld bytes\n", lines, bytes);
  return 0;
}

static int Phases(const char* name) {
  using Clock = std::chrono::steady_clock;
  rg::SilentMode = true;
  rg::ResultState = 0;
  const auto t0 = Clock::now();
  int32_t count = 0;
  rg::ReadAsciiPointFile(name, "VekAR2.TMP", 2, count);
  const auto t1 = Clock::now();
  rg::RasteriseVectorFile("VekAR2.TMP", "Import ASCII", 0.05f, 0.05f, rg::KeepHigher);
  const auto t2 = Clock::now();
  std::printf("records %d  read %.3f s  rasterise %.3f s  state %d\n", count,
              std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count(), int(rg::ResultState));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--phases") == 0) return Phases(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "--read") == 0) return ReadLines(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_points FILE [POINTS] | --read FILE\n");
    return 2;
  }
  return Generate(argv[1], argc > 2 ? std::atol(argv[2]) : 2000000);
}
