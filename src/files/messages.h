#pragma once
// Numbered messages, message boxes and the journal "MENUREC.TXT".
#include <cstdint>
#include <string>

namespace rg {

constexpr int32_t MessageEntryBytes = 42;
inline constexpr const char* JournalFileName = "MENUREC.TXT";
inline constexpr const char* BoxCaption = "KOTU";
inline constexpr const char* ErrorCaption = "Error";

// The 42-byte catalogue entry of a message number: its text padded with blanks; all blanks for a
// number without a text.
std::string MessageEntry(int16_t number);

// |length| bytes of entry n (length byte |length|); a negative length drops trailing blanks.
// Never fails and never touches ResultState.
void FetchMessage(int16_t number, int16_t length, std::string& text);
std::string FetchMessage(int16_t number, int16_t length);

void ShowMessageText(const std::string& text);  // skipped under SilentMode
bool AskQuestion(const std::string& text);      // yes at once under SilentMode
bool AskMessage(int16_t number, bool& answer);
void ShowMessageNumber(int32_t number);       // > 10000: " File-Error IOResult=" + n-10000
void ShowErrorText(const std::string& text);  // skipped under SilentMode
void AppendJournal(int32_t number, const std::string& text);       // sets ResultState 0/1001/1004
std::string JournalLine(int32_t number, const std::string& text);  // the line as appended
std::string BlankString(int n);                                    // n from 0 to 255
void UpperCaseString(std::string& text);                           // a..z only

}  // namespace rg
