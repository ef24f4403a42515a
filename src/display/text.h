#pragma once
// Text helpers whose output goes into exported files: caption, date stamp, number texts.
#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace rg {

inline constexpr const char* ProductWord = "KOTU";

std::string ProductCaption();  // "KOTU - " + tagline, at most 255 characters
std::string DateTimeText();    // "dd.mm.yy  hh:mm h " (18 characters), local time now
std::string DateTimeText(const LocalDateTime& when);
std::string FormatFixed(uint8_t width, uint8_t decimals, float value);  // at most 20 characters
std::string FormatShortInt(int32_t value, int16_t width);  // low 16 bits, at most 10 characters
std::string FormatInt(int32_t value, int16_t width);       // at most 10 characters

}  // namespace rg
