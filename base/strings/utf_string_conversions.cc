/*
 * Converts between UTF-8 and UTF-16, the latter held in char16_t or wchar_t strings, and checks,
 * reads and writes single code points. The public functions are thin wrappers over templates that
 * serve both 16-bit types. Each converter first scans for pure ASCII, which needs only a
 * unit-by-unit copy, and otherwise goes through DecodeUtf8 or WriteUtf8CodePoint. Ill-formed input
 * does not stop a conversion: U+FFFD takes its place and the result is false, a flag that the
 * overloads returning a string drop. The code point readers leave `*index` on the last unit
 * consumed, so that the `++` of a caller's loop moves to the next one.
 */
#include "base/strings/utf_string_conversions.h"

#include <string.h>

#include "base/check.h"

namespace base {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Leaves out the surrogates D800..DFFF. The -1 that DecodeUtf8 gives on failure is refused too,
// and ReadUtf8CodePoint relies on that.
bool IsValidCodePoint(int32_t code_point) {
  return (code_point >= 0 && code_point < 0xD800) ||
         (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

// The mask ignores the lowest bit and the plane, so it finds the last two code points of each
// plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool IsNoncharacter(int32_t code_point) {
  return (code_point >= 0xFDD0 && code_point <= 0xFDEF) ||
         (code_point & 0xFFFE) == 0xFFFE;
}

// Decodes one UTF-8 sequence starting at `*pos` (which must be below `len`)
// and moves `*pos` past the bytes consumed. An ill-formed sequence gives -1
// and consumes its maximal subpart: the lead byte and every continuation byte
// accepted before the failure; the offending byte starts the next decode.
int32_t DecodeUtf8(const uint8_t* s, size_t len, size_t* pos) {
  size_t i = *pos;
  const uint8_t lead = s[i++];
  if (lead < 0x80) {
    *pos = i;
    return lead;
  }
  int trailing;
  int32_t code_point;
  // These limits are narrowed only for the first continuation byte; the loop sets them back to
  // 80..BF after it.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fail in the last branch, together with
  // stray continuation bytes and leads above F4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    code_point = lead & 0x0F;
    if (lead == 0xE0)
      low = 0xA0;  // Shorter forms are overlong.
    else if (lead == 0xED)
      high = 0x9F;  // A0..BF would encode surrogates.
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    code_point = lead & 0x07;
    if (lead == 0xF0)
      low = 0x90;  // Shorter forms are overlong.
    else if (lead == 0xF4)
      high = 0x8F;  // Anything above is beyond U+10FFFF.
  } else {
    *pos = i;
    return -1;
  }
  for (int k = 0; k < trailing; ++k) {
    // The length is tested before the byte is read, so a sequence cut off by the end of the input
    // also gives -1.
    if (i >= len || s[i] < low || s[i] > high) {
      *pos = i;
      return -1;
    }
    // Each byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (s[i] & 0x3F);
    ++i;
    low = 0x80;
    high = 0xBF;
  }
  *pos = i;
  return code_point;
}

// Tests the high bits a machine word at a time: units up to 8-byte alignment,
// then 128-byte blocks, then whole words, then the rest.
template <typename Char>
bool DoIsStringAscii(const Char* chars, size_t length) {
  using Unit = std::make_unsigned_t<Char>;
  // For two-byte units the mask covers each bit above the low seven, so U+0141 is caught although
  // its low byte is ASCII.
  constexpr uint64_t kNonAsciiMask =
      sizeof(Char) == 1 ? 0x8080808080808080ull : 0xFF80FF80FF80FF80ull;
  constexpr size_t kUnitsPerWord = sizeof(uint64_t) / sizeof(Char);
  constexpr size_t kWordsPerBlock = 16;
  constexpr size_t kUnitsPerBlock = kUnitsPerWord * kWordsPerBlock;

  const Char* p = chars;
  const Char* const end = chars + length;
  while (p < end && reinterpret_cast<uintptr_t>(p) % sizeof(uint64_t) != 0) {
    // The unsigned cast matters where char is signed: byte 0xC3 would be negative there and pass
    // as ASCII.
    if (static_cast<Unit>(*p) >= 0x80)
      return false;
    ++p;
  }
  auto load = [](const Char* at) {
    uint64_t word;
    memcpy(&word, at, sizeof(word));
    return word;
  };
  while (static_cast<size_t>(end - p) >= kUnitsPerBlock) {
    // Combining 16 words leaves one test per block. Which unit failed is lost, but only a yes or
    // no is needed.
    uint64_t all = 0;
    for (size_t w = 0; w < kWordsPerBlock; ++w)
      all |= load(p + w * kUnitsPerWord);
    if (all & kNonAsciiMask)
      return false;
    p += kUnitsPerBlock;
  }
  while (static_cast<size_t>(end - p) >= kUnitsPerWord) {
    if (load(p) & kNonAsciiMask)
      return false;
    p += kUnitsPerWord;
  }
  while (p < end) {
    if (static_cast<Unit>(*p) >= 0x80)
      return false;
    ++p;
  }
  return true;
}

template <typename String>
bool DoUtf8ToUtf16(const char* src, size_t src_len, String* output) {
  // A null pointer is accepted with length 0, which is what a default-constructed view passes in.
  CHECK(src || src_len == 0);
  using Char = typename String::value_type;
  if (DoIsStringAscii(src, src_len)) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i)
      (*output)[i] = static_cast<Char>(static_cast<uint8_t>(src[i]));
    return true;
  }
  // n bytes never decode to more than n units.
  output->resize(src_len);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(src);
  bool valid = true;
  size_t pos = 0;
  size_t out = 0;
  // Code points above U+FFFF become a surrogate pair. 0xD7C0 is 0xD800 less 0x10000 >> 10, so
  // U+1F600 gives 0x7D + 0xD7C0 = 0xD83D, then 0x200 | 0xDC00 = 0xDE00.
  while (pos < src_len) {
    const int32_t code_point = DecodeUtf8(bytes, src_len, &pos);
    if (code_point < 0) {
      (*output)[out++] = static_cast<Char>(kReplacement);
      valid = false;
    } else if (code_point < 0x10000) {
      (*output)[out++] = static_cast<Char>(code_point);
    } else {
      (*output)[out++] = static_cast<Char>((code_point >> 10) + 0xD7C0);
      (*output)[out++] = static_cast<Char>((code_point & 0x3FF) | 0xDC00);
    }
  }
  // Cuts off the slots that were not needed: a three-byte sequence had three and fills one.
  output->resize(out);
  output->shrink_to_fit();
  return valid;
}

template <typename Char>
bool DoUtf16ToUtf8(const Char* src, size_t src_len, std::string* output) {
  CHECK(src || src_len == 0);
  if (DoIsStringAscii(src, src_len)) {
    output->resize(src_len);
    for (size_t i = 0; i < src_len; ++i)
      (*output)[i] = static_cast<char>(src[i]);
    return true;
  }
  // WriteUtf8CodePoint appends, so the old content has to go first.
  output->clear();
  // Three bytes per unit bound every output, so the string never grows.
  output->reserve(src_len * 3);
  bool valid = true;
  for (size_t i = 0; i < src_len; ++i) {
    const uint32_t unit = static_cast<std::make_unsigned_t<Char>>(src[i]);
    // A high surrogate without a low one behind it falls through and is replaced alone. The unit
    // after it gets its own turn: D800 0041 gives U+FFFD and "A".
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < src_len) {
      const uint32_t next = static_cast<std::make_unsigned_t<Char>>(src[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // The constant removes both surrogate bases and adds 0x10000: (0xD800 << 10) + 0xDC00 -
        // 0x10000 is 0x35FDC00. D83D DE00 thus gives 0x1F600.
        WriteUtf8CodePoint(
            static_cast<int32_t>((unit << 10) + next - 0x35FDC00), output);
        ++i;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      WriteUtf8CodePoint(kReplacement, output);
      valid = false;
    } else {
      WriteUtf8CodePoint(static_cast<int32_t>(unit), output);
    }
  }
  output->shrink_to_fit();
  return valid;
}

// On success `*index` stays on a single unit or moves to the low half of a pair. On failure
// neither `*index` nor `*code_point` is changed.
template <typename Char>
bool DoReadUtf16CodePoint(std::basic_string_view<Char> src,
                          size_t* index,
                          int32_t* code_point) {
  if (*index >= src.size())
    return false;
  const uint32_t unit = static_cast<std::make_unsigned_t<Char>>(src[*index]);
  if (unit < 0xD800 || unit > 0xDFFF) {
    *code_point = static_cast<int32_t>(unit);
    return true;
  }
  if (unit > 0xDBFF || *index + 1 >= src.size())
    return false;
  const uint32_t next =
      static_cast<std::make_unsigned_t<Char>>(src[*index + 1]);
  if (next < 0xDC00 || next > 0xDFFF)
    return false;
  *code_point = static_cast<int32_t>((unit << 10) + next - 0x35FDC00);
  ++*index;
  return true;
}

bool DoIsStringUtf8(std::string_view str, bool allow_noncharacters) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(str.data());
  size_t pos = 0;
  while (pos < str.size()) {
    const int32_t code_point = DecodeUtf8(bytes, str.size(), &pos);
    if (code_point < 0)
      return false;
    // Noncharacters such as U+FFFE are well-formed UTF-8, so DecodeUtf8 accepts them and they need
    // this separate test.
    if (!allow_noncharacters && IsNoncharacter(code_point))
      return false;
  }
  return true;
}

}  // namespace

bool ConvertUTF8ToWide(const char* src, size_t src_len, std::wstring* output) {
  return DoUtf8ToUtf16(src, src_len, output);
}

std::wstring ConvertUTF8ToWide(std::string_view utf8) {
  std::wstring result;
  DoUtf8ToUtf16(utf8.data(), utf8.size(), &result);
  return result;
}

bool ConvertUTF8ToUTF16(const char* src,
                        size_t src_len,
                        std::u16string* output) {
  return DoUtf8ToUtf16(src, src_len, output);
}

std::u16string ConvertUTF8ToUTF16(std::string_view utf8) {
  std::u16string result;
  DoUtf8ToUtf16(utf8.data(), utf8.size(), &result);
  return result;
}

bool ConvertUTF16ToUTF8(const char16_t* src,
                        size_t src_len,
                        std::string* output) {
  return DoUtf16ToUtf8(src, src_len, output);
}

bool ConvertUTF16ToUTF8(const wchar_t* src,
                        size_t src_len,
                        std::string* output) {
  return DoUtf16ToUtf8(src, src_len, output);
}

std::string ConvertUTF16ToUTF8(std::u16string_view utf16) {
  std::string result;
  DoUtf16ToUtf8(utf16.data(), utf16.size(), &result);
  return result;
}

std::string ConvertWideToUTF8(std::wstring_view wide) {
  std::string result;
  DoUtf16ToUtf8(wide.data(), wide.size(), &result);
  return result;
}

// Widens byte by byte without decoding or checking for ASCII: byte C3 becomes U+00C3.
std::wstring WidenAscii(std::string_view ascii) {
  std::wstring result(ascii.size(), L'\0');
  for (size_t i = 0; i < ascii.size(); ++i)
    result[i] = static_cast<wchar_t>(static_cast<uint8_t>(ascii[i]));
  return result;
}

// Keeps only the low byte of each unit, so the caller must pass ASCII; U+0141 would come out as
// "A".
std::string NarrowAscii(std::wstring_view ascii) {
  std::string result(ascii.size(), '\0');
  for (size_t i = 0; i < ascii.size(); ++i)
    result[i] = static_cast<char>(ascii[i]);
  return result;
}

std::string NarrowAscii(std::u16string_view ascii) {
  std::string result(ascii.size(), '\0');
  for (size_t i = 0; i < ascii.size(); ++i)
    result[i] = static_cast<char>(ascii[i]);
  return result;
}

bool IsStringAscii(std::string_view str) {
  return DoIsStringAscii(str.data(), str.size());
}

bool IsStringAscii(std::u16string_view str) {
  return DoIsStringAscii(str.data(), str.size());
}

bool IsStringAscii(std::wstring_view str) {
  return DoIsStringAscii(str.data(), str.size());
}

bool IsStringUtf8(std::string_view str) {
  return DoIsStringUtf8(str, /*allow_noncharacters=*/false);
}

bool IsStringUtf8AllowingNoncharacters(std::string_view str) {
  return DoIsStringUtf8(str, /*allow_noncharacters=*/true);
}

// Unlike the UTF-16 readers, this one moves `*index` on ill-formed input too, to the last byte
// consumed, and stores -1. A caller's loop can then go on at the offending byte.
bool ReadUtf8CodePoint(std::string_view src,
                       size_t* index,
                       int32_t* code_point) {
  if (*index >= src.size())
    return false;
  size_t pos = *index;
  *code_point = DecodeUtf8(reinterpret_cast<const uint8_t*>(src.data()),
                           src.size(), &pos);
  *index = pos - 1;
  return IsValidCodePoint(*code_point);
}

bool ReadUtf16CodePoint(std::u16string_view src,
                        size_t* index,
                        int32_t* code_point) {
  return DoReadUtf16CodePoint(src, index, code_point);
}

bool ReadUtf16CodePoint(std::wstring_view src,
                        size_t* index,
                        int32_t* code_point) {
  return DoReadUtf16CodePoint(src, index, code_point);
}

// Appends the encoding and returns its length in bytes. The value is not checked, so the caller
// must rule out surrogates and numbers beyond U+10FFFF, as DoUtf16ToUtf8 does.
size_t WriteUtf8CodePoint(int32_t code_point, std::string* output) {
  const uint32_t cp = static_cast<uint32_t>(code_point);
  if (cp < 0x80) {
    output->push_back(static_cast<char>(cp));
    return 1;
  }
  if (cp < 0x800) {
    output->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return 2;
  }
  // U+20AC is split into 0x2, 0x02 and 0x2C, giving E2 82 AC.
  if (cp < 0x10000) {
    output->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    output->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    return 3;
  }
  // U+1F600 is split into 0x0, 0x1F, 0x18 and 0x00, giving F0 9F 98 80.
  output->push_back(static_cast<char>(0xF0 | (cp >> 18)));
  output->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  output->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  return 4;
}

}  // namespace base
