// Platform stand-in, system: the tick counter and the local time, message boxes and the beep,
// the quit signal and the end of the process, memory and disk queries.
#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/workers.h"

#include <sys/mman.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace rg {

// ---------------------------------------------------------------------------------------------
// Time

uint32_t TickOffset = 0;

uint32_t PlatformTickCount() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms) + TickOffset;  // wraps
}

void SleepMilliseconds(uint32_t ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    if (QuitRequested()) return;
  }
}

LocalDateTime LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tmv{};
  ::localtime_r(&t, &tmv);
  return {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

// ---------------------------------------------------------------------------------------------
// Message box and beep

namespace {
MessageBoxRecorder& Recorder() {
  static MessageBoxRecorder recorder;
  return recorder;
}
uint32_t Beeps = 0;
}  // namespace

void SetMessageBoxRecorder(MessageBoxRecorder recorder) { Recorder() = std::move(recorder); }

int PlatformMessageBox(const std::string& caption, const std::string& text, uint32_t style) {
  if (Recorder()) return Recorder()(caption, text, style);
  return 0;  // no desktop: the box cannot be shown
}

void PlatformBeep() { ++Beeps; }
uint32_t PlatformBeepCount() { return Beeps; }

// ---------------------------------------------------------------------------------------------
// Quit signal

namespace {
volatile std::sig_atomic_t QuitFlag = 0;
volatile std::sig_atomic_t QuitSignalNumber = 0;  // the first quit signal that arrived
extern "C" void OnQuitSignal(int signal) {
  if (QuitSignalNumber == 0) QuitSignalNumber = signal;
  QuitFlag = 1;
}
}  // namespace

void InstallQuitHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void CatchQuitSignalsAtStart() {
  InstallQuitHandlers();
  // A caller (the --jobs parent, say) may start the process with the quit signals blocked, so
  // that none can end it before this point; from here on they are caught, and one that is
  // already pending arrives now.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGHUP);
  ::sigprocmask(SIG_UNBLOCK, &quit, nullptr);
}

bool QuitRequested() { return QuitFlag != 0; }
int QuitSignal() { return int(QuitSignalNumber); }
void RequestQuit() { QuitFlag = 1; }

namespace {
void (*QuitCleanup)() = nullptr;
}  // namespace

void SetQuitCleanup(void (*cleanup)()) { QuitCleanup = cleanup; }

void EndProcess(int exitCode) {
  StopWorkers();
  // Buffered record data reaches the files, as the closed handles of an ended process would.
  FlushOpenRecordFiles();
  if (QuitCleanup != nullptr) QuitCleanup();
  WriteFaultCounts();
  std::fflush(nullptr);
  std::_Exit(exitCode);
}

// ---------------------------------------------------------------------------------------------
// Memory and disk

void* LargeMemoryAllocate(size_t bytes) {
  constexpr size_t Page = size_t(2) << 20;
  void* p = nullptr;
  if (bytes >= 2 * Page) {
    const size_t rounded = (bytes + Page - 1) & ~(Page - 1);
    p = std::aligned_alloc(Page, rounded);
    if (p) ::madvise(p, rounded, MADV_HUGEPAGE);  // a hint: no large pages is no failure
  } else {
    p = std::malloc(bytes == 0 ? 1 : bytes);
  }
  if (!p) throw std::bad_alloc();
  return p;
}

void LargeMemoryFree::operator()(void* p) const { std::free(p); }

uint64_t TotalPhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return 0;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
}

int64_t FreeDiskSpace() {
  struct statvfs sv;
  if (::statvfs(".", &sv) != 0) return -1;
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

}  // namespace rg
