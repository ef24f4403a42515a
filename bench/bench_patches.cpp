// Times the patch export kernel on a relief file without the file layer and the closing pause:
//   bench_patches RELIEF.QRL TOLERANCE vda|vbi [OUT]
// Prints: cells, patches, output bytes, seconds, cells per second. With OUT the output is
// written there (to compare with a whole job's file), else it is only counted.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "export/patch_files.h"
#include "relief/relief_file.h"

namespace {

struct Sink {
  std::FILE* file = nullptr;
  uint64_t bytes = 0;
};

void Flush(void* context, const uint8_t* data, size_t size) {
  Sink* s = static_cast<Sink*>(context);
  s->bytes += size;
  if (s->file) std::fwrite(data, 1, size, s->file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_patches RELIEF.QRL TOLERANCE vda|vbi [OUT]\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  if (!in) {
    std::perror(argv[1]);
    return 1;
  }
  uint8_t head[rg::ReliefHeaderBytes];
  if (std::fread(head, 1, sizeof head, in) != sizeof head) return 1;
  rg::ReliefHeader h;
  rg::DecodeReliefHeader(head, h);
  const size_t cols = h.columnCount, rows = h.rowCount;
  std::vector<int16_t> cells(cols * rows);
  std::vector<uint8_t> raw(cols * 2);
  for (size_t r = 0; r < rows; ++r) {
    if (std::fread(raw.data(), 1, raw.size(), in) != raw.size()) return 1;
    for (size_t c = 0; c < cols; ++c)
      cells[r * cols + c] = int16_t(raw[2 * c] | (raw[2 * c + 1] << 8));
  }
  std::fclose(in);
  std::vector<const int16_t*> table(rows);
  for (size_t r = 0; r < rows; ++r) table[r] = cells.data() + r * cols;

  rg::PatchRelief rel;
  rel.rows = table.data();
  rel.columns = int32_t(cols);
  rel.rowCount = rel.yRows = int32_t(rows);
  rel.xStep = h.xStep;
  rel.yStep = h.yStep;
  rel.zStep = h.zStep;
  rel.xOrigin = h.xOrigin;
  rel.yOrigin = h.yOrigin;
  rel.zOrigin = h.zOrigin;

  Sink sink;
  if (argc > 4) sink.file = std::fopen(argv[4], "wb");
  const auto t0 = std::chrono::steady_clock::now();
  rg::PatchOutput out;
  out.format = std::strcmp(argv[3], "vbi") == 0 ? 4 : 2;
  out.flush = Flush;
  out.context = &sink;
  rg::WritePatchFile(rel, float(std::atof(argv[2])), out, 6);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (sink.file) std::fclose(sink.file);
  std::printf("cells %zu patches %d bytes %llu seconds %.3f cells/s %.3g\n", cols * rows,
              out.patchCount, static_cast<unsigned long long>(sink.bytes), secs,
              double(cols * rows) / secs);
  return 0;
}
