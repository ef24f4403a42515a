/*
 * Chooses the command from the first argument and returns the exit status of whatever carries it
 * out. convert and preview have argv parsed into a fresh ConvertOptions before a conversion
 * starts, while info and toolpath receive argv whole. With no argument the job run starts, after a
 * hint at a terminal when its file is not found.
 */
#include "cli/command_line.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/cli.h"
#include "display/text.h"
#include "job/job.h"
#include "toolpath/command.h"

namespace rg {

namespace {

constexpr const char* Version = "reliefgate 1.0.0";

const char* const MainUsage =
    "usage: reliefgate                      run the job file MorvexDa.TXT of the current "
    "directory\n"
    "       reliefgate convert SOURCE TARGET [options]\n"
    "       reliefgate convert SOURCE... --to EXT [--out-dir DIR] [--jobs N] [options]\n"
    "       reliefgate preview SOURCE OUT.PNG [options]   a hill-shaded picture\n"
    "       reliefgate toolpath SOURCE OUT.NC [options]     a finishing NC program\n"
    "       reliefgate info FILE [--json]\n"
    "       reliefgate --help | --version\n"
    "\n"
    "Run 'reliefgate convert --help' for the conversion options.\n";

// The job file as the job resolves it: the exact name, else one in another letter case.
bool JobFileHere() {
  // The error_code overloads turn a folder that cannot be opened into an empty listing, so the
  // answer is false instead of an exception.
  std::error_code ec;
  if (std::filesystem::exists(JobFileName, ec)) return true;
  std::string want = JobFileName;
  // Both names are folded to upper case, so morvexda.txt matches MorvexDa.TXT. The cast keeps
  // bytes above 127 from reaching toupper as negative values.
  for (char& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& e : std::filesystem::directory_iterator(".", ec)) {
    std::string n = e.path().filename().string();
    for (char& c : n) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (n == want) return true;
  }
  return false;
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  if (argc < 2) {
    // The job run itself is silent; a person at a terminal in the wrong folder gets one line.
    if (isatty(STDERR_FILENO) && !JobFileHere())
      std::fprintf(stderr, "reliefgate: no job file %s in this folder; see 'reliefgate --help'\n",
                   JobFileName);
    // Runs even after the hint above, which changes neither the run nor its status.
    return RunProcess();
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(MainUsage, stdout);
    std::printf("\nSources: %s\nTargets: %s\n", cli::KindList(true).c_str(),
                cli::KindList(false).c_str());
    return 0;
  }
  if (command == "--version") {
    std::printf("%s\n%s\n", Version, ProductCaption().c_str());
    return 0;
  }
  if (command == "convert") {
    cli::ConvertOptions o;
    const int parsed = cli::ParseConvert(argc, argv, 2, o);
    // Zero must return too: it means --help was answered, and only -1 lets the conversion go on.
    if (parsed >= 0) return parsed;
    if (!o.toExtension.empty()) return cli::ConvertMany(o, argv[0]);
    return cli::ConvertOne(o);
  }
  if (command == "info") return cli::Info(argc, argv);
  if (command == "toolpath") return toolpath::RunToolpath(argc, argv);
  if (command == "preview") {  // a conversion whose target is the shaded picture
    cli::ConvertOptions o;
    // Set before parsing, so ParseConvert already sees that a preview is wanted.
    o.formats.makePreview = true;
    const int parsed = cli::ParseConvert(argc, argv, 2, o);
    if (parsed >= 0) return parsed;
    return cli::ConvertOne(o);
  }
  return cli::UsageError("unknown command " + command, "");
}

}  // namespace rg
