// Conversions between numbers and text: decimal text of integers, the
// shortest round-trip and fixed-precision text of doubles, strict decimal and
// hexadecimal parsing, hex encoding and decoding of bytes, and byte counts in
// powers of 1024.
#ifndef BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
#define BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string NumberToString(int value);
std::string NumberToString(unsigned int value);
std::string NumberToString(long value);
std::string NumberToString(unsigned long value);
std::string NumberToString(long long value);
std::string NumberToString(unsigned long long value);
// The shortest text that reads back to `value`: plain notation for
// 1e-6 <= |value| < 1e12, else "1e+21" style. Empty for NaN and infinities.
std::string NumberToString(double value);

std::wstring NumberToWString(int value);
std::wstring NumberToWString(unsigned int value);
std::wstring NumberToWString(unsigned long value);
std::wstring NumberToWString(unsigned long long value);

// `value` rounded to exactly `digits` decimals (at most 100), in plain
// notation. Empty for NaN, infinities and magnitudes of 1e60 or more.
std::string NumberToStringWithFixedPrecision(double value, int digits);

// Strict parsing: true only for an optional sign and decimal digits with
// nothing before or after, in range. `*output` is always written: the value
// parsed up to the first stray character, the type's limit on overflow, 0
// when no digit was read.
bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToInt64(std::string_view input, int64_t* output);
bool StringToUint64(std::string_view input, uint64_t* output);

// As StringToInt, base 16, with an optional "0x" or "0X" after the sign.
bool HexStringToInt(std::string_view input, int* output);

// Two hex digits per byte, upper- and lower-case.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncodeLower(std::span<const uint8_t> bytes);

// Appends the bytes of a non-empty, even-length hex text; false at the first
// invalid pair (earlier bytes stay appended).
bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output);
// Decodes into `output`, whose length must be half the text's; false at the
// first invalid pair (earlier bytes stay written).
bool HexStringToSpan(std::string_view input, std::span<uint8_t> output);

// The value of a character already known to be a hex digit.
int HexDigitToInt(char c);

// Appends "1KiB", "1536B (1.500KiB)", "1000B" style text for a count from 1
// to 2^63 - 1.
void FormatByteCount(std::string* output, int64_t count);
// The byte count text ("0B" for zero); `count` must not be negative.
std::string ByteCountToString(int64_t count);
// The same into a standard stream (tests; stream_operators.cc).
std::ostream& ByteCountToStream(std::ostream& out, int64_t count);

}  // namespace base

#endif  // BASE_STRINGS_STRING_NUMBER_CONVERSIONS_H_
