#pragma once
// Native relief files: ".QRL" is the relief work file layout byte for byte; ".QRP" is the relief
// project file, a tagged header followed by run-length / delta coded rows.
#include <cstdint>
#include <string>
#include <vector>

#include "relief/relief_file.h"

namespace rg {

// Copies source to target byte for byte in 100 000-byte blocks (message 8 on a short write).
void CopyReliefFile(const std::string& source, const std::string& target);

// Writes the relief file as a relief project file. Writes no target when the relief file has no
// whole header or more than 16384 columns.
void ExportReliefProject(const std::string& reliefFile, const std::string& target);

// Rebuilds the relief file from a relief project file. A header with more than 16384 columns
// leaves a relief file with the header and no rows.
void ImportReliefProject(const std::string& source, const std::string& reliefFile);

// Project coding of one header and one row, exactly as the export writes them.
std::vector<uint8_t> EncodeProjectHeader(const ReliefHeader& header);
std::vector<uint8_t> EncodeProjectRow(const int16_t* cells, int count);

// Project header tags.
inline constexpr uint8_t ProjectHeaderEnd = 60;  // "<"
// Row codes.
inline constexpr uint8_t ProjectRowStart = 0;
inline constexpr uint8_t ProjectLiteral = 63;
inline constexpr uint8_t ProjectDeltaRun = 64;    // + (n - 1), n = 1..64
inline constexpr uint8_t ProjectRepeatRun = 128;  // + (n - 1), n = 1..64

}  // namespace rg
