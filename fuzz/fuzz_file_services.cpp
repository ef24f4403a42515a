// Arbitrary bytes through the file services: as a text file read by both line readers, as a
// record file read in blocks, as names for the path helpers, and as floats for the number texts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "display/text.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "scratch_dir.h"

namespace {

bool EnterScratch() { return MakeScratch("files"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::IoResult();

  FILE* f = std::fopen("IN.TXT", "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  // Both line readers must reach the end: every call takes at least one byte.
  const int maxima[] = {255, 10};
  for (int max : maxima) {
    rg::TextFile t;
    rg::BindFile(t, "in.txt");
    if (!rg::OpenTextFile(t)) return 0;
    std::string line;
    size_t calls = 0;
    while (!rg::TextEof(t)) {
      if (max == 255)
        rg::ReadTextLine(t, line, max);
      else
        rg::ReadRawLine(t, line, max);
      if (line.size() > 255 || ++calls > size + 1) std::abort();
    }
    rg::CloseFileRecord(t);
  }

  // Block reads of 13-byte records through a channel.
  rg::SetRecordBuffer(1, true);
  std::rename("IN.TXT", "IN.TMP");
  rg::FileChannel ch = 0;
  rg::OpenChannel("IN.TMP", 1, ch, 0);
  uint16_t n = 0;
  size_t records = 0;
  do {
    rg::ReadChannelBlock(ch, 5000, n);
    records += n;
  } while (ch != 0 && n == 5000);
  if (ch != 0 && records != size / 13) std::abort();
  rg::CloseChannel(ch);
  rg::SetRecordBuffer(1, false);
  std::remove("IN.TMP");

  // The input as a name.
  std::string name(reinterpret_cast<const char*>(data), size < 300 ? size : 300);
  std::string d, e, p;
  rg::SplitPath(name, d, 255, e, 255, p, 255);
  rg::ChangeExtension(name, ".BAK", d);
  rg::WorkFileExists(name);
  rg::FileByteSize(name);
  rg::ChannelTypeForName(name);

  // The input as floats for the number texts.
  for (size_t i = 0; i + 6 <= size && i < 64; i += 6) {
    float v;
    std::memcpy(&v, data + i + 2, sizeof v);
    std::string s = rg::FormatFixed(data[i], data[i + 1], v);
    if (s.size() > 20) std::abort();
  }
  rg::IoResult();
  rg::ResultState = 0;
  return 0;
}
