#pragma once
// The small sources of the whole-job fault tests, one of every kind a job imports, and what the
// tests compare the folders by.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/files.h"
#include "../common/relief_bytes.h"

namespace rgtest {

// A relief of rows x columns with a slope, a bump and a few empty cells.
inline Bytes SmallRelief(uint16_t columns, uint16_t rows, int seed) {
  rg::ReliefHeader h = ReliefHeaderOfSize(columns, rows, 0.1f, 0.1f, 0.01f);
  std::vector<int16_t> cells;
  int lo = 32767, hi = -32768;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      int v = 100 * seed + 13 * c + 7 * r + ((r * 5 + c * 3) % 11 == 0 ? 150 : 0);
      if ((r * columns + c) % 17 == 5) v = -32767;
      cells.push_back(int16_t(v));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  h.lowestHeight = int16_t(lo);
  h.highestHeight = int16_t(hi);
  return ReliefFileBytes(h, cells);
}

inline std::string StlText() {
  return "solid t\n"
         " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0.5\n   vertex 1 0 0.2\n"
         "   vertex 1 1 0.9\n  endloop\n endfacet\n"
         " facet normal 0 0 1\n  outer loop\n   vertex 0 0 0.5\n   vertex 1 1 0.9\n"
         "   vertex 0 1 0.3\n  endloop\n endfacet\n"
         "endsolid t\n";
}

inline std::string DxfText() {
  std::string s = "  0\nSECTION\n  2\nENTITIES\n  0\n3DFACE\n  8\nL\n";
  const float v[4][3] = {{0, 0, 0.5f}, {1, 0, 0.2f}, {1, 1, 0.9f}, {0, 1, 0.3f}};
  for (int i = 0; i < 4; ++i)
    for (int a = 0; a < 3; ++a) {
      char num[32];
      std::snprintf(num, sizeof num, "%g", double(v[i][a]));
      s += " " + std::to_string(10 * (a + 1) + i) + "\n" + num + "\n";
    }
  return s + "  0\nENDSEC\n  0\nEOF\n";
}

using FileSet = std::map<std::string, Bytes>;

// A mesh drawing carries the minute it was written ("/ 21.12.26  07:25 h"): masked for comparing.
inline Bytes WithoutDate(const Bytes& b) {
  static const std::regex stamp("[0-9]{2}\\.[0-9]{2}\\.[0-9]{2} +[0-9]{2}:[0-9]{2}");
  const std::string text(b.begin(), b.end());
  const std::string masked =
      std::regex_replace(text, stamp, "DATE", std::regex_constants::format_first_only);
  return Bytes(masked.begin(), masked.end());
}

inline FileSet FilesIn(const fs::path& dir) {
  FileSet files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadBytes(e.path());
  return files;
}

// A.QRL, A.STL, A.DXF, A.ISO, A.ASC, and A.QRP, A.PCX, A.BMP made from A.QRL by the converter.
inline void WriteJobSources(const fs::path& d) {
  WriteBytes(d / "A.QRL", SmallRelief(12, 10, 1));
  WriteText(d / "A.STL", StlText());
  WriteText(d / "A.DXF", DxfText());
  WriteText(d / "A.ISO", "G0 X0 Y0\r\nG1 Z-1\r\nG1 X1 Y0.4\r\nG1 X0.3 Y1\r\nM30\r\n");
  WriteText(d / "A.ASC", "0 0 1\r\n1 0 2\r\n1 1 3\r\n0 1 1.5\r\n");
  for (const char* ext : {".QRP", ".PCX", ".BMP"}) {
    TempDir w;
    fs::copy_file(d / "A.QRL", w.path / "A.QRL");
    WriteText(w.path / "MorvexDa.TXT", std::string("QUELLE=A.QRL\r\nZIEL=A") + ext + "\r\n");
    ASSERT_EQ(RunConverter(w.path), 0);
    ASSERT_EQ(ResultLine(ReadText(w.path / "MorvexDa.TXT")), "FEHLER=0\r\n");
    fs::copy_file(w.path / (std::string("A") + ext), d / (std::string("A") + ext));
  }
}

}  // namespace rgtest
