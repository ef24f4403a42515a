/*
 * Checks number and date texts, progress events, remaining-time texts, pauses and quit handling
 * against fixed expectations. Progress is checked by installing an observer that collects events
 * in a local vector, calling the reporting functions, then removing the observer before the vector
 * goes out of scope. The tests share process-wide state (the observer, TickOffset, ResultState),
 * so a test that changes it puts it back for the next. Quit handling ends the process and
 * therefore runs in child processes.
 */
#include "display/display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <vector>

#include "display/text.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {
namespace {

TEST(Text, FormatFixedTable) {
  struct Case {
    uint8_t width, decimals;
    float value;
    const char* text;
  } cases[] = {
      {0, 4, 12.5f, "12.5000"},
      {0, 4, -0.25f, "-0.2500"},
      {0, 4, 0.0f, "0.0000"},
      {0, 4, 123456.789f, "123456.7891"},  // the float is 123456.7890625
      {0, 3, 2.5f, "2.5"},
      {0, 3, 2.0f, "2"},
      {0, 3, 2.10f, "2.1"},
      {0, 3, 2.05f, "2.05"},
      {0, 3, -2.0f, "-2"},
      {0, 3, 0.001f, "0.001"},
      {0, 3, 123456.0f, "123456"},
      {0, 3, 1234567.0f, "1234567.0"},  // trimming looks at fixed places of a 10-character text
      {3, 3, 1.5f, "1.500"},            // equal width and decimals: no trimming
      {1, 2, 1.5f, "1.50"},
      {8, 3, 12.5f, "  12.500"},
      {8, 3, -123456.5f, "-123456."},  // width 8 cuts to 8 characters
      {5, 2, 3.14159f, " 3.14"},
      {4, 2, -123.456f, "-123.46"},  // grows to the left
      {0, 1, 0.25f, "0.3"},          // an exact half rounds away from zero
      {0, 1, -0.25f, "-0.3"},
      {0, 4, 1e30f, "1000000015047466219876688855040.0000"},
  };
  // The expectation is cut to 20 characters, which matters only for the 1e30 row: its text must
  // come out as 10000000150474662198.
  for (const Case& c : cases)
    EXPECT_EQ(FormatFixed(c.width, c.decimals, c.value), std::string(c.text).substr(0, 20))
        << int(c.width) << "," << int(c.decimals) << "," << c.value;
}

TEST(Text, IntegerTexts) {
  // The value is reduced to 16 signed bits first: 70000 - 65536 = 4464, and 32768 becomes -32768
  // below.
  EXPECT_EQ(FormatShortInt(70000, 0), "4464");
  EXPECT_EQ(FormatShortInt(-7, 4), "  -7");
  EXPECT_EQ(FormatShortInt(32768, 0), "-32768");
  EXPECT_EQ(FormatShortInt(5, -3), "5");
  EXPECT_EQ(FormatShortInt(12, 1), "12");
  EXPECT_EQ(FormatInt(70000, 0), "70000");
  EXPECT_EQ(FormatInt(-2147483647 - 1, 0), "-214748364");  // cut to 10 characters
  // Padding to width 30 puts 28 blanks before the digits, so the cut to 10 characters leaves
  // blanks alone.
  EXPECT_EQ(FormatInt(42, 30), "          ");
}

TEST(Text, CaptionAndDate) {
  std::string caption = ProductCaption();
  EXPECT_EQ(caption.substr(0, 7), "KOTU - ");
  EXPECT_GT(caption.size(), 10u);
  EXPECT_EQ(DateTimeText(LocalDateTime{2024, 3, 5, 14, 7, 0}), "05.03.24  14:07 h ");
  EXPECT_EQ(DateTimeText(LocalDateTime{2009, 12, 31, 0, 0, 59}), "31.12.09  00:00 h ");
  EXPECT_EQ(DateTimeText().size(), 18u);
}

TEST(Hooks, ProgressHooksAndObserver) {
  std::vector<ProgressEvent> events;
  SetProgressObserver([&](const ProgressEvent& e) { events.push_back(e); });
  EXPECT_EQ(StartProgress(0), 0);
  EXPECT_EQ(StartProgress(-5), -5);
  EXPECT_EQ(StartProgress(200), 200);
  ReportProgress(50);
  ShowStatusText(1, 2, "status", false, 274, 260);
  SetProgressObserver({});
  ReportProgress(60);
  // Three starts, one report and one status text make five; the report of 60 came after the
  // observer was removed and must not be counted.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[3].kind, ProgressEvent::Progress);
  EXPECT_FLOAT_EQ(events[3].percent, 25.0f);
  EXPECT_EQ(events[4].text, "status");
}

TEST(Hooks, RemainingTime) {
  std::vector<std::string> shown;
  SetProgressObserver([&](const ProgressEvent& e) {
    if (e.kind == ProgressEvent::StatusText) shown.push_back(e.text);
  });
  // Carries the last whole percentage from call to call; an unchanged percentage shows nothing, so
  // it is set back to 0 before each independent case.
  int32_t last = 0;
  uint32_t now = TickCount();
  ReportProgressWithRemainingTime(1, 1000, now - 100000, last);
  EXPECT_EQ(last, 0);
  // 50 % after 100 s: 200 s in all, 100 s left.
  ReportProgressWithRemainingTime(500, 1000, now - 100000, last);
  EXPECT_EQ(last, 50);
  ReportProgressWithRemainingTime(504, 1000, now - 100000, last);  // still 50 %: nothing new
  // 60 % after 1 s: under 5 s left, the field is blanked.
  ReportProgressWithRemainingTime(600, 1000, TickCount() - 1000, last);
  EXPECT_EQ(last, 60);
  // 10 % after 4000 s: ten hours left.
  last = 0;
  // 4000 s for a tenth means 40000 s in all, so 36000 s are left.
  ReportProgressWithRemainingTime(10, 100, TickCount() - 4000000u, last);
  // A total of 0 has no estimate.
  last = 0;
  ReportProgressWithRemainingTime(10, 0, now, last);
  EXPECT_EQ(last, 0);
  SetProgressObserver({});
  // The 17 blanks are as long as "Restzeit=00:01:40", so they cover the earlier text completely.
  EXPECT_EQ(shown, (std::vector<std::string>{"Restzeit=00:01:40", std::string(17, ' '),
                                             "Restzeit=10:00:00"}));
}

// Measures with the steady clock, so shifting TickOffset cannot distort the result.
double MillisecondsOf(uint16_t ms) {
  auto t0 = std::chrono::steady_clock::now();
  Pause(ms);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST(Hooks, PauseWaitsOnTheTickCounter) {
  // 10 ms must return at once, while 11 ms is the first length really waited.
  EXPECT_LT(MillisecondsOf(10), 5.0);
  EXPECT_GE(MillisecondsOf(11), 11.0);
  // The counter wraps 5 ms into the wait: the wait still runs its full length.
  uint32_t raw = PlatformTickCount() - TickOffset;
  // Puts the counter at 2^32 - 5, in unsigned arithmetic that wraps by definition.
  TickOffset = 0u - raw - 5u;
  EXPECT_GE(MillisecondsOf(40), 40.0);
  TickOffset = 0;
}

TEST(Hooks, PollAbortWithoutQuitReturnsAtOnce) {
  // A nonzero value shows whether polling overwrites the state.
  ResultState = 17;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) ASSERT_FALSE(PollAbort());
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
  EXPECT_EQ(ResultState, 17);
  ResultState = 0;
  WaitForMouseRelease();
  EXPECT_EQ(LayerColour(3), LayerColour(3));
}

TEST(HooksDeathTest, QuitSignalEndsAtNextPoll) {
  // This style runs the child from a fresh start of the test program, not from a bare fork that
  // would inherit only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 255 must come from PollAbort, since returning from it would reach _Exit(0); the text
  // on stderr proves that both signals let the code run on.
  EXPECT_EXIT(
      {
        InstallQuitHandlers();
        std::raise(SIGTERM);  // only sets the flag
        std::raise(SIGHUP);
        std::fputs("still running", stderr);
        PollAbort();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "still running");
  // The wait for the mouse must notice a pending quit as well.
  EXPECT_EXIT(
      {
        InstallQuitHandlers();
        std::raise(SIGINT);
        WaitForMouseRelease();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace rg
