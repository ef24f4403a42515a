// `info`: the header of a relief file, as text for people or as JSON for scripts.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "cli/cli.h"
#include "files/channels.h"
#include "files/workfiles.h"
#include "platform/globals.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"

namespace rg::cli {

namespace {

// Prints the header of one relief as text or JSON. Info reads the options, finds out what sort of
// file it was given and brings each sort to the same 128 header bytes: read straight from a relief
// file, taken from a project imported in a scratch folder, or encoded from a height map in memory.
// One decoder then serves them all, and steps, world box and cell counts are worked out from its
// result. JSON output goes through the string and number helpers here, so that odd bytes and
// non-finite values still give valid JSON.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned: as plain signed char, 0xE4 would be negative, pass for a
  // control character and print as a long sign-extended number.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity: such a value is null.
std::string JsonNumber(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Six significant digits, so large values lose their tail: 1234567 becomes 1.23457e+06, which
  // JSON accepts.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Text form: infinities as "infinity", NaN as "not a number".
std::string TextNumber(double v) {
  // isinf holds for both signs, so the sign picks the words; NaN falls through to Num.
  if (std::isinf(v)) return v > 0 ? "infinity" : "minus infinity";
  return Num(v);
}

// Compared with the decoded name to mark a relief that has none of its own, in the text and the
// JSON alike.
constexpr const char* DefaultName = "DEFREL";

}  // namespace

// Returns 0 once the header or the help is printed, 1 without a scratch folder, 3 for a directory
// or a missing file, 7 for another kind of file and 9 for a short header. A height map that cannot
// be read returns its reader's own code, and bad arguments return what UsageError gives.
int Info(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  // A height map is read as convert reads it: --step, --z-step and --z-range apply.
  CliFormatOptions reading;
  // Remembers that a height map option was seen, since the file's kind is known only after the
  // whole command line is read.
  bool readingGiven = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    std::string problem;
    if (a == "--json")
      json = true;
    else if (a == "--help" || a == "-h") {
      std::fputs(
          "usage: reliefgate info FILE [--json] [--step X[,Y]] [--z-step Z] [--z-range LOW,HIGH]\n"
          "Shows the header of a .QRL, .QRP or relief work file (.TMR, .BAK), or of the relief\n"
          "a .PNG or .TIF height map gives, read with the options as convert reads it.\n"
          "'reliefgate preview FILE out.png' shows the relief.\n",
          stdout);
      return 0;
    } else if (a == "--step") {
      // A missing value and a malformed one both leave the list empty; the message below tells
      // them apart by whether an argument follows.
      const auto list = i + 1 < argc ? ParseList(argv[i + 1], 1, 2) : std::nullopt;
      if (!list)
        return UsageError(i + 1 < argc
                              ? "--step takes X or X,Y, not '" + std::string(argv[i + 1]) + "'"
                              : "--step needs a value",
                          "info ");
      ++i;
      reading.read.stepGiven = readingGiven = true;
      reading.read.stepX = (*list)[0];
      // One value serves both axes: --step 0.5 sets X and Y to 0.5, while --step 0.5,1 sets Y to
      // 1.
      reading.read.stepY = list->size() > 1 ? (*list)[1] : (*list)[0];
    } else if ((a == "--z-step" || a == "--z-range") &&
               ParseCliFormatOption(argc, argv, i, reading, problem) != 0) {
      // A nonzero result with a problem text means that the option was recognised but its value
      // refused.
      if (!problem.empty()) return UsageError(problem, "info ");
      readingGiven = true;
    } else if (a.size() > 1 && a[0] == '-')
      return UsageError("unknown option " + a, "info ");
    else
      files.push_back(a);
  }
  if (files.size() != 1) return UsageError("info needs one FILE", "info ");
  const std::string name = files[0];
  std::error_code ec;
  // The path is made absolute now because the project branch changes the current folder before it
  // opens the file. The error-code forms keep the file tests from throwing.
  const fs::path path = fs::absolute(name, ec);
  if (fs::is_directory(path, ec)) {
    std::fprintf(stderr, "reliefgate: error 3: %s is a directory, not a relief file\n",
                 name.c_str());
    return 3;
  }
  if (!fs::is_regular_file(path, ec)) {
    std::fprintf(stderr, "reliefgate: error 3: %s does not exist\n", name.c_str());
    return 3;
  }
  // Only relief files carry a relief header: .QRL, .QRP and the work files and their backups.
  const std::string kind = UpperExtension(path.filename().string());
  HeightMap image;  // a height map shows the header of the relief it gives
  // Only an .ASC file is looked into, as its extension covers both Esri grids and point lists. A
  // point list is no height map here and ends at error 7.
  const bool heightMap = IsHeightMapExtension(kind) || kind == ".HGT" ||
                         (kind == ".ASC" && IsEsriGridFile(path.string()));
  if (readingGiven && !heightMap)
    return UsageError(
        "--step, --z-step and --z-range are for height maps (.PNG .TIF .HGT, Esri grid .ASC)",
        "info ");
  if (reading.read.zStepGiven && reading.read.zRangeGiven)
    return UsageError("give --z-step or --z-range, not both", "info ");
  if (heightMap) {
    // The map is read in full, because the header shown is that of the relief it gives with these
    // options.
    const HeightMapStatus st = ReadHeightMapFile(path.string(), reading.read, image);
    if (!st.Ok()) {
      std::fprintf(stderr, "reliefgate: error %d: %s: %s\n", st.code, name.c_str(),
                   st.message.c_str());
      return st.code;
    }
    if (!st.warning.empty()) Warn(st.warning);
  }
  if (!heightMap && kind != ".QRL" && kind != ".QRP" && kind != ".TMR" && kind != ".BAK") {
    std::fprintf(stderr,
                 "reliefgate: error 7: %s is not a relief file (.QRL, .QRP, .TMR or .BAK); "
                 "convert it to .QRL first\n",
                 name.c_str());
    return 7;
  }
  std::string bytes;
  uintmax_t cellsStored = 0;
  if (heightMap) {
    // Encoding the header into the 128-byte form lets a height map share the decoding below. The
    // cells stay in memory, so their number is taken from the image.
    bytes.assign(128, '\0');
    EncodeReliefHeader(image.header, reinterpret_cast<uint8_t*>(bytes.data()));
    cellsStored = image.cells.size();
  } else if (kind == ".QRP") {
    // A project file is decoded by the project import into a scratch relief file.
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reliefgate-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable copy with an end
    // mark.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // Kept so that the process can return to the caller's folder once the import is done.
    const fs::path caller = fs::current_path(ec);
    if (mkdtemp(buf.data()) == nullptr || chdir(buf.data()) != 0) {
      std::fprintf(stderr, "reliefgate: cannot create a scratch folder\n");
      return 1;
    }
    InstallInterruptHandling();
    SetInterruptScratch(buf.data(), true);
    SilentMode = true;
    ResultState = 0;
    ImportReliefProject(path.string(), ReliefWorkFile);
    ResetFileChannels();
    std::ifstream in(ReliefWorkFile, std::ios::binary);
    // The whole scratch relief is read, header and cells, so that its length gives the cell count
    // below. If there is no such file the bytes stay empty and error 9 follows.
    bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    if (chdir(caller.c_str()) != 0) {
      // removed by absolute path below
    }
    fs::remove_all(buf.data(), ec);
    SetInterruptScratch({}, false);
  } else {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(128, '\0');
    in.read(bytes.data(), 128);
    // Cut to what was really read: a 40-byte file leaves 40 bytes and is refused below instead of
    // being decoded with zeros as padding.
    bytes.resize(size_t(in.gcount()));
    const uintmax_t size = fs::file_size(path, ec);
    // Two bytes a cell after the 128-byte header: a file of 1128 bytes stores 500 cells. The size
    // is compared first because the subtraction is unsigned and would wrap.
    if (bytes.size() == 128 && size > 128) cellsStored = (size - 128) / 2;
  }
  // The decoder is handed a bare pointer, so the length must be checked before it.
  if (bytes.size() < 128) {
    std::fprintf(stderr, "reliefgate: error 9: %s holds no relief header\n", name.c_str());
    return 9;
  }
  // Only an imported project gets here with more than 128 bytes; the other branches have already
  // set their count.
  if (cellsStored == 0 && bytes.size() > 128) cellsStored = (bytes.size() - 128) / 2;
  ReliefHeader h;
  DecodeReliefHeader(reinterpret_cast<const uint8_t*>(bytes.data()), h);
  ReliefBox box;
  ReliefWorldBox(h, box, true);
  const double zLow = h.lowestHeight * (long double)h.zStep;
  const double zHigh = h.highestHeight * (long double)h.zStep;
  // Widened before multiplying, so that the product is not limited to the range of the header's
  // own count types.
  const uintmax_t cells = uintmax_t(h.rowCount) * h.columnCount;
  // Which sides of the world box the minimum extents widened (0.5 mm in X and Y, 0.01 in Z).
  const long double spanX = (long double)h.xStep * (h.columnCount ? h.columnCount - 1 : 0);
  // N rows have N - 1 gaps between them; without the test, zero rows would give a negative span.
  const long double spanY = (long double)h.yStep * (h.rowCount ? h.rowCount - 1 : 0);
  const long double spanZ = (long double)(h.highestHeight - h.lowestHeight) * h.zStep;
  // Five columns 0.1 mm apart span 0.4 mm, so X counts as widened. The negated comparison also
  // counts a NaN span as widened, which a plain less-than would not. The limits must agree with
  // those ReliefWorldBox applies.
  const bool wideX = !(spanX >= 0.5L), wideY = !(spanY >= 0.5L), wideZ = !(spanZ >= 0.01L);
  const std::string label = ReliefLabel(h), reliefName = ReliefName(h);
  const TerrainFacts& t = image.terrain;
  // 250 empty cells of 1000 give 25; with no cells the share is 0 instead of a division by zero.
  const double emptyShare = t.cells ? 100.0 * double(t.emptyCells) / double(t.cells) : 0;
  if (json) {
    if (t.terrain)
      std::printf(
          "{\"terrain\": {\"format\": %s, \"coordinates\": %s, \"height_unit\": %s, "
          "\"pixel_m\": {\"x\": %s, \"y\": %s}, \"ground_m\": {\"x\": %s, \"y\": %s}, "
          "\"heights_m\": {\"lowest\": %s, \"highest\": %s}, \"empty_cells\": %zu, "
          "\"empty_percent\": %s, \"nodata\": %s}, ",
          JsonString(t.format).c_str(), JsonString(t.coordinates).c_str(),
          JsonString(t.heightUnit).c_str(), JsonNumber(t.pixelX).c_str(),
          JsonNumber(t.pixelY).c_str(), JsonNumber(t.groundX).c_str(),
          JsonNumber(t.groundY).c_str(), JsonNumber(t.lowest).c_str(),
          JsonNumber(t.highest).c_str(), t.emptyCells, JsonNumber(emptyShare).c_str(),
          t.noDataGiven ? JsonNumber(t.noData).c_str() : "null");
    // A terrain's facts come first, in the same object.
    std::printf(
        "%s\"file\": %s, \"name\": %s, \"default_name\": %s, \"label\": %s, \"rows\": %u, "
        "\"columns\": %u, \"cells_stored\": %ju, \"step\": {\"x\": %s, \"y\": %s, \"z\": %s}, "
        "\"origin\": {\"x\": %s, \"y\": %s, \"z\": %s}, "
        "\"heights\": {\"lowest\": %d, \"highest\": %d, \"lowest_mm\": %s, \"highest_mm\": %s}, "
        "\"world_box\": {\"x\": [%s, %s], \"y\": [%s, %s], \"z\": [%s, %s], "
        "\"widened\": {\"x\": %s, \"y\": %s, \"z\": %s}}}\n",
        t.terrain ? "" : "{", JsonString(name).c_str(), JsonString(reliefName).c_str(),
        reliefName == DefaultName ? "true" : "false", JsonString(label).c_str(),
        unsigned(h.rowCount), unsigned(h.columnCount), cellsStored, JsonNumber(h.xStep).c_str(),
        JsonNumber(h.yStep).c_str(), JsonNumber(h.zStep).c_str(), JsonNumber(h.xOrigin).c_str(),
        JsonNumber(h.yOrigin).c_str(), JsonNumber(h.zOrigin).c_str(), int(h.lowestHeight),
        int(h.highestHeight), JsonNumber(zLow).c_str(), JsonNumber(zHigh).c_str(),
        JsonNumber(box.lower.x).c_str(), JsonNumber(box.upper.x).c_str(),
        JsonNumber(box.lower.y).c_str(), JsonNumber(box.upper.y).c_str(),
        JsonNumber(box.lower.z).c_str(), JsonNumber(box.upper.z).c_str(), wideX ? "true" : "false",
        wideY ? "true" : "false", wideZ ? "true" : "false");
    return 0;
  }
  auto T = [](double v) { return TextNumber(v); };
  std::printf("file       %s\n", name.c_str());
  // Ground lengths change to kilometres from 10000 m on: 12500 m is shown as 12.5 km, 9999 m stays
  // in metres.
  if (t.terrain) {
    // What the terrain file said, in its own terms, before the relief it gives.
    auto ground = [](double m) { return m >= 10000 ? Num(m / 1000) + " km" : Num(m) + " m"; };
    std::printf("terrain    %s, %s; heights in %s\n", t.format.c_str(), t.coordinates.c_str(),
                t.heightUnit.c_str());
    std::printf("ground     %s x %s (pixel %s x %s m)\n", ground(t.groundX).c_str(),
                ground(t.groundY).c_str(), Num(t.pixelX).c_str(), Num(t.pixelY).c_str());
    std::printf("elevation  %s .. %s m\n", Num(t.lowest).c_str(), Num(t.highest).c_str());
    std::printf("no data    %zu of %zu cells (%s %%)%s\n", t.emptyCells, t.cells,
                Num(emptyShare).c_str(), t.noDataGiven ? (", value " + Num(t.noData)).c_str() : "");
  }
  if (!reliefName.empty())
    std::printf("name       %s%s\n", reliefName.c_str(),
                reliefName == DefaultName
                    ? " (the default name: the source gave the relief none of its own)"
                    : "");
  if (!label.empty()) std::printf("label      %s\n", label.c_str());
  std::printf("rows       %u\n", unsigned(h.rowCount));
  std::printf("columns    %u\n", unsigned(h.columnCount));
  // Shown only when the file and its header disagree: 500 cells under a header of 100 rows and 100
  // columns print as 500 of 10000.
  if (cellsStored != cells) std::printf("stored     %ju of %ju cells\n", cellsStored, cells);
  std::printf("steps      X %s  Y %s  Z %s mm\n", T(h.xStep).c_str(), T(h.yStep).c_str(),
              T(h.zStep).c_str());
  std::printf("origin     X %s  Y %s  Z %s mm\n", T(h.xOrigin).c_str(), T(h.yOrigin).c_str(),
              T(h.zOrigin).c_str());
  std::printf("heights    %d .. %d units (%s .. %s mm)\n", int(h.lowestHeight),
              int(h.highestHeight), T(zLow).c_str(), T(zHigh).c_str());
  std::printf("world box  X %s .. %s%s  Y %s .. %s%s  Z %s .. %s%s mm\n", T(box.lower.x).c_str(),
              T(box.upper.x).c_str(), wideX ? " (widened to 0.5 mm)" : "", T(box.lower.y).c_str(),
              T(box.upper.y).c_str(), wideY ? " (widened to 0.5 mm)" : "", T(box.lower.z).c_str(),
              T(box.upper.z).c_str(), wideZ ? " (widened to 0.01 mm)" : "");
  return 0;
}

}  // namespace rg::cli
