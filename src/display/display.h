#pragma once
// Progress, cancel, status and redraw hooks. There is no drawing surface: the hooks keep their
// arguments and their place in the callers' order of work; an optional observer (a front end's
// progress bar) may watch them. A batch run installs no observer and prints nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace rg {

// Display area (set by the process entry to 1024 x 768; nothing draws on this system).
extern int16_t DisplayWidth;
extern int16_t DisplayHeight;
void SetDisplayArea(int16_t width, int16_t height);

// Observer of the progress hooks.
struct ProgressEvent {
  enum Kind { Start, Progress, StatusText, StatusLine, RemainingTime } kind = Start;
  int32_t total = 0;               // of the last StartProgress
  int32_t done = 0;                // Progress / RemainingTime
  float percent = -1.0f;           // done * 100 / total when total > 0, else -1
  float remainingSeconds = -1.0f;  // RemainingTime: the estimate, -1 when none (5 s or less)
  std::string text;                // StatusText / StatusLine / RemainingTime text
};
using ProgressObserver = std::function<void(const ProgressEvent&)>;
void SetProgressObserver(ProgressObserver observer);  // empty function removes it

int32_t StartProgress(int32_t total);
void ReportProgress(int32_t done);
// Whether an observer listens: a loop of reports may be skipped when none does.
bool ProgressObserved();
void AdvanceProgressBar(int32_t done);
void ReportProgressWithRemainingTime(int32_t done, int32_t total, uint32_t startTick,
                                     int32_t& lastPercent);
// Dispatches pending messages: a quit signal ends the process with exit code 255. Returns false.
bool PollAbort();
void ShowStatusText(int16_t column, int16_t row, const std::string& text, bool highlight,
                    int16_t colour, int16_t backColour);
// The colours of the status texts: the text colour on the background of the remaining time,
// file failures and the rasteriser, or on the background of the running counts (faces written,
// spikes removed).
inline constexpr int16_t StatusTextColour = 274;
inline constexpr int16_t StatusBackColour = 260;
inline constexpr int16_t StatusCountBackColour = 261;
void ShowStatusLine(int16_t line, const std::string& text, int16_t colour, int16_t backColour);
void TakeMenuBar();
void DrawMenuBar(int16_t position);
void RestoreMenuBar();
void RedrawDisplay(const std::string& vectorFile, uint8_t viewMode);
void RedrawDisplay(const std::string& vectorFile, uint8_t viewMode, float xLow, float yLow,
                   float xHigh, float yHigh);
void Pause(uint16_t milliseconds);  // 10 or less returns at once; else waits > ms ticks
void WaitForMouseRelease();
uint32_t TickCount();
uint8_t LayerColour(int16_t layer);

}  // namespace rg
