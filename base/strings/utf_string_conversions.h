// Conversions between UTF-8 narrow text and 16-bit text (wide strings for
// Windows calls, UTF-16 strings for portable code), plus ASCII and UTF-8
// tests and single code point decoding and encoding. Conversions never fail:
// ill-formed input becomes U+FFFD and clears the returned validity flag.
#ifndef BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
#define BASE_STRINGS_UTF_STRING_CONVERSIONS_H_

#include <stddef.h>
#include <stdint.h>

#include <ostream>
#include <string>
#include <string_view>

namespace base {

// UTF-8 to 16-bit. The pointer forms replace `output` and return true when the
// whole input was well-formed.
bool ConvertUTF8ToWide(const char* src, size_t src_len, std::wstring* output);
std::wstring ConvertUTF8ToWide(std::string_view utf8);
bool ConvertUTF8ToUTF16(const char* src,
                        size_t src_len,
                        std::u16string* output);
std::u16string ConvertUTF8ToUTF16(std::string_view utf8);

// 16-bit to UTF-8. The pointer forms replace `output` and return true when no
// lone surrogate was met.
bool ConvertUTF16ToUTF8(const char16_t* src,
                        size_t src_len,
                        std::string* output);
bool ConvertUTF16ToUTF8(const wchar_t* src,
                        size_t src_len,
                        std::string* output);
std::string ConvertUTF16ToUTF8(std::u16string_view utf16);
std::string ConvertWideToUTF8(std::wstring_view wide);

// Unchecked copies for text known to be ASCII; other input gives an
// unspecified result.
std::wstring WidenAscii(std::string_view ascii);
std::string NarrowAscii(std::wstring_view ascii);
std::string NarrowAscii(std::u16string_view ascii);

// True when no byte (unit) is 0x80 or above; true for empty input.
bool IsStringAscii(std::string_view str);
bool IsStringAscii(std::u16string_view str);
bool IsStringAscii(std::wstring_view str);

// Well-formed UTF-8 without non-characters (U+FDD0..U+FDEF, U+xFFFE, U+xFFFF).
bool IsStringUtf8(std::string_view str);
// Well-formed UTF-8; non-characters allowed.
bool IsStringUtf8AllowingNoncharacters(std::string_view str);

// Decodes one code point at `*index`. On return `*index` is the last byte
// consumed (the caller adds one to move on) and `*code_point` is the code point
// or -1 for an ill-formed sequence. False at the end of input (nothing
// changed) or when the stored value is not a valid code point.
bool ReadUtf8CodePoint(std::string_view src,
                       size_t* index,
                       int32_t* code_point);

// Decodes one code point at `*index`; for a surrogate pair `*index` moves onto
// the low surrogate. False, with nothing changed, at the end of input and for
// any unpaired surrogate.
bool ReadUtf16CodePoint(std::u16string_view src,
                        size_t* index,
                        int32_t* code_point);
bool ReadUtf16CodePoint(std::wstring_view src,
                        size_t* index,
                        int32_t* code_point);

// Appends the UTF-8 form of a valid code point; returns the bytes appended.
size_t WriteUtf8CodePoint(int32_t code_point, std::string* output);

// Write the UTF-8 conversion of 16-bit text to a narrow stream. A null C
// string writes nothing.
std::ostream& WideStringToStream(std::ostream& out, const std::wstring& wide);
std::ostream& WideStringToStream(std::ostream& out, std::wstring_view wide);
std::ostream& WideStringToStream(std::ostream& out, const wchar_t* wide);
std::ostream& Utf16StringToStream(std::ostream& out,
                                  const std::u16string& utf16);

}  // namespace base

#endif  // BASE_STRINGS_UTF_STRING_CONVERSIONS_H_
