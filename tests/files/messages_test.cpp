#include "files/messages.h"

#include "files_fixture.h"

namespace rg {
namespace {

using Messages = testing::FilesTest;

TEST_F(Messages, JournalLines) {
  Put("MENUREC.TXT", "");
  AppendJournal(0, "IOResult 2");
  AppendJournal(12345, "five digits");
  AppendJournal(0, std::string(100, 't'));
  EXPECT_EQ(ResultState, 0);
  std::string expect =
      "#0000 : IOResult 2\r\n#12345 : five digits\r\n#0000 : " + std::string(72, 't');
  EXPECT_EQ(Get("MENUREC.TXT"), expect);
  // 70 characters still fit with the line end; 71 lose the LF.
  EXPECT_EQ(JournalLine(0, std::string(70, 'x')).size(), 80u);
  EXPECT_EQ(JournalLine(0, std::string(70, 'x')).substr(78), "\r\n");
  EXPECT_EQ(JournalLine(0, std::string(71, 'x')).back(), '\r');
}

TEST_F(Messages, NoJournalNoFile) {
  ResultState = 42;
  AppendJournal(0, "lost");
  EXPECT_EQ(ResultState, 1001);
  EXPECT_FALSE(Exists("MENUREC.TXT"));
  // The journal is found in another case too.
  Put("menurec.txt", "");
  AppendJournal(0, "x");
  EXPECT_EQ(ResultState, 0);
  EXPECT_EQ(Get("menurec.txt"), "#0000 : x\r\n");
}

TEST_F(Messages, FetchServesFixedEntries) {
  ResultState = 77;
  EXPECT_EQ(MessageEntry(8).size(), 42u);
  std::string text;
  FetchMessage(8, -39, text);
  EXPECT_FALSE(text.empty());
  EXPECT_NE(text.back(), ' ');
  FetchMessage(42, 20, text);
  std::string trimmed = FetchMessage(42, -20);
  EXPECT_LT(trimmed.size(), 20u);
  EXPECT_EQ(text, trimmed + std::string(20 - trimmed.size(), ' '));
  // A request longer than an entry runs on into the next one.
  EXPECT_EQ(FetchMessage(1451, 84), MessageEntry(1451) + MessageEntry(1452));
  // Every number the converter uses has a text; any other number is blank.
  for (int16_t n :
       {1, 3, 8, 15, 26, 28, 42, 58, 65, 476, 663, 1451, 1452, 1505, 1950, 2029, 2323, 2463}) {
    EXPECT_FALSE(FetchMessage(n, -39).empty()) << n;
    EXPECT_LE(FetchMessage(n, -42).size(), 39u) << n;
  }
  EXPECT_EQ(FetchMessage(9, -39), "");
  EXPECT_EQ(FetchMessage(9, 39), std::string(39, ' '));
  EXPECT_EQ(FetchMessage(-5, 10), std::string(10, ' '));
  EXPECT_EQ(FetchMessage(1, 300).size(), 255u);
  EXPECT_EQ(ResultState, 77);
}

TEST_F(Messages, BoxesUnderSilentMode) {
  SilentMode = true;
  ShowMessageText("Note!");
  ShowMessageNumber(10000 + 1001);
  ShowMessageNumber(8);
  ShowErrorText("bad");
  answer = IdNo;
  EXPECT_TRUE(AskQuestion("Go on?"));
  bool a = false;
  EXPECT_TRUE(AskMessage(2323, a));
  EXPECT_TRUE(a);
  EXPECT_TRUE(boxes.empty());

  SilentMode = false;
  uint32_t beeps = PlatformBeepCount();
  ShowMessageNumber(10000 + 1001);
  ShowMessageNumber(10000 + 2);
  ShowMessageText("plain");
  EXPECT_FALSE(AskQuestion("Go on?"));
  answer = IdYes;
  EXPECT_TRUE(AskMessage(15, a));
  EXPECT_EQ(PlatformBeepCount() - beeps, 6u * 4);  // two error boxes, two questions ending in "?"
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[0], "Error| File-Error IOResult=1001|4144");
  EXPECT_EQ(boxes[1], "Error| File-Error IOResult=  2|4144");
  EXPECT_EQ(boxes[2], "KOTU|plain|4144");
  EXPECT_EQ(boxes[3], "KOTU|Go on?|4148");
  EXPECT_EQ(boxes[4], "KOTU|" + FetchMessage(15, -39) + "|4148");
  // A box that cannot be shown counts as no.
  SetMessageBoxRecorder({});
  EXPECT_FALSE(AskQuestion("Really?"));
}

TEST_F(Messages, StringHelpers) {
  std::string s = "abz{AZ`-\xe4";
  UpperCaseString(s);
  EXPECT_EQ(s, "ABZ{AZ`-\xe4");
  EXPECT_EQ(BlankString(0), "");
  EXPECT_EQ(BlankString(3), "   ");
  EXPECT_EQ(BlankString(300).size(), 255u);
}

}  // namespace
}  // namespace rg
