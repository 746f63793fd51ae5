// Conversions between wide (UTF-16) text and narrow text through the system's
// code-page converters, and the wide-string helpers that paths and command
// lines need where text crosses to and from Windows APIs.
#ifndef BASE_WIN_WIDE_STRING_UTIL_H_
#define BASE_WIN_WIDE_STRING_UTIL_H_

#include <string>
#include <string_view>

namespace base::win {

enum TrimPositionsWide {
  kTrimLeadingWide = 1,
  kTrimTrailingWide = 2,
  kTrimAllWide = kTrimLeadingWide | kTrimTrailingWide,
};

// Empty when the input is empty or the system converter fails.
std::string WideToCodePage(std::wstring_view text, unsigned code_page);
std::wstring CodePageToWide(std::string_view text, unsigned code_page);
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

bool IsStringASCIIWide(std::wstring_view text);

// A view into `text` without the white space at the given ends.
std::wstring_view TrimWhitespaceWide(std::wstring_view text,
                                     TrimPositionsWide positions);

// With `ignore_ascii_case`, only 'A'-'Z' fold, through the low 8 bits of each
// unit; used for drive specifications, which are ASCII.
bool StartsWithWide(std::wstring_view text,
                    std::wstring_view prefix,
                    bool ignore_ascii_case);

// Copies `input` to `output`, replacing every unit found in `chars`; true when
// something was replaced.
bool ReplaceCharsWide(std::wstring_view input,
                      std::wstring_view chars,
                      std::wstring_view replacement,
                      std::wstring* output);
bool RemoveCharsWide(std::wstring_view input,
                     std::wstring_view chars,
                     std::wstring* output);

}  // namespace base::win

#endif  // BASE_WIN_WIDE_STRING_UTIL_H_
