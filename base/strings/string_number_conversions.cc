/*
 * Writes integers as decimal text, parses decimal and hexadecimal text, and converts bytes to and
 * from hex. The public functions are thin: IntToText serves every NumberToString and
 * NumberToWString here, ParseInteger every StringTo function and HexStringToInt, and DoHexEncode
 * and DecodeHexPair the byte conversions. DigitValue is the one place that says which characters
 * are digits. The parsers keep going where they can, so that `*output` is useful even when they
 * return false.
 */
#include "base/strings/string_number_conversions.h"

#include <limits>
#include <type_traits>

#include "base/check.h"
#include "base/strings/string_util.h"

namespace base {

namespace {

template <typename String, typename Int>
String IntToText(Int value) {
  using Unsigned = std::make_unsigned_t<Int>;
  using Char = typename String::value_type;
  // Enough for 64-bit values with a sign.
  Char buffer[24];
  // Digits come out lowest first, so the buffer is filled from its end backwards and the text
  // starts at `p`.
  Char* const end = buffer + std::size(buffer);
  Char* p = end;
  // For an int of -2147483648 the magnitude is 2147483648, which fits the unsigned type but not
  // int.
  const bool negative = value < 0;
  // Negating in the unsigned type keeps the most negative value exact.
  Unsigned magnitude =
      negative ? static_cast<Unsigned>(0) - static_cast<Unsigned>(value)
               : static_cast<Unsigned>(value);
  // The body runs at least once, so zero gives "0" and not an empty text.
  do {
    *--p = static_cast<Char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative)
    *--p = '-';
  return String(p, end);
}

// The value of a digit in base 10 or 16, or -1 for any other character; letters count in base 16
// only.
int DigitValue(char c, int base) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (base == 16) {
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
  }
  return -1;
}

template <typename Int, int kBase>
bool ParseInteger(std::string_view input, Int* output) {
  constexpr Int kMax = std::numeric_limits<Int>::max();
  constexpr Int kMin = std::numeric_limits<Int>::min();
  // Leading whitespace is skipped but spoils the result: " 42" writes 42 and returns false.
  bool valid = true;
  size_t i = 0;
  while (i < input.size() && IsAsciiWhitespace(input[i])) {
    valid = false;
    ++i;
  }
  if (i == input.size()) {
    *output = 0;
    return false;
  }
  bool negative = false;
  if (input[i] == '-') {
    // An unsigned type refuses any minus sign, even in "-0", and writes 0.
    if constexpr (!std::is_signed_v<Int>) {
      *output = 0;
      return false;
    }
    negative = true;
    ++i;
  } else if (input[i] == '+') {
    ++i;
  }
  if (i == input.size()) {
    *output = 0;
    return false;
  }
  // The prefix counts only when something follows it. A bare "0x" is read as the digit 0 and a
  // stray "x", which writes 0 and returns false.
  if (kBase == 16 && input.size() - i >= 3 && input[i] == '0' &&
      (input[i + 1] == 'x' || input[i + 1] == 'X')) {
    i += 2;
  }

  Int value = 0;
  for (size_t first = i; i < input.size(); ++i) {
    const int digit = DigitValue(input[i], kBase);
    if (digit < 0) {
      *output = value;
      return false;
    }
    const Int digit_value = static_cast<Int>(digit);
    // The first digit always fits, so the limits are tested from the second one on.
    if (i != first) {
      if (!negative) {
        // Tested before multiplying, since signed overflow is undefined. For int in base 10 the
        // bounds are 214748364 and 7: "2147483647" passes, and "2147483648" writes the maximum and
        // returns false.
        if (value > kMax / kBase ||
            (value == kMax / kBase && digit_value > kMax % kBase)) {
          *output = kMax;
          return false;
        }
      } else if constexpr (std::is_signed_v<Int>) {
        // kMin % kBase is zero or negative.
        if (value < kMin / kBase ||
            (value == kMin / kBase && -digit_value < kMin % kBase)) {
          *output = kMin;
          return false;
        }
      }
    }
    // Negative numbers are built downwards, because the minimum has no positive counterpart to
    // negate.
    value = negative ? static_cast<Int>(value * kBase - digit_value)
                     : static_cast<Int>(value * kBase + digit_value);
  }
  *output = value;
  return valid;
}

// `digits` must hold 16 characters, indexed by half a byte: AB picks entries 10 and 11.
std::string DoHexEncode(std::span<const uint8_t> bytes, const char* digits) {
  std::string result;
  result.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    result.push_back(digits[byte >> 4]);
    result.push_back(digits[byte & 0x0F]);
  }
  return result;
}

// Decodes the pair at `text[0..1]`; false when either is not a hex digit.
bool DecodeHexPair(std::string_view text, uint8_t* byte) {
  // Both characters are read without a length test, so callers must pass two of them.
  const int high = DigitValue(text[0], 16);
  const int low = DigitValue(text[1], 16);
  if (high < 0 || low < 0)
    return false;
  *byte = static_cast<uint8_t>(high * 16 + low);
  return true;
}

}  // namespace

std::string NumberToString(int value) {
  return IntToText<std::string>(value);
}

std::string NumberToString(unsigned int value) {
  return IntToText<std::string>(value);
}

std::string NumberToString(long value) {
  return IntToText<std::string>(value);
}

std::string NumberToString(unsigned long value) {
  return IntToText<std::string>(value);
}

std::string NumberToString(long long value) {
  return IntToText<std::string>(value);
}

std::string NumberToString(unsigned long long value) {
  return IntToText<std::string>(value);
}

std::wstring NumberToWString(int value) {
  return IntToText<std::wstring>(value);
}

std::wstring NumberToWString(unsigned int value) {
  return IntToText<std::wstring>(value);
}

std::wstring NumberToWString(unsigned long value) {
  return IntToText<std::wstring>(value);
}

std::wstring NumberToWString(unsigned long long value) {
  return IntToText<std::wstring>(value);
}

bool StringToInt(std::string_view input, int* output) {
  return ParseInteger<int, 10>(input, output);
}

bool StringToUint(std::string_view input, unsigned* output) {
  return ParseInteger<unsigned, 10>(input, output);
}

bool StringToInt64(std::string_view input, int64_t* output) {
  return ParseInteger<int64_t, 10>(input, output);
}

bool StringToUint64(std::string_view input, uint64_t* output) {
  return ParseInteger<uint64_t, 10>(input, output);
}

bool HexStringToInt(std::string_view input, int* output) {
  // The range is that of a signed int: "7FFFFFFF" is the largest text accepted, and "80000000"
  // writes the maximum and returns false.
  return ParseInteger<int, 16>(input, output);
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  return DoHexEncode(bytes, "0123456789ABCDEF");
}

std::string HexEncodeLower(std::span<const uint8_t> bytes) {
  return DoHexEncode(bytes, "0123456789abcdef");
}

bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output) {
  // Refused here, the input leaves `output` untouched; a bad pair further on does not.
  if (input.empty() || input.size() % 2 != 0)
    return false;
  output->reserve(output->size() + input.size() / 2);
  for (size_t i = 0; i < input.size(); i += 2) {
    uint8_t byte;
    if (!DecodeHexPair(input.substr(i, 2), &byte))
      return false;
    output->push_back(byte);
  }
  return true;
}

bool HexStringToSpan(std::string_view input, std::span<uint8_t> output) {
  // Evenness needs its own test, as halving rounds down: three characters would otherwise match a
  // span of one byte. Empty text is refused even for an empty span.
  if (input.empty() || input.size() % 2 != 0 ||
      input.size() / 2 != output.size()) {
    return false;
  }
  for (size_t i = 0; i < output.size(); ++i) {
    if (!DecodeHexPair(input.substr(i * 2, 2), &output[i]))
      return false;
  }
  return true;
}

int HexDigitToInt(char c) {
  // Any other character gives -1, so a caller that skips its own test would compute with that.
  return DigitValue(c, 16);
}

}  // namespace base
