/*
 * Converts between wide strings and code pages, and tests, trims and rewrites wide text. The UTF-8
 * functions are the general conversions with a fixed code page, and RemoveCharsWide is
 * ReplaceCharsWide with an empty replacement. Nothing here keeps state between calls.
 */
#include "base/win/wide_string_util.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace base::win {

std::string WideToCodePage(std::wstring_view text, unsigned code_page) {
  if (text.empty())
    return std::string();
  const int length = static_cast<int>(text.size());
  // The first call only measures and the second fills the buffer. Because the length is explicit,
  // the input needs no terminator, embedded nulls are converted too, and the size counts no
  // terminator.
  const int size = ::WideCharToMultiByte(code_page, 0, text.data(), length,
                                         nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::string();
  std::string result(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), length, result.data(), size,
                        nullptr, nullptr);
  return result;
}

std::wstring CodePageToWide(std::string_view text, unsigned code_page) {
  if (text.empty())
    return std::wstring();
  const int length = static_cast<int>(text.size());
  const int size =
      ::MultiByteToWideChar(code_page, 0, text.data(), length, nullptr, 0);
  // A failed conversion gives an empty string, the same result as empty input.
  if (size <= 0)
    return std::wstring();
  std::wstring result(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), length, result.data(), size);
  return result;
}

std::string WideToUtf8(std::wstring_view text) {
  return WideToCodePage(text, CP_UTF8);
}

std::wstring Utf8ToWide(std::string_view text) {
  return CodePageToWide(text, CP_UTF8);
}

// ORs all units together and tests the sum of their bits once at the end. Empty text counts as
// ASCII.
bool IsStringASCIIWide(std::wstring_view text) {
  const wchar_t* p = text.data();
  const wchar_t* end = p + text.size();
  uint64_t all = 0;
  // Unit by unit up to a word boundary, then whole words, then the tail.
  while (p < end && reinterpret_cast<uintptr_t>(p) % sizeof(uint64_t) != 0)
    all |= static_cast<uint16_t>(*p++);
  // Four, as wchar_t has 2 bytes on Windows.
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(wchar_t);
  while (static_cast<size_t>(end - p) >= kUnitsPerWord) {
    uint64_t word;
    // memcpy reads the word without breaking the aliasing rules.
    std::memcpy(&word, p, sizeof(word));
    all |= word;
    p += kUnitsPerWord;
  }
  while (p < end)
    all |= static_cast<uint16_t>(*p++);
  // The mask keeps bits 7 to 15 of each unit: 0x007A leaves 0, while 0x00E9 leaves 0x0080 and
  // fails the test.
  return (all & 0xFF80FF80FF80FF80ull) == 0;
}

namespace {

// The range ends at 0x200A, so the zero width space 0x200B is not trimmed.
bool IsWideWhitespace(wchar_t c) {
  return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 ||
         c == 0x00A0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

wchar_t FoldAsciiLowByte(wchar_t c) {
  const unsigned char low = static_cast<unsigned char>(c & 0xFF);
  return (low >= 'A' && low <= 'Z') ? low + ('a' - 'A') : low;
}

}  // namespace

std::wstring_view TrimWhitespaceWide(std::wstring_view text,
                                     TrimPositionsWide positions) {
  size_t begin = 0;
  size_t end = text.size();
  if (positions & kTrimLeadingWide) {
    while (begin < end && IsWideWhitespace(text[begin]))
      ++begin;
  }
  if (positions & kTrimTrailingWide) {
    // Stops at `begin`, so text of nothing but whitespace gives an empty view and the length below
    // cannot wrap. The result views the caller's characters.
    while (end > begin && IsWideWhitespace(text[end - 1]))
      --end;
  }
  return text.substr(begin, end - begin);
}

bool StartsWithWide(std::wstring_view text,
                    std::wstring_view prefix,
                    bool ignore_ascii_case) {
  // Also keeps the indexing below within `text`.
  if (prefix.size() > text.size())
    return false;
  if (!ignore_ascii_case)
    return text.substr(0, prefix.size()) == prefix;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (FoldAsciiLowByte(text[i]) != FoldAsciiLowByte(prefix[i]))
      return false;
  }
  return true;
}

bool ReplaceCharsWide(std::wstring_view input,
                      std::wstring_view chars,
                      std::wstring_view replacement,
                      std::wstring* output) {
  // `input` may view `*output`, so build the result apart.
  std::wstring result;
  result.reserve(input.size());
  bool replaced = false;
  for (wchar_t c : input) {
    // Each input unit is looked at once and inserted text is not scanned again: replacing "." by
    // ".." turns "a.b" into "a..b".
    if (!chars.empty() && chars.find(c) != std::wstring_view::npos) {
      result.append(replacement);
      replaced = true;
    } else {
      result.push_back(c);
    }
  }
  *output = std::move(result);
  // True when a unit matched, even if the replacement equals it.
  return replaced;
}

bool RemoveCharsWide(std::wstring_view input,
                     std::wstring_view chars,
                     std::wstring* output) {
  return ReplaceCharsWide(input, chars, std::wstring_view(), output);
}

}  // namespace base::win
