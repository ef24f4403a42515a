// Hostile reliefs under every operation: each ends in a code, and a relief that an operation
// did not process keeps its bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "ops/edit.h"
#include "ops_test_util.h"

namespace rg {
namespace {

using namespace opstest;

class BadInput : public OpsDir {};

TEST_F(BadInput, EveryOperationOnHostileReliefs) {
  // All cases draw from this one seeded generator, so a case inserted in between changes the
  // random cells of those after it.
  std::mt19937 rng(5);
  const float nan = std::nanf("");
  struct Case {
    const char* what;
    ReliefHeader header;
    std::vector<int16_t> cells;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, ReliefHeader h, std::vector<int16_t> cells) {
    cases.push_back({what, h, std::move(cells)});
  };
  add("16384 columns", MakeHeader(16384, 5), RandomCells(rng, 16384 * 5, -32768, 32767));
  add("one row", MakeHeader(50, 1), RandomCells(rng, 50, -100, 100));
  add("one column", MakeHeader(1, 50), RandomCells(rng, 50, -100, 100));
  add("all empty", MakeHeader(20, 20), std::vector<int16_t>(400, EmptyCell));
  std::vector<int16_t> extremes(400);
  // 7 leaves 1 modulo 3, so cells 0, 3, 6 and so on get -32768 and the others 32767: a range of
  // 65535, too wide for int16_t.
  for (size_t i = 0; i < extremes.size(); ++i) extremes[i] = (i * 7 % 3) ? 32767 : -32768;
  add("both extremes", MakeHeader(20, 20), extremes);
  add("NaN steps", MakeHeader(20, 20, nan, nan, nan), RandomCells(rng, 400, -50, 50));
  add("zero steps", MakeHeader(20, 20, 0, 0, 0), RandomCells(rng, 400, -50, 50));
  add("negative steps", MakeHeader(20, 20, -0.1f, -0.2f, -0.01f), RandomCells(rng, 400, -50, 50));
  add("tiny steps", MakeHeader(20, 20, 1e-20f, 1e-20f, 1e-20f), RandomCells(rng, 400, -50, 50));
  add("header beyond the file", MakeHeader(300, 9000), RandomCells(rng, 900, -50, 50));
  // 60000 * 60000 is 3.6e9 cells, beyond a signed 32-bit count, while only 900 are supplied.
  add("counts over 16384", MakeHeader(60000, 60000), RandomCells(rng, 900, -50, 50));

  // The parameter codes 904, 905, 906 and 910 are left out: operations 1 to 8 exist and the values
  // passed below are in range, so one of these codes fails the test.
  const int16_t allowed[] = {0, 1, 10, 102, 909};
  for (const Case& c : cases) {
    for (uint8_t op = 1; op <= 8; ++op) {
      // Written anew for each operation, because one that succeeds may have changed the file.
      WriteRelief(ReliefWorkFile, c.header, c.cells);
      const std::vector<uint8_t> before = ReadBytes(ReliefWorkFile);
      ResetFileChannels();
      ResultState = 0;
      ApplyEditOperation(op, EditParameters{1.0f, 50, 50, 5, 1, 2, 3});
      EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), ResultState), std::end(allowed))
          << c.what << " op " << int(op) << " code " << ResultState;
      // After code 0 only the presence of a relief is checked, not its cells; any other code
      // demands identical bytes.
      if (ResultState != 0)
        EXPECT_EQ(ReadBytes(ReliefWorkFile), before) << c.what << " op " << int(op);
      else
        EXPECT_TRUE(ReliefExists(ReliefWorkFile)) << c.what << " op " << int(op);
    }
  }
}

}  // namespace
}  // namespace rg
