// Feeds arbitrary bytes as the job file: the reader, a conversion between the native relief
// files named in it, and the result line. Runs in a private scratch directory holding a small
// relief and project file; jobs that name paths outside it, or other formats, are only read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "files/channels.h"
#include "files/workfiles.h"
#include "job/job.h"
#include "platform/globals.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"
#include "scratch_dir.h"

namespace {

void WriteFile(const char* name, const void* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

bool EnterScratch() {
  if (!MakeScratch("job")) return false;
  // A 6 x 3 relief and its project file for the jobs to work on.
  rg::ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = 6;
  h.rowCount = 3;
  h.xStep = h.yStep = 0.5f;
  h.zStep = 0.01f;
  uint8_t bytes[128 + 36];
  rg::EncodeReliefHeader(h, bytes);
  for (int i = 0; i < 18; ++i) {
    bytes[128 + 2 * i] = uint8_t(i * 37);
    bytes[129 + 2 * i] = uint8_t(i % 3);
  }
  WriteFile("A.QRL", bytes, sizeof bytes);
  rg::SilentMode = true;
  rg::ExportReliefProject("A.QRL", "A.QRP");
  return true;
}

// Only names inside the scratch directory and of the native kinds are converted.
bool NativeName(const std::string& path) {
  if (path.find_first_of("/\\:") != std::string::npos) return false;
  const std::string ext = rg::ExtensionOf(path);
  return path.empty() || ext == ".QRL" || ext == ".QRP";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) return 0;
  WriteFile(rg::JobFileName, data, size);
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::ReadJobFile();
  const rg::JobParameterRecord job = rg::JobParameters;
  uint16_t code = 1;
  if (NativeName(job.sourcePath) && NativeName(job.targetPath) &&
      rg::EditOperationNumber(job.editOperation) < 0) {
    code = rg::RunConversion(job);
  }
  rg::WriteResultCode(code);
  // The result line ends the file.
  FILE* f = std::fopen(rg::JobFileName, "rb");
  if (f != nullptr) {
    char tail[2] = {0, 0};
    if (std::fseek(f, -2, SEEK_END) == 0 && std::fread(tail, 1, 2, f) == 2 &&
        std::memcmp(tail, "\r\n", 2) != 0)
      std::abort();
    std::fclose(f);
  }
  rg::ResetFileChannels();
  return 0;
}
