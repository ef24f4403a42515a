#pragma once
// Progress, cancel, status and redraw hooks. There is no drawing surface: the hooks keep their
// arguments and their place in the callers' order of work; an optional observer (a front end's
// progress bar) may watch them. A batch run installs no observer and prints nothing.
#include <cstdint>
#include <functional>
#include <string>

namespace rg {

// Display area (set by the process entry to 1024 x 768; read only by the drawing operations).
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
void ShowStatusLine(int16_t line, const std::string& text, int16_t colour, int16_t backColour);
void TakeMenuBar();
void DrawMenuBar(int16_t position);
void RestoreMenuBar();
void RedrawDisplay(const std::string& vectorFile, uint8_t viewMode);
void RedrawDisplay(const std::string& vectorFile, uint8_t viewMode, float xLow, float yLow,
                   float xHigh, float yHigh);
void Pause(uint16_t milliseconds);  // 10 or less returns at once; else waits > ms ticks
void WaitForMouseRelease();
void ClearKeyQueue();
uint32_t TickCount();
uint8_t LayerColour(int16_t layer);

// Drawing operations: no visible result and no other effect.
void SelectPen(uint8_t mixMode, int16_t colour);
void SelectBrush(int16_t colour, bool hatched);
void FillRectangle(int16_t x1, int16_t y1, int16_t x2, int16_t y2);
void SetPixel(int16_t x, int16_t y, int16_t colour);
void DrawPolyline(const int16_t* xy, int32_t pointCount);
void DrawPolygon(const int16_t* xy, int32_t pointCount);
void DrawTextAt(int16_t x, int16_t y, const std::string& text);
void DisplayMoveTo(float x, float y, float z);  // world coordinates
void DisplayLineTo(float x, float y, float z);
void CopyBitmapRow(int16_t x, int16_t y, const uint8_t* pixels, int32_t count);
void ClearDrawingArea();
void RedrawVectorFile(const std::string& vectorFile);
void RedrawRelief();

}  // namespace rg
