#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "display/display.h"

namespace rg::cli {

namespace {
using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void ProgressBar::Stage(const std::string& name) {
  Finish();
  stage = name;
  stageStart = phaseStart = Clock::now();
  lastDraw = {};
  shown = -1.0f;
  rate = 0, lastSeconds = 0, lastPercent = 0;
  if (enabled) Draw(0.0f, true);
}

void ProgressBar::Event(const ProgressEvent& ev) {
  if (!enabled || stage.empty()) return;
  if (ev.kind == ProgressEvent::Start) {
    // A stage may run several passes, each with its own count: the estimate starts again.
    phaseStart = Clock::now();
    rate = 0, lastSeconds = 0, lastPercent = 0;
    Draw(0.0f, true);
  } else if ((ev.kind == ProgressEvent::Progress || ev.kind == ProgressEvent::RemainingTime) &&
             ev.percent >= 0) {
    Draw(ev.percent, false);
  }
}

void ProgressBar::Draw(float percent, bool force) {
  const auto now = Clock::now();
  if (!force && drawn && now - lastDraw < std::chrono::milliseconds(100)) return;
  lastDraw = now;
  drawn = true;
  const float p = std::min(100.0f, std::max(0.0f, percent));
  shown = p;
  // The rate is smoothed over samples at least half a second apart, so that a fast start or a
  // slow first block does not swing the estimate; it shows after a second of work.
  const double t = Seconds(now - phaseStart);
  if (t - lastSeconds >= 0.5 && p > lastPercent) {
    const double sample = (p - lastPercent) / (t - lastSeconds);
    rate = rate == 0 ? sample : 0.7 * rate + 0.3 * sample;
    lastSeconds = t, lastPercent = p;
  }
  const int width = 30;
  std::string line = "\r" + stage;
  line.resize(std::max<size_t>(line.size(), 11), ' ');
  const int fill = int(p * width / 100);
  line += " [" + std::string(size_t(fill), '#') + std::string(size_t(width - fill), '.') + "] ";
  char pct[16];
  std::snprintf(pct, sizeof pct, "%3d%%", int(p));
  line += pct;
  if (p >= 100.0f) {
    line += "  " + DurationText(Seconds(now - stageStart));
  } else if (rate > 0 && t >= 1.0) {
    const long remaining = long((100.0 - p) / rate + 0.5);
    char rem[48];
    std::snprintf(rem, sizeof rem, "  %ld:%02ld:%02ld left", remaining / 3600, remaining / 60 % 60,
                  remaining % 60);
    line += rem;
  }
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (enabled && !stage.empty()) {
    Draw(100.0f, true);
    std::fputs("\n", stderr);
    std::fflush(stderr);
  }
  stage.clear();
  drawn = false;
}

void ProgressBar::Clear() {
  if (enabled && drawn) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  stage.clear();
  drawn = false;
}

}  // namespace rg::cli
