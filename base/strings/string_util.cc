/*
 * Implements trimming, whitespace collapsing, ASCII case mapping, prefix and suffix tests, and
 * copies into caller buffers. The work is mostly done by templates over the character type, and
 * the public overloads for narrow, 16-bit and wide text forward to them, so a change in a template
 * reaches each width that uses it. Trimming returns views into the input, while collapsing and
 * case mapping build new strings. Broken size or pointer preconditions in the buffer functions end
 * the process through CHECK.
 */
#include "base/strings/string_util.h"

#include <string.h>
#include <wchar.h>

#include <algorithm>
#include <utility>

#include "allocator/check_range_in_allocation.h"
#include "base/check.h"

namespace base {

namespace {

template <typename Char>
constexpr Char FoldAscii(Char c) {
  // Adds 32 to A..Z, so 'A' (65) becomes 'a' (97). The bytes of a multi-byte UTF-8 character lie
  // outside that range whether char is signed or not, so they pass unchanged.
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + ('a' - 'A')) : c;
}

template <typename Char>
std::basic_string_view<Char> DoTrimString(std::basic_string_view<Char> input,
                                          std::basic_string_view<Char> chars,
                                          bool trim_leading,
                                          bool trim_trailing) {
  const size_t first = trim_leading ? input.find_first_not_of(chars) : 0;
  // Everything is trimmable, or the input is empty. The result is an empty view at the end of the
  // input, which still points into it.
  if (first == std::basic_string_view<Char>::npos)
    return input.substr(input.size());
  const size_t last =
      trim_trailing ? input.find_last_not_of(chars) : input.size() - 1;
  // For an empty input without trailing trim, size() - 1 has wrapped to the largest size_t, so
  // this test must come before `last` is used. Otherwise both ends are inclusive: "  ab " trimmed
  // on both sides has first 2 and last 3, which gives a length of 2.
  if (last == std::basic_string_view<Char>::npos || input.empty())
    return input.substr(input.size());
  return input.substr(first, last - first + 1);
}

template <typename Char>
bool IsUnicodeWhitespace(Char c) {
  // The count leaves out the array's terminating null, so a null unit is not taken for whitespace.
  return std::char_traits<char16_t>::find(kWhitespaceUTF16,
                                          std::size(kWhitespaceUTF16) - 1,
                                          static_cast<char16_t>(c)) != nullptr;
}

template <typename Char>
std::basic_string<Char> DoCollapseWhitespace(
    std::basic_string_view<Char> text,
    bool trim_sequences_with_line_breaks) {
  std::basic_string<Char> result;
  // Each input unit adds at most one unit to the output, so the text's own size is enough and the
  // loop can write by index. The surplus is cut off at the end.
  result.resize(text.size());
  size_t length = 0;
  // Starting "in whitespace, already trimmed" drops leading whitespace.
  bool in_whitespace = true;
  bool already_trimmed = true;
  for (Char c : text) {
    if (IsUnicodeWhitespace(c)) {
      // Only the first whitespace unit of a run writes a space; the rest of the run adds nothing.
      if (!in_whitespace) {
        in_whitespace = true;
        result[length++] = ' ';
      }
      // Takes back the space written for this run. `already_trimmed` makes that happen once per
      // run, so "a \r\n b" becomes "ab" with the option set and "a b" without it.
      if (trim_sequences_with_line_breaks && !already_trimmed &&
          (c == '\n' || c == '\r')) {
        --length;
        already_trimmed = true;
      }
    } else {
      in_whitespace = false;
      already_trimmed = false;
      result[length++] = c;
    }
  }
  // A run at the end has left one space behind, unless a line break already took it back.
  if (in_whitespace && !already_trimmed)
    --length;
  result.resize(length);
  return result;
}

template <typename Char>
std::basic_string<Char> DoToLowerAscii(std::basic_string_view<Char> str) {
  std::basic_string<Char> result(str.size(), Char());
  std::transform(str.begin(), str.end(), result.begin(), FoldAscii<Char>);
  return result;
}

template <typename Char>
bool EqualIgnoringAsciiCase(std::basic_string_view<Char> a,
                            std::basic_string_view<Char> b) {
  // The form of std::equal with both end iterators returns false for different lengths, so neither
  // view is read past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](Char x, Char y) {
    return FoldAscii(x) == FoldAscii(y);
  });
}

template <typename Char>
bool DoStartsWith(std::basic_string_view<Char> str,
                  std::basic_string_view<Char> prefix,
                  CompareCase mode) {
  // An empty prefix passes this test and matches any text.
  if (prefix.size() > str.size())
    return false;
  str = str.substr(0, prefix.size());
  return mode == CompareCase::kSensitive ? str == prefix
                                         : EqualIgnoringAsciiCase(str, prefix);
}

template <typename Char>
bool DoEndsWith(std::basic_string_view<Char> str,
                std::basic_string_view<Char> suffix,
                CompareCase mode) {
  // This must come before the subtraction below, which would wrap for a longer suffix and make
  // substr() throw.
  if (suffix.size() > str.size())
    return false;
  str = str.substr(str.size() - suffix.size());
  return mode == CompareCase::kSensitive ? str == suffix
                                         : EqualIgnoringAsciiCase(str, suffix);
}

template <typename String>
typename String::value_type* DoResizeAndGetBuffer(String* str, size_t n) {
  // With n of 0, n - 1 would wrap to a huge length.
  CHECK(n >= 1);
  str->reserve(n);
  // Existing text up to n - 1 units is kept. The string's length stays n - 1 whatever is written
  // to the buffer later, so a caller that receives less has to shorten the string itself.
  str->resize(n - 1);
  // std::basic_string keeps a terminating null after the last unit.
  return str->data();
}

template <typename Char>
size_t DoLCopy(Char* dst, const Char* src, size_t dst_size) {
  CHECK(src);
  // `src` is read up to its null even when the copy is cut, because the full length is the return
  // value. It must therefore be null-terminated.
  size_t src_length = std::char_traits<Char>::length(src);
  // A size of 0 allows a null `dst`, so a caller can ask for the length alone.
  if (dst_size != 0) {
    CHECK(dst);
    // The destination must lie within one allocation.
    CHECK(!partition_alloc::CheckRangeInAllocation(
        reinterpret_cast<uintptr_t>(dst), dst_size * sizeof(Char),
        sizeof(Char)));
    // One unit is reserved for the null: "hello" with a dst_size of 4 copies "hel", puts the null
    // at index 3 and returns 5. The two buffers must not overlap, as char_traits::copy requires.
    const size_t copied = std::min(src_length, dst_size - 1);
    std::char_traits<Char>::copy(dst, src, copied);
    dst[copied] = Char();
  }
  return src_length;
}

template <typename Char>
void DoCopyEqual(std::span<Char> dest, std::span<const Char> src) {
  // A longer `src` would make std::copy write past the end of `dest`.
  CHECK(dest.size() == src.size());
  std::copy(src.begin(), src.end(), dest.begin());
}

}  // namespace

std::string_view TrimAsciiWhitespace(std::string_view input,
                                     TrimPositions positions) {
  // The two bits are tested separately, so kTrimNone returns the input unchanged.
  return DoTrimString(input, std::string_view(kWhitespaceASCII),
                      (positions & kTrimLeading) != 0,
                      (positions & kTrimTrailing) != 0);
}

std::u16string_view TrimString(std::u16string_view input,
                               std::u16string_view trim_chars,
                               bool trim_leading,
                               bool trim_trailing) {
  return DoTrimString(input, trim_chars, trim_leading, trim_trailing);
}

std::wstring_view TrimString(std::wstring_view input,
                             std::wstring_view trim_chars,
                             bool trim_leading,
                             bool trim_trailing) {
  return DoTrimString(input, trim_chars, trim_leading, trim_trailing);
}

std::wstring CollapseWhitespace(std::wstring_view text,
                                bool trim_sequences_with_line_breaks) {
  return DoCollapseWhitespace(text, trim_sequences_with_line_breaks);
}

std::u16string CollapseWhitespace(std::u16string_view text,
                                  bool trim_sequences_with_line_breaks) {
  return DoCollapseWhitespace(text, trim_sequences_with_line_breaks);
}

char ToLowerAscii(char c) {
  return FoldAscii(c);
}

char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

std::string ToLowerAscii(std::string_view str) {
  return DoToLowerAscii(str);
}

std::string ToUpperAscii(std::string_view str) {
  std::string result(str.size(), '\0');
  // The lambda picks the overload for a single character; the bare name is overloaded and could
  // not be passed to std::transform.
  std::transform(str.begin(), str.end(), result.begin(),
                 [](char c) { return ToUpperAscii(c); });
  return result;
}

std::u16string ToLowerAscii(std::u16string_view str) {
  return DoToLowerAscii(str);
}

std::wstring ToLowerAscii(std::wstring_view str) {
  return DoToLowerAscii(str);
}

bool StartsWith(std::string_view str,
                std::string_view prefix,
                CompareCase mode) {
  return DoStartsWith(str, prefix, mode);
}

bool StartsWith(std::u16string_view str,
                std::u16string_view prefix,
                CompareCase mode) {
  return DoStartsWith(str, prefix, mode);
}

bool StartsWith(std::wstring_view str,
                std::wstring_view prefix,
                CompareCase mode) {
  return DoStartsWith(str, prefix, mode);
}

bool EndsWith(std::string_view str, std::string_view suffix, CompareCase mode) {
  return DoEndsWith(str, suffix, mode);
}

bool EndsWith(std::u16string_view str,
              std::u16string_view suffix,
              CompareCase mode) {
  return DoEndsWith(str, suffix, mode);
}

bool EndsWith(std::wstring_view str,
              std::wstring_view suffix,
              CompareCase mode) {
  return DoEndsWith(str, suffix, mode);
}

wchar_t* ResizeAndGetBuffer(std::wstring* str, size_t n) {
  return DoResizeAndGetBuffer(str, n);
}

char16_t* ResizeAndGetBuffer(std::u16string* str, size_t n) {
  return DoResizeAndGetBuffer(str, n);
}

size_t StrLCopy(char* dst, const char* src, size_t dst_size) {
  return DoLCopy(dst, src, dst_size);
}

// `dst_size` counts wchar_t units, not bytes.
size_t WideStrLCopy(wchar_t* dst, const wchar_t* src, size_t dst_size) {
  return DoLCopy(dst, src, dst_size);
}

const std::string& EmptyString() {
  // Created on the first call and not deleted, so the reference stays valid even for code that
  // runs during static destruction. The language makes this initialization happen once, even with
  // several threads.
  static const std::string* const empty = new std::string();
  return *empty;
}

void StringView::CopyEqual(std::span<char16_t> dest,
                           std::span<const char16_t> src) {
  DoCopyEqual(dest, src);
}

void StringView::CopyEqual(std::span<wchar_t> dest,
                           std::span<const wchar_t> src) {
  DoCopyEqual(dest, src);
}

}  // namespace base
