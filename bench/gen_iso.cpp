// NC program benchmark helper.
//   gen_iso generate FILE LINES    zig-zag pocketing program: layers of rows of short linear
//                                  cuts with a waving depth, G2/G3 turns at the row ends
//   gen_iso read FILE              times the program reader alone (text to raw vector records)
//   gen_iso floor FILE A B         times a plain line reader over FILE plus writing and reading
//                                  back plain files of the sizes of the work files A and B
// Each timing mode prints "seconds lines" on one line.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "files/channels.h"
#include "platform/globals.h"
#include "vectors/din_iso.h"
#include "vectors/vector_file.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Generate(const char* name, long lines) {
  std::FILE* f = std::fopen(name, "wb");
  if (!f) return 1;
  const double width = 100.0, depth = 100.0, segment = 0.5, stepover = 0.5;
  const int segments = static_cast<int>(width / segment);
  const int rows = static_cast<int>(depth / stepover);
  long written = 0;
  auto put = [&](const char* text) {
    std::fputs(text, f);
    ++written;
  };
  char line[128];
  put("%\r\n");
  put("(zig-zag pocket, generated)\r\n");
  put("G21 G90 G17\r\n");
  put("T1 M6 S18000 F1200\r\n");
  put("G0 Z5.000\r\n");
  // Leave room for the layer's closing rapid and the final M30.
  for (int layer = 0;; ++layer) {
    if (written + 4 >= lines) break;
    const double base = -0.2 * (layer % 10 + 1);
    put("G0 X0.000 Y0.000\r\n");
    std::snprintf(line, sizeof line, "G1 Z%.3f F300\r\n", base);
    put(line);
    for (int row = 0; row < rows; ++row) {
      if (written + 2 >= lines) break;
      const double y = row * stepover;
      const bool forward = row % 2 == 0;
      for (int k = 1; k <= segments; ++k) {
        if (written + 3 >= lines) break;
        const double x = forward ? k * segment : width - k * segment;
        const double z = base - 0.3 * std::sin(x * 0.21 + y * 0.13 + layer);
        std::snprintf(line, sizeof line, "G1 X%.3f Y%.3f Z%.3f\r\n", x, y, z);
        put(line);
      }
      // Turn onto the next row with a half circle outside the pocket.
      const double xEnd = forward ? width : 0.0;
      if (row % 4 < 2)
        std::snprintf(line, sizeof line, "G%d X%.3f Y%.3f I%.3f J%.3f\r\n", forward ? 3 : 2, xEnd,
                      y + stepover, xEnd, y + stepover / 2);
      else
        std::snprintf(line, sizeof line, "G%d X%.3f Y%.3f R%.3f\r\n", forward ? 3 : 2, xEnd,
                      y + stepover, stepover / 2);
      put(line);
    }
    put("G0 Z5.000\r\n");
  }
  put("M30\r\n");
  std::fclose(f);
  std::printf("%ld\n", written);
  return 0;
}

// The reading stage of the import, without the flattening and the drawing.
int TimeReader(const char* name) {
  using namespace rg;
  SilentMode = true;
  double start = Now();
  ResetDinIsoReader();
  DinIsoReader.sourcePath = name;
  long lines = 0;
  if (!BeginVectorWrite(DinIsoReader.writer, "VekAR2.TMP")) return 1;
  TextFile text;
  BindFile(text, name);
  if (!OpenTextFile(text)) return 1;
  ProgramTextReader program;
  BeginProgramText(program, text);
  char line[255];
  while (DinIsoReader.stop == 0 && !ProgramTextEnded(program)) {
    size_t length = ReadProgramLine(program, line);
    HandleDinIsoLine(std::string_view(line, length));
    ++lines;
  }
  CloseFileRecord(text);
  int32_t records = EndVectorWrite(DinIsoReader.writer);
  double seconds = Now() - start;
  std::printf("%.4f %ld %d\n", seconds, lines, records);
  return DinIsoReader.stop == 0 ? 0 : 1;
}

long FileSize(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fclose(f);
  return size;
}

void CopyOfSize(long size) {
  std::vector<char> block(65000, 'x');
  std::FILE* f = std::fopen("FLOOR.TMP", "wb");
  for (long done = 0; done < size; done += static_cast<long>(block.size()))
    std::fwrite(block.data(), 1, std::min<long>(size - done, block.size()), f);
  std::fclose(f);
  f = std::fopen("FLOOR.TMP", "rb");
  while (std::fread(block.data(), 1, block.size(), f) == block.size()) {}
  std::fclose(f);
  std::remove("FLOOR.TMP");
}

int TimeFloor(const char* name, const char* a, const char* b) {
  const long sizeA = FileSize(a), sizeB = FileSize(b);
  double start = Now();
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return 1;
  static char line[4096];
  long lines = 0, chars = 0;
  while (std::fgets(line, sizeof line, f)) {
    chars += static_cast<long>(std::strlen(line));
    ++lines;
  }
  std::fclose(f);
  CopyOfSize(sizeA);
  CopyOfSize(sizeB);
  double seconds = Now() - start;
  std::printf("%.4f %ld %ld\n", seconds, lines, chars);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "generate") == 0)
    return Generate(argv[2], std::atol(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "read") == 0) return TimeReader(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "floor") == 0) return TimeFloor(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: gen_iso generate FILE LINES | read FILE | floor FILE A B\n");
  return 2;
}
