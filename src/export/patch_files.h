#pragma once
// Internal to the patch export: the halving of blocks, the VDA-FS lines and binary records of the
// accepted patches, and the whole patch file. bezier_patches.h holds the entry the job driver
// calls; this header is for it, the tests and the benchmarks.
#include <cstdint>
#include <string>
#include <vector>

#include "export/bezier_patches.h"
#include "export/patch_fit.h"

namespace rg {

// Output byte stream of one export. The writer keeps the counters of the file layouts; bytes are
// handed to flush in pieces (or kept whole when flush is empty, as the tests do).
struct PatchOutput {
  uint8_t format = PatchFormatVda;  // or PatchFormatVbi
  int32_t lineCounter = 1;          // VDA-FS
  int32_t patchNumber = 1;
  int32_t patchCount = 0;
  std::string pending;         // VDA-FS line being filled
  std::vector<uint8_t> bytes;  // output not yet flushed
  // Called when bytes grows past the flush size and at the end; may be empty (keep all).
  void (*flush)(void* context, const uint8_t* data, size_t size) = nullptr;
  void* context = nullptr;
};

void WriteVdaLine(PatchOutput& out, const std::string& content);
void WriteVdaLine(PatchOutput& out, const char* content, size_t size);
void AppendVdaNumber(PatchOutput& out, float value, bool last);

// Power-basis coefficients coef[coordinate][p][q] of a net in world coordinates.
void BezierToPower(const BezierNet& net, float coef[3][4][4]);

// The accepted patches of one block, in the order they were accepted, with the costly part of
// their bytes done: binary, the 13 records of each patch; VDA-FS, the digits of its 48 numbers
// (the lines, their counters and the "S" line are made when the patch is written). Workers fill
// these; the writer appends them in block order.
struct PatchBodies {
  uint8_t format = PatchFormatVda;
  std::vector<uint8_t> bytes;
  int32_t count = 0;  // patches
};

// Adds a patch: the net of the piece at (c0, r0) moved into world coordinates, its coefficients
// and their text or records.
void AddPatchBody(PatchBodies& to, const PatchRelief& relief, int32_t c0, int32_t r0,
                  const BezierNet& net);
// Writes the patches of bodies at the end of out (patch numbers, line counters, patch count).
void AppendPatchBodies(PatchOutput& out, const PatchBodies& bodies);
// Both for one patch.
void EmitPatch(PatchOutput& out, const PatchRelief& relief, int32_t c0, int32_t r0,
               const BezierNet& net);

// Fits block (c0, r0, c1, r1), halving it until its pieces fit, and adds every accepted piece to
// out.
void SubdividePatch(PatchFitter& f, PatchBodies& out, int32_t c0, int32_t r0, int32_t c1,
                    int32_t r1);

// Header, blocks and trailer of a patch file into out (record 0 of the binary file is written
// as zeros first; its final value is out.patchNumber). divisor as the export passes it. Blocks
// are fitted on the worker threads; everything else happens on the calling thread, and the bytes
// do not depend on the number of workers.
void WritePatchFile(const PatchRelief& relief, float tolerance, PatchOutput& out, int32_t divisor);

struct MemoryRelief;

// The loaded relief as the fit sees it; rowTable receives the row pointers. The header is taken
// as stored, except that a step of 0 or a non-finite step counts as 1 (the header repair's rule
// for zero steps), and a non-finite origin sets all three origins to 0 (the repair's rule for an
// origin out of range). A relief that was not loaded has no rows.
PatchRelief PatchReliefFromMemory(const MemoryRelief& relief,
                                  std::vector<const int16_t*>& rowTable);

}  // namespace rg
