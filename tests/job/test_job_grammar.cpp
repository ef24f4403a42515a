// Job-file grammar, EDITOP rounding and the result-code mapping.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "job/job.h"

namespace rg {
namespace {

// Each case feeds one line to a record that holds only the defaults and reads back one field. For
// stepX the result tells two outcomes apart: 0.05 means the line was passed over and the default
// stayed, as with ";RASTAUFLX=9", while 0 means the key matched but no usable number followed, as
// with "RASTAUFLX=abc".
TEST(JobLine, KeysValuesAndNumbers) {
  using Get = std::function<float(const JobParameterRecord&)>;
  // These readers let a table row name the field it checks; only that field is compared, so a
  // value that also landed elsewhere would go unnoticed here.
  const Get stepX = [](const JobParameterRecord& j) { return j.stepX; };
  const Get stepY = [](const JobParameterRecord& j) { return j.stepY; };
  const Get edit = [](const JobParameterRecord& j) { return j.editOperation; };
  const Get tol = [](const JobParameterRecord& j) { return j.exportTolerance; };
  const Get sizeZ = [](const JobParameterRecord& j) { return j.edit.sizeZ; };
  const Get zeroX = [](const JobParameterRecord& j) { return j.edit.zeroX; };
  const Get gap = [](const JobParameterRecord& j) { return j.edit.gapTolerance; };
  const Get dir = [](const JobParameterRecord& j) { return j.directionOption; };
  struct Case {
    std::string line;
    Get field;
    float expect;
  } cases[] = {
      {"RASTAUFLX=0,05", stepX, 0.05f},
      {"RASTAUFLX = 0.05", stepX, 0.05f},
      {"RASTAUFLX=1.234,5", stepX, 0},  // only the first comma becomes a point
      {"rastauflx=0.1", stepX, 0.1f},
      {"   RASTAUFLX=2", stepX, 2},
      {"RASTAUFLX=", stepX, 0},  // empty value: 0, not the default
      {"RASTAUFLX", stepX, 0},   // no '=' at all
      {"RASTAUFLX=abc", stepX, 0},
      {"RASTAUFLX=3 4", stepX, 3},
      {"RASTAUFLX=0,5;note", stepX, 0.5f},
      {"RASTAUFLYZ=2", stepY, 2},  // a key is a prefix; anything may follow before '='
      {"RASTAUFLX_Y=7", stepX, 7},
      {"ABMESSUNGZ=1E2", sizeZ, 100},
      {"ABMESSUNGZ=1e2", sizeZ, 100},  // upper-cased first
      {"NULLPUNKTX=-3.5E-1", zeroX, -0.35f},
      {"NULLPUNKTX=+12", zeroX, 12},
      {"NULLPUNKTX=1E99", zeroX, 0},  // beyond the float range
      {"NULLPUNKTX=1E", zeroX, 0},
      {"EDITOP=.5", edit, 0},
      {"EDITOP=5.", edit, 0},
      {"EDITOP=1.5.2", edit, 0},
      {"EDITOP=--1", edit, 0},
      {"EDITOP=1.5", edit, 1.5f},
      {"EXPORTTOLERANZ=0,001", tol, 0.001f},
      {"LUECKENTOL=  0.25", gap, 0.25f},
      {"RICHTOP=3", dir, 3},
      {";RASTAUFLX=9", stepX, 0.05f},  // comment
      {"  ;RASTAUFLX=9", stepX, 0.05f},
      {"[RASTAUFLX=9]", stepX, 0.05f},  // section header
      {"X RASTAUFLX=9", stepX, 0.05f},  // no key at the start
      {"", stepX, 0.05f},
  };
  for (const Case& c : cases) {
    JobParameterRecord job;
    // Defaults are set anew for every case, otherwise a value from the row before could pass for
    // the default in the rows that expect 0.05.
    SetJobDefaults(job);
    ParseJobLine(c.line, job);
    // The comparison is exact, so the parsed text must give the very float of the literal, with no
    // tolerance.
    EXPECT_EQ(c.field(job), c.expect) << c.line;
  }
}

// A path starts after the first '=' and any blanks, and ends at the next blank, so "C:\\MY
// FILES\\A.STL" is cut to "C:\\MY". Both paths are compared in each case, which shows that a line
// fills one and leaves the other empty.
TEST(JobLine, PathValues) {
  struct Case {
    std::string line, source, target;
  } cases[] = {
      {"QUELLE=c:\\a.stl", "C:\\A.STL", ""},
      {"QUELLE_1 = X", "X", ""},
      {"QUELLE=A.STL ; comment", "A.STL", ""},
      {"QUELLE=C:\\MY FILES\\A.STL", "C:\\MY", ""},
      {"QUELLE X.STL", "", ""},
      {"QUELLE==X", "=X", ""},
      {"QUELLE=A\nZIEL=B", "A\nZIEL=B", ""},  // a lone line feed is part of the line
      {"QUELLEZIEL=Q", "Q", ""},              // keys are tried in table order
      {"ZIEL=parts/Out.qrp", "", "PARTS/OUT.QRP"},
      {"ZIEL=\xe4.QRL", "", "\xe4.QRL"},  // only a..z change
  };
  for (const Case& c : cases) {
    JobParameterRecord job;
    SetJobDefaults(job);
    ParseJobLine(c.line, job);
    EXPECT_EQ(job.sourcePath, c.source) << c.line;
    EXPECT_EQ(job.targetPath, c.target) << c.line;
  }
}

TEST(JobLine, DefaultsAndLastValueWins) {
  JobParameterRecord job;
  SetJobDefaults(job);
  EXPECT_EQ(job.stepX, 0.05f);
  EXPECT_EQ(job.stepY, 0.05f);
  EXPECT_EQ(job.directionOption, 2.0f);
  EXPECT_EQ(job.editOperation, 0.0f);
  EXPECT_EQ(job.edit.gapTolerance, 0.1f);
  EXPECT_EQ(job.edit.sizeX, 50.0f);
  EXPECT_EQ(job.edit.sizeY, 50.0f);
  EXPECT_EQ(job.edit.sizeZ, 5.0f);
  EXPECT_EQ(job.edit.zeroX, 0.0f);
  EXPECT_EQ(job.exportTolerance, 0.1f);
  EXPECT_TRUE(job.sourcePath.empty() && job.targetPath.empty());
  // Both lines go into the same record, so the second must replace the first target, not add to
  // it.
  ParseJobLine("ZIEL=A.QRL", job);
  ParseJobLine("ZIEL=B.QRL", job);
  EXPECT_EQ(job.targetPath, "B.QRL");
}

// The value is rounded first and cut to its low byte afterwards: 255.5 becomes 256 and then 0, 264
// becomes 8. A rounded value of zero or less gives -1, no operation, which differs from the 0 that
// 256 yields: that one still counts as an operation number.
TEST(EditStep, RoundsHalvesToEvenAndTakesLowByte) {
  struct Case {
    float value;
    int op;
  } cases[] = {{0, -1},  {0.5f, -1},  {0.51f, 1}, {1.5f, 2}, {2.5f, 2},  {-3, -1},     {257, 1},
               {256, 0}, {255.5f, 0}, {8, 8},     {264, 8},  {1e20f, 0}, {-1e20f, -1}, {NAN, -1}};
  for (const Case& c : cases) EXPECT_EQ(EditOperationNumber(c.value), c.op) << c.value;
}

// The listed states from 902 to 999 give the state less 900, so 912 becomes 12. State 0 stays 0,
// and the others, including the neighbours 899 and 1000 and the negative one, fall back to 1.
TEST(ResultCode, MapsEveryState) {
  struct Case {
    int16_t state;
    uint16_t code;
  } cases[] = {{0, 0},  {902, 2}, {903, 3}, {909, 9},  {912, 12}, {999, 99}, {1, 1},
               {10, 1}, {102, 1}, {899, 1}, {1000, 1}, {1001, 1}, {1011, 1}, {-1, 1}};
  for (const Case& c : cases) EXPECT_EQ(ResultCodeFor(c.state), c.code) << c.state;
}

}  // namespace
}  // namespace rg
