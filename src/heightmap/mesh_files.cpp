#include "heightmap/mesh_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "heightmap/bounded_mesh.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/memory_relief.h"

namespace rg {

namespace {

struct Vec3 {
  float x, y, z;
};

struct Facets {
  std::vector<Vec3> corners;  // three per facet, counter-clockwise seen from outside
};

// Progress of the whole export in one count: the meshing takes the first part, the writing the
// rest, so the bar moves until the file is complete. Each report is also a cancel poll.
// The facets in world coordinates take the first quarter of the writing part.
constexpr int32_t MeshingUnits = 2000, PlacingUnits = 250, WritingUnits = 750;
void ReportAt(int32_t from, int32_t units, size_t done, size_t total) {
  if (total == 0) return;
  ReportProgress(from + int32_t(double(units) * double(done) / double(total)));
  PollAbort();  // a quit ends the process here
}
void ReportWriting(size_t done, size_t total) {
  ReportAt(MeshingUnits + PlacingUnits, WritingUnits, done, total);
}
constexpr size_t FacetsPerReport = size_t(1) << 16;
// A binary STL is written while it is meshed: the tiles take the whole count, or all but the
// last part when the walls and the base of a solid follow.
constexpr int32_t AllUnits = MeshingUnits + PlacingUnits + WritingUnits, SolidUnits = 250;

// A buffered file: the first failure is kept, later writes are dropped.
struct OutFile {
  FILE* f = nullptr;
  std::vector<char> buf;
  bool failed = false;
  explicit OutFile(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {
    buf.reserve(1 << 20);
  }
  void Put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    buf.insert(buf.end(), c, c + n);
    if (buf.size() >= (1 << 20)) Flush();
  }
  void Text(const char* s) { Put(s, std::strlen(s)); }
  void Flush() {
    if (!failed && !buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f) != buf.size())
      failed = true;
    buf.clear();
  }
  bool Close() {
    Flush();
    const bool closed = std::fclose(f) == 0;
    f = nullptr;
    return closed && !failed;
  }
};

void Normal(const Vec3& a, const Vec3& b, const Vec3& c, float n[3]) {
  const double ux = double(b.x) - a.x, uy = double(b.y) - a.y, uz = double(b.z) - a.z;
  const double vx = double(c.x) - a.x, vy = double(c.y) - a.y, vz = double(c.z) - a.z;
  const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
  const double len = std::sqrt(nx * nx + ny * ny + nz * nz);
  if (len > 0)
    n[0] = float(nx / len), n[1] = float(ny / len), n[2] = float(nz / len);
  else
    n[0] = n[1] = 0, n[2] = 1;
}

bool WriteDxf(const std::string& path, const std::string& title, const Facets& m) {
  OutFile out(path);
  if (!out.f) return false;
  std::string name = title;
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  out.Text(("999\r\nreliefgate bounded mesh: " + name + "\r\n0\r\nSECTION\r\n2\r\nENTITIES\r\n")
               .c_str());
  char line[512];
  const size_t n = m.corners.size() / 3;
  for (size_t t = 0; t < n; ++t) {
    if (t % FacetsPerReport == 0) ReportWriting(t, n);
    const Vec3* v = &m.corners[3 * t];
    out.Text("0\r\n3DFACE\r\n8\r\nRelief\r\n");
    for (int k = 0; k < 4; ++k) {
      const Vec3& p = v[std::min(k, 2)];  // a triangle repeats its third corner
      std::snprintf(line, sizeof line, "1%d\r\n%.6f\r\n2%d\r\n%.6f\r\n3%d\r\n%.6f\r\n", k,
                    double(p.x), k, double(p.y), k, double(p.z));
      out.Text(line);
    }
  }
  out.Text("0\r\nENDSEC\r\n0\r\nEOF\r\n");
  return out.Close();
}

bool WriteObj(const std::string& path, const std::string& title, const Facets& m) {
  OutFile out(path);
  if (!out.f) return false;
  std::string name = title;
  for (char& c : name)
    if (c == '\r' || c == '\n') c = ' ';
  out.Text(("# reliefgate bounded mesh: " + name + "\n").c_str());
  // Shared vertices: equal coordinates are one vertex.
  const size_t n = m.corners.size();
  std::vector<uint32_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
  auto less = [&](uint32_t a, uint32_t b) {
    const Vec3 &p = m.corners[a], &q = m.corners[b];
    if (p.x != q.x) return p.x < q.x;
    if (p.y != q.y) return p.y < q.y;
    if (p.z != q.z) return p.z < q.z;
    return a < b;
  };
  std::sort(order.begin(), order.end(), less);
  std::vector<uint32_t> index(n);
  uint32_t count = 0;
  std::vector<uint32_t> firstOf;  // vertex number -> its first corner
  for (size_t i = 0; i < n; ++i) {
    const Vec3& p = m.corners[order[i]];
    if (i == 0 || std::memcmp(&p, &m.corners[order[i - 1]], sizeof p) != 0) {
      ++count;
      firstOf.push_back(order[i]);
    }
    index[order[i]] = count;  // 1-based
  }
  // Vertices numbered in the order they are first used, so the file reads like the mesh.
  std::vector<uint32_t> renumber(count + 1, 0);
  uint32_t next = 0;
  char line[160];
  for (size_t i = 0; i < n; ++i) {
    if (i % FacetsPerReport == 0) ReportWriting(i / 2, n);  // the vertices: the first half
    uint32_t& r = renumber[index[i]];
    if (r == 0) {
      r = ++next;
      const Vec3& p = m.corners[i];
      std::snprintf(line, sizeof line, "v %.9g %.9g %.9g\n", double(p.x), double(p.y), double(p.z));
      out.Text(line);
    }
  }
  for (size_t t = 0; t < n / 3; ++t) {
    if (t % FacetsPerReport == 0) ReportWriting(n / 2 + t * 3 / 2, n);
    std::snprintf(line, sizeof line, "f %u %u %u\n", renumber[index[3 * t]],
                  renumber[index[3 * t + 1]], renumber[index[3 * t + 2]]);
    out.Text(line);
  }
  return out.Close();
}

std::string UpperExt(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot);
  for (char& c : e)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return e;
}

// A point where two kept cells meet corner to corner, the other two cells around it cut out,
// would join two walls in one vertical edge (four facets on it): such a point is left out as
// well, until no point is like that.
void LeaveOutPinches(std::vector<uint8_t>& valid, int W, int H) {
  auto at = [&](int x, int y) { return valid[size_t(y) * size_t(W) + size_t(x)] != 0; };
  auto cell = [&](int x, int y) {  // the cell right of and below point (x, y)
    return x >= 0 && y >= 0 && x + 1 < W && y + 1 < H && at(x, y) && at(x + 1, y) && at(x, y + 1) &&
           at(x + 1, y + 1);
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        if (!at(x, y)) continue;
        const bool a = cell(x - 1, y - 1), b = cell(x, y - 1), c = cell(x - 1, y), d = cell(x, y);
        if ((a && d && !b && !c) || (b && c && !a && !d)) {
          valid[size_t(y) * size_t(W) + size_t(x)] = 0;
          changed = true;
        }
      }
  }
}

// ---- the grid in memory ----------------------------------------------------------------------

constexpr size_t CellsPerBlock = size_t(1) << 20;  // 2 MB of heights: one block of the load

int16_t* AllocateHeights(size_t cells) {
  const size_t bytes = std::max<size_t>(2, cells * 2);
  // Whole grids on large pages where the system offers them: far fewer page faults.
  constexpr size_t Large = size_t(2) << 20;
  void* p = nullptr;
  if (bytes >= 2 * Large) {
    if (posix_memalign(&p, Large, (bytes + Large - 1) / Large * Large) != 0) return nullptr;
#if defined(MADV_HUGEPAGE)
    madvise(p, (bytes + Large - 1) / Large * Large, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(bytes);
  }
  return static_cast<int16_t*>(p);
}

struct BlockFacts {
  bool anyValid = false, anyEmpty = false;
  int lowest = 32767, highest = -32768;
};

BlockFacts ScanHeights(const int16_t* h, size_t n) {
  BlockFacts f;
  int lo = 32767, hi = -32768;
  size_t empty = 0;
  for (size_t k = 0; k < n; ++k) {
    const int v = h[k];
    const bool valid = v >= LowestValidHeight;
    lo = std::min(lo, valid ? v : 32767);
    hi = std::max(hi, valid ? v : -32768);
    empty += valid ? 0 : 1;
  }
  f.anyEmpty = empty > 0;
  f.anyValid = empty < n;
  f.lowest = lo, f.highest = hi;
  return f;
}

void Gather(ReliefGrid& g, const std::vector<BlockFacts>& facts) {
  g.anyValid = g.anyEmpty = false;
  g.lowest = 32767, g.highest = -32768;
  for (const BlockFacts& f : facts) {
    g.anyEmpty = g.anyEmpty || f.anyEmpty;
    if (!f.anyValid) continue;
    g.anyValid = true;
    g.lowest = std::min(g.lowest, f.lowest), g.highest = std::max(g.highest, f.highest);
  }
}

int64_t BlocksOf(size_t cells) { return int64_t((cells + CellsPerBlock - 1) / CellsPerBlock); }

// ---- the binary STL, written as the facets come ----------------------------------------------

constexpr size_t StlFacetBytes = 50;

inline char* PutLe32(char* at, uint32_t v) {
  at[0] = char(v), at[1] = char(v >> 8), at[2] = char(v >> 16), at[3] = char(v >> 24);
  return at + 4;
}
inline char* PutFloat(char* at, float v) { return PutLe32(at, std::bit_cast<uint32_t>(v)); }

// One facet: the normal, the three corners, two zero bytes.
char* PutStlFacet(char* at, const Vec3& a, const Vec3& b, const Vec3& c) {
  float nrm[3];
  Normal(a, b, c, nrm);
  for (float f : nrm) at = PutFloat(at, f);
  for (const Vec3* v : {&a, &b, &c}) at = PutFloat(PutFloat(PutFloat(at, v->x), v->y), v->z);
  at[0] = at[1] = 0;
  return at + 2;
}

// The file: the head with a facet count of 0 first, then the facets in large blocks as they come,
// the count put in its place at the end. Writeback to the disk starts as the blocks go out, so
// that little is left for the final flush. The first failure is kept; later bytes are dropped.
struct StlStream {
  int fd = -1;
  bool failed = false;
  uint64_t written = 0, flushedTo = 0;
  std::vector<char> buf;
  static constexpr size_t Block = size_t(4) << 20;
  static constexpr uint64_t WritebackEvery = uint64_t(16) << 20;
  ~StlStream() {
    if (fd >= 0) ::close(fd);
  }

  bool Open(const std::string& path, const std::string& title) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    buf.reserve(Block);
    char head[84] = {};
    std::snprintf(head, 80, "reliefgate bounded mesh: %s", title.c_str());
    Put(head, sizeof head);  // the count (bytes 80 to 83) comes at the end
    return true;
  }
  void WriteOut(const char* p, size_t n) {
    while (n > 0 && !failed) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      p += w, n -= size_t(w), written += uint64_t(w);
    }
#if defined(SYNC_FILE_RANGE_WRITE)
    if (!failed && written - flushedTo >= WritebackEvery && SyncEnabled()) {
      sync_file_range(fd, off64_t(flushedTo), off64_t(written - flushedTo), SYNC_FILE_RANGE_WRITE);
      flushedTo = written;
    }
#endif
  }
  void Put(const char* p, size_t n) {
    if (failed) return;
    if (buf.size() + n > Block) {
      WriteOut(buf.data(), buf.size());
      buf.clear();
    }
    if (n >= Block)
      WriteOut(p, n);
    else
      buf.insert(buf.end(), p, p + n);
  }
  bool Close(uint64_t facets) {
    if (!failed && !buf.empty()) WriteOut(buf.data(), buf.size());
    buf.clear();
    char count[4];
    PutLe32(count, uint32_t(facets));
    if (!failed && ::pwrite(fd, count, 4, 80) != 4) failed = true;
    const bool closed = ::close(fd) == 0;
    fd = -1;
    return closed && !failed;
  }
};

// Grid points in world coordinates.
struct Placement {
  int W = 0, H = 0;
  float xs = 1, ys = 1, zs = 1;
  const ReliefHeader* h = nullptr;
  const int16_t* heights = nullptr;
  // Counter-clockwise in (column, row) turns clockwise in the world when both steps have the
  // same sign (row numbers grow towards lower Y).
  bool flip = false;
  Vec3 World(uint32_t key) const {
    const uint32_t c = key % uint32_t(W), r = key / uint32_t(W);
    return Vec3{float((long double)c * xs + h->xOrigin),
                float((long double)(H - 1 - int(r)) * ys + h->yOrigin),
                float((long double)heights[key] * zs + h->zOrigin)};
  }
  void Facet(const uint32_t* t, Vec3 v[3]) const {
    v[0] = World(t[0]), v[1] = World(t[1]), v[2] = World(t[2]);
    if (flip) std::swap(v[1], v[2]);
  }
};

// The walls and the base of a solid, after the surface.
void AddSolid(const Placement& p, const GridMesh& mesh, const std::vector<uint8_t>& valid,
              int lowest, int highestValid, const BoundedMeshOptions& o,
              std::vector<Vec3>& corners) {
  const ReliefHeader& h = *p.h;
  const float xs = p.xs, ys = p.ys, zs = p.zs;
  const bool flip = p.flip;
  auto world = [&](uint32_t key) { return p.World(key); };
  if (!valid.empty()) {
    // Cut out: walls under every surface edge that no other facet shares (the surface lies on
    // its left in grid order), and a base under the blocks the surface was meshed in.
    int highest = lowest;
    for (size_t k = 0; k < valid.size(); ++k)
      if (valid[k]) highest = std::max<int>(highest, p.heights[k]);
    const float zmin =
        float(std::min((long double)lowest * zs, (long double)highest * zs) + h.zOrigin);
    const float base = float((long double)zmin - o.base);
    std::vector<uint64_t> edges;
    edges.reserve(mesh.triangles.size());
    for (size_t t = 0; t < mesh.TriangleCount(); ++t)
      for (int k = 0; k < 3; ++k)
        edges.push_back(uint64_t(mesh.triangles[3 * t + size_t(k)]) << 32 |
                        mesh.triangles[3 * t + size_t((k + 1) % 3)]);
    std::vector<uint64_t> sorted = edges;
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t e : edges) {
      const uint64_t back = (e << 32) | (e >> 32);
      if (std::binary_search(sorted.begin(), sorted.end(), back)) continue;
      uint32_t a = uint32_t(e >> 32), b = uint32_t(e);
      if (flip) std::swap(a, b);
      const Vec3 at = world(a), bt = world(b);
      const Vec3 ab{at.x, at.y, base}, bb{bt.x, bt.y, base};
      corners.insert(corners.end(), {at, ab, bb, at, bb, bt});  // wall, outward
    }
    // The base, block by block: a block of four border points is two triangles, a larger one a
    // fan from its centre; each facet faces down.
    auto low = [&](uint32_t key) {
      const Vec3 v = world(key);
      return Vec3{v.x, v.y, base};
    };
    auto down = [&](Vec3 a, Vec3 b, Vec3 c) {  // a, b, c counter-clockwise in grid order
      if (!flip) std::swap(b, c);
      corners.insert(corners.end(), {a, b, c});
    };
    for (const GridMesh::Block& k : mesh.blocks) {
      const uint32_t* q = mesh.blockBorder.data() + k.first;
      if (k.count == 4) {
        down(low(q[0]), low(q[1]), low(q[2]));
        down(low(q[0]), low(q[2]), low(q[3]));
        continue;
      }
      const Vec3 centre{
          float((long double)(k.x0 + k.x1) / 2 * xs + h.xOrigin),
          float((long double)(p.H - 1 - (long double)(k.y0 + k.y1) / 2) * ys + h.yOrigin), base};
      for (uint32_t i = 0; i < k.count; ++i) down(centre, low(q[i]), low(q[(i + 1) % k.count]));
    }
    return;
  }
  // The border loop counter-clockwise seen from above, with the solid on its left.
  std::vector<uint32_t> loop = mesh.border;
  if (flip) std::reverse(loop.begin(), loop.end());
  const int highest = std::max(lowest, highestValid);
  const float zmin =
      float(std::min((long double)lowest * zs, (long double)highest * zs) + h.zOrigin);
  const float base = float((long double)zmin - o.base);
  const Vec3 centre{float((long double)(p.W - 1) / 2 * xs + h.xOrigin),
                    float((long double)(p.H - 1) / 2 * ys + h.yOrigin), base};
  const size_t n = loop.size();
  for (size_t i = 0; i < n; ++i) {
    const Vec3 at = world(loop[i]), bt = world(loop[(i + 1) % n]);
    const Vec3 ab{at.x, at.y, base}, bb{bt.x, bt.y, base};
    corners.insert(corners.end(), {at, ab, bb, at, bb, bt});  // wall, outward
    corners.insert(corners.end(), {centre, bb, ab});          // base, downward
  }
}

// ---- the relief file held between the estimate and the export --------------------------------

struct ReliefFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  struct timespec modified = {};
  bool Same(const ReliefFileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
  }
};

bool IdentityOf(const std::string& path, ReliefFileStamp& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id.device = st.st_dev, id.inode = st.st_ino, id.size = st.st_size, id.modified = st.st_mtim;
  return true;
}

struct Held {
  std::string path;
  ReliefFileStamp id;
  std::unique_ptr<ReliefGrid> grid;
} HeldGrid;

}  // namespace

bool IsBoundedMeshExtension(const std::string& ext) {
  return ext == ".STL" || ext == ".DXF" || ext == ".OBJ";
}

void ReliefGrid::Release::operator()(int16_t* p) const { std::free(p); }

HeightMapStatus LoadReliefGrid(const std::string& path, ReliefGrid& g) {
  g = ReliefGrid{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {3, "the file cannot be opened"};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  uint8_t head[ReliefHeaderBytes];
  size_t got = 0;
  while (got < ReliefHeaderBytes) {
    const ssize_t r = ::pread(fd, head + got, ReliefHeaderBytes - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  if (got != ReliefHeaderBytes) return {9, "the file holds no relief header"};
  DecodeReliefHeader(head, g.header);
  const size_t w = g.header.columnCount;
  if (w == 0 || w > size_t(MaxReliefCount) || g.header.rowCount > MaxReliefCount)
    return {9, "the file holds no relief"};
  struct stat st;
  if (::fstat(fd, &st) != 0) return {3, "the file cannot be opened"};
  // Only the complete rows the file holds are kept.
  const uint64_t body = uint64_t(std::max<off_t>(0, st.st_size - off_t(ReliefHeaderBytes)));
  const size_t rows = size_t(std::min<uint64_t>(g.header.rowCount, body / (2 * w)));
  if (rows == 0) return {9, "the file holds no complete row"};
  g.header.rowCount = uint16_t(rows);
  g.cells = rows * w;
  g.heights.reset(AllocateHeights(g.cells));
  if (!g.heights) return {1, "the relief does not fit in memory"};
  // Each worker reads its blocks straight into the grid (its pages are first touched there) and
  // scans them while they are in its cache.
  const int64_t blocks = BlocksOf(g.cells);
  std::vector<BlockFacts> facts(static_cast<size_t>(blocks));
  std::vector<uint8_t> cutShort(size_t(blocks), 0);
  int16_t* heights = g.heights.get();
  const size_t cells = g.cells;
  ParallelFor(blocks, [&](int64_t b) {
    const size_t first = size_t(b) * CellsPerBlock, n = std::min(CellsPerBlock, cells - first);
    char* to = reinterpret_cast<char*>(heights + first);
    const off_t from = off_t(ReliefHeaderBytes + 2 * first);
    size_t have = 0;
    while (have < 2 * n) {
      const ssize_t r = ::pread(fd, to + have, 2 * n - have, from + off_t(have));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      have += size_t(r);
    }
    if (have < 2 * n) {
      cutShort[size_t(b)] = 1;
      return;
    }
    if constexpr (std::endian::native != std::endian::little)
      for (size_t k = 0; k < n; ++k) {
        const uint16_t u = uint16_t(heights[first + k]);
        heights[first + k] = int16_t(uint16_t((u >> 8) | (u << 8)));
      }
    facts[size_t(b)] = ScanHeights(heights + first, n);
  });
  // The file got shorter while it was read: nothing of it is used.
  if (std::find(cutShort.begin(), cutShort.end(), 1) != cutShort.end()) {
    g = ReliefGrid{};
    return {9, "the file ended while it was read"};
  }
  Gather(g, facts);
  return {};
}

const ReliefGrid* HeldReliefGrid(const std::string& path) {
  ReliefFileStamp id;
  if (!IdentityOf(path, id)) return nullptr;
  if (HeldGrid.grid && HeldGrid.path == path && HeldGrid.id.Same(id)) return HeldGrid.grid.get();
  HeldGrid = Held{};
  auto grid = std::make_unique<ReliefGrid>();
  if (!LoadReliefGrid(path, *grid).Ok()) return nullptr;
  // A file that changed while it was read is not kept.
  ReliefFileStamp after;
  if (!IdentityOf(path, after) || !after.Same(id)) return nullptr;
  HeldGrid.path = path, HeldGrid.id = id, HeldGrid.grid = std::move(grid);
  return HeldGrid.grid.get();
}

std::unique_ptr<ReliefGrid> TakeReliefGrid(const std::string& path) {
  if (HeldReliefGrid(path) == nullptr) return nullptr;
  std::unique_ptr<ReliefGrid> grid = std::move(HeldGrid.grid);
  HeldGrid = Held{};
  return grid;
}

void ReleaseHeldReliefGrid() { HeldGrid = Held{}; }

HeightMapStatus WriteBoundedMesh(const HeightMap& relief, const std::string& path,
                                 const BoundedMeshOptions& o, size_t& facets) {
  facets = 0;
  const int W = relief.Columns(), H = relief.Rows();
  ReliefGrid g;
  g.header = relief.header;
  if (W >= 2 && H >= 2 && relief.cells.size() >= size_t(W) * H) {
    g.cells = size_t(W) * size_t(H);
    g.heights.reset(AllocateHeights(g.cells));
    if (!g.heights) return {1, "the relief does not fit in memory"};
    std::vector<BlockFacts> facts(static_cast<size_t>(BlocksOf(g.cells)));
    int16_t* heights = g.heights.get();
    ParallelFor(int64_t(facts.size()), [&](int64_t b) {
      const size_t first = size_t(b) * CellsPerBlock;
      const size_t n = std::min(CellsPerBlock, g.cells - first);
      std::copy_n(relief.cells.begin() + ptrdiff_t(first), n, heights + first);
      facts[size_t(b)] = ScanHeights(heights + first, n);
    });
    Gather(g, facts);
  }
  return WriteBoundedMeshGrid(g, path, o, facets);
}

HeightMapStatus WriteBoundedMeshGrid(ReliefGrid& g, const std::string& path,
                                     const BoundedMeshOptions& o, size_t& facets) {
  facets = 0;
  const std::string ext = UpperExt(path);
  if (!IsBoundedMeshExtension(ext))
    return {7, "target type '" + ext + "' is not one of .STL .DXF .OBJ for --mesh bounded"};
  if (!InUnitRange(o.tolerance))
    return {8, "export tolerance " + std::to_string(o.tolerance) + " is outside 0.001 .. 10"};
  if (o.solid && !(o.base > 0 && o.base <= 1000.0f))
    return {1, "the base thickness " + std::to_string(o.base) + " is outside 0 .. 1000 mm"};
  const int W = g.Columns(), H = g.Rows();
  if (W < 2 || H < 2 || !g.heights || g.cells < size_t(W) * H)
    return {9, "a mesh needs a relief of at least 2 x 2 points"};
  const ReliefHeader& h = g.header;
  if (!g.anyValid) return {9, "the relief has no valid height"};
  const int lowest = g.lowest;
  int16_t* heights = g.heights.get();
  const size_t cells = size_t(W) * size_t(H);

  std::vector<uint8_t> valid;
  if (o.cutEmpty && g.anyEmpty) {
    valid.resize(cells);
    for (size_t k = 0; k < cells; ++k) valid[k] = IsValidHeight(heights[k]) ? 1 : 0;
    LeaveOutPinches(valid, W, H);
  }
  // Empty cells at the lowest valid height, on the workers.
  if (g.anyEmpty)
    ParallelFor(BlocksOf(cells), [&](int64_t b) {
      const size_t first = size_t(b) * CellsPerBlock;
      const size_t last = std::min(cells, first + CellsPerBlock);
      for (size_t k = first; k < last; ++k)
        if (!IsValidHeight(heights[k])) heights[k] = int16_t(lowest);
    });
  g.anyEmpty = false;

  Placement p;
  p.W = W, p.H = H, p.h = &h, p.heights = heights;
  // Steps of 0 read as 1, as the header repair has them.
  p.xs = h.xStep == 0 ? 1.0f : h.xStep, p.ys = h.yStep == 0 ? 1.0f : h.yStep;
  p.zs = h.zStep == 0 ? 1.0f : h.zStep;
  p.flip = (p.xs > 0) == (p.ys > 0);

  HeightGridView grid{heights, W, H, valid.empty() ? nullptr : valid.data()};
  BoundedMeshSettings s;
  s.tolerance = double((long double)o.tolerance / std::fabs((long double)p.zs));
  s.tileSize = o.tileSize;
  GridMesh mesh;

  if (ext == ".STL") {
    // The surface goes out tile by tile while later tiles are meshed: the workers turn each
    // tile's triangles into facet bytes, this thread writes them in tile order.
    StlStream out;
    if (!out.Open(path, ReliefName(h))) return {1, "writing the file failed (is the disk full?)"};
    std::vector<std::vector<char>> tileBytes;
    uint64_t count = 0;
    s.keepTriangles = o.solid && grid.valid;  // the walls of a cut-out solid follow its edges
    s.tileDone = [&](int64_t k, const std::vector<uint32_t>& tris) {
      std::vector<char>& bytes = tileBytes[size_t(k)];
      bytes.resize(tris.size() / 3 * StlFacetBytes);
      char* at = bytes.data();
      Vec3 v[3];
      for (size_t t = 0; t + 2 < tris.size(); t += 3) {
        p.Facet(&tris[t], v);
        at = PutStlFacet(at, v[0], v[1], v[2]);
      }
    };
    s.progress = [&](int64_t done, int64_t total) {
      if (done == 0) {
        tileBytes.resize(size_t(total));
        StartProgress(AllUnits);
      } else {
        std::vector<char>& bytes = tileBytes[size_t(done - 1)];
        out.Put(bytes.data(), bytes.size());
        count += bytes.size() / StlFacetBytes;
        std::vector<char>().swap(bytes);
        const int32_t units = o.solid ? AllUnits - SolidUnits : AllUnits;
        ReportProgress(int32_t(units * done / std::max<int64_t>(1, total)));
      }
      PollAbort();  // a quit ends the process here
    };
    BuildBoundedMesh(grid, s, mesh);
    if (o.solid) {
      std::vector<Vec3> corners;
      AddSolid(p, mesh, valid, lowest, g.highest, o, corners);
      const size_t n = corners.size() / 3;
      std::vector<char> bytes(n * StlFacetBytes);
      const int64_t chunks = int64_t((n + FacetsPerReport - 1) / FacetsPerReport);
      ParallelFor(chunks, [&](int64_t c) {
        const size_t first = size_t(c) * FacetsPerReport,
                     last = std::min(n, first + FacetsPerReport);
        char* at = bytes.data() + first * StlFacetBytes;
        for (size_t t = first; t < last; ++t)
          at = PutStlFacet(at, corners[3 * t], corners[3 * t + 1], corners[3 * t + 2]);
      });
      for (int64_t c = 0; c < chunks; ++c) {
        ReportAt(AllUnits - SolidUnits, SolidUnits, size_t(c) * FacetsPerReport, n);
        const size_t first = size_t(c) * FacetsPerReport * StlFacetBytes;
        out.Put(bytes.data() + first,
                std::min(bytes.size() - first, FacetsPerReport * StlFacetBytes));
      }
      count += n;
    }
    if (!out.Close(count)) return {1, "writing the file failed (is the disk full?)"};
    facets = size_t(count);
    return {};
  }

  s.progress = [](int64_t done, int64_t total) {
    if (done == 0)
      StartProgress(MeshingUnits + PlacingUnits + WritingUnits);
    else
      ReportProgress(int32_t(MeshingUnits * done / std::max<int64_t>(1, total)));
    PollAbort();  // a quit ends the process here
  };
  BuildBoundedMesh(grid, s, mesh);
  Facets m;
  m.corners.reserve(mesh.triangles.size() + (o.solid ? 9 * mesh.border.size() : 0));
  for (size_t t = 0; t < mesh.TriangleCount(); ++t) {
    if (t % FacetsPerReport == 0) ReportAt(MeshingUnits, PlacingUnits, t, mesh.TriangleCount());
    Vec3 v[3];
    p.Facet(&mesh.triangles[3 * t], v);
    m.corners.push_back(v[0]), m.corners.push_back(v[1]), m.corners.push_back(v[2]);
  }
  if (o.solid) AddSolid(p, mesh, valid, lowest, g.highest, o, m.corners);
  const bool ok =
      ext == ".DXF" ? WriteDxf(path, ReliefName(h), m) : WriteObj(path, ReliefName(h), m);
  if (!ok) return {1, "writing the file failed (is the disk full?)"};
  facets = m.corners.size() / 3;
  return {};
}

}  // namespace rg
