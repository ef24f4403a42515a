// Many files at once: every source is converted by a process of its own (its own scratch
// folder, its own relief), a few at a time; each result is printed when that file is done.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <system_error>

#include "cli/cli.h"
#include "platform/platform.h"
#include "platform/workers.h"

extern char** environ;

namespace rg::cli {

namespace {

volatile std::sig_atomic_t Stop = 0;
extern "C" void OnStop(int signal) { Stop = signal; }

struct Running {
  size_t index;
  fs::path out, err;
  uintmax_t errShown = 0;  // bytes of err already passed on
};

// One overall line on a terminal: files done of the total, the file being converted, the time
// left once a file is done.
struct OverallLine {
  bool enabled = false, drawn = false;
  std::chrono::steady_clock::time_point started, lastDraw;

  void Clear() {
    if (drawn) std::fputs("\r\033[K", stderr);
    drawn = false;
  }
  void Draw(size_t done, size_t total, const std::string& current, size_t alsoRunning, bool force) {
    if (!enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && drawn && now - lastDraw < std::chrono::milliseconds(200)) return;
    lastDraw = now;
    std::string line = "files " + std::to_string(done) + " of " + std::to_string(total) + " done";
    if (!current.empty()) {
      line += ", converting " + current;
      if (alsoRunning > 0) line += " (+" + std::to_string(alsoRunning) + ")";
    }
    if (done > 0 && done < total) {
      const double seconds = std::chrono::duration<double>(now - started).count();
      const long left = long(seconds / double(done) * double(total - done) + 0.5);
      char rem[48];
      std::snprintf(rem, sizeof rem, ", %ld:%02ld:%02ld left", left / 3600, left / 60 % 60,
                    left % 60);
      line += rem;
    }
    winsize ws{};
    const size_t width =
        ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10 ? size_t(ws.ws_col) - 1 : 79;
    if (line.size() > width) line.resize(width);
    std::fputs(("\r" + line + "\033[K").c_str(), stderr);
    std::fflush(stderr);
    drawn = true;
  }
};

// Passes on the complete lines a conversion has written to its err file since the last call
// (all that is left when `all`), so that a warning is seen while that file is converted.
void PassOnErrors(Running& r, bool all, OverallLine& overall) {
  std::ifstream in(r.err, std::ios::binary);
  if (!in) return;
  in.seekg(std::streamoff(r.errShown));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = all ? text.size() : text.rfind('\n') + 1;  // npos + 1 == 0
  if (end == 0) return;
  overall.Clear();
  std::fwrite(text.data(), 1, end, stderr);
  std::fflush(stderr);
  r.errShown += end;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string SelfPath(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(argv0) : self.string();
}

}  // namespace

int ConvertMany(const ConvertOptions& o, const char* argv0) {
  const auto started = std::chrono::steady_clock::now();
  // The quit signals are this loop's from here on; one that came before (the process catches
  // them from its first instruction) counts as having come now, before any file is made.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
  if (Stop == 0 && QuitSignal() != 0) Stop = QuitSignal();
  if (Stop != 0) {
    std::fprintf(stderr, "reliefgate: interrupted: 0 of %zu targets written\n", o.sources.size());
    return 128 + int(Stop);
  }
  std::error_code ec;
  // Targets: the source's name with the new extension, beside it or in --out-dir.
  std::vector<std::string> targets;
  std::set<std::string> seen;
  for (const std::string& s : o.sources) {
    fs::path t = fs::path(s).replace_extension(o.toSuffix);
    if (!o.outDir.empty()) t = fs::path(o.outDir) / t.filename();
    const std::string key = fs::absolute(t, ec).lexically_normal().string();
    if (!seen.insert(key).second)
      return UsageError("two sources would both be converted to " + t.string(), "convert ");
    if (fs::absolute(s, ec).lexically_normal().string() == key || SameFile(s, t))
      return UsageError(s + " would be converted onto itself", "convert ");
    targets.push_back(t.string());
  }
  // The output folder is made only for a run that goes ahead.
  if (!o.outDir.empty()) {
    if (!fs::is_directory(o.outDir, ec)) fs::create_directories(o.outDir, ec);
    if (!fs::is_directory(o.outDir, ec))
      return UsageError("--out-dir " + o.outDir + " is not a folder and cannot be created",
                        "convert ");
  }

  const int jobs = std::max(1, o.jobs > 0 ? o.jobs : AllowedProcessorCount());
  // Threads each conversion may use: as asked, else the processors shared among the jobs.
  const int threads = o.threads > 0 ? o.threads : std::max(1, AllowedProcessorCount() / jobs);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reliefgate-many-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::fprintf(stderr, "reliefgate: cannot create a scratch folder in %s\n",
                 pattern.substr(0, pattern.rfind('/')).c_str());
    return 1;
  }
  const fs::path scratch = buf.data();

  // Each conversion starts with the quit signals blocked: one passed on to it at once waits
  // until its handlers are in place (its first instruction lets them through).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t quit;
  sigemptyset(&quit);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit, s);
  posix_spawnattr_setsigmask(&attr, &quit);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::string self = SelfPath(argv0);
  std::map<pid_t, Running> running;
  size_t next = 0, converted = 0, failed = 0;
  bool passedOn = false;
  int worst = 0;
  OverallLine overall;
  overall.enabled = !o.quiet && isatty(STDERR_FILENO);
  overall.started = std::chrono::steady_clock::now();
  auto drawOverall = [&](bool force) {
    if (!overall.enabled) return;
    std::string current;
    size_t first = o.sources.size();
    for (const auto& [child, r] : running) first = std::min(first, r.index);
    if (first < o.sources.size()) current = o.sources[first];
    overall.Draw(converted + failed, o.sources.size(), current,
                 running.empty() ? 0 : running.size() - 1, force);
  };
  auto lastLook = std::chrono::steady_clock::now();
  bool redraw = true;
  while ((next < o.sources.size() && Stop == 0) || !running.empty()) {
    while (next < o.sources.size() && Stop == 0 && int(running.size()) < jobs) {
      const size_t i = next++;
      std::vector<std::string> args = {self,      "convert",   o.sources[i],           targets[i],
                                       "--quiet", "--threads", std::to_string(threads)};
      args.insert(args.end(), o.passOn.begin(), o.passOn.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      Running r{i, scratch / (std::to_string(i) + ".out"), scratch / (std::to_string(i) + ".err")};
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_addopen(&fa, 2, r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      pid_t pid = 0;
      const int e = posix_spawn(&pid, self.c_str(), &fa, &attr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (e != 0) {
        std::fprintf(stderr, "reliefgate: error 1: %s: cannot start a conversion: %s\n",
                     o.sources[i].c_str(), std::strerror(e));
        ++failed;
        worst = std::max(worst, 1);
        continue;
      }
      running[pid] = r;
    }
    if (running.empty()) break;
    if (redraw) drawOverall(true);  // a file ended: the count and the file being converted
    redraw = false;
    // A signal for this process is passed on to the running conversions, once (a terminal's
    // Ctrl-C reaches them anyway; a termination sent to this process alone does not). The wait
    // polls, so that a signal between the test and the wait is not missed.
    if (Stop != 0 && !passedOn) {
      for (auto& [child, r] : running) kill(child, int(Stop));
      passedOn = true;
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0 || (pid < 0 && errno == EINTR)) {
      const auto now = std::chrono::steady_clock::now();
      if (now - lastLook >= std::chrono::milliseconds(100)) {
        lastLook = now;
        for (auto& [child, r] : running) PassOnErrors(r, false, overall);
        drawOverall(false);
      }
      usleep(5000);
      continue;
    }
    if (pid < 0) break;
    auto it = running.find(pid);
    if (it == running.end()) continue;
    Running r = it->second;
    running.erase(it);
    // What it said while converting (its warnings come before its summary), then the summary.
    overall.Clear();
    PassOnErrors(r, true, overall);
    std::fputs(Slurp(r.out).c_str(), stdout);
    std::fflush(stdout);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0)
      ++converted;
    else {
      ++failed;
      worst = std::max(worst, code);
    }
    redraw = true;
  }
  posix_spawnattr_destroy(&attr);
  overall.Clear();
  fs::remove_all(scratch, ec);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (Stop != 0) {
    std::fprintf(stderr, "reliefgate: interrupted: %zu of %zu targets written\n", converted,
                 o.sources.size());
    return 128 + int(Stop);
  }
  std::printf("%zu %s: %zu converted, %zu failed, %s\n", o.sources.size(),
              o.sources.size() == 1 ? "file" : "files", converted, failed,
              DurationText(seconds).c_str());
  return worst;
}

}  // namespace rg::cli
