/*
 * Escapes text in a single pass that alternates between two steps. A run of plain ASCII is copied
 * in one append, then the one character that stopped the run is escaped, copied or replaced.
 * Ill-formed UTF-8 does not stop the pass: it is replaced, and only the result remembers it.
 */
#include "base/json/string_escape.h"

#include <stdint.h>

#include "base/strings/utf_string_conversions.h"

namespace base {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// ASCII bytes that go out unchanged: everything from space up, except the
// quotation mark, the backslash and "<".
constexpr bool IsPlainAscii(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<';
}

// Writes a backslash, "u" and four hex digits, highest first, so 0x2028 gives the digits 2, 0, 2,
// 8. Bits above the low 16 would be lost.
void AppendUnicodeEscape(uint32_t code_unit, std::string* output) {
  char escape[6] = {'\\',
                    'u',
                    kHexDigits[(code_unit >> 12) & 0xF],
                    kHexDigits[(code_unit >> 8) & 0xF],
                    kHexDigits[(code_unit >> 4) & 0xF],
                    kHexDigits[code_unit & 0xF]};
  // The array has no terminating NUL, so the length must be passed.
  output->append(escape, sizeof(escape));
}

// Appends the escape of one ASCII byte that is not plain.
void AppendAsciiEscape(unsigned char c, std::string* output) {
  switch (c) {
    case '\b':
      output->append("\\b");
      break;
    case '\t':
      output->append("\\t");
      break;
    case '\n':
      output->append("\\n");
      break;
    case '\f':
      output->append("\\f");
      break;
    case '\r':
      output->append("\\r");
      break;
    case '"':
      output->append("\\\"");
      break;
    case '\\':
      output->append("\\\\");
      break;
    default:
      // "<" and the remaining control characters.
      AppendUnicodeEscape(c, output);
      break;
  }
}

}  // namespace

bool EscapeJsonString(std::string_view text,
                      bool put_in_quotes,
                      std::string* output) {
  bool valid = true;
  if (put_in_quotes) {
    output->push_back('"');
  }
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    // Copy the longest run of plain ASCII in one step.
    size_t run_end = i;
    while (run_end < size &&
           IsPlainAscii(static_cast<unsigned char>(text[run_end]))) {
      ++run_end;
    }
    if (run_end != i) {
      output->append(text.data() + i, run_end - i);
      i = run_end;
      // The run reached the end, so there is no byte left to read at `i`.
      if (i == size) {
        break;
      }
    }
    // Held as unsigned: where char is signed, a byte such as 0xC3 would be negative and pass the
    // ASCII test.
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendAsciiEscape(c, output);
      ++i;
      continue;
    }
    // `last` goes in as the index of the first byte and comes back as that of the last byte
    // consumed. For E2 80 A8 at index 3 it ends at 5, and the pass resumes at 6.
    size_t last = i;
    int32_t code_point = -1;
    if (!ReadUtf8CodePoint(text, &last, &code_point)) {
      output->append("\xEF\xBF\xBD");
      valid = false;
    } else if (code_point == 0x2028 || code_point == 0x2029) {
      AppendUnicodeEscape(static_cast<uint32_t>(code_point), output);
    } else {
      output->append(text.data() + i, last + 1 - i);
    }
    i = last + 1;
  }
  if (put_in_quotes) {
    output->push_back('"');
  }
  return valid;
}

}  // namespace base
