#include "images/images.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "display/display.h"
#include "display/notes.h"
#include "files/channels.h"
#include "files/messages.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "platform/little_endian.h"
#include "relief/memory_relief.h"
#include "relief/relief_file.h"

namespace rg {

namespace {

constexpr int32_t PcxHeaderBytes = 128;
constexpr int32_t PcxInputBuffer = 8192;
constexpr int32_t BmpHeaderBytes = 1078;
constexpr int16_t BmpType = 19778;  // "BM"
constexpr int32_t BmpWidthLimit = 8192;
// A decoded line may run past its nominal length by one run (63 bytes, 8 values each at 1 bit).
constexpr int32_t LineSlack = 1024;

constexpr int MessageShortWrite = 8;
constexpr int MessageBadBmp = 26;
constexpr int MessageBadPcx = 28;
constexpr int MessageTooLarge = 65;

// Round to nearest (halves to even) into 32 bits; a value that has no 32-bit rounding (NaN,
// infinite, out of range) gives 0 rather than an undefined conversion.
int32_t RoundToInt32(long double v) {
  if (!std::isfinite(v)) return 0;
  long double r = std::nearbyint(v);
  if (r < -2147483648.0L || r > 2147483647.0L) return 0;
  return int32_t(r);
}

void WriteHeaderRecords(FileChannel channel, const ReliefHeader& header) {
  uint8_t bytes[ReliefHeaderBytes];
  EncodeReliefHeader(header, bytes);
  WriteRecords(ChannelFile(channel), bytes, ReliefHeaderRecords);
}

void RewriteHeaderRecords(FileChannel channel, const ReliefHeader& header) {
  FileRecord& file = ChannelFile(channel);
  SeekFile(file, 0);
  WriteHeaderRecords(channel, header);
}

// Source bytes through the 8192-byte input buffer; a refill that brings nothing ends the line.
struct ByteSource {
  FileRecord& file;
  uint8_t buffer[PcxInputBuffer];
  int32_t pos = 0;
  int32_t len = 0;
  explicit ByteSource(FileRecord& f) : file(f) {}
  bool Next(uint8_t& b) {
    if (pos >= len) {
      len = ReadRecords(file, buffer, PcxInputBuffer);
      pos = 0;
      if (len <= 0) {
        len = 0;
        return false;
      }
    }
    b = buffer[pos++];
    return true;
  }
};

struct PcxLayout {
  int32_t bitsPerPixel = 0;
  int32_t encoding = 0;
  int32_t planes = 0;
  int32_t bytesPerLine = 0;
};

// Decodes one scan line into line[]; false when the input runs out.
bool DecodePcxLine(ByteSource& in, const PcxLayout& layout, int32_t decodeWidth, int32_t* line,
                   int32_t& largest) {
  const int32_t bpl = layout.bytesPerLine;
  uint8_t b = 0, v = 0;
  if (layout.bitsPerPixel == 8) {
    int32_t i = 0;
    while (i < bpl) {
      if (!in.Next(b)) return false;
      if (layout.encoding != 0 && b >= 192) {
        if (!in.Next(v)) return false;
        int32_t n = std::max(b & 63, 1);
        for (int32_t k = 0; k < n; ++k) line[i++] = v;
        largest = std::max<int32_t>(largest, v);
      } else {
        line[i++] = b;
        largest = std::max<int32_t>(largest, b);
      }
    }
    return true;
  }
  if (layout.bitsPerPixel == 4) {
    int32_t i = 0;
    while (i < 2 * bpl) {
      if (!in.Next(b)) return false;
      int32_t n = 1;
      if (b >= 192) {  // runs whatever the encoding byte says
        n = std::max(b & 63, 1);
        if (!in.Next(v)) return false;
      } else {
        v = b;
      }
      const int32_t hi = v >> 4, lo = v & 15;
      for (int32_t k = 0; k < n; ++k) {
        line[i++] = hi;
        line[i++] = lo;
      }
      largest = std::max(largest, std::max(hi, lo));
    }
    return true;
  }
  // 1 bit: plane p adds 2^(p-1) wherever its bit is set.
  std::fill(line, line + decodeWidth, 0);
  largest = (1 << layout.planes) - 1;
  for (int32_t p = 1; p <= layout.planes; ++p) {
    const int32_t planeValue = 1 << (p - 1);
    int32_t i = 0;
    int32_t consumed = 0;
    while (consumed < bpl) {
      if (!in.Next(b)) return false;
      int32_t n = 1;
      if (b >= 192) {  // a run stands for count bytes; count 0 writes nothing
        n = b & 63;
        if (!in.Next(v)) return false;
      } else {
        v = b;
      }
      for (int32_t k = 0; k < n; ++k) {
        for (int bit = 7; bit >= 0; --bit, ++i)
          if (v & (1 << bit)) line[i] |= planeValue;
      }
      consumed += n;
    }
  }
  return true;
}

// Serves records of a file that is read from its end towards its start (BMP rows are stored
// bottom-up): one read fills a window that ends at the requested record, so walking back costs
// one transfer per window instead of one per row. A record range counts as read exactly when a
// direct read at its position would have delivered all of it.
class BackwardReader {
 public:
  BackwardReader(FileRecord& file, int32_t recordBytes, int64_t windowRecords)
      : file_(file),
        recordBytes_(recordBytes),
        window_(windowRecords),
        buffer_(size_t(windowRecords) * size_t(recordBytes)) {}
  // Pointer to count records at record position at, or null when the file ends before them.
  const uint8_t* Get(int64_t at, int64_t count) {
    if (!(at >= low_ && at + count <= low_ + got_)) {
      if (count > window_) return nullptr;
      low_ = std::max<int64_t>(0, at + count - window_);
      SeekFile(file_, low_);
      got_ = ReadRecordsLong(file_, buffer_.data(), int32_t(at + count - low_));
    }
    if (at + count > low_ + got_) return nullptr;
    return buffer_.data() + size_t(at - low_) * size_t(recordBytes_);
  }

 private:
  FileRecord& file_;
  int32_t recordBytes_;
  int64_t window_;
  std::vector<uint8_t> buffer_;
  int64_t low_ = 0;
  int64_t got_ = 0;
};

constexpr int64_t BackwardWindowBytes = 4 << 20;

// GreyLevel of every possible height, built once per export.
// An image of fewer cells than the table has entries takes GreyLevel cell by cell instead.
struct GreyTable {
  int16_t lowest, highest;
  std::vector<uint8_t> grey;
  GreyTable(int16_t low, int16_t high, int64_t cells) : lowest(low), highest(high) {
    if (cells < 65536) return;
    grey.resize(65536);
    for (int32_t h = -32768; h <= 32767; ++h)
      grey[size_t(h + 32768)] = GreyLevel(int16_t(h), lowest, highest);
  }
  uint8_t operator()(int16_t h) const {
    return grey.empty() ? GreyLevel(h, lowest, highest) : grey[size_t(int32_t(h) + 32768)];
  }
};

void CloseSource(FileRecord& source) {
  if (IsFileOpen(source)) CloseFileRecord(source);
}

// The start of an image import: opens the source, moves the relief work file aside and opens the
// new relief. False, with nothing left open, when either cannot be opened; a source that cannot
// be opened leaves the relief work file as it was.
bool OpenImageImport(const std::string& sourcePath, const std::string& reliefName,
                     FileRecord& source, FileChannel& relief) {
  BindFile(source, sourcePath);
  OpenRecordFile(source, 1, 0);
  if (!IsFileOpen(source)) return false;
  BackupRelief();
  relief = 0;
  OpenChannel(reliefName, ChannelWriteRelief2, relief, 0);
  if (relief == 0) {
    CloseSource(source);
    return false;
  }
  return true;
}

}  // namespace

uint8_t GreyLevel(int16_t height, int16_t lowest, int16_t highest) {
  const int32_t range = int32_t(highest) - int32_t(lowest);
  if (range == 0) return 0;
  return uint8_t((int32_t(height) - int32_t(lowest)) * 255 / range);
}

int32_t EncodePcxLine(const uint8_t* values, int32_t count, uint8_t* out) {
  int32_t n = 0;
  int32_t i = 0;
  while (i < count) {
    const uint8_t v = values[i];
    int32_t run = 1;
    while (i + run < count && run < 63 && values[i + run] == v) ++run;
    if (run >= 2 || v >= 192) {
      out[n++] = uint8_t(192 + run);
      out[n++] = v;
    } else {
      out[n++] = v;
    }
    i += run;
  }
  return n;
}

void ImportPcx(const std::string& sourcePath, const std::string& reliefName) {
  LastImportRows = ImportedRows{};
  FileRecord source;
  FileChannel relief = 0;
  if (!OpenImageImport(sourcePath, reliefName, source, relief)) return;
  RowBufferScope rowBuffer;

  uint8_t raw[PcxHeaderBytes];
  if (ReadRecords(source, raw, PcxHeaderBytes) < PcxHeaderBytes) {
    CloseChannel(relief);
    CloseSource(source);
    return;
  }
  PcxLayout layout;
  layout.encoding = raw[2];
  layout.bitsPerPixel = raw[3];
  layout.planes = raw[65];
  layout.bytesPerLine = GetU16(raw + 66);
  const int32_t width = int32_t(GetU16(raw + 8)) - int32_t(GetU16(raw + 4)) + 1;
  const int32_t height = int32_t(GetU16(raw + 10)) - int32_t(GetU16(raw + 6)) + 1;
  const uint16_t hdpi = GetU16(raw + 12), vdpi = GetU16(raw + 14);

  int32_t decodeWidth = width;
  int32_t decodedValues = 0;
  int32_t highest = 0;
  switch (layout.bitsPerPixel) {
    case 1:
      decodeWidth = (width + 7) / 8 * 8;
      decodedValues = std::max(decodeWidth, 8 * layout.bytesPerLine);
      highest = layout.planes <= 15 ? (1 << layout.planes) - 1 : 0;
      break;
    case 4:
      decodeWidth = (width + 1) / 2 * 2;
      decodedValues = std::max(decodeWidth, 2 * layout.bytesPerLine);
      highest = 15;
      break;
    case 8:
      decodedValues = std::max(width, layout.bytesPerLine);
      highest = 255;
      break;
    default: break;
  }

  ReliefHeader header;
  header.formatByte = 0;
  header.rowCount = uint16_t(height > 0 && height <= 65535 ? height : 0);
  header.columnCount = uint16_t(width > 0 && width <= 65535 ? width : 0);
  header.lowestHeight = 0;
  header.highestHeight = int16_t(highest);
  header.xStep = hdpi == 0 ? 1.0f : float(25.4L / hdpi);
  header.yStep = vdpi == 0 ? 1.0f : float(25.4L / vdpi);
  header.zStep = 0.01f;
  SetReliefLabel(header, NamePart(sourcePath));
  SetReliefName(header, "PCX");
  WriteHeaderRecords(relief, header);

  // What the decoder cannot serve is refused before the first line: other depths, an empty or
  // inverted box, lines without pixel data, planes whose values leave 16 bits, and images wider
  // or taller than a relief may be.
  const bool refused =
      (layout.bitsPerPixel != 1 && layout.bitsPerPixel != 4 && layout.bitsPerPixel != 8) ||
      width < 1 || height < 1 || height > MaxReliefCount || decodeWidth > MaxReliefCount ||
      decodedValues > MaxReliefCount || layout.bytesPerLine == 0 ||
      (layout.bitsPerPixel == 1 && (layout.planes < 1 || layout.planes > 15));
  int32_t largest = 0;
  LastImportRows = ImportedRows{};
  if (refused) {
    SetImportNote(PcxRefusalNote(layout.bitsPerPixel, layout.planes, width, height));
    ShowMessageNumber(MessageBadPcx);
  } else {
    std::vector<int32_t> line(MaxReliefCount + LineSlack, 0);
    ByteSource in(source);
    int32_t stored = 0;
    for (int32_t y = 0; y < height; ++y) {
      if (!DecodePcxLine(in, layout, decodeWidth, line.data(), largest)) {
        ShowMessageNumber(MessageBadPcx);
        break;
      }
      for (int32_t i = 0; i < width; ++i) ReliefRowBuffer[i] = int16_t(line[i]);
      uint16_t written = 0;
      WriteChannelBlock(relief, uint16_t(width), written);
      if (written < width) {
        ShowMessageNumber(MessageShortWrite);
        break;
      }
      ++stored;
      if (PollAbort()) break;
    }
    // An image that ends early keeps the rows decoded so far, and the header says how many.
    header.rowCount = uint16_t(stored);
    LastImportRows = ImportedRows{uint32_t(height), uint32_t(stored)};
  }
  header.highestHeight = int16_t(largest);
  RewriteHeaderRecords(relief, header);
  CloseChannel(relief);
  CloseSource(source);
}

void ImportBmp(const std::string& sourcePath, const std::string& reliefName) {
  LastImportRows = ImportedRows{};
  FileRecord source;
  FileChannel relief = 0;
  if (!OpenImageImport(sourcePath, reliefName, source, relief)) return;
  RowBufferScope rowBuffer;

  uint8_t raw[BmpHeaderBytes];
  const int32_t got = ReadRecords(source, raw, BmpHeaderBytes);
  const int32_t width = int32_t(GetU32(raw + 18));
  const int32_t height = int32_t(GetU32(raw + 22));
  // Besides the format tests: top-down (negative height), negative width, no rows, or more rows
  // than a relief holds are refused too; the row loop would otherwise read the header and palette
  // as pixels.
  if (got < BmpHeaderBytes || int16_t(GetU16(raw)) != BmpType || GetU16(raw + 26) != 1 ||
      GetU16(raw + 28) != 8 || GetU32(raw + 30) != 0 || width >= BmpWidthLimit || width < 0 ||
      height <= 0 || height > MaxReliefCount) {
    SetImportNote(BmpRefusalNote(raw, got));
    ShowMessageNumber(MessageBadBmp);
    CloseChannel(relief);
    CloseSource(source);
    return;
  }
  int32_t hppm = int32_t(GetU32(raw + 38)), vppm = int32_t(GetU32(raw + 42));
  if (hppm < 1) hppm = 1;
  if (vppm < 1) vppm = 1;
  const uint32_t dataOffset = GetU32(raw + 10);

  ReliefHeader header;
  header.formatByte = 1;
  header.rowCount = uint16_t(height);
  header.columnCount = uint16_t(width);
  header.lowestHeight = 0;
  header.highestHeight = 255;
  header.xStep = float(1000.0L / hppm);
  header.yStep = float(1000.0L / vppm);
  header.zStep = 0.01f;
  SetReliefName(header, sourcePath);
  WriteHeaderRecords(relief, header);

  StartProgress(height);
  int32_t smallest = 255, largest = 0;
  int32_t stored = 0;
  const int32_t padded = (width + 3) / 4 * 4;
  // A window of 4 MB, no larger than the rows the header names.
  BackwardReader pixels(
      source, 1,
      std::max<int64_t>(std::min<int64_t>(BackwardWindowBytes, int64_t(padded) * height), padded));
  int64_t offset = int64_t(dataOffset) + int64_t(padded) * height;
  for (int32_t k = 0;; ++k) {
    offset -= padded;
    bool full = false;
    if (offset > 0) {
      const uint8_t* row = pixels.Get(offset, padded);
      full = row != nullptr;
      if (full) {
        for (int32_t i = 0; i < width; ++i) {
          ReliefRowBuffer[i] = row[i];
          smallest = std::min<int32_t>(smallest, row[i]);
          largest = std::max<int32_t>(largest, row[i]);
        }
        uint16_t written = 0;
        WriteChannelBlock(relief, uint16_t(width), written);
        if (written < width) {
          ShowMessageNumber(MessageShortWrite);
          break;
        }
        ++stored;
      }
      AdvanceProgressBar(k + 1);
    }
    if (!(k + 1 < height && full && offset > 0) || PollAbort()) break;
  }
  // An image that ends early keeps the rows read so far, and the header says how many.
  header.rowCount = uint16_t(stored);
  LastImportRows = ImportedRows{uint32_t(height), uint32_t(stored)};
  header.lowestHeight = int16_t(smallest);
  header.highestHeight = int16_t(largest);
  RewriteHeaderRecords(relief, header);
  CloseChannel(relief);
  CloseSource(source);
}

namespace {

// Opens the relief for reading and creates the target; false (everything closed) when either
// fails or the header is short.
bool OpenExport(const std::string& reliefName, const std::string& targetPath, FileChannel& relief,
                FileRecord& target, ReliefHeader& header) {
  relief = 0;
  OpenChannel(reliefName, ChannelReadRelief2, relief, 0);
  if (relief == 0) return false;
  BindFile(target, targetPath);
  CreateRecordFile(target, 1);
  if (!IsFileOpen(target)) {
    CloseChannel(relief);
    return false;
  }
  uint8_t bytes[ReliefHeaderBytes];
  if (ReadRecords(ChannelFile(relief), bytes, ReliefHeaderRecords) < ReliefHeaderRecords) {
    CloseChannel(relief);
    CloseFileRecord(target);
    return false;
  }
  DecodeReliefHeader(bytes, header);
  return true;
}

}  // namespace

void ExportPcx(const std::string& reliefName, const std::string& targetPath) {
  FileChannel relief = 0;
  FileRecord target;
  ReliefHeader header;
  if (!OpenExport(reliefName, targetPath, relief, target, header)) return;
  RepairReliefHeader(header);
  if (ResultState != 0) {  // a row longer than the row buffer: refused by the repair
    CloseChannel(relief);
    CloseFileRecord(target);
    return;
  }
  RowBufferScope rowBuffer;
  const int32_t columns = header.columnCount, rows = header.rowCount;

  uint8_t raw[PcxHeaderBytes] = {};
  raw[0] = 10;
  raw[1] = 5;
  raw[2] = 1;
  raw[3] = 8;
  PutU16(raw + 4, 1);
  PutU16(raw + 6, 1);
  PutU16(raw + 8, uint16_t(columns + 1));
  PutU16(raw + 10, uint16_t(rows));
  PutU16(raw + 12, uint16_t(RoundToInt32(25.4L / header.xStep)));
  PutU16(raw + 14, uint16_t(RoundToInt32(25.4L / header.yStep)));
  raw[65] = 1;
  PutU16(raw + 66, uint16_t(columns + 1));
  PutU16(raw + 68, 2);
  WriteRecords(target, raw, PcxHeaderBytes);

  const GreyTable toGrey(header.lowestHeight, header.highestHeight,
                         int64_t(columns) * int64_t(rows));
  std::vector<uint8_t> grey(size_t(columns) + 1, 0);
  std::vector<uint8_t> coded(2 * (size_t(columns) + 1), 0);
  StartProgress(rows);
  for (int32_t r = 0; r < rows; ++r) {
    uint16_t got = 0;
    ReadChannelBlock(relief, uint16_t(columns), got);
    if (got < columns) break;
    AdvanceProgressBar(r + 1);
    for (int32_t i = 0; i < columns; ++i) grey[i] = toGrey(ReliefRowBuffer[i]);
    grey[columns] = 0;
    const int32_t n = EncodePcxLine(grey.data(), columns + 1, coded.data());
    WriteRecordsLong(target, coded.data(), n);
    if (PollAbort()) break;
  }
  uint8_t palette[1 + 768];
  palette[0] = 12;
  for (int i = 0; i < 256; ++i)
    palette[1 + 3 * i] = palette[2 + 3 * i] = palette[3 + 3 * i] = uint8_t(i);
  WriteRecords(target, palette, int16_t(sizeof palette));
  CloseChannel(relief);
  CloseFileRecord(target);
}

void ExportBmp(const std::string& reliefName, const std::string& targetPath) {
  FileChannel relief = 0;
  FileRecord target;
  ReliefHeader header;
  if (!OpenExport(reliefName, targetPath, relief, target, header)) return;
  // The header is used as stored (no repair), but a row must still fit the row buffer.
  if (header.columnCount > MaxReliefCount) {
    ShowMessageText(FetchMessage(MessageTooLarge, -35));
    ResultState = StateAborted;
    CloseChannel(relief);
    CloseFileRecord(target);
    return;
  }
  const int32_t columns = header.columnCount, rows = header.rowCount;
  const uint32_t padded = (uint32_t(columns) + 3) / 4 * 4;
  const uint32_t imageSize = padded * uint32_t(rows);

  uint8_t raw[BmpHeaderBytes] = {};
  PutU16(raw + 0, uint16_t(BmpType));
  PutU32(raw + 2, BmpHeaderBytes + imageSize);
  PutU32(raw + 10, BmpHeaderBytes);
  PutU32(raw + 14, 40);
  PutU32(raw + 18, uint32_t(columns));
  PutU32(raw + 22, uint32_t(rows));
  PutU16(raw + 26, 1);
  PutU16(raw + 28, 8);
  PutU32(raw + 34, imageSize);
  PutU32(raw + 38, uint32_t(header.xStep == 0 ? 0 : RoundToInt32(1000.0L / header.xStep)));
  PutU32(raw + 42, uint32_t(header.yStep == 0 ? 0 : RoundToInt32(1000.0L / header.yStep)));
  PutU32(raw + 46, 256);
  for (int i = 0; i < 256; ++i) {
    uint8_t* e = raw + 54 + 4 * i;
    e[0] = e[1] = e[2] = uint8_t(i);
  }
  WriteRecordsLong(target, raw, BmpHeaderBytes);

  const GreyTable toGrey(header.lowestHeight, header.highestHeight,
                         int64_t(columns) * int64_t(rows));
  std::vector<uint8_t> line(padded + 4, 0);
  StartProgress(rows);
  BackwardReader cells(ChannelFile(relief), 2,
                       std::max<int64_t>(std::min<int64_t>(BackwardWindowBytes / 2,
                                                           int64_t(columns) * int64_t(rows)),
                                         std::max(columns, 1)));
  for (int32_t done = 0; done < rows; ++done) {
    const uint32_t j = uint32_t(rows - 1 - done);  // bottom image row first
    const uint8_t* row = cells.Get(ReliefRowRecord(header, j), columns);
    if (row == nullptr) break;
    AdvanceProgressBar(done + 1);
    for (int32_t i = 0; i < columns; ++i) line[i] = toGrey(GetI16(row + 2 * i));
    WriteRecordsLong(target, line.data(), int32_t(padded));
    if (PollAbort()) break;
  }
  CloseChannel(relief);
  CloseFileRecord(target);
}

}  // namespace rg
