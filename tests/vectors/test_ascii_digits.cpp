// Numbers of a point list as the file reader takes them (lines in the reader's blocks, not
// copied strings) against the decimal value rounded to extended and then to single precision:
// runs of up to twenty digits, signs, points, exponents, lines ending right after a number and
// lines across the reader's blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/globals.h"
#include "test_vector_file_fixture.h"
#include "vectors/ascii_points.h"
#include "vectors/vector_file.h"

using namespace rg;

namespace {

class AsciiDigitsTest : public rgtest::ScratchDirTest {};

std::string RandomNumber(std::mt19937& random) {
  std::string t;
  const int sign = int(random() % 4);
  if (sign == 1) t += '-';
  if (sign == 2) t += '+';
  const int whole = int(random() % 11);         // 0 to 10 digits
  const int fraction = int(random() % 12) - 1;  // -1: no point
  for (int k = 0; k < whole; ++k) t += char('0' + random() % 10);
  if (fraction >= 0) {
    t += '.';
    for (int k = 0; k < fraction; ++k) t += char('0' + random() % 10);
  }
  if (whole == 0 && fraction <= 0) t += char('1' + random() % 9);  // at least one digit
  if (random() % 9 == 0) t += "E" + std::to_string(int(random() % 21) - 10);
  return t;
}

float Expected(std::string text) {
  for (char& c : text)
    if (c == 'E') c = 'e';
  return float(std::strtold(text.c_str(), nullptr));
}

}  // namespace

TEST_F(AsciiDigitsTest, FileNumbersMatchExtendedThenSingleRounding) {
  std::mt19937 random(99);
  std::string text;
  std::vector<float> xs, ys, zs;
  const char* ends[] = {"\n", "\r\n", " \n", "\t\n"};
  for (int line = 0; text.size() < 400000; ++line) {
    const std::string x = RandomNumber(random), z = RandomNumber(random);
    // Y keeps the points apart (no point is dropped as a repeat of the last one).
    const std::string y = std::to_string(line) + "." + std::to_string(random() % 1000);
    text += x + " " + y + " " + z + ends[line % 4];
    xs.push_back(Expected(x));
    ys.push_back(Expected(y));
    zs.push_back(Expected(z));
  }
  rgtest::WriteBytes("PTS.ASC", text);
  int32_t count = -1;
  ResultState = 0;
  ReadAsciiPointFile("PTS.ASC", "VekAR2.TMP", 1, count);
  const std::vector<VectorRecord> records = rgtest::ReadVectors("VekAR2.TMP");
  ASSERT_EQ(records.size(), xs.size() + 1);  // the first point is a move and a draw
  for (size_t i = 0; i < xs.size(); ++i) {
    const VectorRecord& r = records[i + 1];
    ASSERT_EQ(std::memcmp(&r.x, &xs[i], 4), 0) << "line " << i << " x " << r.x << " " << xs[i];
    ASSERT_EQ(r.y, ys[i]) << "line " << i;
    ASSERT_EQ(std::memcmp(&r.z, &zs[i], 4), 0) << "line " << i << " z " << r.z << " " << zs[i];
  }
}
