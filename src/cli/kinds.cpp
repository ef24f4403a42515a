/*
 * Keeps the one table of file kinds that the command line looks up and lists. It joins each kind
 * of the job with a row of extra columns by extension, then appends the command line's own kinds.
 * The table is built at the first call of FileKinds and does not change afterwards, so the
 * pointers that the lookups return stay valid. The lists are filters over the same table and keep
 * its order.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"

namespace rg::cli {

namespace {

// What the command line adds to a kind of the job.
struct BatchKindColumns {
  // The key of the join, compared byte for byte with the job's extension, so dot and capitals must
  // match.
  const char* extension;
  const char* what;
  bool pointList;
  // What an export counts, or null; SurfaceKindList also groups by this word, so its spelling
  // matters.
  const char* counted;
  void (*import)(const std::string& path, const ConvertOptions& o);
  // Null in either function column means that the row brings no stage of its own.
  void (*exportTo)(const std::string& path, const ConvertOptions& o);
};

// Each kind the job lists needs a row here, or MakeKinds aborts. The order of the rows has no
// effect, as the job's list sets the order of the table.
constexpr BatchKindColumns BatchColumns[] = {
    {".QRL", "relief file", false, nullptr, nullptr, nullptr},
    {".QRP", "relief project", false, nullptr, nullptr, nullptr},
    {".ISO", "NC program", false, nullptr, nullptr, nullptr},
    // An Esri grid is read as a terrain, any other .ASC as the job's point list.
    {".ASC", "point list or Esri grid", true, nullptr, ImportAscii, nullptr},
    {".STL", "triangle mesh", false, "faces", nullptr, ExportMeshTarget},
    {".DXF", "3DFACE drawing", false, "faces", nullptr, ExportMeshTarget},
    {".PCX", "grey image", false, nullptr, nullptr, nullptr},
    {".BMP", "grey image", false, nullptr, nullptr, nullptr},
    {".VDA", "VDA-FS surfaces", false, "patches", nullptr, nullptr},
    {".VBI", "binary surfaces", false, "patches", nullptr, nullptr},
};

// The command line's own kinds (src/heightmap/).
std::vector<FileKind> OwnKinds() {
  FileKind heightMap{".PNG", "grey height map", true, true};
  heightMap.heightMap = true;
  heightMap.import = ImportHeightMap;
  heightMap.exportTo = ExportOwnKind;
  // Copied only after the flags and stages are set, so that both TIFF spellings behave like .PNG
  // and differ in extension alone.
  FileKind tif = heightMap, tiff = heightMap;
  tif.extension = ".TIF";
  tiff.extension = ".TIFF";
  // Read only: it is no target and gets no export stage.
  FileKind hgt{".HGT", "SRTM terrain tile", true, false};
  hgt.heightMap = true;
  hgt.import = ImportHeightMap;
  FileKind obj{".OBJ", "indexed triangle mesh", false, true};
  obj.surface = true;
  // Places .OBJ among the meshes in SurfaceKindList.
  obj.counted = "faces";
  obj.exportTo = ExportOwnKind;
  return {heightMap, tif, tiff, hgt, obj};
}

std::vector<FileKind> MakeKinds() {
  std::vector<FileKind> kinds;
  for (const JobFileKind& job : JobFileKinds()) {
    const BatchKindColumns* columns = nullptr;
    for (const BatchKindColumns& c : BatchColumns)
      if (std::strcmp(c.extension, job.extension) == 0) columns = &c;
    if (columns == nullptr) {
      // A kind without a row is a mistake in the tables, not in the user's input, so the program
      // stops at the first use of the table.
      std::fprintf(stderr, "reliefgate: the job's kind %s has no row on the command line\n",
                   job.extension);
      std::abort();
    }
    // Filled by position, so the order must follow the fields of FileKind; neighbouring flags
    // could be swapped without a compile error.
    FileKind k{job.extension,       columns->what,      job.IsSource(),     job.IsTarget(),
               job.checksGridSteps, columns->pointList, job.checksTolerance};
    k.counted = columns->counted;
    k.import = columns->import;
    k.exportTo = columns->exportTo;
    // Points into the job's own list, which must therefore outlive this table.
    k.job = &job;
    kinds.push_back(k);
  }
  for (const FileKind& own : OwnKinds()) kinds.push_back(own);
  return kinds;
}

// The side is part of the match: .HGT is found as a source but gives null as a target. The
// extension must come with its dot and in capitals, as the table spells it.
const FileKind* Find(const std::string& extension, bool asSource) {
  for (const FileKind& k : FileKinds())
    if (extension == k.extension && (asSource ? k.source : k.target)) return &k;
  return nullptr;
}

template <typename Keep>
std::string ListOf(Keep keep) {
  std::string list;
  for (const FileKind& k : FileKinds())
    if (keep(k)) list += (list.empty() ? "" : " ") + std::string(k.extension);
  return list;
}

}  // namespace

const std::vector<FileKind>& FileKinds() {
  // MakeKinds and what it calls must not call FileKinds, since entering this initialisation again
  // is undefined.
  static const std::vector<FileKind> kinds = MakeKinds();
  return kinds;
}

const FileKind* SourceKind(const std::string& extension) { return Find(extension, true); }
const FileKind* TargetKind(const std::string& extension) { return Find(extension, false); }

std::string KindList(bool sources) {
  return ListOf([sources](const FileKind& k) { return sources ? k.source : k.target; });
}
std::string RasterisedKindList() {
  return ListOf([](const FileKind& k) { return k.source && k.rasterised; });
}
std::string PointListKindList() {
  return ListOf([](const FileKind& k) { return k.source && k.pointList; });
}
std::string SurfaceKindList() {
  // The null test comes before strcmp, as kinds that count nothing have no word to compare.
  auto counts = [](const FileKind& k, const char* what) {
    return k.target && k.surface && k.counted && std::strcmp(k.counted, what) == 0;
  };
  const std::string meshes = ListOf([&](const FileKind& k) { return counts(k, "faces"); });
  const std::string patches = ListOf([&](const FileKind& k) { return counts(k, "patches"); });
  // Catches surface targets with another word or none, so that a newly added kind is not lost from
  // the list.
  const std::string others = ListOf([&](const FileKind& k) {
    return k.target && k.surface && !counts(k, "faces") && !counts(k, "patches");
  });
  std::string list = meshes;
  // Empty groups are skipped so that no double space appears: ".STL .OBJ", ".VDA" and an empty
  // group give ".STL .OBJ .VDA".
  for (const std::string& more : {patches, others})
    if (!more.empty()) list += (list.empty() ? "" : " ") + more;
  return list;
}

}  // namespace rg::cli
