#include "display/display.h"

#include <cmath>

#include "display/text.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {

int16_t DisplayWidth = 1024;
int16_t DisplayHeight = 768;

void SetDisplayArea(int16_t width, int16_t height) {
  DisplayWidth = width;
  DisplayHeight = height;
}

namespace {

ProgressObserver& Observer() {
  static ProgressObserver observer;
  return observer;
}
int32_t ProgressTotal = 0;

void Notify(ProgressEvent::Kind kind, int32_t done, const std::string& text,
            float remaining = -1.0f) {
  ProgressObserver& obs = Observer();
  if (!obs) return;
  ProgressEvent ev;
  ev.kind = kind;
  ev.total = ProgressTotal;
  ev.done = done;
  if (ProgressTotal > 0 &&
      (kind == ProgressEvent::Progress || kind == ProgressEvent::RemainingTime))
    ev.percent = static_cast<float>(static_cast<double>(done) * 100.0 / ProgressTotal);
  ev.remainingSeconds = remaining;
  ev.text = text;
  obs(ev);
}

// Pending window messages: the only one this system can receive is the quit signal.
void DispatchMessages() {
  if (FaultHit(FaultKind::Poll)) RequestQuit();  // a test's fault point (never set in a real run)
  if (QuitRequested()) EndProcess(255);
}

}  // namespace

void SetProgressObserver(ProgressObserver observer) { Observer() = std::move(observer); }

int32_t StartProgress(int32_t total) {
  ProgressTotal = total;
  Notify(ProgressEvent::Start, 0, {});
  return total;
}

void ReportProgress(int32_t done) { Notify(ProgressEvent::Progress, done, {}); }

bool ProgressObserved() { return bool(Observer()); }

void AdvanceProgressBar(int32_t done) { Notify(ProgressEvent::Progress, done, {}); }

void ReportProgressWithRemainingTime(int32_t done, int32_t total, uint32_t startTick,
                                     int32_t& lastPercent) {
  ReportProgress(done);
  if (done <= 1) return;
  // A zero or negative total would divide by zero: nothing to estimate.
  if (total <= 0) return;
  // done * 100 in 32-bit arithmetic (wraps), the quotient in single precision.
  int32_t product = static_cast<int32_t>(static_cast<uint32_t>(done) * 100u);
  float percent = static_cast<float>(static_cast<long double>(product) / total);
  float rounded = std::nearbyint(percent);
  if (!(rounded > static_cast<float>(lastPercent))) return;
  lastPercent = rounded >= 2147483647.0f ? 2147483647 : static_cast<int32_t>(rounded);
  uint32_t elapsed = TickCount() - startTick;
  float remaining = static_cast<float>(static_cast<long double>(elapsed) / percent / 10.0L -
                                       static_cast<long double>(elapsed / 1000u));
  std::string text;
  // An estimate too large for the hour field (percent near 0) shows no time.
  if (remaining > 5.0f && remaining < 2147483647.0f) {
    auto twoDigits = [](int32_t v) {
      std::string s = FormatShortInt(v, 0);
      return s.size() == 1 ? "0" + s : s;
    };
    // Each step in extended precision, the remainder stored back in single precision.
    int32_t hours = static_cast<int32_t>(std::trunc(static_cast<long double>(remaining) / 3600.0L));
    remaining = static_cast<float>(static_cast<long double>(remaining) - hours * 3600.0L);
    int32_t minutes = static_cast<int32_t>(std::trunc(static_cast<long double>(remaining) / 60.0L));
    remaining = static_cast<float>(static_cast<long double>(remaining) - minutes * 60.0L);
    int32_t seconds = static_cast<int32_t>(std::trunc(remaining));
    text = "Restzeit=" + twoDigits(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(seconds);
    Notify(ProgressEvent::RemainingTime, done, text,
           static_cast<float>(hours) * 3600.0f + static_cast<float>(minutes) * 60.0f +
               static_cast<float>(seconds));
  } else {
    text = std::string(17, ' ');
    Notify(ProgressEvent::RemainingTime, done, text, -1.0f);
  }
  ShowStatusText(1, 2, text, false, StatusTextColour, StatusBackColour);
}

bool PollAbort() {
  DispatchMessages();
  return false;
}

void ShowStatusText(int16_t, int16_t, const std::string& text, bool, int16_t, int16_t) {
  Notify(ProgressEvent::StatusText, 0, text.size() > 255 ? text.substr(0, 255) : text);
}

void ShowStatusLine(int16_t, const std::string& text, int16_t, int16_t) {
  Notify(ProgressEvent::StatusLine, 0, text.size() > 255 ? text.substr(0, 255) : text);
}

void TakeMenuBar() {}
void DrawMenuBar(int16_t) {}
void RestoreMenuBar() { DrawMenuBar(0); }
void RedrawDisplay(const std::string&, uint8_t) {}
void RedrawDisplay(const std::string&, uint8_t, float, float, float, float) {}

void Pause(uint16_t milliseconds) {
  if (milliseconds <= 10) return;
  // Waits until more than the given time has passed on the tick counter. Differences are taken
  // in 32-bit arithmetic, so a wrap of the counter does not end the wait early. Sleeps instead of
  // spinning and, like the original busy loop, dispatches nothing meanwhile.
  const uint32_t start = TickCount();
  for (;;) {
    uint32_t elapsed = TickCount() - start;
    if (elapsed > milliseconds) return;
    SleepMilliseconds(milliseconds - elapsed + 1);
  }
}

void WaitForMouseRelease() {
  Pause(20);
  DispatchMessages();
}

uint32_t TickCount() { return PlatformTickCount(); }

uint8_t LayerColour(int16_t layer) {
  // Sixteen palette colours, black (0) left out.
  int32_t n = layer < 0 ? -static_cast<int32_t>(layer) : layer;
  return static_cast<uint8_t>(1 + n % 15);
}

}  // namespace rg
