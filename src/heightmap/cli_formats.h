#pragma once
// The command line's own formats, in one block the command line calls: PNG and TIFF height maps
// as sources and targets, the error-bounded meshes (.STL .DXF .OBJ with --mesh bounded, closed
// with --solid) and the shaded preview. The relief travels through the work directory as usual:
// a height map source is turned into a relief file that the ordinary import copies, and these
// targets are written from the relief work file after the operation.
#include <optional>
#include <string>

#include "heightmap/height_maps.h"
#include "heightmap/mesh_files.h"
#include "heightmap/preview.h"

namespace rg {

struct CliFormatOptions {
  HeightMapReadOptions read;  // the caller sets stepGiven/stepX/stepY from --step
  bool meshBounded = true;    // .STL .DXF: the bounded mesh unless --mesh blocks
  bool meshGiven = false;
  bool alpha = false;  // --alpha: height map targets with empty cells as grey + alpha
  bool solid = false;
  float base = 1.0f;
  bool cutEmpty = false;     // --empty cut: empty cells cut out of bounded meshes (default fill)
  bool makePreview = false;  // `preview`: the target is the shaded picture
  PreviewOptions preview;
};

// Lines for the usage texts.
extern const char* const CliFormatConvertUsage;
extern const char* const CliFormatPreviewUsage;

// A number of the command line: the whole text in C notation, finite; nothing otherwise.
std::optional<double> ParseCliNumber(const std::string& text);

// Takes argv[i] (and its value, advancing i) when it is one of --z-step Z, --z-range LOW,HIGH,
// --mesh bounded|blocks, --solid BASE, --alpha, --empty cut|fill, --z-scale K, --size W[,H] (mm),
// or (with makePreview) --size N (pixels), --azimuth A, --altitude E, --colour. Returns 1 when
// taken, 0 when it is not one of these, -1 when its value is wrong (problem says why).
int ParseCliFormatOption(int argc, char** argv, int& i, CliFormatOptions& options,
                         std::string& problem);

// After parsing: combinations that cannot work, as a usage problem ("" when fine). Extensions
// are upper case with the dot.
std::string CheckCliFormatOptions(const CliFormatOptions& options, const std::string& sourceExt,
                                  const std::string& targetExt);

// --size and --z-scale for a source the job's import read: the relief file's header is scaled
// in place. False (with the reason) when the scaled origin leaves what a header holds.
bool SizeReliefFile(const std::string& reliefFile, const CliFormatOptions& options,
                    std::string& problem);

// Reads the height map and writes it as the relief file reliefOut.
HeightMapStatus PrepareCliSource(const std::string& sourcePath, const CliFormatOptions& options,
                                 const std::string& reliefOut);

// Writes the target from the relief file: the preview (makePreview), a height map (.PNG .TIF
// .TIFF) or the bounded mesh (.STL .DXF .OBJ). count receives the faces of a mesh, else -1.
HeightMapStatus WriteCliTarget(const std::string& reliefFile, const std::string& target,
                               const CliFormatOptions& options, float tolerance, int64_t& count);

}  // namespace rg
