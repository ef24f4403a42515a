/*
 * Reads numbers, lists and extensions from command-line text, and puts values, usage problems and
 * conversion results into words. ParseConvert relies on the parsing half, where ParseList hands
 * each item to ParseNumber and an empty optional means the text was refused. Explain works at the
 * other end: it takes a result state and the options of that run and uses Num and UpperExtension
 * to name the value at fault. The functions share no state; they return their text or write it to
 * stderr.
 */
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "cli/cli.h"
#include "platform/globals.h"

namespace rg::cli {

// The text is read as a double and then narrowed, so later comparisons see the nearest float and
// not the exact decimal typed.
std::optional<float> ParseNumber(const std::string& text) {
  const std::optional<double> v = ParseCliNumber(text);
  if (!v) return std::nullopt;
  return float(*v);
}

// Refuses the whole list if one item is no number or the count is out of bounds. Empty text yields
// no items, so it fails whenever minCount is at least 1.
std::optional<std::vector<float>> ParseList(const std::string& text, size_t minCount,
                                            size_t maxCount) {
  std::vector<float> values;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, ',')) {
    auto v = ParseNumber(item);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  // getline reports no empty item after a final comma, so "1,2," would otherwise pass as two
  // values.
  if (!text.empty() && text.back() == ',') return std::nullopt;
  if (values.size() < minCount || values.size() > maxCount) return std::nullopt;
  return values;
}

// Six significant digits hide the error of a float: 0.05f is about 0.0500000007 as a double and
// prints as "0.05".
std::string Num(double v) {
  if (std::isnan(v)) return "not a number";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The result includes the dot: "dir/part.stl" gives ".STL". A dot that belongs to a folder does
// not count, so "a.d/part" gives an empty string. Only ASCII letters are raised, whatever the
// locale.
std::string UpperExtension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || name.find('/', dot) != std::string::npos) return "";
  std::string ext = name.substr(dot);
  for (char& c : ext)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return ext;
}

// A unit is used only from ten of it upwards, which keeps small sizes exact: 10239 prints as
// "10239 bytes", 10240 as "10.0 kB".
std::string SizeText(uintmax_t bytes) {
  char buf[32];
  if (bytes >= 10u * 1024 * 1024)
    std::snprintf(buf, sizeof buf, "%.1f MB", bytes / 1048576.0);
  else if (bytes >= 10u * 1024)
    std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%ju bytes", bytes);
  return buf;
}

std::string DurationText(double seconds) {
  char buf[48];
  // Written as a negation so that NaN becomes 0 as well as negative values; both then print as
  // "0.001 s".
  if (!(seconds >= 0)) seconds = 0;
  if (seconds < 10)
    std::snprintf(buf, sizeof buf, "%.2g s", seconds < 0.001 ? 0.001 : seconds);
  else if (seconds < 59.5)
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  else {
    // Rounding to whole seconds before splitting avoids a "60 s" part: 119.6 becomes 120 and
    // prints "2 min 00 s". The limit of 59.5 above serves the same end, as 59.7 comes here and
    // prints "1 min 00 s". From an hour on, leftover seconds are dropped.
    const long s = std::lround(seconds);
    if (s < 3600)
      std::snprintf(buf, sizeof buf, "%ld min %02ld s", s / 60, s % 60);
    else
      std::snprintf(buf, sizeof buf, "%ld h %02ld min", s / 3600, s / 60 % 60);
  }
  return buf;
}

// help is the command word with a trailing space, as in "convert ", because "--help" is joined
// directly to it. ParseConvert returns this status unchanged.
int UsageError(const std::string& problem, const char* help) {
  std::fprintf(stderr, "reliefgate: %s\nsee 'reliefgate %s--help'\n", problem.c_str(), help);
  return UsageStatus;
}

// Compares device and inode, so two spellings of a path, a symbolic link and its target, or two
// hard links count as the same file. If either path cannot be examined, such as a target not yet
// created, the answer is false.
bool SameFile(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

void Warn(const std::string& text) {
  std::fprintf(stderr, "reliefgate: warning: %s\n", text.c_str());
}

namespace {
// Keep these limits equal to those ParseConvert tests and to the ones in the messages below;
// Explain uses them to decide which axis to blame.
bool InStepRange(float v) { return (long double)v >= 0.001L && v <= 10.0f; }
}  // namespace

// The state alone does not say which value was wrong, so some cases test the options again and
// name the first that fails. note is optional detail; when empty, a general sentence is used.
std::string Explain(int16_t state, const ConvertOptions& o, const std::string& note) {
  const std::string srcExt = UpperExtension(fs::path(o.source).filename().string());
  const std::string dstExt = UpperExtension(fs::path(o.target).filename().string());
  auto because = [&](const std::string& general) {
    return note.empty() ? general : general + ": " + note;
  };
  switch (state) {
    case StateBadGridStep:
      // Y is blamed without a test of its own whenever X is in range.
      if (!InStepRange(o.stepX)) return "grid step X " + Num(o.stepX) + " is outside 0.001 .. 10";
      return "grid step Y " + Num(o.stepY) + " is outside 0.001 .. 10";
    case StateNoSource: return "source type '" + srcExt + "' is not one of " + KindList(true);
    case StateBadOperation:
      return "operation " + std::to_string(o.operation) + " is not one of 1 .. 8";
    case StateBadGapTolerance:
      return "gap tolerance " + Num(o.edit.gapTolerance) + " is outside 0 .. 10 (both excluded)";
    case StateBadSizes:
      // The negated form also catches NaN. Z is named once X and Y have passed.
      if (!(o.edit.sizeX > 1.0f && o.edit.sizeX < 10000.0f))
        return "size X " + Num(o.edit.sizeX) + " is outside 1 .. 10000 (both excluded)";
      if (!(o.edit.sizeY > 1.0f && o.edit.sizeY < 10000.0f))
        return "size Y " + Num(o.edit.sizeY) + " is outside 1 .. 10000 (both excluded)";
      return "size Z " + Num(o.edit.sizeZ) + " is outside 0.001 .. 1000 (both excluded)";
    case StateBadTarget: return "target type '" + dstExt + "' is not one of " + KindList(false);
    case StateBadExportTolerance:
      return "export tolerance " + Num(o.tolerance) + " is outside 0.001 .. 10";
    case StateNoRelief:
      if (!note.empty()) return "the source " + o.source + " gives no relief: " + note;
      return ("there is no relief to " + std::string(o.operation ? "edit or export" : "export") +
              ": the source " + o.source + " gave an empty relief");
    case StateBadZeroPoint: {
      // Coordinates are tried in the order X, Y, Z; the sentence after the loop covers a state
      // that none of them accounts for.
      for (float v : {o.edit.zeroX, o.edit.zeroY, o.edit.zeroZ})
        if (!(std::fabs(v) < 10000.0f))
          return "zero point coordinate " + Num(v) + " has a magnitude of 10000 or more";
      return "a zero point coordinate has a magnitude of 10000 or more";
    }
    case StateNoVectors: return because("the NC program " + o.source + " draws no tool path");
    case StateNoPoints: return because("the point list " + o.source + " holds no point");
    case StateAborted:
      if (!note.empty()) return "the source " + o.source + " gives no relief: " + note;
      return "the conversion could not be carried out: the source gives no relief, the relief "
             "is too large, or a file could not be written";
    case StateDilationFailed:
    case StateInversionFailed:
      return "the gap closing failed (state " + std::to_string(state) + ")";
    case StateOpenFailed: return "a file could not be opened for reading";
    case StateOpenTextFailed: return "a text file could not be opened";
    case StateCloseFailed: return "a file could not be closed";
    case StateEraseFailed: return "a work file could not be deleted";
    case StateRenameFailed: return "a work file could not be renamed";
    case StateNameOrLineFailed: return "a file name was empty or a text line could not be read";
    case StateCreateFailed: return because("a file could not be created");
    case StateQueryFailed: return "a file size could not be read";
    case StateTransferFailed: return because("reading or writing a file failed");
    default: return "the conversion failed (state " + std::to_string(state) + ")";
  }
}

}  // namespace rg::cli
