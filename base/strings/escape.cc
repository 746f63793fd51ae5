/*
 * Turns bytes into "%XX" and back. Escaping looks each byte up in a Charmap. The decoders share
 * UnescapeByteAt, which decides what a valid escape is; they step three characters past one and a
 * single character past anything else. UnescapeUrlComponent also joins neighbouring escapes into
 * one UTF-8 character, so that IsAllowedToUnescape can judge the character and not its bytes.
 * DecodeEscapedBytes first screens the text with ContainsEscapedBytes and only then decodes it.
 */
#include "base/strings/escape.h"

#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

constexpr Charmap MakeUrlEscapeSet() {
  Charmap set;
  for (int c = 0; c < 0x20; ++c) {
    set.Add(static_cast<unsigned char>(c));
  }
  // Starting at 7F takes in DEL and every non-ASCII byte, so UTF-8 text is escaped byte by byte:
  // C3 A9 becomes "%C3%A9".
  for (int c = 0x7F; c < 0x100; ++c) {
    set.Add(static_cast<unsigned char>(c));
  }
  // "%" must be in the set, or text that already holds "%41" would come back from unescaping as
  // "A"; escaped, it is "%2541". "/" is absent, so paths keep their separators.
  for (char c : std::string_view(" \"#$%&'+;<=>?@[\\]^`{|}")) {
    set.Add(static_cast<unsigned char>(c));
  }
  return set;
}

// Bytes that a URL component may not carry as they are.
constexpr Charmap kUrlEscapeSet = MakeUrlEscapeSet();

constexpr Charmap MakeAlwaysUnescapedSet() {
  Charmap set;
  // "." is not here, so "%2E" stays escaped unless kUnescapeOtherSpecialChars is given.
  for (char c : std::string_view("\"-<>_~")) {
    set.Add(static_cast<unsigned char>(c));
  }
  for (int c = '0'; c <= '9'; ++c) {
    set.Add(static_cast<unsigned char>(c));
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    set.Add(static_cast<unsigned char>(c));
    set.Add(static_cast<unsigned char>(c - 'A' + 'a'));
  }
  return set;
}

// ASCII characters that any non-zero rules unescape.
constexpr Charmap kAlwaysUnescapedSet = MakeAlwaysUnescapedSet();

// Both ends belong to the range, so a single code point is written twice.
struct CodePointRange {
  int32_t first;
  int32_t last;
};

// Invisible, blank-looking, bidirectional-control and lock-symbol code points
// that could disguise what a URL says; they stay escaped under every rule.
constexpr CodePointRange kNeverUnescaped[] = {
    {0x0085, 0x0085},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},
    {0x180B, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x2800, 0x2800},   {0x3000, 0x3000},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
    {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1F50F, 0x1F510}, {0x1F512, 0x1F513},
    {0xE0000, 0xE0FFF},
};

bool IsNeverUnescaped(int32_t code_point) {
  for (const CodePointRange& range : kNeverUnescaped) {
    if (code_point >= range.first && code_point <= range.last) {
      return true;
    }
  }
  return false;
}

// Decides for one whole character. The order of the tests matters: space and the separators return
// by their own rule before the general one is reached.
bool IsAllowedToUnescape(int32_t code_point, UnescapeRules rules) {
  if (code_point >= 0x80) {
    return !IsNeverUnescaped(code_point);
  }
  // Nothing is lost in the cast, since code points from 80 up have already returned.
  unsigned char c = static_cast<unsigned char>(code_point);
  if (kAlwaysUnescapedSet.Contains(c)) {
    return true;
  }
  if (c == ' ') {
    return rules & kUnescapeSpaces;
  }
  // Returning here keeps kUnescapeOtherSpecialChars alone from releasing a separator: "%2F" stays
  // "%2F" under it.
  if (c == '/' || c == '\\') {
    return rules & kUnescapePathSeparators;
  }
  // Never a control character.
  return c > 0x20 && (rules & kUnescapeOtherSpecialChars);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

}  // namespace

std::optional<unsigned char> UnescapeByteAt(std::string_view escaped_text,
                                            size_t index) {
  // The subtraction comes after the index test, so it cannot wrap, and any index is allowed. For
  // "%41" at index 1 only two characters remain, too few for an escape.
  if (index >= escaped_text.size() || escaped_text.size() - index < 3 ||
      escaped_text[index] != '%' || !IsHexDigit(escaped_text[index + 1]) ||
      !IsHexDigit(escaped_text[index + 2])) {
    return std::nullopt;
  }
  return static_cast<unsigned char>(HexDigitToInt(escaped_text[index + 1]) *
                                        16 +
                                    HexDigitToInt(escaped_text[index + 2]));
}

std::string EscapeWithCharset(std::string_view text,
                              const Charmap& charmap,
                              bool use_plus) {
  std::string escaped;
  // Three characters per byte is the longest possible result, so the string need not grow in the
  // loop.
  escaped.reserve(text.size() * 3);
  for (char ch : text) {
    // A negative char would give a negative index into kHexDigits below, hence the unsigned type.
    unsigned char c = static_cast<unsigned char>(ch);
    // Tested before the set, so with `use_plus` a space becomes "+" even when `charmap` contains
    // it.
    if (use_plus && c == ' ') {
      escaped.push_back('+');
    } else if (charmap.Contains(c)) {
      escaped.push_back('%');
      // The high four bits come first: E9 gives digits 14 and 9, "%E9".
      escaped.push_back(kHexDigits[c >> 4]);
      escaped.push_back(kHexDigits[c & 15]);
    } else {
      escaped.push_back(ch);
    }
  }
  return escaped;
}

std::string EscapeUrlComponent(std::string_view text, bool use_plus) {
  return EscapeWithCharset(text, kUrlEscapeSet, use_plus);
}

std::string UnescapeUrlComponent(std::string_view escaped_text,
                                 UnescapeRules rules) {
  if (rules == 0) {
    return std::string(escaped_text);
  }
  std::string result;
  result.reserve(escaped_text.size());
  size_t i = 0;
  while (i < escaped_text.size()) {
    std::optional<unsigned char> first = UnescapeByteAt(escaped_text, i);
    if (!first) {
      char c = escaped_text[i];
      // Only a literal "+" can become a space. An escaped one is handled below, where "%2B" gives
      // "+" or stays as it is.
      result.push_back(c == '+' && (rules & kPlusToSpace) ? ' ' : c);
      ++i;
      continue;
    }
    // Gather one escaped UTF-8 sequence: a lead byte and the continuation
    // bytes escaped after it.
    char bytes[4] = {static_cast<char>(*first)};
    size_t count = 1;
    // C2 to F4 are the bytes that can lead a multi-byte UTF-8 sequence; anything else is judged
    // alone.
    if (*first >= 0xC2 && *first <= 0xF4) {
      // Each escape takes three characters, so the one after `count` bytes starts at i + 3 *
      // count. The loop may gather too much: "%C3%A9%80" yields three bytes, of which the
      // character uses two.
      while (count < 4) {
        std::optional<unsigned char> next =
            UnescapeByteAt(escaped_text, i + 3 * count);
        if (!next || *next < 0x80 || *next > 0xBF) {
          break;
        }
        bytes[count++] = static_cast<char>(*next);
      }
    }
    size_t last = 0;
    int32_t code_point = -1;
    if (ReadUtf8CodePoint(std::string_view(bytes, count), &last, &code_point)) {
      // `last` is the index of the character's final byte. Surplus bytes are not consumed, and
      // their escapes are read again in the next round.
      size_t consumed = last + 1;
      if (IsAllowedToUnescape(code_point, rules)) {
        result.append(bytes, consumed);
      } else {
        // Copying the source text, not escaping anew, keeps the case of its hex digits.
        result.append(escaped_text.substr(i, 3 * consumed));
      }
      i += 3 * consumed;
      continue;
    }
    // A byte that starts no well-formed sequence passes through raw.
    result.push_back(static_cast<char>(*first));
    // Moves past this one byte only, so "%E2%80" gives E2 now and 80 in the next round.
    i += 3;
  }
  return result;
}

std::string UnescapeBinaryUrlComponent(std::string_view escaped_text,
                                       UnescapeRules rules) {
  std::string result;
  const bool plus_to_space = rules & kPlusToSpace;
  // Without a "%" there is nothing to decode, and a copy with its plus signs replaced is enough.
  if (escaped_text.find('%') == std::string_view::npos) {
    result = escaped_text;
    if (plus_to_space) {
      for (char& c : result) {
        if (c == '+') {
          c = ' ';
        }
      }
    }
    return result;
  }
  result.reserve(escaped_text.size());
  for (size_t i = 0; i < escaped_text.size();) {
    if (std::optional<unsigned char> byte = UnescapeByteAt(escaped_text, i)) {
      result.push_back(static_cast<char>(*byte));
      i += 3;
      continue;
    }
    char c = escaped_text[i];
    result.push_back(c == '+' && plus_to_space ? ' ' : c);
    ++i;
  }
  return result;
}

bool ContainsEscapedBytes(std::string_view escaped_text, const Charmap& bytes) {
  for (size_t i = 0; i < escaped_text.size();) {
    if (std::optional<unsigned char> byte = UnescapeByteAt(escaped_text, i)) {
      if (bytes.Contains(*byte)) {
        return true;
      }
      // Skips the two hex digits as well, so they are not examined as the start of something else.
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}

bool DecodeEscapedBytes(std::string_view escaped_text,
                        bool refuse_path_separators,
                        std::string* output) {
  // Cleared before any test, so a refusal leaves it empty. `escaped_text` must therefore not view
  // `*output`.
  output->clear();
  Charmap refused;
  for (int c = 0; c < 0x20; ++c) {
    refused.Add(static_cast<unsigned char>(c));
  }
  if (refuse_path_separators) {
    refused.Add('/');
    refused.Add('\\');
  }
  if (ContainsEscapedBytes(escaped_text, refused)) {
    return false;
  }
  *output = UnescapeBinaryUrlComponent(escaped_text, kUnescapeNormal);
  return true;
}

}  // namespace base
