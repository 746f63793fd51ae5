// Percent escaping for URLs and URL-encoded forms. Unescaping never turns an
// escape into a character that could change how a URL parses or displays
// (control characters, separators unless asked, invisible and
// bidirectional-control code points); raw decoding gives any byte.
#ifndef BASE_STRINGS_ESCAPE_H_
#define BASE_STRINGS_ESCAPE_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

namespace base {

// A set of byte values.
class Charmap {
 public:
  constexpr Charmap() = default;
  constexpr bool Contains(unsigned char c) const {
    return (map_[c >> 5] >> (c & 31)) & 1;
  }
  constexpr void Add(unsigned char c) {
    map_[c >> 5] |= uint32_t{1} << (c & 31);
  }

 private:
  uint32_t map_[8] = {};
};

// What UnescapeUrlComponent may unescape; 0 unescapes nothing.
using UnescapeRules = uint32_t;
// The always-safe characters: letters, digits, '"', "-", "<", ">", "_", "~"
// and non-ASCII characters outside the never-unescaped list.
inline constexpr UnescapeRules kUnescapeNormal = 1;
inline constexpr UnescapeRules kUnescapeSpaces = 2;
// "/" and "\".
inline constexpr UnescapeRules kUnescapePathSeparators = 4;
// Every other printable ASCII character, and 7F.
inline constexpr UnescapeRules kUnescapeOtherSpecialChars = 8;
// "+" becomes a space.
inline constexpr UnescapeRules kPlusToSpace = 16;

// Escapes `text` for URL-encoded data: controls, non-ASCII bytes and the
// characters with a meaning in URLs become "%XX"; with `use_plus` a space
// becomes "+".
std::string EscapeUrlComponent(std::string_view text, bool use_plus);
// As EscapeUrlComponent, escaping the bytes of `charmap`.
std::string EscapeWithCharset(std::string_view text,
                              const Charmap& charmap,
                              bool use_plus);

std::string UnescapeUrlComponent(std::string_view escaped_text,
                                 UnescapeRules rules);

// Every valid escape becomes its byte, whatever it is; `rules` may add
// kPlusToSpace to kUnescapeNormal.
std::string UnescapeBinaryUrlComponent(std::string_view escaped_text,
                                       UnescapeRules rules = kUnescapeNormal);

// The raw decoder for data that must hold no control characters (nor, with
// `refuse_path_separators`, "/" or "\"): false with `output` empty when an
// escape stands for one of them.
bool DecodeEscapedBytes(std::string_view escaped_text,
                        bool refuse_path_separators,
                        std::string* output);

// True when a valid escape in `escaped_text` stands for a byte of `bytes`.
bool ContainsEscapedBytes(std::string_view escaped_text, const Charmap& bytes);

// The byte of the valid escape ("%" and two hex digits) at `index`.
std::optional<unsigned char> UnescapeByteAt(std::string_view escaped_text,
                                            size_t index);

}  // namespace base

#endif  // BASE_STRINGS_ESCAPE_H_
