// Feeds arbitrary bytes as the arguments of the command line (split at NUL bytes, at most ten):
// `convert` and `info` with their options, on a small relief and project file and on whatever
// names the bytes give. Names with a path separator are refused before the call, so that every
// file the commands touch stays in the private scratch directory. The commands' own output is
// closed off by the fuzzer (-close_fd_mask=3, added at start-up); its reports still get through.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"
#include "platform/workers.h"
#include "relief/native_files.h"
#include "relief/relief_file.h"
#include "scratch_dir.h"

// A finished export waits half a second; on the fuzzing thread a wait only moves the tick
// counter on. The fuzzer's own threads sleep for real.
namespace {
pthread_t FuzzThread;
bool FuzzThreadKnown = false;
}  // namespace

#ifndef RG_FUZZ_REPLAY
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
  if (FuzzThreadKnown && pthread_equal(pthread_self(), FuzzThread)) {
    rg::TickOffset += uint32_t(request->tv_sec * 1000 + request->tv_nsec / 1000000 + 1);
    return 0;
  }
  const int e = clock_nanosleep(CLOCK_REALTIME, 0, request, remaining);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char quiet[] = "-close_fd_mask=3";
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, quiet);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}
#endif

namespace {

std::vector<uint8_t> Relief, Project;
const char Points[] = "0 0 0\r\n1 0 0,5\r\n1 1 1\r\n0 1 0,2\r\n";

void WriteFile(const char* name, const void* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
}

std::vector<uint8_t> ReadFile(const char* name) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(name, "rb");
  if (f == nullptr) return bytes;
  int c;
  while ((c = std::fgetc(f)) != EOF) bytes.push_back(uint8_t(c));
  std::fclose(f);
  return bytes;
}

// The three inputs as they were at the start, whatever an earlier command did to them.
void WriteInputs() {
  WriteFile("A.QRL", Relief.data(), Relief.size());
  WriteFile("A.QRP", Project.data(), Project.size());
  WriteFile("P.ASC", Points, sizeof Points - 1);
}

bool EnterScratch() {
  if (!MakeScratch("cli")) return false;
  FuzzThread = pthread_self();
  FuzzThreadKnown = true;
  // A 6 x 3 relief and its project file.
  rg::ReliefHeader h;
  h.formatByte = 1;
  h.columnCount = 6;
  h.rowCount = 3;
  h.highestHeight = 90;
  h.xStep = h.yStep = 0.5f;
  h.zStep = 0.01f;
  uint8_t bytes[128 + 36];
  rg::EncodeReliefHeader(h, bytes);
  for (int i = 0; i < 18; ++i) {
    bytes[128 + 2 * i] = uint8_t(i * 5);
    bytes[129 + 2 * i] = 0;
  }
  WriteFile("A.QRL", bytes, sizeof bytes);
  rg::SilentMode = true;
  rg::ExportReliefProject("A.QRL", "A.QRP");
  rg::ResetFileChannels();
  Relief.assign(bytes, bytes + sizeof bytes);
  Project = ReadFile("A.QRP");
  if (Project.empty()) return false;
  return true;
}

bool Confined(const std::string& a) {
  return a.find_first_of("/\\") == std::string::npos && a != "." && a != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  KeepScratch(ready, EnterScratch);
  if (!ready) std::abort();
  std::vector<std::string> args{"reliefgate"};
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
      if (args.size() > 10) return 0;
    } else {
      current += char(data[i]);
    }
  }
  if (size > 0) args.push_back(current);
  for (size_t i = 1; i < args.size(); ++i)
    if (!Confined(args[i])) return 0;
  // Without arguments the process would run the job file; that has its own target.
  if (args.size() < 2) return 0;

  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  WriteInputs();
  rg::SilentMode = true;
  rg::ResultState = 0;
  rg::RunCommandLine(int(args.size()), argv.data());
  rg::ResetFileChannels();
  // A --threads option holds for its own command only.
  rg::SetWorkerCount(0);
  // Whatever the command made under the names it was given is removed, so the directory stays
  // small.
  std::error_code ec;
  for (size_t i = 2; i < args.size(); ++i)
    if (!args[i].empty()) std::filesystem::remove_all(args[i], ec);
  return 0;
}
