// Whole jobs with mesh sources: every real STL and DXF file of the shared corpus, and
// generated bad inputs, end with a result line (no crash, no hang).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../common/converter.h"
#include "mesh_test_util.h"

namespace rg {
namespace {

namespace fs = std::filesystem;

struct JobOutcome {
  std::string jobFile;  // the job file after the run
  int exitStatus = -1;
};

// Runs the converter on one source in a scratch directory, with a time limit; target, if
// given, receives the bytes of OUT.QRL.
JobOutcome RunMeshJob(const std::string& sourceBytes, const std::string& extension,
                      const std::string& step = "0.5", std::string* target = nullptr,
                      const std::string& environment = "") {
  JobOutcome out;
  const rgtest::TempDir scratch;
  if (scratch.path.empty()) return out;
  const fs::path& dir = scratch.path;
  meshtest::WriteFile((dir / ("IN" + extension)).string(), sourceBytes);
  meshtest::WriteFile((dir / "MorvexDa.TXT").string(),
                      "QUELLE=IN" + extension + "\r\nRASTAUFLX=" + step + "\r\nRASTAUFLY=" + step +
                          "\r\nZIEL=OUT.QRL\r\n");
  out.exitStatus = rgtest::RunConverter(dir, environment + " timeout -s KILL 120 ");
  out.jobFile = meshtest::ReadFile((dir / "MorvexDa.TXT").string());
  if (target != nullptr) *target = meshtest::ReadFile((dir / "OUT.QRL").string());
  return out;
}

// The code of the result line, -1 when there is none.
int ResultCode(const std::string& job) {
  size_t p = job.rfind("FEHLER=");
  if (p == std::string::npos) return -1;
  return std::atoi(job.c_str() + p + 7);
}

bool ExitedNormally(int status) { return status == 0; }

TEST(MeshJobs, CorpusFilesEndWithAResultLine) {
  const fs::path corpus = fs::path(RG_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::vector<fs::path> files;
  for (const char* kind : {"stl", "dxf"}) {
    std::error_code ec;
    if (!fs::is_directory(corpus / kind, ec)) continue;
    for (const auto& e : fs::directory_iterator(corpus / kind))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  if (files.empty()) GTEST_SKIP() << "no corpus here";

  std::vector<JobOutcome> outcomes(files.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < 6; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next++) < files.size();) {
        std::string ext = files[i].extension().string();
        for (char& c : ext) c = char(std::toupper((unsigned char)c));
        outcomes[i] = RunMeshJob(meshtest::ReadFile(files[i].string()), ext);
      }
    });
  for (auto& t : pool) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(ExitedNormally(outcomes[i].exitStatus)) << files[i];
    const int code = ResultCode(outcomes[i].jobFile);
    EXPECT_TRUE(code == 0 || code == 1) << files[i] << " gave " << code;
  }
}

TEST(MeshJobs, BadInputsEndWithAResultLine) {
  std::mt19937 rng(12345);
  std::string random(20000, '\0');
  for (char& c : random) c = char(rng());
  const std::string good = meshtest::BinaryStl(
      {{{{0, 0, 0}, {10, 0, 2}, {0, 10, 1}}}, {{{10, 0, 2}, {10, 10, 3}, {0, 10, 1}}}});
  std::string asciiGood = "solid s\n";
  for (int i = 0; i < 50; ++i)
    asciiGood += "facet normal 0 0 1\n outer loop\n  vertex " + std::to_string(i) +
                 " 0 1\n  vertex " + std::to_string(i + 1) + " 0 1\n  vertex " + std::to_string(i) +
                 " 5 2\n endloop\nendfacet\n";
  asciiGood += "endsolid s\n";
  std::string hugeCount = good;
  hugeCount[80] = hugeCount[81] = hugeCount[82] = hugeCount[83] = char(0xFF);
  const std::string nanFacet =
      meshtest::BinaryStl({{{{0, 0, 0}, {5, 5, 0}, {0, 5, 0}}}}).substr(0, 84 + 12) +
      std::string(36, char(0xFF)) + std::string(2, '\0');
  std::string dxfNo33 = "0\nSECTION\n2\nENTITIES\n";
  for (int i = 0; i < 2000; ++i) dxfNo33 += "0\n3DFACE\n10\n1\n20\n2\n30\n3\n11\n4\n";
  std::string dxfLong =
      "0\n3DFACE\n10\n" + std::string(300, '1') + "\n20\n" + std::string(300, '.') + "\n33\n1\n";

  struct Case {
    const char* what;
    std::string bytes;
    const char* ext;
    int code;
  };
  const std::vector<Case> cases = {
      {"good binary", good, ".STL", 0},
      {"good ascii", asciiGood, ".STL", 0},
      {"ascii truncated", asciiGood.substr(0, asciiGood.size() / 2), ".STL", 0},
      {"binary truncated inside the header", good.substr(0, 40), ".STL", 1},
      {"facet count far beyond the file", hugeCount, ".STL", 0},
      {"NaN vertices", nanFacet, ".STL", 1},
      {"1e30 coordinates", meshtest::BinaryStl({{{{0, 0, 0}, {1e30f, 1e30f, 1e30f}, {0, 1, 0}}}}),
       ".STL", 1},
      {"random bytes as STL", random, ".STL", -2},
      {"random bytes as DXF", random, ".DXF", -2},
      {"DXF entities never reaching group 33", dxfNo33, ".DXF", 1},
      {"DXF of 300-character lines", dxfLong, ".DXF", -2},
  };
  for (const Case& c : cases) {
    JobOutcome o = RunMeshJob(c.bytes, c.ext);
    EXPECT_TRUE(ExitedNormally(o.exitStatus)) << c.what;
    const int code = ResultCode(o.jobFile);
    if (c.code == -2)
      EXPECT_TRUE(code == 0 || code == 1) << c.what << " gave " << code;
    else
      EXPECT_EQ(code, c.code) << c.what;
  }
}

// The heights along a span are interpolated in extended precision, the running value and its
// step included: here the value at file row 7, column 8 is 2166.500127 (single-precision
// accumulation would give 2166.499756 and the height 2166).
TEST(MeshJobs, SpanHeightsInExtendedPrecision) {
  const std::string stl =
      "solid t\n facet normal 0 0 1\n  outer loop\n   vertex 0.2 1.24 0.55\n"
      "   vertex 2.26 1.53 0.25\n   vertex 0.13 2.21 0.77\n  endloop\n endfacet\nendsolid t\n";
  std::string relief;
  JobOutcome o = RunMeshJob(stl, ".STL", "0.1", &relief);
  EXPECT_EQ(ResultCode(o.jobFile), 0);
  ASSERT_GE(relief.size(), 454u);
  EXPECT_EQ(uint8_t(relief[452]), 0x77);
  EXPECT_EQ(uint8_t(relief[453]), 0x08);
}

// The face scan draws on every worker: the relief is the same byte for byte at any count.
TEST(MeshJobs, SameReliefAtEveryThreadCount) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> at(0.0f, 30.0f), height(-2.0f, 6.0f), size(-3.0f, 3.0f);
  std::vector<meshtest::Tri> tris;
  for (int i = 0; i < 6000; ++i) {
    meshtest::Tri t;
    const float x = at(rng), y = at(rng);
    for (auto& v : t.v) {
      // a third of the vertices on the grid lines of step 0.25, where the roundings tie
      v[0] = i % 3 == 0 ? std::nearbyint((x + size(rng)) * 4) / 4 : x + size(rng);
      v[1] = i % 3 == 0 ? std::nearbyint((y + size(rng)) * 4) / 4 : y + size(rng);
      v[2] = height(rng);
    }
    tris.push_back(t);
  }
  // the same corners as DXF faces, every other one with a fourth corner (some of them bow-ties)
  std::string dxf = "0\nSECTION\n2\nENTITIES\n";
  for (size_t i = 0; i < tris.size(); ++i) {
    const auto& v = tris[i].v;
    const float* fourth = i % 2 ? tris[(i + 1) % tris.size()].v[0] : v[2];
    const float* corners[4] = {v[0], v[1], v[2], fourth};
    dxf += "0\n3DFACE\n8\n0\n";
    char line[64];
    for (int c = 0; c < 4; ++c)
      for (int k = 0; k < 3; ++k) {
        std::snprintf(line, sizeof line, "%d\n%.6f\n", 10 * (k + 1) + c, double(corners[c][k]));
        dxf += line;
      }
  }
  dxf += "0\nENDSEC\n0\nEOF\n";
  for (const auto& [source, ext] :
       {std::pair{meshtest::BinaryStl(tris), ".STL"}, std::pair{dxf, ".DXF"}}) {
    std::string one;
    RunMeshJob(source, ext, "0.25", &one, "RG_THREADS=1");
    ASSERT_GT(one.size(), 128u) << ext;
    for (const char* threads : {"2", "3", "8"}) {
      std::string other;
      JobOutcome o = RunMeshJob(source, ext, "0.25", &other, std::string("RG_THREADS=") + threads);
      EXPECT_EQ(ResultCode(o.jobFile), 0) << ext;
      EXPECT_TRUE(other == one) << ext << " with " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace rg
