/*
 * Turns message numbers into fixed-width catalogue texts, shows them in warning boxes with beeps,
 * and appends numbered lines to the journal file. The calls that take a number build their text
 * first and then use the same box helper as the calls that take a text. The shared SilentMode
 * switch suppresses the boxes and answers questions with yes, but does not stop the journal.
 * Journal writing goes through the guarded file operations, which can journal a failure
 * themselves, so a shared flag keeps nested calls from recursing.
 */
#include "files/messages.h"

#include <cstdio>
#include <cstdlib>

#include "display/display.h"
#include "display/text.h"
#include "files/channels.h"
#include "platform/globals.h"
#include "platform/platform.h"

namespace rg {

namespace {

// The product's own catalogue texts (entries of 42 bytes, blank padded).
struct CatalogueText {
  int16_t number;
  const char* text;
};
// Searched from the top by number, so gaps are harmless and a repeated number would yield only its
// first text.
constexpr CatalogueText Catalogue[] = {
    {1, "Unknown kind of file"},
    {3, "Invalid file open type"},
    {8, "File could not be written completely!"},
    {15, "Skip them and go on?"},
    {26, "Unsupported BMP file"},
    {28, "Error in the image data"},
    {42, "No relief present"},
    {58, "Unreadable number in NC program"},
    {65, "Relief too large (max 16384)"},
    {476, "cells changed"},
    {663, "Reading DIN/ISO program ..."},
    {1451, "The program contains no"},
    {1452, "drawable tool path."},
    {1505, "Unreadable lines skipped"},
    {1950, "please wait"},
    {2029, "Drawing vectors"},
    {2323, "The program contains K words."},
    {2463, "Please check the point list."},
};

constexpr uint32_t StyleOk = 48;     // OK button, warning icon
constexpr uint32_t StyleYesNo = 52;  // Yes and No buttons, warning icon

// Level 0: two series of three beeps.
void AttentionSignal() {
  for (int series = 0; series < 2; ++series) {
    PlatformBeep();
    Pause(2);
    PlatformBeep();
    Pause(5);
    PlatformBeep();
  }
}

// Looks at the very last character, so a text still padded with blanks does not count. The empty
// test comes first because back() on an empty string is undefined.
bool EndsInMark(const std::string& text) {
  return !text.empty() && (text.back() == '!' || text.back() == '?');
}

bool CountsAsYes(int answer) {
  return answer == IdOk || answer == IdYes || answer == IdAbort || answer == IdIgnore;
}

int ShowBox(const std::string& caption, const std::string& text, uint32_t style) {
  return PlatformMessageBox(caption, text, style | MbIconWarning | MbSystemModal);
}

bool InJournal = false;  // a failure while writing the journal is not journalled again

}  // namespace

std::string MessageEntry(int16_t number) {
  // Starting from 42 blanks keeps the length fixed: number 42, "No relief present", gives 17
  // characters and 25 blanks.
  std::string entry(static_cast<size_t>(MessageEntryBytes), ' ');
  for (const CatalogueText& t : Catalogue) {
    if (t.number == number) {
      std::string s = t.text;
      entry.replace(0, std::min(s.size(), entry.size()), s.substr(0, entry.size()));
      break;
    }
  }
  return entry;
}

// Example: number 1451 with length 60 takes all 42 bytes of entry 1451 and the first 18 of entry
// 1452. With length -39 it takes 39 bytes of entry 1451 and drops the trailing blanks, leaving 23
// characters.
void FetchMessage(int16_t number, int16_t length, std::string& text) {
  // |length| bytes from byte 42 * number of the catalogue; a request longer than one entry runs
  // on into the following entries. The length byte caps the text at 255.
  int32_t want = std::abs(static_cast<int32_t>(length));
  if (want > 255) want = 255;
  text.clear();
  int32_t n = number;
  int32_t offset = 0;
  while (static_cast<int32_t>(text.size()) < want) {
    std::string entry = n >= 0 && n <= 32767 ? MessageEntry(static_cast<int16_t>(n))
                                             : std::string(MessageEntryBytes, ' ');
    int32_t take =
        std::min<int32_t>(want - static_cast<int32_t>(text.size()), MessageEntryBytes - offset);
    text.append(entry, static_cast<size_t>(offset), static_cast<size_t>(take));
    offset = 0;
    ++n;
  }
  if (length < 0) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
}

std::string FetchMessage(int16_t number, int16_t length) {
  std::string text;
  FetchMessage(number, length, text);
  return text;
}

void ShowMessageText(const std::string& text) {
  if (SilentMode) return;
  WaitForMouseRelease();
  if (EndsInMark(text)) AttentionSignal();
  ShowBox(BoxCaption, text, StyleOk);
}

bool AskQuestion(const std::string& text) {
  // An unattended run must not block: the question is answered yes at once.
  if (SilentMode) return true;
  WaitForMouseRelease();
  if (EndsInMark(text)) AttentionSignal();
  return CountsAsYes(ShowBox(BoxCaption, text, StyleYesNo));
}

bool AskMessage(int16_t number, bool& answer) {
  // The negative length strips the padding, so a closing question mark is the last character and
  // AskQuestion gives the signal.
  answer = AskQuestion(FetchMessage(number, -39));
  return answer;
}

void ShowMessageNumber(int32_t number) {
  if (SilentMode) return;
  std::string text;
  // Numbers above 10000 carry an I/O code instead of a catalogue number: 10005 shows code 5,
  // padded to three places.
  if (number <= 10000) {
    FetchMessage(static_cast<int16_t>(number), -39, text);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%3ld", static_cast<long>(number) - 10000L);
    text = std::string(" File-Error IOResult=") + buf;
  }
  if (text.size() > 40) text.resize(40);
  AttentionSignal();
  ShowBox(ErrorCaption, text, StyleOk);
}

void ShowErrorText(const std::string& text) {
  if (SilentMode) return;
  AttentionSignal();
  ShowBox(ErrorCaption, text, StyleOk);
}

// The "#0012 : " prefix takes 8 characters and the line break 2, so with a four-digit number a
// text of up to 70 characters fits the limit of 80 whole.
std::string JournalLine(int32_t number, const std::string& text) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04ld", static_cast<long>(number));
  std::string line = std::string("#") + buf + " : " + text + "\r\n";
  if (line.size() > 80) line.resize(80);
  return line;
}

void AppendJournal(int32_t number, const std::string& text) {
  std::string line = JournalLine(number, text);
  ResultState = 0;
  if (InJournal) return;
  // Set before the first file call, because a failure in any of them may lead back into this
  // function.
  InJournal = true;
  FileRecord journal;
  BindFile(journal, JournalFileName);
  // With a record size of 1, the file size, the seek position and the write count below are all in
  // bytes.
  OpenRecordFile(journal, 1, 2);
  if (ResultState != StateOpenFailed && IsFileOpen(journal)) {
    // Moves behind the last byte, so earlier lines are kept.
    SeekFile(journal, FileSizeRecords(journal));
    BlockWrite(journal, line.data(), static_cast<int32_t>(line.size()));
    CloseFileRecord(journal);
  }
  InJournal = false;
}

std::string BlankString(int n) {
  if (n < 0) n = 0;
  if (n > 255) n = 255;
  return std::string(static_cast<size_t>(n), ' ');
}

void UpperCaseString(std::string& text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

}  // namespace rg
