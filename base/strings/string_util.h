// General text operations on narrow (UTF-8 by convention) and 16-bit strings:
// trimming, whitespace collapsing, ASCII case mapping and comparison, joining
// and concatenation, character replacement, placeholder substitution, bounded
// C-string copies and writing into a 16-bit string's buffer. Splitting lives
// in base/strings/string_split.h.
#ifndef BASE_STRINGS_STRING_UTIL_H_
#define BASE_STRINGS_STRING_UTIL_H_

#include <stddef.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace base {

// The six ASCII whitespace bytes: tab, vertical tab, form feed, space, line
// feed, carriage return. NUL is not whitespace.
inline constexpr char kWhitespaceASCII[] = "\x09\x0B\x0C\x20\x0A\x0D";

// The 25 Unicode whitespace units used for trimming and collapsing 16-bit
// text.
inline constexpr char16_t kWhitespaceUTF16[] =
    u"\u0009\u000B\u000C\u0020\u000A\u000D\u0085\u00A0\u1680\u2000\u2001"
    u"\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    u"\u202F\u205F\u3000";
inline constexpr wchar_t kWhitespaceWide[] =
    L"\u0009\u000B\u000C\u0020\u000A\u000D\u0085\u00A0\u1680\u2000\u2001"
    L"\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
    L"\u202F\u205F\u3000";

// Which ends to trim; a bit set.
enum TrimPositions {
  kTrimNone = 0,
  kTrimLeading = 1 << 0,
  kTrimTrailing = 1 << 1,
  kTrimAll = kTrimLeading | kTrimTrailing,
};

enum class CompareCase {
  kSensitive,
  // Only A..Z and a..z compare equal to each other.
  kInsensitiveAscii,
};

// True for the six ASCII whitespace bytes.
constexpr bool IsAsciiWhitespace(char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == ' ' || c == '\n' ||
         c == '\r';
}

// Views into `input` without whitespace at the chosen ends; empty when every
// byte is whitespace.
std::string_view TrimAsciiWhitespace(std::string_view input,
                                     TrimPositions positions);

// Views into `input` without the units of `trim_chars` at the chosen ends.
std::u16string_view TrimString(std::u16string_view input,
                               std::u16string_view trim_chars,
                               bool trim_leading,
                               bool trim_trailing);
std::wstring_view TrimString(std::wstring_view input,
                             std::wstring_view trim_chars,
                             bool trim_leading,
                             bool trim_trailing);

// Removes leading and trailing Unicode whitespace and turns every inner run
// into one space; with `trim_sequences_with_line_breaks` a run that holds a CR
// or LF is removed entirely.
std::wstring CollapseWhitespace(std::wstring_view text,
                                bool trim_sequences_with_line_breaks);
std::u16string CollapseWhitespace(std::u16string_view text,
                                  bool trim_sequences_with_line_breaks);

// ASCII case mapping; every other byte (unit) is unchanged.
char ToLowerAscii(char c);
char ToUpperAscii(char c);
std::string ToLowerAscii(std::string_view str);
std::string ToUpperAscii(std::string_view str);
std::u16string ToLowerAscii(std::u16string_view str);
std::wstring ToLowerAscii(std::wstring_view str);

bool StartsWith(std::string_view str,
                std::string_view prefix,
                CompareCase mode = CompareCase::kSensitive);
bool StartsWith(std::u16string_view str,
                std::u16string_view prefix,
                CompareCase mode = CompareCase::kSensitive);
bool StartsWith(std::wstring_view str,
                std::wstring_view prefix,
                CompareCase mode = CompareCase::kSensitive);
bool EndsWith(std::string_view str,
              std::string_view suffix,
              CompareCase mode = CompareCase::kSensitive);
bool EndsWith(std::u16string_view str,
              std::u16string_view suffix,
              CompareCase mode = CompareCase::kSensitive);
bool EndsWith(std::wstring_view str,
              std::wstring_view suffix,
              CompareCase mode = CompareCase::kSensitive);

// The pieces with `separator` between them; empty for no pieces.
std::string JoinStrings(std::span<const std::string_view> pieces,
                        std::string_view separator);
std::string JoinStrings(std::initializer_list<std::string_view> pieces,
                        std::string_view separator);
std::string JoinStrings(const std::vector<std::string>& pieces,
                        std::string_view separator);
std::wstring JoinWideStrings(const std::vector<std::wstring>& pieces,
                             std::wstring_view separator);

std::string ConcatStrings(std::span<const std::string_view> pieces);
std::string ConcatStrings(std::initializer_list<std::string_view> pieces);
std::wstring ConcatStrings(std::span<const std::wstring_view> pieces);
std::wstring ConcatStrings(std::initializer_list<std::wstring_view> pieces);

// Appends the pieces in order; they must not point into `dest`.
void AppendToString(std::string* dest,
                    std::span<const std::string_view> pieces);
void AppendToString(std::u16string* dest,
                    std::span<const std::u16string_view> pieces);
void AppendToString(std::wstring* dest,
                    std::span<const std::wstring_view> pieces);

// Writes `input` to `output` with every character of `replace_chars` replaced
// by `replace_with` (not rescanned); true when at least one was replaced.
// `input` may be a view of `*output`.
bool ReplaceChars(std::string_view input,
                  std::string_view replace_chars,
                  std::string_view replace_with,
                  std::string* output);
bool ReplaceChars(std::u16string_view input,
                  std::u16string_view replace_chars,
                  std::u16string_view replace_with,
                  std::u16string* output);
bool ReplaceChars(std::wstring_view input,
                  std::wstring_view replace_chars,
                  std::wstring_view replace_with,
                  std::wstring* output);

// Replaces "$1".."$9" with `substitutions[0..8]` ("$$" writes "$"; other
// "$x" pairs and a final "$" are dropped). When `offsets` is given, the
// result position of each placeholder is appended in order of its index.
std::u16string ReplaceStringPlaceholders(
    std::u16string_view format,
    const std::vector<std::u16string>& substitutions,
    std::vector<size_t>* offsets);
std::wstring ReplaceStringPlaceholders(
    std::wstring_view format,
    const std::vector<std::wstring>& substitutions,
    std::vector<size_t>* offsets);

// Makes `str` n - 1 units long (new units zero), null-terminated, and returns
// its buffer, so a Windows call can write up to n units including its
// terminating null. n is at least 1.
wchar_t* ResizeAndGetBuffer(std::wstring* str, size_t n);
char16_t* ResizeAndGetBuffer(std::u16string* str, size_t n);

// Copies at most dst_size - 1 characters and a terminating NUL (nothing when
// dst_size is 0); returns the length of `src`, so a result of dst_size or more
// means the copy was cut.
size_t StrLCopy(char* dst, const char* src, size_t dst_size);
size_t WideStrLCopy(wchar_t* dst, const wchar_t* src, size_t dst_size);

// One process-wide empty string, for returning by reference.
const std::string& EmptyString();

struct StringView {
  // Copies `src` into `dest`; both must have the same length.
  static void CopyEqual(std::span<char16_t> dest,
                        std::span<const char16_t> src);
  static void CopyEqual(std::span<wchar_t> dest, std::span<const wchar_t> src);
};

}  // namespace base

#endif  // BASE_STRINGS_STRING_UTIL_H_
