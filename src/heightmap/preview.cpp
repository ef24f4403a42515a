/*
 * Shades a relief's height cells into an RGBA picture and writes it as a PNG. WritePreview lets
 * RenderPreview fill a PreviewImage, then passes it with the open file to EncodePreview.
 * RenderPreview asks PreviewExaggeration for a vertical scale when the options give none, builds a
 * colour table through RampColour and then fills the picture rows in parallel, averaging the cells
 * under each pixel. The parallel rows share data that they only read, and each writes its own row
 * of the picture.
 */
#include "heightmap/preview.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "platform/workers.h"
#include "relief/memory_relief.h"

namespace rg {

namespace {

constexpr double Pi = 3.14159265358979323846;

// Height colours, low to high.
struct Stop {
  double at, r, g, b;
};
// The positions must rise strictly from 0 to 1: RampColour searches them in order and divides by
// the gap between neighbours.
constexpr Stop Ramp[] = {{0.00, 38, 84, 150},   {0.20, 52, 140, 120}, {0.45, 120, 170, 80},
                         {0.70, 200, 180, 110}, {0.88, 150, 110, 75}, {1.00, 245, 245, 240}};

// Blends linearly between the two stops around t. For t = 0.10 the stops are 0.00 and 0.20, so f
// is 0.5 and the colour is 45, 112, 135. The search stops at the last stop, so t = 1 still has a
// pair.
void RampColour(double t, double out[3]) {
  t = std::clamp(t, 0.0, 1.0);
  size_t i = 1;
  while (i + 1 < std::size(Ramp) && Ramp[i].at < t) ++i;
  const Stop &a = Ramp[i - 1], &b = Ramp[i];
  const double f = (t - a.at) / (b.at - a.at);
  out[0] = a.r + f * (b.r - a.r), out[1] = a.g + f * (b.g - a.g), out[2] = a.b + f * (b.b - a.b);
}

// The row buffer belongs to WritePreview, not to EncodePreview: a longjmp out of libpng runs no
// destructors, so the encoder must hold no vector of its own.
struct PngOut {
  FILE* file;
  const PreviewImage* image;
  bool colour;
  std::vector<uint8_t>* row;
};

// libpng does not allow its error handler to return, so this jumps back to the setjmp in
// EncodePreview. The message is dropped and the caller sees only false.
void PreviewPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PreviewPngWarning(png_structp, png_const_charp) {}

bool EncodePreview(PngOut* s) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PreviewPngError, PreviewPngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // An error in a libpng call below comes back here with a nonzero value. Both pointers are set
  // before setjmp and not changed until they are destroyed, so they still hold their values after
  // the jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const PreviewImage& im = *s->image;
  png_init_io(png, s->file);
  png_set_IHDR(png, info, png_uint_32(im.width), png_uint_32(im.height), 8,
               s->colour ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t>& row = *s->row;
  // Grey output takes red as the grey value, because RenderPreview puts the same shade into all
  // three channels when colour is off.
  const int px = s->colour ? 4 : 2;
  row.resize(size_t(im.width) * px);
  for (int y = 0; y < im.height; ++y) {
    const uint8_t* src = im.rgba.data() + size_t(y) * im.width * 4;
    for (int x = 0; x < im.width; ++x) {
      if (s->colour)
        std::copy(src + 4 * x, src + 4 * x + 4, row.data() + 4 * x);
      else
        row[size_t(2 * x)] = src[4 * x], row[size_t(2 * x + 1)] = src[4 * x + 3];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

double PreviewExaggeration(const HeightMap& relief) {
  const int W = relief.Columns(), H = relief.Rows();
  if (W < 2 || H < 2 || relief.cells.size() < size_t(W) * H) return 1;
  const ReliefHeader& hd = relief.header;
  const double xs = hd.xStep == 0 ? 1.0 : std::fabs(double(hd.xStep));
  const double ys = hd.yStep == 0 ? 1.0 : std::fabs(double(hd.yStep));
  const double zs = hd.zStep == 0 ? 1.0 : std::fabs(double(hd.zStep));
  // About a million cells on a regular lattice are enough for the percentile.
  const long stride = std::max(1L, std::lround(std::sqrt(double(W) * H / 1e6)));
  std::vector<double> slopes;
  const int16_t* cells = relief.cells.data();
  // The outermost rows and columns are left out, so the four neighbours of p exist without further
  // tests.
  for (long r = 1; r + 1 < H; r += stride)
    for (long c = 1; c + 1 < W; c += stride) {
      const int16_t* p = cells + size_t(r) * W + c;
      if (!IsValidHeight(p[0]) || !IsValidHeight(p[-1]) || !IsValidHeight(p[1]) ||
          !IsValidHeight(p[-W]) || !IsValidHeight(p[W]))
        continue;
      const double gx = 0.5 * (double(p[1]) - p[-1]) * zs / xs;
      const double gy = 0.5 * (double(p[-W]) - p[W]) * zs / ys;
      slopes.push_back(std::sqrt(gx * gx + gy * gy));
    }
  if (slopes.empty()) return 1;
  // The index stays below the size for every list that is not empty: 10 slopes give index 9.
  // nth_element puts the right value there without a full sort.
  const size_t at = slopes.size() * 9 / 10;
  std::nth_element(slopes.begin(), slopes.begin() + ptrdiff_t(at), slopes.end());
  double p90 = slopes[at];
  if (!(p90 > 0)) p90 = *std::max_element(slopes.begin(), slopes.end());  // mostly flat
  // A 90th percentile slope of 0.1 gives an exaggeration of 5.
  return p90 > 0 && std::isfinite(p90) ? 0.5 / p90 : 1;
}

void RenderPreview(const HeightMap& relief, const PreviewOptions& o, PreviewImage& image) {
  const int W = relief.Columns(), H = relief.Rows();
  // The image is cleared first, so a relief without enough cells leaves a picture of 0 x 0 pixels.
  image = PreviewImage{};
  if (W < 1 || H < 1 || relief.cells.size() < size_t(W) * H) return;
  const ReliefHeader& hd = relief.header;
  const double xs = hd.xStep == 0 ? 1.0 : std::fabs(double(hd.xStep));
  const double ys = hd.yStep == 0 ? 1.0 : std::fabs(double(hd.yStep));
  // The Z step keeps its sign here, while the X and Y signs are split off into sx and sy.
  const double zs = hd.zStep == 0 ? 1.0 : double(hd.zStep);
  // The world aspect decides the picture's shape; the longer side gets `size` pixels.
  const double ex = W * xs, ey = H * ys;
  const int size = std::clamp(o.size, 1, 16384);
  // With equal steps, 2000 x 1000 cells and a size of 1024 give 1024 x 512 pixels. A very narrow
  // relief still gets one pixel across.
  image.width = std::max(1, int(std::lround(size * ex / std::max(ex, ey))));
  image.height = std::max(1, int(std::lround(size * ey / std::max(ex, ey))));
  image.rgba.assign(size_t(image.width) * image.height * 4, 0);

  // The limits start reversed, so hi > lo holds only after two different valid heights were seen.
  int lo = 32767, hi = -32767;
  for (int16_t v : relief.cells)
    if (IsValidHeight(v)) lo = std::min<int>(lo, v), hi = std::max<int>(hi, v);
  const double az = o.azimuth * Pi / 180, al = o.altitude * Pi / 180;
  // Unit vector towards the light, with x east and y north. Azimuth 315 and altitude 45 give about
  // -0.5, 0.5, 0.707, so flat ground gets the shade 0.707, a grey of 180.
  const double lx = std::sin(az) * std::cos(al), ly = std::cos(az) * std::cos(al),
               lz = std::sin(al);
  // Mirrored steps mirror the picture's light: shading works in world directions.
  const double sx = hd.xStep < 0 ? -1 : 1, sy = hd.yStep < 0 ? -1 : 1;
  const int16_t* cells = relief.cells.data();

  // The shade of every cell of row r (0 for empty cells).
  const double e = o.zScale > 0 ? o.zScale : PreviewExaggeration(relief);
  const double kx = sx * zs / xs * e, ky = sy * zs / ys * e;
  auto shadeRow = [&](long r, float* out) {
    const int16_t* row = cells + size_t(r) * W;
    const int16_t* up = r > 0 ? row - W : nullptr;        // towards higher Y
    const int16_t* down = r + 1 < H ? row + W : nullptr;  // towards lower Y
    for (long c = 0; c < W; ++c) {
      const int16_t h = row[c];
      if (!IsValidHeight(h)) {
        out[c] = 0;
        continue;
      }
      // Central differences where both neighbours are valid, else one-sided, else flat.
      double dx, dy;
      const bool l = c > 0 && IsValidHeight(row[c - 1]),
                 rt = c + 1 < W && IsValidHeight(row[c + 1]);
      if (l && rt)
        dx = 0.5 * (double(row[c + 1]) - row[c - 1]);
      else if (rt)
        dx = double(row[c + 1]) - h;
      else if (l)
        dx = double(h) - row[c - 1];
      else
        dx = 0;
      const bool u = up && IsValidHeight(up[c]), d = down && IsValidHeight(down[c]);
      if (u && d)
        dy = 0.5 * (double(up[c]) - down[c]);
      else if (u)
        dy = double(up[c]) - h;
      else if (d)
        dy = double(h) - down[c];
      else
        dy = 0;
      // The surface normal is (-gx, -gy, 1) before it is scaled to length 1. Its product with the
      // light is the cosine of the angle between them, and slopes turned away from the light stop
      // at 0.
      const double gx = dx * kx, gy = dy * ky;
      out[c] = float(std::max(0.0, (-gx * lx - gy * ly + lz) / std::sqrt(gx * gx + gy * gy + 1)));
    }
  };
  // Height colours by 1024 steps of the height range.
  std::vector<std::array<float, 3>> ramp(1024);
  for (size_t i = 0; i < ramp.size(); ++i) {
    double rgb[3];
    RampColour(double(i) / double(ramp.size() - 1), rgb);
    ramp[i] = {float(rgb[0]), float(rgb[1]), float(rgb[2])};
  }
  const double toRamp = hi > lo ? double(ramp.size() - 1) / double(hi - lo) : 0;
  // A flat relief has no range to divide by, so all its valid cells take the middle colour.
  const size_t mid = hi > lo ? 0 : ramp.size() / 2;

  ParallelFor(image.height, [&](int64_t py) {
    const long r0 = long(py * H / image.height);
    // At least one relief row is read even when the picture has more rows than the relief. When
    // shrinking, 10 rows into 4 are split as 0-2, 2-5, 5-7 and 7-10, without gaps or overlaps.
    const long r1 = std::max(r0 + 1, long((py + 1) * H / image.height));
    std::vector<float> shades(static_cast<size_t>(W));
    std::vector<double> sum(size_t(image.width) * 3, 0.0);
    std::vector<long> valid(size_t(image.width), 0);
    for (long r = r0; r < r1; ++r) {
      shadeRow(r, shades.data());
      const int16_t* row = cells + size_t(r) * W;
      for (int px = 0; px < image.width; ++px) {
        const long c0 = long(int64_t(px) * W / image.width);
        const long c1 = std::max(c0 + 1, long(int64_t(px + 1) * W / image.width));
        double* acc = &sum[size_t(px) * 3];
        for (long c = c0; c < c1; ++c) {
          const int16_t v = row[c];
          if (!IsValidHeight(v)) continue;
          ++valid[size_t(px)];
          const double sh = shades[size_t(c)];
          if (o.colour) {
            const auto& rgb = ramp[hi > lo ? size_t(std::lround(double(v - lo) * toRamp)) : mid];
            // Full shadow keeps a quarter of the colour, so the height can still be told there.
            const double f = 0.25 + 0.75 * sh;
            acc[0] += rgb[0] * f, acc[1] += rgb[1] * f, acc[2] += rgb[2] * f;
          } else {
            acc[0] += 255 * sh;
          }
        }
      }
    }
    for (int px = 0; px < image.width; ++px) {
      const long c0 = long(int64_t(px) * W / image.width);
      const long c1 = std::max(c0 + 1, long(int64_t(px + 1) * W / image.width));
      // The colour is divided by the valid cells alone, so empty ones do not darken it. They lower
      // the alpha instead: 3 valid cells of 4 give 191.
      const long total = (c1 - c0) * (r1 - r0), n = valid[size_t(px)];
      uint8_t* p = image.rgba.data() + (size_t(py) * image.width + px) * 4;
      if (n == 0) continue;  // transparent
      for (int k = 0; k < 3; ++k) {
        const double v = sum[size_t(px) * 3 + (o.colour ? k : 0)] / double(n);
        p[k] = uint8_t(std::clamp(std::lround(v), 0L, 255L));
      }
      p[3] = uint8_t(std::lround(255.0 * double(n) / double(total)));
    }
  });
}

HeightMapStatus WritePreview(const HeightMap& relief, const std::string& path,
                             const PreviewOptions& options) {
  if (relief.Columns() < 1 || relief.Rows() < 1) return {9, "there is no relief to show"};
  PreviewImage image;
  RenderPreview(relief, options, image);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return {1, "the file cannot be created"};
  std::vector<uint8_t> row;
  PngOut s{f, &image, options.colour, &row};
  const bool ok = EncodePreview(&s);
  // Buffered bytes may reach the disk only in fclose, so its result counts as much as the
  // encoder's. It runs before the test so that the file is closed after a failure too.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) return {1, "writing the file failed (is the disk full?)"};
  return {};
}

}  // namespace rg
