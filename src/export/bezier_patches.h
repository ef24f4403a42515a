#pragma once
// Relief export as fitted bicubic patches: VDA-FS 2.0 text or the binary patch list. The parts:
// patch_fit (the fit of one block), patch_bounds (the "cannot fit" shortcuts), vda_number (the
// number format of the text), patch_files (halving, file layouts and this entry).
#include <cstdint>
#include <string>

namespace rg {

// The formats of the export.
inline constexpr uint8_t PatchFormatVda = 2;  // VDA-FS 2.0 text
inline constexpr uint8_t PatchFormatVbi = 4;  // binary patch list

// Export entry: PatchFormatVda or PatchFormatVbi; any other format writes a file without
// patches. headerVariant is not looked at: every value writes the four-line VDA-FS header (the
// job passes 0). A missing reliefFile gives message 42 and no target.
void ExportBezierPatches(const std::string& reliefFile, const std::string& targetPath,
                         int32_t divisor, float tolerance, uint8_t format, uint8_t headerVariant);

}  // namespace rg
