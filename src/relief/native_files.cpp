#include "relief/native_files.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "display/display.h"
#include "files/channels.h"
#include "files/messages.h"
#include "platform/globals.h"
#include "platform/little_endian.h"

namespace rg {

namespace {

constexpr int32_t CopyBlockBytes = 100000;
constexpr int ProjectBufferBytes = 1000;
constexpr int16_t EmptyCellMarker = -32767;  // no height: a cell the source did not reach

// Header section items in table order; each Put call is one item.
template <class Sink>
void EmitProjectHeader(const ReliefHeader& h, Sink& sink) {
  uint8_t item[66];
  auto u16 = [&](uint8_t tag, uint16_t v) {
    item[0] = tag;
    PutU16(item + 1, v);
    sink.Put(item, 3);
  };
  auto f32 = [&](uint8_t tag, float v) {
    item[0] = tag;
    PutF32(item + 1, v);
    sink.Put(item, 5);
  };
  auto text = [&](uint8_t tag, const std::string& s) {
    item[0] = tag;
    item[1] = uint8_t(s.size());
    std::memcpy(item + 2, s.data(), s.size());
    sink.Put(item, int(2 + s.size()));
  };
  // Tags 1 and 2 carry two header bytes each: bytes 0,1 and bytes 1,2.
  if (h.formatByte != 0) {
    item[0] = 1;
    item[1] = h.formatByte;
    item[2] = h.secondByte;
    sink.Put(item, 3);
  }
  if (h.secondByte != 0) {
    item[0] = 2;
    item[1] = h.secondByte;
    item[2] = uint8_t(h.rowCount & 0xFF);
    sink.Put(item, 3);
  }
  u16(3, h.rowCount);
  u16(4, h.columnCount);
  if (h.lowestHeight != 0) u16(5, uint16_t(h.lowestHeight));
  u16(6, uint16_t(h.highestHeight));
  f32(7, h.xStep);
  f32(8, h.yStep);
  f32(9, h.zStep);
  if (h.xOrigin != 0) f32(10, h.xOrigin);
  if (h.yOrigin != 0) f32(11, h.yOrigin);
  if (h.zOrigin != 0) f32(12, h.zOrigin);
  std::string label = ReliefLabel(h), name = ReliefName(h);
  if (!label.empty()) text(13, label);
  if (!name.empty()) text(14, name);
  item[0] = ProjectHeaderEnd;
  sink.Put(item, 1);
}

// One row: a row start, then repeat runs, delta runs (which may hold single equal steps but end
// before two equal steps in a row) and literals for steps beyond +-127. The steps of the row are
// taken once into step[1..m-1] (step[k] = c[k] - c[k-1]); step must hold m entries.
template <class Sink>
void EmitProjectRow(const int16_t* c, int m, int32_t* step, Sink& sink) {
  uint8_t* start = sink.Reserve(3);
  start[0] = ProjectRowStart;
  PutU16(start + 1, uint16_t(c[0]));
  for (int k = 1; k < m; ++k) step[k] = int32_t(c[k]) - int32_t(c[k - 1]);
  int i = 1;
  while (i < m) {
    const int end = m - i < 64 ? m : i + 64;
    int k = i;
    bool delta = false;
    if (step[i] > 127 || step[i] < -127) {
      // count 0: the very next step needs a literal
    } else if (step[i] == 0) {
      while (k < end && step[k] == 0) ++k;  // a repeat run ends at the first change
    } else {
      // A delta run: single equal steps stay inside, two in a row end it before them.
      delta = true;
      int z = 0;
      while (k < end) {
        const int32_t d = step[k];
        if (d > 127 || d < -127) break;
        if (d == 0) {
          if (z > 0) {
            --k;  // the run ends before the first of the two equal steps
            z = 0;
            break;
          }
          z = 1;
        } else {
          z = 0;
        }
        ++k;
      }
    }
    // Items go straight into the sink's buffer.
    const int count = k - i;
    if (count == 0) {
      uint8_t* p = sink.Reserve(3);
      p[0] = ProjectLiteral;
      PutU16(p + 1, uint16_t(c[i]));
      i += 1;
    } else if (!delta) {
      *sink.Reserve(1) = uint8_t(ProjectRepeatRun + count - 1);
      i += count;
    } else {
      uint8_t* p = sink.Reserve(1 + count);
      p[0] = uint8_t(ProjectDeltaRun + count - 1);
      for (int j = 0; j < count; ++j) p[1 + j] = uint8_t(int8_t(step[i + j]));
      i += count;
    }
  }
}

struct VectorSink {
  std::vector<uint8_t>& out;
  void Put(const uint8_t* p, int n) { out.insert(out.end(), p, p + n); }
  uint8_t* Reserve(int n) {
    out.resize(out.size() + size_t(n));
    return out.data() + out.size() - size_t(n);
  }
};

// The export's 1000-byte output buffer: written out before an item that would not fit.
struct FileSink {
  FileRecord& file;
  uint8_t buffer[ProjectBufferBytes] = {};
  int fill = 0;
  explicit FileSink(FileRecord& f) : file(f) {}
  void Flush() {
    if (fill > 0) WriteRecords(file, buffer, uint16_t(fill));
    fill = 0;
  }
  void Put(const uint8_t* p, int n) { std::memcpy(Reserve(n), p, size_t(n)); }
  // Room for an item of n bytes (at most 1000), taken as filled.
  uint8_t* Reserve(int n) {
    if (fill + n > ProjectBufferBytes) Flush();
    uint8_t* p = buffer + fill;
    fill += n;
    return p;
  }
};

// The import's 1000-byte input buffer.
struct ProjectReader {
  FileRecord& file;
  uint8_t buffer[ProjectBufferBytes] = {};
  int fill = 0;
  int pos = ProjectBufferBytes;
  bool atEnd = false;
  explicit ProjectReader(FileRecord& f) : file(f) {}

  // Moves the unread bytes to the front and fills up to 1000 bytes from the file.
  void Refill() {
    int keep = pos < fill ? fill - pos : 0;
    if (keep > 0) std::memmove(buffer, buffer + pos, size_t(keep));
    int got = ReadRecords(file, buffer + keep, uint16_t(ProjectBufferBytes - keep));
    fill = keep + got;
    if (fill == 0) atEnd = true;
    pos = 0;
  }
  // Makes two bytes available; a file that ends inside the value ends the decoding.
  bool NeedTwo() {
    if (fill - pos < 2) Refill();
    if (fill - pos < 2) atEnd = true;
    return !atEnd;
  }
  int16_t TakeI16() {
    int16_t v = GetI16(buffer + pos);
    pos += 2;
    return v;
  }
};

// Header section: items while inside the filled part of the first buffer. Tag 60 is consumed and
// ends the header; tags 0, 15..59 and above 60 end it unconsumed. An item whose value runs past
// the filled part also ends the header (its bytes are dropped).
void ReadProjectHeader(ProjectReader& in, ReliefHeader& h) {
  const uint8_t* b = in.buffer;
  while (in.pos < in.fill) {
    uint8_t tag = b[in.pos];
    if (tag == ProjectHeaderEnd) {
      ++in.pos;
      return;
    }
    if (tag == 0 || tag > 14) return;
    int size = 0;
    if (tag <= 6)
      size = 2;
    else if (tag <= 12)
      size = 4;
    else
      size = in.pos + 1 < in.fill ? 1 + b[in.pos + 1] : 1;
    if (in.pos + 1 + size > in.fill) {
      in.pos = in.fill;
      return;
    }
    const uint8_t* v = b + in.pos + 1;
    switch (tag) {
      case 1: h.formatByte = v[0]; break;
      case 2: h.secondByte = v[0]; break;
      case 3: h.rowCount = GetU16(v); break;
      case 4: h.columnCount = GetU16(v); break;
      case 5: h.lowestHeight = GetI16(v); break;
      case 6: h.highestHeight = GetI16(v); break;
      case 7: h.xStep = GetF32(v); break;
      case 8: h.yStep = GetF32(v); break;
      case 9: h.zStep = GetF32(v); break;
      case 10: h.xOrigin = GetF32(v); break;
      case 11: h.yOrigin = GetF32(v); break;
      case 12: h.zOrigin = GetF32(v); break;
      case 13: SetReliefLabel(h, std::string(reinterpret_cast<const char*>(v + 1), v[0])); break;
      case 14: SetReliefName(h, std::string(reinterpret_cast<const char*>(v + 1), v[0])); break;
    }
    in.pos += 1 + size;
  }
}

}  // namespace

std::vector<uint8_t> EncodeProjectHeader(const ReliefHeader& header) {
  std::vector<uint8_t> out;
  VectorSink sink{out};
  EmitProjectHeader(header, sink);
  return out;
}

std::vector<uint8_t> EncodeProjectRow(const int16_t* cells, int count) {
  std::vector<uint8_t> out;
  if (count <= 0) return out;
  VectorSink sink{out};
  std::vector<int32_t> step(static_cast<size_t>(count));
  EmitProjectRow(cells, count, step.data(), sink);
  return out;
}

void CopyReliefFile(const std::string& source, const std::string& target) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[CopyBlockBytes]);
  FileRecord in, out;
  BindFile(in, source);
  OpenRecordFile(in, 1, 0);
  // A source that cannot be opened (gone since the existence test) must not cost the target
  // its contents: nothing is created then.
  if (!IsFileOpen(in)) return;
  BindFile(out, target);
  CreateRecordFile(out, 1);
  // Files pass 2 GiB: bytes are counted in 64 bits, and progress goes in units of 2^shift bytes
  // so that the total fits the progress counter.
  const int64_t size = FileSizeRecords(in);
  IoResult();
  int shift = 0;
  while ((size >> shift) > INT32_MAX) ++shift;
  StartProgress(int32_t(size >> shift));
  int64_t sum = 0;
  bool failed = false;
  int32_t got;
  do {
    got = ReadRecordsLong(in, buffer.get(), CopyBlockBytes);
    if (got > 0) {
      sum += got;
      ReportProgress(int32_t(std::min<int64_t>(sum >> shift, INT32_MAX)));
      if (WriteRecordsLong(out, buffer.get(), got) < got) failed = true;
    }
    // A copy of half a gigabyte takes a while: a quit is seen between blocks.
    if (PollAbort()) break;
  } while (got == CopyBlockBytes && !failed);
  if (failed) ShowMessageNumber(8);
  CloseFileRecord(in);
  CloseFileRecord(out);
}

void ExportReliefProject(const std::string& reliefFile, const std::string& target) {
  RowBufferScope rows;
  uint16_t channel = 0;
  OpenChannel(reliefFile, 11, channel, 0);
  if (channel == 0) return;
  uint16_t n = 0;
  ReadChannelBlock(channel, ReliefHeaderRecords, n);
  if (n == ReliefHeaderRecords) {
    uint8_t bytes[ReliefHeaderBytes];
    for (int r = 0; r < ReliefHeaderRecords; ++r) PutU16(bytes + 2 * r, uint16_t(rows.cells[r]));
    ReliefHeader h;
    DecodeReliefHeader(bytes, h);
    RepairReliefHeader(h);
    // Rows wider than the row buffer are refused before the target exists.
    if (h.columnCount <= MaxReliefCount) {
      FileRecord out;
      BindFile(out, target);
      CreateRecordFile(out, 1);
      FileSink sink(out);
      EmitProjectHeader(h, sink);
      const uint16_t m = h.columnCount;
      StartProgress(h.rowCount);
      int32_t encoded = 0;
      std::unique_ptr<int32_t[]> step(new int32_t[MaxReliefRow]);
      // A relief without columns has no rows to encode (reading 0 cells never comes up short).
      while (m > 0) {
        uint16_t got = 0;
        ReadChannelBlock(channel, m, got);
        if (got != m) break;
        EmitProjectRow(rows.cells.get(), m, step.get(), sink);
        ReportProgress(++encoded);
        if (PollAbort()) break;
      }
      sink.Flush();
      CloseFileRecord(out);
    }
  }
  CloseChannel(channel);
}

void ImportReliefProject(const std::string& source, const std::string& reliefFile) {
  LastImportRows = ImportedRows{};
  RowBufferScope rows;
  FileRecord file;
  BindFile(file, source);
  OpenRecordFile(file, 1, 0);
  std::unique_ptr<ProjectReader> in(new ProjectReader(file));
  if (FileSizeInRecords(file) > 1) {
    uint16_t channel = 0;
    OpenChannel(reliefFile, 12, channel, 0);
    if (channel != 0) {
      in->Refill();
      ReliefHeader h;
      ReadProjectHeader(*in, h);
      RepairReliefHeader(h);
      uint8_t bytes[ReliefHeaderBytes];
      EncodeReliefHeader(h, bytes);
      for (int r = 0; r < ReliefHeaderRecords; ++r) rows.cells[r] = GetI16(bytes + 2 * r);
      uint16_t written = 0;
      WriteChannelBlock(channel, ReliefHeaderRecords, written);
      // Rows wider than the row buffer are not decoded: the file keeps the header alone.
      if (h.columnCount <= MaxReliefCount) {
        const int m = h.columnCount;
        int16_t* cells = rows.cells.get();
        StartProgress(h.rowCount);
        int64_t col = 0;
        int16_t value = 0;
        bool started = false;
        int32_t rowsDone = 0;
        uint32_t rowsStored = 0;
        while (!in->atEnd) {
          if (in->pos >= in->fill) {
            in->Refill();
            if (in->atEnd) break;
          }
          uint8_t c = in->buffer[in->pos++];
          if (c == ProjectRowStart) {
            if (started) {
              if (col < m) {
                ShowMessageText("Fehler!");
                in->atEnd = true;
                break;
              }
              WriteChannelBlock(channel, uint16_t(m), written);
              ++rowsStored;
            }
            std::memset(cells, 0, sizeof(int16_t) * size_t(m));
            started = true;
            col = 0;  // the row has no cell yet (its first comes with the start value)
            if (!in->NeedTwo()) break;
            value = in->TakeI16();
            cells[0] = value;  // the buffer holds 16384 cells, so cell 0 exists even for m = 0
            col = 1;
            ReportProgress(++rowsDone);
            if (PollAbort()) in->atEnd = true;
          } else if (c < ProjectDeltaRun) {
            if (!in->NeedTwo()) break;
            value = in->TakeI16();
            if (col < m) cells[col] = value;
            ++col;
          } else if (c < ProjectRepeatRun) {
            int left = c - 63;
            if (col + left <= m && in->pos + left <= in->fill) {
              // The whole run is in the buffer and fits the row.
              const uint8_t* b = in->buffer + in->pos;
              int16_t* out = cells + col;
              for (int j = 0; j < left; ++j) {
                value = int16_t(uint16_t(value) + uint16_t(int8_t(b[j])));
                out[j] = value;
              }
              in->pos += left;
              col += left;
              left = 0;
            }
            while (col < m && left > 0) {
              if (in->pos >= in->fill) {
                in->Refill();
                if (in->atEnd) break;
              }
              // Heights wrap in 16 bits.
              value = int16_t(uint16_t(value) + uint16_t(int8_t(in->buffer[in->pos++])));
              cells[col++] = value;
              --left;
            }
          } else if (c < 192) {
            int left = c - 127;
            while (col < m && left > 0) {
              cells[col++] = value;
              --left;
            }
          }
        }
        if (started) {
          // The last row may be incomplete: the cells it did not reach are empty cells, so that
          // the row counts as one of the relief's.
          for (int64_t c = col; c < m; ++c) cells[c] = EmptyCellMarker;
          WriteChannelBlock(channel, uint16_t(m), written);
          ++rowsStored;
        }
        // A project that ends early keeps the rows decoded so far, and the header says how many.
        // Rows of no columns hold no cell: the writer encodes none of them, and all of them are
        // complete, so such a relief keeps the rows its header declares.
        if (m == 0) rowsStored = h.rowCount;
        LastImportRows = ImportedRows{h.rowCount, std::min<uint32_t>(rowsStored, h.rowCount)};
        if (rowsStored < h.rowCount) {
          h.rowCount = uint16_t(rowsStored);
          EncodeReliefHeader(h, bytes);
          SeekFile(ChannelFile(channel), 0);
          WriteRecords(ChannelFile(channel), bytes, ReliefHeaderRecords);
        }
      }
      CloseChannel(channel);
    }
  }
  CloseFileRecord(file);
}

}  // namespace rg
