// The inputs the fuzz targets have been given to keep (tests/fixtures/fuzz/<target>/) through
// the built converter: each source file imported and exported as .QRL, .STL, .VDA and .BMP, each
// job file run as it is. Grid steps are the coarsest a job allows, so that a drawing of
// hostile extent stays a small grid. Every run must end with exit code 0 and a result line, in
// bounded time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../common/converter.h"
#include "../common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

#ifdef RG_SANITIZED
constexpr const char* JobSeconds = "120";
#else
constexpr const char* JobSeconds = "20";
#endif

// The source extension a target's inputs are read as; "" marks a job file.
const std::map<std::string, std::string> SourceKinds = {
    {"ascii", ".ASC"},       {"bmp", ".BMP"}, {"dxf", ".DXF"},       {"iso", ".ISO"},
    {"pcx", ".PCX"},         {"qrp", ".QRP"}, {"stl_ascii", ".STL"}, {"stl_binary", ".STL"},
    {"export_mesh", ".QRL"}, {"jobfile", ""},
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the converter once in dir on the job text; returns what went wrong, or "".
std::string RunJob(const fs::path& dir, const std::string& job) {
  std::ofstream(dir / "MorvexDa.TXT", std::ios::binary) << job;
  const int st = rgtest::RunConverter(dir, "timeout -s KILL " + std::string(JobSeconds) + " ");
  if (st != 0)
    return "exit status " + (st >= 0 ? std::to_string(st) : std::string("signal/timeout"));
  const std::string after = Slurp(dir / "MorvexDa.TXT");
  const auto at = after.rfind("FEHLER=");
  if (at == std::string::npos || after.size() < 2 ||
      after.compare(after.size() - 2, 2, "\r\n") != 0)
    return "no result line";
  return "";
}

}  // namespace

TEST(FuzzInputs, EveryKeptInputEndsWithResultLine) {
  const fs::path root = fs::path(RG_FIXTURES) / "fuzz";
  const rgtest::TempDir scratchDir;
  ASSERT_FALSE(scratchDir.path.empty());
  const fs::path& scratch = scratchDir.path;
  size_t count = 0;
  std::vector<std::string> failures;
  for (const auto& [target, ext] : SourceKinds) {
    if (!fs::is_directory(root / target)) continue;
    std::vector<fs::path> inputs;
    for (const auto& f : fs::directory_iterator(root / target))
      if (f.is_regular_file()) inputs.push_back(f.path());
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs) {
      ++count;
      const std::string tag = target + "/" + input.filename().string();
      const fs::path dir = scratch / std::to_string(count);
      fs::create_directories(dir);
      if (ext.empty()) {
        // A job file as it is; a conversion it names is between files that do not exist.
        const std::string problem = RunJob(dir, Slurp(input));
        if (!problem.empty()) failures.push_back(tag + ": " + problem);
      } else {
        fs::copy_file(input, dir / ("IN" + ext));
        bool first = true;
        for (const char* out : {"OUT.QRL", "OUT.STL", "OUT.VDA", "OUT.BMP"}) {
          std::string job =
              first ? "QUELLE=IN" + ext + "\r\nRASTAUFLX=10\r\nRASTAUFLY=10\r\n" : std::string();
          job += "ZIEL=" + std::string(out) + "\r\nEXPORTTOLERANZ=0,1\r\n";
          first = false;
          const std::string problem = RunJob(dir, job);
          if (!problem.empty()) failures.push_back(tag + " -> " + out + ": " + problem);
        }
      }
      fs::remove_all(dir);
    }
  }
  for (const auto& f : failures) ADD_FAILURE() << f;
  if (count == 0) GTEST_SKIP() << "no kept fuzz inputs";
}
