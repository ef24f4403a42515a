#include "heightmap/mesh_files.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "heightmap/bounded_mesh.h"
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

void PutLe32(OutFile& out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out.Put(b, 4);
}
void PutFloat(OutFile& out, float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  PutLe32(out, u);
}

bool WriteStl(const std::string& path, const std::string& title, const Facets& m) {
  OutFile out(path);
  if (!out.f) return false;
  char head[80] = {};
  std::snprintf(head, sizeof head, "reliefgate bounded mesh: %s", title.c_str());
  out.Put(head, 80);
  const size_t n = m.corners.size() / 3;
  PutLe32(out, uint32_t(n));
  for (size_t t = 0; t < n; ++t) {
    if (t % FacetsPerReport == 0) ReportWriting(t, n);
    const Vec3* v = &m.corners[3 * t];
    float nrm[3];
    Normal(v[0], v[1], v[2], nrm);
    for (float f : nrm) PutFloat(out, f);
    for (int k = 0; k < 3; ++k) PutFloat(out, v[k].x), PutFloat(out, v[k].y), PutFloat(out, v[k].z);
    const uint8_t attr[2] = {0, 0};
    out.Put(attr, 2);
  }
  return out.Close();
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

}  // namespace

bool IsBoundedMeshExtension(const std::string& ext) {
  return ext == ".STL" || ext == ".DXF" || ext == ".OBJ";
}

HeightMapStatus WriteBoundedMesh(const HeightMap& relief, const std::string& path,
                                 const BoundedMeshOptions& o, size_t& facets) {
  facets = 0;
  const std::string ext = UpperExt(path);
  if (!IsBoundedMeshExtension(ext))
    return {7, "target type '" + ext + "' is not one of .STL .DXF .OBJ for --mesh bounded"};
  if (!((long double)o.tolerance >= 0.001L && o.tolerance <= 10.0f))
    return {8, "export tolerance " + std::to_string(o.tolerance) + " is outside 0.001 .. 10"};
  if (o.solid && !(o.base > 0 && o.base <= 1000.0f))
    return {1, "the base thickness " + std::to_string(o.base) + " is outside 0 .. 1000 mm"};
  const int W = relief.Columns(), H = relief.Rows();
  if (W < 2 || H < 2 || relief.cells.size() < size_t(W) * H)
    return {9, "a mesh needs a relief of at least 2 x 2 points"};
  const ReliefHeader& h = relief.header;
  // Steps of 0 read as 1, as the header repair has them.
  const float xs = h.xStep == 0 ? 1.0f : h.xStep, ys = h.yStep == 0 ? 1.0f : h.yStep;
  const float zs = h.zStep == 0 ? 1.0f : h.zStep;

  std::vector<int16_t> filled(relief.cells.begin(),
                              relief.cells.begin() + ptrdiff_t(size_t(W) * H));
  int lowest = 32767;
  bool any = false;
  for (int16_t v : filled)
    if (IsValidHeight(v)) lowest = std::min<int>(lowest, v), any = true;
  if (!any) return {9, "the relief has no valid height"};
  std::vector<uint8_t> valid;
  if (o.cutEmpty &&
      std::any_of(filled.begin(), filled.end(), [](int16_t v) { return !IsValidHeight(v); })) {
    valid.resize(filled.size());
    for (size_t k = 0; k < filled.size(); ++k) valid[k] = IsValidHeight(filled[k]) ? 1 : 0;
    LeaveOutPinches(valid, W, H);
  }
  for (int16_t& v : filled)
    if (!IsValidHeight(v)) v = int16_t(lowest);

  HeightGridView grid{filled.data(), W, H, valid.empty() ? nullptr : valid.data()};
  BoundedMeshSettings s;
  s.tolerance = double((long double)o.tolerance / std::fabs((long double)zs));
  s.tileSize = o.tileSize;
  s.progress = [](int64_t done, int64_t total) {
    if (done == 0)
      StartProgress(MeshingUnits + PlacingUnits + WritingUnits);
    else
      ReportProgress(int32_t(MeshingUnits * done / std::max<int64_t>(1, total)));
    PollAbort();  // a quit ends the process here
  };
  GridMesh mesh;
  BuildBoundedMesh(grid, s, mesh);

  auto world = [&](uint32_t key) {
    const uint32_t c = key % uint32_t(W), r = key / uint32_t(W);
    return Vec3{float((long double)c * xs + h.xOrigin),
                float((long double)(H - 1 - int(r)) * ys + h.yOrigin),
                float((long double)filled[key] * zs + h.zOrigin)};
  };
  // Counter-clockwise in (column, row) turns clockwise in the world when both steps have the
  // same sign (row numbers grow towards lower Y).
  const bool flip = (xs > 0) == (ys > 0);
  Facets m;
  m.corners.reserve(mesh.triangles.size() + (o.solid ? 9 * mesh.border.size() : 0));
  for (size_t t = 0; t < mesh.TriangleCount(); ++t) {
    if (t % FacetsPerReport == 0) ReportAt(MeshingUnits, PlacingUnits, t, mesh.TriangleCount());
    Vec3 a = world(mesh.triangles[3 * t]), b = world(mesh.triangles[3 * t + 1]),
         c = world(mesh.triangles[3 * t + 2]);
    if (flip) std::swap(b, c);
    m.corners.push_back(a), m.corners.push_back(b), m.corners.push_back(c);
  }
  if (o.solid && grid.valid) {
    // Cut out: walls under every surface edge that no other facet shares (the surface lies on
    // its left in grid order), and a base under the blocks the surface was meshed in.
    int highest = lowest;
    for (size_t k = 0; k < filled.size(); ++k)
      if (valid[k]) highest = std::max<int>(highest, filled[k]);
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
      m.corners.insert(m.corners.end(), {at, ab, bb, at, bb, bt});  // wall, outward
    }
    // The base, block by block: a block of four border points is two triangles, a larger one a
    // fan from its centre; each facet faces down.
    auto low = [&](uint32_t key) {
      const Vec3 v = world(key);
      return Vec3{v.x, v.y, base};
    };
    auto down = [&](Vec3 a, Vec3 b, Vec3 c) {  // a, b, c counter-clockwise in grid order
      if (!flip) std::swap(b, c);
      m.corners.insert(m.corners.end(), {a, b, c});
    };
    for (const GridMesh::Block& k : mesh.blocks) {
      const uint32_t* p = mesh.blockBorder.data() + k.first;
      if (k.count == 4) {
        down(low(p[0]), low(p[1]), low(p[2]));
        down(low(p[0]), low(p[2]), low(p[3]));
        continue;
      }
      const Vec3 centre{
          float((long double)(k.x0 + k.x1) / 2 * xs + h.xOrigin),
          float((long double)(H - 1 - (long double)(k.y0 + k.y1) / 2) * ys + h.yOrigin), base};
      for (uint32_t i = 0; i < k.count; ++i) down(centre, low(p[i]), low(p[(i + 1) % k.count]));
    }
  } else if (o.solid) {
    // The border loop counter-clockwise seen from above, with the solid on its left.
    std::vector<uint32_t> loop = mesh.border;
    if (flip) std::reverse(loop.begin(), loop.end());
    int highest = lowest;
    for (int16_t v : filled) highest = std::max<int>(highest, v);
    const float zmin =
        float(std::min((long double)lowest * zs, (long double)highest * zs) + h.zOrigin);
    const float base = float((long double)zmin - o.base);
    const Vec3 centre{float((long double)(W - 1) / 2 * xs + h.xOrigin),
                      float((long double)(H - 1) / 2 * ys + h.yOrigin), base};
    const size_t n = loop.size();
    for (size_t i = 0; i < n; ++i) {
      const Vec3 at = world(loop[i]), bt = world(loop[(i + 1) % n]);
      const Vec3 ab{at.x, at.y, base}, bb{bt.x, bt.y, base};
      m.corners.insert(m.corners.end(), {at, ab, bb, at, bb, bt});  // wall, outward
      m.corners.insert(m.corners.end(), {centre, bb, ab});          // base, downward
    }
  }
  bool ok;
  if (ext == ".STL")
    ok = WriteStl(path, ReliefName(h), m);
  else if (ext == ".DXF")
    ok = WriteDxf(path, ReliefName(h), m);
  else
    ok = WriteObj(path, ReliefName(h), m);
  if (!ok) return {1, "writing the file failed (is the disk full?)"};
  facets = m.corners.size() / 3;
  return {};
}

}  // namespace rg
