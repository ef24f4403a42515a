// PNG height maps: reading and writing.
#include "heightmap/height_maps.h"

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "heightmap/height_map_image.h"
#include "heightmap/terrain_formats.h"
#include "platform/little_endian.h"
#include "relief/memory_relief.h"

namespace rg {

using namespace height_map_image;

namespace {

// State shared by ReadPngHeightMap, DecodePng and PngError. The pointers are borrowed: the file,
// the image and the row buffer belong to the caller, so their clean-up still runs when an error
// jumps out of the decoder.
struct PngRead {
  FILE* file = nullptr;
  RawImage* img = nullptr;
  size_t maxCells = 0;
  std::vector<uint8_t>* row = nullptr;
  char message[200] = "";
  bool tooLarge = false;
  bool colour = false;  // red, green and blue channels, read as grey while they are equal
};

// libpng requires its error handler not to return. This one copies the message first, because the
// text is needed after the jump, then lands in the setjmp of the running call.
void PngError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

// Kept free of objects with destructors: a libpng error jumps back to the setjmp below.
bool DecodePng(PngRead* s) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, PngError, PngWarning);
  if (!png) {
    std::snprintf(s->message, sizeof s->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(s->message, sizeof s->message, "out of memory");
    return false;
  }
  // Reached a second time, with a nonzero result, when PngError jumps. The image may then be
  // partly filled, so the caller must go by the false result.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // Checked by libpng while it reads the header, so an oversized width or height fails inside
  // png_read_info, before the product below is formed.
  png_set_user_limits(png, MaxReliefCount, MaxReliefCount);
  png_set_chunk_cache_max(png, 1000);
  png_set_chunk_malloc_max(png, 8u << 20);
  png_init_io(png, s->file);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  // The product is taken in size_t and tested before any pixel storage is allocated. The separate
  // flag lets the caller tell this case from a libpng error, since no message is set here.
  if (size_t(w) * size_t(h) > s->maxCells) {
    s->tooLarge = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // A colour image whose red, green and blue are equal everywhere is read as the grey it holds
  // (exactly: libpng passes equal channels through); the first pixel that is not grey stops it.
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  // The palette type carries the colour bit too, so a paletted image, expanded to RGB above, also
  // takes this branch.
  if (colour & PNG_COLOR_MASK_COLOR) {
    s->colour = true;
    png_set_rgb_to_gray_fixed(png, PNG_ERROR_ACTION_ERROR, -1, -1);
  }
  // png_read_info stops at the first image data, so only text chunks placed before the pixels are
  // found here. At most 4096 bytes are kept, and a later chunk with the same key replaces an
  // earlier one.
  png_textp text = nullptr;
  int textCount = 0;
  if (png_get_text(png, info, &text, &textCount) > 0)
    for (int i = 0; i < textCount; ++i)
      if (text[i].key && std::strcmp(text[i].key, TextKey) == 0 && text[i].text)
        s->img->text.assign(text[i].text, std::min<size_t>(text[i].text_length, 4096));
  if (depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // A colour named as transparent becomes an alpha channel, so both ways of marking empty cells
  // reach the loops below as alpha 0.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  // Must follow all the transformation requests: the channel count, depth and row size read next
  // then describe the converted rows, not those stored in the file.
  png_read_update_info(png, info);
  const int channels = png_get_channels(png, info);
  const int bits = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  // The pixel loops index the row by this layout, so anything else is refused. A 16-bit grey and
  // alpha row 100 pixels wide must take 100 * 2 * 2 = 400 bytes.
  if ((bits != 8 && bits != 16) || channels < 1 || channels > 2 ||
      rowBytes != size_t(w) * size_t(channels) * size_t(bits / 8)) {
    std::snprintf(s->message, sizeof s->message, "unsupported sample layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  RawImage& img = *s->img;
  img.width = int(w), img.height = int(h);
  img.kind = bits == 8 ? RawImage::Unsigned8 : RawImage::Unsigned16;
  const bool alpha = channels == 2;
  const int passes = interlace == PNG_INTERLACE_NONE ? 1 : 7;
  // Interlaced images need the whole image in memory for the passes; plain ones grow row by row.
  if (passes > 1) {
    img.grey.assign(size_t(w) * h, 0);
    if (alpha) img.empty.assign(size_t(w) * h, 0);
  }
  std::vector<uint8_t>& row = *s->row;
  row.assign(rowBytes, 0);
  for (int pass = 0; pass < passes; ++pass)
    for (png_uint_32 y = 0; y < h; ++y) {
      if (passes > 1) {
        // Rebuild the row from what earlier passes decoded, so libpng combines correctly.
        for (png_uint_32 x = 0; x < w; ++x) {
          const size_t k = size_t(y) * w + x;
          const uint16_t g = img.grey[k];
          // Only an empty flag was kept, so partial alpha comes back as opaque. That changes
          // nothing, as the test below asks only whether alpha is zero.
          const uint16_t a = alpha && img.empty[k] ? 0 : 0xFFFF;
          uint8_t* p = row.data() + size_t(x) * channels * (bits / 8);
          if (bits == 8) {
            p[0] = uint8_t(g);
            if (alpha) p[1] = uint8_t(a);
          } else {
            p[0] = uint8_t(g >> 8), p[1] = uint8_t(g);
            if (alpha) p[2] = uint8_t(a >> 8), p[3] = uint8_t(a);
          }
        }
      }
      png_read_row(png, row.data(), nullptr);
      for (png_uint_32 x = 0; x < w; ++x) {
        const uint8_t* p = row.data() + size_t(x) * channels * (bits / 8);
        // PNG samples are big-endian: bytes 0x12 and 0x34 give 0x1234, or 4660.
        const uint16_t g = bits == 8 ? p[0] : uint16_t((p[0] << 8) | p[1]);
        const bool clear = alpha && (bits == 8 ? p[1] == 0 : (p[2] | p[3]) == 0);
        if (passes > 1) {
          img.grey[size_t(y) * w + x] = g;
          if (alpha) img.empty[size_t(y) * w + x] = clear;
        } else {
          img.grey.push_back(g);
          if (alpha) img.empty.push_back(clear);
        }
      }
    }
  // Reads the chunks after the pixels. An error here still fails the whole decode, although every
  // row has already been stored.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct PngWrite {
  FILE* file = nullptr;
  const HeightMap* relief = nullptr;
  const std::string* text = nullptr;
  std::vector<uint8_t>* row = nullptr;
  bool alpha = false;  // grey + alpha instead of one channel with the empty grey named
  char message[200] = "";
};

// Writes 16-bit grey rows, using the same jump scheme as DecodePng: the row buffer lives in the
// caller, so no destructor is skipped by a jump.
bool EncodePng(PngWrite* s) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, s, PngError, PngWarning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  const HeightMap& r = *s->relief;
  const int w = r.Columns(), h = r.Rows();
  const bool holes = std::find(r.cells.begin(), r.cells.end(), EmptyCell) != r.cells.end();
  // Alpha is written only when asked for and needed. A relief without empty cells gets a single
  // grey channel either way.
  const bool alpha = s->alpha && holes;
  png_init_io(png, s->file);
  png_set_compression_level(png, 3);
  png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 16,
               alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_text t{};
  t.compression = PNG_TEXT_COMPRESSION_NONE;
  t.key = const_cast<char*>(TextKey);
  t.text = const_cast<char*>(s->text->c_str());
  t.text_length = s->text->size();
  png_set_text(png, info, &t, 1);
  if (holes && !alpha) {
    // One grey channel: the empty grey is the transparent colour, which viewers honour and
    // readers see as the no-data value.
    png_color_16 empty{};
    // Works only while EmptyCell + HeightOffset, as computed in the row loop, equals this grey and
    // no valid height maps to it.
    empty.gray = EmptyGrey;
    png_set_tRNS(png, info, nullptr, 0, &empty);
  }
  // The header, transparency and text set above go out here, ahead of the pixels, which is where
  // DecodePng looks for the text.
  png_write_info(png, info);
  std::vector<uint8_t>& row = *s->row;
  const int px = alpha ? 4 : 2;
  row.assign(size_t(w) * px, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int16_t v = r.cells[size_t(y) * w + x];
      // The sum is formed in int and then narrowed to 16 bits; the two bytes are stored high
      // first, as PNG requires.
      const uint16_t g = uint16_t(int(v) + HeightOffset);
      uint8_t* p = row.data() + size_t(x) * px;
      p[0] = uint8_t(g >> 8), p[1] = uint8_t(g);
      if (alpha) p[2] = p[3] = v == EmptyCell ? 0 : 0xFF;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Walks the chunk headers from just after the signature up to IEND.
bool ChunksFitInFile(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long size = std::ftell(f);
  if (size < 0) return false;
  // Each step covers 12 bytes of length, type and checksum plus the data. A 13-byte header chunk
  // at 8 therefore leads to the next chunk at 8 + 12 + 13 = 33.
  long at = 8;
  while (at + 12 <= size) {
    uint8_t head[8];
    if (std::fseek(f, at, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, f) != sizeof head)
      return false;
    const uint32_t length = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 |
                            uint32_t(head[2]) << 8 | uint32_t(head[3]);
    // PNG limits a length to 31 bits. Comparing in 64 bits with what is left of the file keeps the
    // sum from wrapping and ensures that the advance below stays within the size.
    if (length > 0x7FFFFFFFu || int64_t(length) + 12 > int64_t(size) - at) return false;
    // Bytes after IEND are ignored; running out of chunks without meeting it counts as failure.
    if (std::memcmp(head + 4, "IEND", 4) == 0) return true;
    at += 12 + long(length);
  }
  return false;
}

}  // namespace

HeightMapStatus ReadPngHeightMap(const std::string& path, const HeightMapReadOptions& options,
                                 HeightMap& out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Fail(3, "the file cannot be opened");
  png_byte signature[8] = {};
  const size_t got = std::fread(signature, 1, sizeof signature, f);
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0) {
    std::fclose(f);
    return Fail(1, "not a PNG file");
  }
  // Every chunk must fit in the file: libpng allocates a text chunk at its declared length
  // before it reads it, so a small file could otherwise ask for up to 2 GB.
  if (!ChunksFitInFile(f)) {
    std::fclose(f);
    return Fail(1, "not a readable grey PNG: the file ends early");
  }
  // The chunk walk moved the file position, and libpng has not been told that the signature was
  // consumed, so decoding must start at byte 0.
  std::rewind(f);
  RawImage img;
  img.title = TitleOf(path);
  std::vector<uint8_t> row;
  PngRead s;
  s.file = f, s.img = &img, s.maxCells = options.maxCells, s.row = &row;
  const bool ok = DecodePng(&s);
  std::fclose(f);
  if (s.tooLarge) return Fail(1, "the image is too large");
  // Needs both the colour flag and a libpng message mentioning gray, so a damaged colour file
  // still gets the general message below.
  if (!ok && s.colour && std::strstr(s.message, "gray") != nullptr)
    return Fail(1,
                "the image is in colour, and only grey is read as heights: save it as a grey "
                "image (greyscale, 16 bits per pixel to keep every height) and convert that");
  if (!ok) {
    // "Read Error" is what libpng reports when the file yields fewer bytes than it asked for.
    const std::string why =
        std::strcmp(s.message, "Read Error") == 0 ? "the file ends early" : s.message;
    return Fail(1, "not a readable grey PNG: " + why);
  }
  return ToRelief(img, options, out);
}

HeightMapStatus WritePngHeightMap(const std::string& path, const HeightMap& relief, bool alpha) {
  // Tested before opening, because "wb" would already have emptied an existing file.
  if (relief.Columns() < 1 || relief.Rows() < 1) return Fail(9, "there is no relief to write");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Fail(1, "the file cannot be created");
  const std::string text = HeightMapText(relief.header);
  std::vector<uint8_t> row;
  PngWrite s;
  s.file = f, s.relief = &relief, s.text = &text, s.row = &row, s.alpha = alpha;
  const bool ok = EncodePng(&s);
  // Buffered bytes may reach the disk only at fclose, so its result counts as part of the write.
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed)
    return Fail(1, "writing the file failed" +
                       (s.message[0] ? std::string(": ") + s.message : " (is the disk full?)"));
  return {};
}

}  // namespace rg
