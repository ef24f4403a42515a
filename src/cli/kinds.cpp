#include "cli/cli.h"

namespace rg::cli {

const std::vector<FileKind>& FileKinds() {
  // bytesPerCount: a binary STL facet is 50 bytes, a DXF 3DFACE about 150, a VDA-FS patch about
  // 13 lines of 80, a VBI patch 13 records of 16.
  static const std::vector<FileKind> kinds = {
      {".QRL", "relief file", true, true},
      {".QRP", "relief project", true, true},
      {".ISO", "NC program", true, false, true},
      {".ASC", "point list or Esri grid", true, false, true, true, false, nullptr, 0, ImportAscii},
      {".STL", "triangle mesh", true, true, true, false, true, "faces", 50, nullptr, ExportMesh},
      {".DXF", "3DFACE drawing", true, true, true, false, true, "faces", 150, nullptr, ExportMesh},
      {".PCX", "grey image", true, true},
      {".BMP", "grey image", true, true},
      {".VDA", "VDA-FS surfaces", false, true, false, false, true, "patches", 1040},
      {".VBI", "binary surfaces", false, true, false, false, true, "patches", 208},
      // The command line's own kinds (src/heightmap/): --step applies to height maps too.
      {".PNG", "grey height map", true, true, false, false, false, nullptr, 0, ImportHeightMap,
       ExportOwnKind},
      {".TIF", "grey height map", true, true, false, false, false, nullptr, 0, ImportHeightMap,
       ExportOwnKind},
      {".TIFF", "grey height map", true, true, false, false, false, nullptr, 0, ImportHeightMap,
       ExportOwnKind},
      {".HGT", "SRTM terrain tile", true, false, false, false, false, nullptr, 0, ImportHeightMap},
      {".OBJ", "indexed triangle mesh", false, true, false, false, true, "faces", 40, nullptr,
       ExportOwnKind},
  };
  return kinds;
}

namespace {
const FileKind* Find(const std::string& extension, bool asSource) {
  for (const FileKind& k : FileKinds())
    if (extension == k.extension && (asSource ? k.source : k.target)) return &k;
  return nullptr;
}
}  // namespace

const FileKind* SourceKind(const std::string& extension) { return Find(extension, true); }
const FileKind* TargetKind(const std::string& extension) { return Find(extension, false); }

std::string KindList(bool sources) {
  std::string list;
  for (const FileKind& k : FileKinds())
    if (sources ? k.source : k.target) list += (list.empty() ? "" : " ") + std::string(k.extension);
  return list;
}

}  // namespace rg::cli
