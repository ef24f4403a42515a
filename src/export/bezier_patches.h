#pragma once
// Relief export as fitted bicubic patches: VDA-FS 2.0 text (format 2) or the binary
// patch list (format 4).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rg {

// One point of a 4 x 4 control net: code byte (always 10) and x, y, z.
struct NetPoint {
  uint8_t code = 10;
  float x = 0, y = 0, z = 0;
};
using BezierNet = std::array<NetPoint, 16>;  // P(4i + j): i along the grid rows, j along the columns

// Longest span of a block and the size of the evaluation buffer (201 x 201 floats).
constexpr int kMaxPatchSpan = 200;
constexpr int kEvalStride = kMaxPatchSpan + 1;
// A tessellated curve has at most this many points.
constexpr int kMaxCurvePoints = 503;

// Heights and steps of the relief being fitted; rows[r] is file row r (r = 0 is the highest Y).
struct PatchRelief {
  const int16_t* const* rows = nullptr;
  int32_t columns = 0;
  int32_t rowCount = 0;
  int32_t yRows = 0;  // row count that places the rows in Y (the header's)
  float xStep = 1, yStep = 1, zStep = 1;
  float xOrigin = 0, yOrigin = 0, zOrigin = 0;
};

// Lookup table of one axis and one span d: for each m = 1..d the polyline index found for
// X = m * step and the interpolation ratio at it. Filled on first use.
struct SpanLookup {
  bool ready = false;
  int32_t start = 0;  // offset of entry m = 1 in PatchFitter::lookupIndex / lookupRatio
};

// Working storage of one export. Everything is allocated by PrepareFitter, once.
struct PatchFitter {
  PatchRelief relief;
  float tolerance = 0;
  BezierNet net;
  int corrections = 0;  // corrections made by the last FitPatch
  bool wide = false;    // eight lanes per step where the processor has them (same results)
  std::vector<float> eval;     // evaluation buffer E[t][k], kEvalStride x kEvalStride
  std::vector<float> heights;  // h(c0 + k, r0 + t) * Z step of the block being fitted
  // Tessellation weights for n = 2d: weights[weightStart[d] + 4a + w], a = 0..n.
  std::vector<float> weights;
  std::vector<int32_t> weightStart;
  // Polyline lookups per axis (0 = X, 1 = Y) and span.
  std::array<std::vector<SpanLookup>, 2> spans;
  std::vector<int32_t> lookupIndex;
  std::vector<float> lookupRatio;
  // Second-pass control values per column (z0, damped z1, damped z2, z3); first-pass values,
  // four per column (one per net row).
  std::vector<float> col0, col1, col2, col3;
  std::vector<float> firstPass;
  // Second-pass weights per row for one span, repeated over the lanes of a step.
  std::vector<float> rowTable, rowTable4;  // eight and four lanes
  int32_t rowTableSpan = -1, rowTable4Span = -1;
  std::vector<float> colTable;  // first-pass weights per column, four lanes
  std::vector<float> scratch;   // inner control values of the columns before damping
  int32_t colTableSpan = -1;
  std::vector<double> certificate;  // scratch of the first-row test
  // Linear models of the evaluation (the whole-block test): per span pair (dc, dr), both at most
  // kModelSpan, built on first use; the pairs of one export are few.
  struct SpanModel {
    int8_t state = 0;  // 0 not built, 1 usable, -1 not usable
    bool frozen = false;  // some of the eight inner points are never corrected
    double inverseNorm = 0, inverseSlack = 0, freeAbsMax = 0, fixedAbsMax = 0, growth = 0;
    size_t start = 0;  // offset of cell 0 in model
  };
  std::vector<SpanModel> models;
  std::vector<double> model;
};

// Largest span of either side for which the whole-block test is used.
constexpr int kModelSpan = 64;

// Sets up the fitter for a relief (allocations happen here and nowhere in the fit).
void PrepareFitter(PatchFitter& f, const PatchRelief& relief, float tolerance);

// Net offsets 0, round(d / 3), round(d / 3 * 2), d.
std::array<int32_t, 4> NetOffsets(int32_t d);

// Replaces z1 and z2 by the damped values (a quarter of the way towards the control values
// of the cubic through z0..z3 at 0, 1/3, 2/3, 1).
void DampControlValues(float z0, float& z1, float& z2, float z3);

// Points 0..n of the planar cubic with control points (cx[i], cz[i]); n is cut to 502.
// Returns the number of points written (n + 1).
int32_t TessellateBezier(const float cx[4], const float cz[4], int32_t n, float* outX, float* outZ);

// Value at X along a polyline of n + 1 points; index starts at 1 for a fresh curve and is
// carried from one lookup to the next.
float PolylineLookup(const float* xs, const float* zs, int32_t n, float X, int32_t& index);

// Fills E[t][k], t = 0..dr, k = 1..dc - 1 (the columns the fit reads) from f.net.
void EvaluateNet(PatchFitter& f, int32_t dc, int32_t dr);

// Builds the net of block (c0, r0, c1, r1) and corrects it up to 20 times; true when every
// region of the block lies within the tolerance. The net is left in f.net.
bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1);
// needNet false: the caller does not use the net of a failed fit, so a block that provably
// cannot fit may be answered without the corrections (same answer, net left unspecified).
bool FitPatch(PatchFitter& f, int32_t c0, int32_t r0, int32_t c1, int32_t r1, bool needNet);

// Power-basis coefficients coef[coordinate][p][q] of a net in world coordinates.
void BezierToPower(const BezierNet& net, float coef[3][4][4]);

// The 16-character scientific form of a coefficient: sign or blank, d.ddddddd, E, sign,
// four exponent digits.
std::string FormatVdaNumber(float value);

// Writes a relief (already in memory) as patches to an output byte stream. The writer is used
// by ExportBezierPatches; it is public so that the layouts can be checked without the file
// layer. Returns the number of patches.
struct PatchOutput {
  uint8_t format = 2;           // 2 VDA-FS, 4 binary
  int32_t lineCounter = 1;      // VDA-FS
  int32_t patchNumber = 1;
  int32_t patchCount = 0;
  std::string pending;          // VDA-FS line being filled
  std::vector<uint8_t> bytes;   // output not yet flushed
  // Called when bytes grows past the flush size and at the end; may be empty (keep all).
  void (*flush)(void* context, const uint8_t* data, size_t size) = nullptr;
  void* context = nullptr;
};

void WriteVdaLine(PatchOutput& out, const std::string& content);
void WriteVdaLine(PatchOutput& out, const char* content, size_t size);
void AppendVdaNumber(PatchOutput& out, float value, bool last);
void EmitPatch(PatchOutput& out, const PatchRelief& relief, int32_t c0, int32_t r0, const BezierNet& net);

// Blocks of the export laid over the relief and halved until they fit; writes every accepted
// block through out. Returns false when the loop was cancelled.
void SubdividePatch(PatchFitter& f, PatchOutput& out, int32_t c0, int32_t r0, int32_t c1, int32_t r1);

// Header, blocks and trailer of a patch file into out (record 0 of the binary file is written
// as zeros first; its final value is out.patchNumber). divisor as the export passes it.
void WritePatchFile(PatchFitter& f, PatchOutput& out, int32_t divisor);

struct MemoryRelief;

// The loaded relief as the fit sees it; rowTable receives the row pointers. The header is taken
// as stored, except that a step of 0 or a non-finite step counts as 1 (the header repair's rule
// for zero steps), and a non-finite origin sets all three origins to 0 (the repair's rule for an
// origin out of range). A relief that was not loaded has no rows.
PatchRelief PatchReliefFromMemory(const MemoryRelief& relief, std::vector<const int16_t*>& rowTable);

// Export entry: format 2 writes VDA-FS, format 4 the binary patch list. headerVariant 0 selects
// the four-line VDA-FS header (the only one there is).
void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath, int32_t divisor,
                         float tolerance, uint8_t format, uint8_t headerVariant);

}  // namespace rg
