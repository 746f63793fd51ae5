/*
 * Writes random version-4 UUID texts and checks and lower-cases UUID texts given to it. Both
 * directions share the 36-character layout with hyphens at 8, 13, 18 and 23.
 */
#include "base/uuid.h"

#include <stdint.h>

#include "base/rand_util.h"

namespace base {

namespace {

void AppendLowerHex(uint64_t value, int digits, std::string* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Goes from the top digit down, keeping leading zeros: 0x2A with 4 digits gives "002a".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(kDigits[(value >> shift) & 0xF]);
}

bool IsHyphenPosition(size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

}  // namespace

std::string GenerateRandomUuidString() {
  uint64_t words[2];
  FillRandomBytes(words, sizeof(words));
  const uint64_t w0 = words[0];
  const uint64_t w1 = words[1];
  std::string text;
  text.reserve(36);
  AppendLowerHex(w0 >> 32, 8, &text);
  text.push_back('-');
  AppendLowerHex((w0 >> 16) & 0xFFFF, 4, &text);
  text.push_back('-');
  // Twelve random bits stay below the fixed digit 4: 0xABC becomes "4abc".
  AppendLowerHex((w0 & 0x0FFF) | 0x4000, 4, &text);  // Version 4.
  text.push_back('-');
  // Clearing the top two bits and setting the highest leaves 8, 9, a or b as first digit: 0xFFFF
  // becomes 0xBFFF.
  AppendLowerHex(((w1 >> 48) & 0x3FFF) | 0x8000, 4, &text);  // Variant 10.
  text.push_back('-');
  AppendLowerHex(w1 & 0xFFFFFFFFFFFFull, 12, &text);
  return text;
}

std::string ParseUuidString(std::string_view text, bool lower_case_only) {
  if (text.size() != 36)
    return std::string();
  std::string result(text);
  for (size_t i = 0; i < result.size(); ++i) {
    char& c = result[i];
    if (IsHyphenPosition(i)) {
      if (c != '-')
        return std::string();
      continue;
    }
    // Lower-case digits pass in both modes.
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
      continue;
    if (!lower_case_only && c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
      continue;
    }
    return std::string();
  }
  return result;
}

std::string ParseUuidStringCaseInsensitive(std::string_view text) {
  return ParseUuidString(text, /*lower_case_only=*/false);
}

}  // namespace base
