#pragma once
// Relief export as fitted bicubic patches: VDA-FS 2.0 text (format 2) or the binary patch list
// (format 4). The parts: patch_fit (the fit of one block), patch_bounds (the "cannot fit"
// shortcuts), vda_number (the number format of the text), patch_files (halving, file layouts and
// this entry).
#include <cstdint>
#include <string>

namespace rg {

// Export entry: format 2 writes VDA-FS, format 4 the binary patch list. headerVariant 0 selects
// the four-line VDA-FS header (the only one there is). A missing reliefFile gives message 42 and
// no target.
void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath,
                         int32_t divisor, float tolerance, uint8_t format, uint8_t headerVariant);

}  // namespace rg
