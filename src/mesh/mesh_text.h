#pragma once
// Reading of mesh sources: a buffered byte reader over a guarded file record, the line rule the
// STL and DXF readers share, and the number runs they convert.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace rg {

// Lines end at a line feed; carriage returns are dropped wherever they stand; a line stops after
// 255 characters and the rest of a longer line is read as the next line (so a line of exactly
// 255 characters is followed by an empty one, made of its line feed).
inline constexpr int MeshLineLimit = 255;

struct MeshSource {
  TextFile file;
  bool open = false;
  std::vector<char> buffer;
  size_t pos = 0;
  size_t len = 0;
  bool ended = false;            // the file gave its last block
  char line[MeshLineLimit + 1];  // a line put together from pieces
};

// Opens the source read-only. As text: a failure leaves 1003 (guarded text open). As records of
// one byte: a failure leaves 1001.
bool OpenMeshSourceText(MeshSource& source, const std::string& path);
bool OpenMeshSourceBytes(MeshSource& source, const std::string& path);
void CloseMeshSource(MeshSource& source);

// Next line by the rule above; false at the end of the text. The view stays valid until the
// next call.
bool ReadMeshLine(MeshSource& source, std::string_view& line);

// Up to count bytes; fewer only at the end of the file (or after a read failure).
int32_t ReadMeshBytes(MeshSource& source, void* out, int32_t count);

// A run of number characters converted as a decimal literal: optional sign, digits, optional
// "." and fraction, and (withExponent) an optional exponent introduced by E or e. The whole run
// must convert. A value beyond the single range becomes an infinity of its sign.
bool ConvertDecimalRun(std::string_view run, bool withExponent, float& value);
// An optional sign and digits, the whole run; false also when the value exceeds 32 bits.
bool ConvertIntegerRun(std::string_view run, int32_t& value);

// The first run of the characters 0-9, "+", "-", "." in text (characters before it skipped);
// empty when there is none.
std::string_view FirstPlainNumberRun(std::string_view text);

// True if the first characters of text are the keyword (upper case), compared with a to z
// turned to upper case.
bool StartsWithKeyword(std::string_view text, std::string_view keyword);

}  // namespace rg
