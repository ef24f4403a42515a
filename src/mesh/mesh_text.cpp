/*
 * Serves text lines or raw bytes from one block buffer in MeshSource, and converts the number runs
 * found in such lines. Opening sizes the buffer and resets the read state, so it has to come
 * before any read. Both readers take bytes from pos up to len, and refill only once nothing unread
 * is left. The converters keep no state and write their result only on success.
 */
#include "mesh/mesh_text.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>

#include "files/channels.h"

namespace rg {

namespace {

constexpr size_t SourceBlock = 1 << 20;

// Refills the buffer, keeping the unread bytes at its start. False when nothing more came.
bool Refill(MeshSource& s) {
  if (s.ended || !s.open) return false;
  // The readers call with pos equal to len, so nothing is moved and the whole buffer becomes room.
  // A refill overwrites the bytes that earlier line views point to.
  if (s.pos > 0) {
    std::memmove(s.buffer.data(), s.buffer.data() + s.pos, s.len - s.pos);
    s.len -= s.pos;
    s.pos = 0;
  }
  size_t room = s.buffer.size() - s.len;
  int32_t got = ReadRecordsLong(s.file, s.buffer.data() + s.len, (int32_t)room);
  if (got <= 0) {
    s.ended = true;
    return false;
  }
  // A short block marks the end without another read; its bytes are still handed out, because
  // ended only stops refilling.
  if ((size_t)got < room) s.ended = true;
  s.len += (size_t)got;
  return true;
}

bool Prepare(MeshSource& s) {
  // Blocks of 1 MB, but no larger than a small file needs (at least 64 KB).
  size_t block = SourceBlock;
  // The extra byte makes the first read of a smaller file come back short: size 100000 gives a
  // buffer of 100001, so ended is set at once. If the size query fails, the block stays at 1 MB.
  if (s.open) {
    const int64_t size = FileSizeRecords(s.file);
    if (PendingIoResult() == 0)
      block = size_t(std::clamp<int64_t>(size + 1, int64_t(1) << 16, int64_t(SourceBlock)));
    else
      IoResult();
  }
  s.buffer.assign(block, 0);
  s.pos = s.len = 0;
  s.ended = false;
  return s.open;
}

}  // namespace

bool OpenMeshSourceText(MeshSource& source, const std::string& path) {
  BindFile(source.file, path);
  source.open = OpenTextFile(source.file);
  return Prepare(source);
}

bool OpenMeshSourceBytes(MeshSource& source, const std::string& path) {
  BindFile(source.file, path);
  OpenRecordFile(source.file, 1, 0);
  source.open = IsFileOpen(source.file);
  return Prepare(source);
}

void CloseMeshSource(MeshSource& source) {
  if (source.open) CloseFileRecord(source.file);
  source.open = false;
  source.buffer.clear();
  source.buffer.shrink_to_fit();
  source.pos = source.len = 0;
}

bool ReadMeshLine(MeshSource& s, std::string_view& out) {
  // False needs an empty buffer and no further data, so a blank line still returns true with an
  // empty view.
  if (s.pos >= s.len && !Refill(s)) return false;

  // Usual case: the line feed is in the buffer, no carriage return but one before the line feed.
  const char* begin = s.buffer.data() + s.pos;
  const char* lf = static_cast<const char*>(std::memchr(begin, '\n', s.len - s.pos));
  if (lf != nullptr) {
    const char* end = lf;
    if (end > begin && end[-1] == '\r') --end;
    size_t n = size_t(end - begin);
    if (n <= size_t(MeshLineLimit) && std::memchr(begin, '\r', n) == nullptr) {
      out = std::string_view(begin, n);
      s.pos = size_t(lf - s.buffer.data()) + 1;
      return true;
    }
  }

  // Otherwise character by character, refilling as needed.
  int taken = 0;
  while (taken < MeshLineLimit) {
    // Text that ends without a line feed still yields its last line.
    if (s.pos >= s.len && !Refill(s)) break;
    char c = s.buffer[s.pos++];
    if (c == '\n') break;
    if (c == '\r') continue;
    s.line[taken++] = c;
  }
  out = std::string_view(s.line, size_t(taken));
  return true;
}

// A request may span blocks: with 20 bytes left, a 50-byte read copies 20, refills, then copies
// 30.
int32_t ReadMeshBytes(MeshSource& s, void* out, int32_t count) {
  char* dst = static_cast<char*>(out);
  int32_t done = 0;
  while (done < count) {
    if (s.pos >= s.len && !Refill(s)) break;
    size_t n = std::min(size_t(count - done), s.len - s.pos);
    std::memcpy(dst + done, s.buffer.data() + s.pos, n);
    s.pos += n;
    done += (int32_t)n;
  }
  return done;
}

namespace {

// Drops a leading '+'; false when a sign follows it or nothing is left.
bool SkipLeadingPlus(const char*& p, const char* end) {
  // std::from_chars accepts a minus but no plus. Refusing a second sign keeps "+-5" from passing
  // as -5.
  if (p < end && *p == '+') {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) return false;
  }
  return p < end;
}

}  // namespace

bool ConvertDecimalRun(std::string_view run, bool withExponent, float& value) {
  const char* p = run.data();
  const char* end = p + run.size();
  if (!SkipLeadingPlus(p, end)) return false;
  // Fixed format stops at an exponent, so "1e5" leaves r.ptr short of end and is refused.
  const auto format = withExponent ? std::chars_format::general : std::chars_format::fixed;
  float f = 0.0f;
  auto r = std::from_chars(p, end, f, format);
  if (r.ec == std::errc() && r.ptr == end) {
    value = f;
    return true;
  }
  if (r.ec == std::errc::result_out_of_range && r.ptr == end) {
    // beyond the single range: an infinity, or 0 for a value too small
    double d = 0.0;
    // Double tells most cases apart: "1e39" exceeds FLT_MAX and becomes infinity, "1e-50" becomes
    // 0 in the cast. "1e400" overflows double too, so its exponent sign decides.
    auto rd = std::from_chars(p, end, d, format);
    if (rd.ptr != end) return false;
    if (rd.ec == std::errc::result_out_of_range) {
      bool negative = *p == '-';
      // decide by the exponent's sign whether it was too large or too small
      bool tiny = false;
      for (const char* q = p; q < end; ++q)
        if (*q == 'e' || *q == 'E') tiny = q + 1 < end && q[1] == '-';
      d = tiny ? 0.0 : HUGE_VAL;
      if (negative) d = -d;
    }
    // Compared before the cast, since converting a double outside float's range is undefined.
    if (d > FLT_MAX)
      value = HUGE_VALF;
    else if (d < -FLT_MAX)
      value = -HUGE_VALF;
    else
      value = (float)d;
    return true;
  }
  return false;
}

bool ConvertIntegerRun(std::string_view run, int32_t& value) {
  const char* p = run.data();
  const char* end = p + run.size();
  if (!SkipLeadingPlus(p, end)) return false;
  int32_t v = 0;
  auto r = std::from_chars(p, end, v, 10);
  // "12.5" stops at the point and 2147483648 is out of range; both are refused.
  if (r.ec != std::errc() || r.ptr != end) return false;
  value = v;
  return true;
}

std::string_view FirstPlainNumberRun(std::string_view text) {
  auto isRun = [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  size_t i = 0;
  while (i < text.size() && !isRun(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && isRun(text[j])) ++j;
  // "X12.5E3" gives "12.5"; "1-2" comes back whole, and the converters refuse it.
  return text.substr(i, j - i);
}

bool StartsWithKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() < keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    char c = text[i];
    // Only text is folded, so a keyword containing lower-case letters would never match.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c != keyword[i]) return false;
  }
  return true;
}

}  // namespace rg
