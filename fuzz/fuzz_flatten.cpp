// Feeds arbitrary bytes to the flattening as a raw vector work file and checks that no input
// record gives more records than an arc may (its points and the held move before them).
// Runs in a private scratch directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "files/channels.h"
#include "platform/globals.h"
#include "vectors/flatten.h"
#include "vectors/vector_file.h"
#include "scratch_dir.h"

namespace {
bool EnterScratch() {
    char tmpl[] = "/tmp/rg-fuzz-flatten-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    return dir != nullptr && chdir(dir) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    KeepScratch(ready, EnterScratch);
    if (!ready) return 0;
    FILE* f = std::fopen("VekAR2.TMP", "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    rg::SilentMode = true;
    rg::ResultState = 0;
    rg::ResetFileChannels();
    rg::FlattenVectorFile("VekAR2.TMP", "VekAR1.TMP");
    const int32_t in = rg::VectorFileRecordCount("VekAR2.TMP");
    const int32_t out = rg::VectorFileRecordCount("VekAR1.TMP");
    if (out > int64_t(in) * (rg::FlattenArcMaxPoints + 1)) std::abort();
    return 0;
}
