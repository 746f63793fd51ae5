// The JSON tokeniser and grammar behind the JSON reader. It reads UTF-8 text
// in one pass without recursion and hands every value to a builder through
// callbacks, so no token list or intermediate document is kept. Six leniency
// settings widen the strict grammar; errors come back as a message with the
// line and column where they were found. Only the reader includes this.
#ifndef BASE_JSON_JSON_PARSER_H_
#define BASE_JSON_JSON_PARSER_H_

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/strings/utf_string_conversions.h"

namespace base::internal {

// What the reader asks of the parser, in the order the reader fills it.
struct JsonParserSettings {
  bool allow_trailing_commas = false;
  // Ill-formed UTF-8 and escapes of lone surrogates become U+FFFD.
  bool replace_invalid_characters = false;
  bool allow_comments = false;
  // A raw line feed or carriage return inside a string.
  bool allow_newlines_in_strings = false;
  bool allow_vertical_tab_escape = false;
  // "\x" and two hex digits.
  bool allow_hex_escapes = false;
  // Not enforced here: the builder refuses containers past its own limit.
  size_t max_depth = 0;
};

struct JsonParseError {
  std::string message;
  // 1-based, counted in bytes from the start of the text (line feeds end
  // lines); 0 when there is no position.
  size_t line = 0;
  size_t column = 0;
};

// `Builder` offers, each taking the `Builder::Context` of the container the
// value goes into:
//   void OnNull(Context&);  void OnBool(Context&, bool);
//   void OnUint64(Context&, uint64_t);  void OnInt64(Context&, int64_t);
//   void OnDouble(Context&, double);  void OnString(Context&, string_view);
//   void OnKey(Context&, string_view);  // the name of the next member
//   bool OnStartArray(Context&, Context* child);   // false: too deep
//   bool OnStartObject(Context&, Context* child);  // false: too deep
//   void OnEndArray(Context&);  void OnEndObject(Context&);
// A key stays valid until the member's value has been delivered.
template <typename Builder>
class JsonParser {
 public:
  using Context = typename Builder::Context;

  JsonParser(const JsonParserSettings& settings, Builder* builder)
      : settings_(settings), builder_(builder) {}
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  // Parses `text`, which must hold exactly one value, into `root`.
  bool Parse(std::string_view text, Context* root, JsonParseError* error);

 private:
  struct Frame {
    Context context;
    bool is_object;
  };

  bool Fail(const char* pos, const char* message);
  bool SkipWhitespace();
  bool ParseString(std::string* scratch, std::string_view* result);
  bool ParseEscape(std::string* out);
  bool ReadHexDigits(const char* pos, int count, uint32_t* value) const;
  bool ParseNumber(Context* context);
  bool ParseLiteral(std::string_view literal);

  const JsonParserSettings settings_;
  Builder* const builder_;
  const char* begin_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  const char* error_pos_ = nullptr;
  const char* error_message_ = nullptr;
  std::string key_scratch_;
  std::string string_scratch_;
};

namespace json_parser_detail {

// Bytes a string may hold as they are: printable ASCII except the quotation
// mark and the backslash.
inline constexpr struct PlainStringBytes {
  bool table[256];
  constexpr PlainStringBytes() : table() {
    for (int c = 0x20; c < 0x80; ++c) {
      table[c] = c != '"' && c != '\\';
    }
  }
} kPlainStringBytes;

inline bool IsPlainStringByte(char c) {
  return kPlainStringBytes.table[static_cast<unsigned char>(c)];
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace json_parser_detail

template <typename Builder>
bool JsonParser<Builder>::Fail(const char* pos, const char* message) {
  error_pos_ = pos;
  error_message_ = message;
  return false;
}

template <typename Builder>
bool JsonParser<Builder>::SkipWhitespace() {
  while (pos_ < end_) {
    char c = *pos_;
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++pos_;
      continue;
    }
    if (c != '/' || !settings_.allow_comments) {
      return true;
    }
    const char* start = pos_;
    if (end_ - pos_ < 2) {
      return Fail(start, "invalid comment");
    }
    if (pos_[1] == '/') {
      pos_ += 2;
      while (pos_ < end_ && *pos_ != '\n' && *pos_ != '\r') {
        ++pos_;
      }
    } else if (pos_[1] == '*') {
      pos_ += 2;
      while (true) {
        if (end_ - pos_ < 2) {
          pos_ = end_;
          return Fail(start, "unterminated comment");
        }
        if (pos_[0] == '*' && pos_[1] == '/') {
          pos_ += 2;
          break;
        }
        ++pos_;
      }
    } else {
      return Fail(start, "invalid comment");
    }
  }
  return true;
}

template <typename Builder>
bool JsonParser<Builder>::ReadHexDigits(const char* pos,
                                        int count,
                                        uint32_t* value) const {
  if (end_ - pos < count) {
    return false;
  }
  uint32_t result = 0;
  for (int i = 0; i < count; ++i) {
    int digit = json_parser_detail::HexValue(pos[i]);
    if (digit < 0) {
      return false;
    }
    result = (result << 4) | static_cast<uint32_t>(digit);
  }
  *value = result;
  return true;
}

// At a backslash inside a string; appends what the escape stands for.
template <typename Builder>
bool JsonParser<Builder>::ParseEscape(std::string* out) {
  const char* start = pos_;
  if (end_ - pos_ < 2) {
    return Fail(start, "unterminated string");
  }
  char kind = pos_[1];
  pos_ += 2;
  switch (kind) {
    case '"':
      out->push_back('"');
      return true;
    case '\\':
      out->push_back('\\');
      return true;
    case '/':
      out->push_back('/');
      return true;
    case 'b':
      out->push_back('\b');
      return true;
    case 'f':
      out->push_back('\f');
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 'r':
      out->push_back('\r');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case 'v':
      if (!settings_.allow_vertical_tab_escape) {
        break;
      }
      out->push_back('\v');
      return true;
    case 'x': {
      uint32_t value = 0;
      if (!settings_.allow_hex_escapes || !ReadHexDigits(pos_, 2, &value)) {
        break;
      }
      pos_ += 2;
      WriteUtf8CodePoint(static_cast<int32_t>(value), out);
      return true;
    }
    case 'u': {
      uint32_t unit = 0;
      if (!ReadHexDigits(pos_, 4, &unit)) {
        break;
      }
      pos_ += 4;
      if (unit < 0xD800 || unit > 0xDFFF) {
        WriteUtf8CodePoint(static_cast<int32_t>(unit), out);
        return true;
      }
      // A high surrogate must be followed by the escape of a low one.
      uint32_t low = 0;
      if (unit <= 0xDBFF && end_ - pos_ >= 6 && pos_[0] == '\\' &&
          pos_[1] == 'u' && ReadHexDigits(pos_ + 2, 4, &low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        pos_ += 6;
        int32_t code_point = static_cast<int32_t>(
            0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        WriteUtf8CodePoint(code_point, out);
        return true;
      }
      if (!settings_.replace_invalid_characters) {
        return Fail(start, "unpaired surrogate in \\u escape");
      }
      out->append(json_parser_detail::kReplacementCharacter);
      return true;
    }
    default:
      break;
  }
  return Fail(start, "invalid escape sequence");
}

// At the opening quotation mark. `result` views the input when the string
// needs no decoding, else `scratch`.
template <typename Builder>
bool JsonParser<Builder>::ParseString(std::string* scratch,
                                      std::string_view* result) {
  const char* const open_quote = pos_;
  ++pos_;
  const char* start = pos_;
  bool copying = false;
  while (true) {
    // The common case: a run of printable ASCII.
    const char* run = pos_;
    while (pos_ < end_ && json_parser_detail::IsPlainStringByte(*pos_)) {
      ++pos_;
    }
    if (copying && pos_ != run) {
      scratch->append(run, static_cast<size_t>(pos_ - run));
    }
    if (pos_ >= end_) {
      return Fail(open_quote, "unterminated string");
    }
    unsigned char c = static_cast<unsigned char>(*pos_);
    if (c == '"') {
      if (copying) {
        *result = *scratch;
      } else {
        *result = std::string_view(start, static_cast<size_t>(pos_ - start));
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (!copying) {
        scratch->assign(start, static_cast<size_t>(pos_ - start));
        copying = true;
      }
      if (!ParseEscape(scratch)) {
        return false;
      }
      continue;
    }
    if (c < 0x20) {
      if ((c == '\n' || c == '\r') && settings_.allow_newlines_in_strings) {
        if (copying) {
          scratch->push_back(static_cast<char>(c));
        }
        ++pos_;
        continue;
      }
      return Fail(pos_, "invalid control character in string");
    }
    // A byte of 0x80 or above: one UTF-8 sequence.
    std::string_view rest(pos_, static_cast<size_t>(end_ - pos_));
    size_t last = 0;
    int32_t code_point = 0;
    if (ReadUtf8CodePoint(rest, &last, &code_point)) {
      if (copying) {
        scratch->append(pos_, last + 1);
      }
      pos_ += last + 1;
      continue;
    }
    if (!settings_.replace_invalid_characters) {
      return Fail(pos_, "invalid UTF-8 in string");
    }
    if (!copying) {
      scratch->assign(start, static_cast<size_t>(pos_ - start));
      copying = true;
    }
    scratch->append(json_parser_detail::kReplacementCharacter);
    pos_ += last + 1;
  }
}

template <typename Builder>
bool JsonParser<Builder>::ParseLiteral(std::string_view literal) {
  if (static_cast<size_t>(end_ - pos_) < literal.size() ||
      std::string_view(pos_, literal.size()) != literal) {
    return Fail(pos_, "unexpected token");
  }
  pos_ += literal.size();
  return true;
}

template <typename Builder>
bool JsonParser<Builder>::ParseNumber(Context* context) {
  using json_parser_detail::IsDigit;
  const char* const start = pos_;
  bool negative = false;
  if (*pos_ == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= end_ || !IsDigit(*pos_)) {
    return Fail(start, "invalid number");
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    if (pos_ < end_ && IsDigit(*pos_)) {
      return Fail(start, "invalid number: leading zero");
    }
  } else {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    while (pos_ < end_ && IsDigit(*pos_)) {
      uint64_t digit = static_cast<uint64_t>(*pos_ - '0');
      if (magnitude > (kMax - digit) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + digit;
      }
      ++pos_;
    }
  }
  bool is_double = false;
  if (pos_ < end_ && *pos_ == '.') {
    ++pos_;
    if (pos_ >= end_ || !IsDigit(*pos_)) {
      return Fail(start, "invalid number: digit expected after '.'");
    }
    while (pos_ < end_ && IsDigit(*pos_)) {
      ++pos_;
    }
    is_double = true;
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    ++pos_;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) {
      ++pos_;
    }
    if (pos_ >= end_ || !IsDigit(*pos_)) {
      return Fail(start, "invalid number: digit expected in exponent");
    }
    while (pos_ < end_ && IsDigit(*pos_)) {
      ++pos_;
    }
    is_double = true;
  }
  if (!is_double && !overflow) {
    constexpr uint64_t kMinInt64Magnitude = uint64_t{1} << 63;
    if (!negative) {
      builder_->OnUint64(*context, magnitude);
      return true;
    }
    if (magnitude <= kMinInt64Magnitude) {
      builder_->OnInt64(*context, static_cast<int64_t>(0 - magnitude));
      return true;
    }
  }
  double value = 0;
  std::from_chars_result parsed = std::from_chars(start, pos_, value);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Tell a value too small for a double (it reads as zero) from one too
    // large (which no value can hold).
    std::string copy(start, static_cast<size_t>(pos_ - start));
    value = strtod(copy.c_str(), nullptr);
    if (value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity()) {
      return Fail(start, "number out of range");
    }
  } else if (parsed.ec != std::errc() || parsed.ptr != pos_) {
    return Fail(start, "invalid number");
  }
  builder_->OnDouble(*context, value);
  return true;
}

template <typename Builder>
bool JsonParser<Builder>::Parse(std::string_view text,
                                Context* root,
                                JsonParseError* error) {
  begin_ = text.data();
  pos_ = begin_;
  end_ = begin_ + text.size();
  error_pos_ = nullptr;
  error_message_ = nullptr;

  std::vector<Frame> stack;
  Context* context = root;
  bool ok = [&]() -> bool {
    if (end_ - pos_ >= 3 && pos_[0] == '\xEF' && pos_[1] == '\xBB' &&
        pos_[2] == '\xBF') {
      pos_ += 3;
    }
    // Each pass reads one value into `context`, then what follows it.
    while (true) {
      if (!SkipWhitespace()) {
        return false;
      }
      if (pos_ >= end_) {
        return Fail(pos_, "unexpected end of input");
      }
      switch (*pos_) {
        case '{':
        case '[': {
          bool is_object = *pos_ == '{';
          Frame frame{Context(), is_object};
          bool allowed = is_object
                             ? builder_->OnStartObject(*context, &frame.context)
                             : builder_->OnStartArray(*context, &frame.context);
          if (!allowed) {
            return Fail(pos_, "recursion limit exceeded");
          }
          ++pos_;
          stack.push_back(std::move(frame));
          context = &stack.back().context;
          if (!SkipWhitespace()) {
            return false;
          }
          char close = is_object ? '}' : ']';
          if (pos_ < end_ && *pos_ == close) {
            // An empty container; fall through to what follows it.
            break;
          }
          if (!is_object) {
            continue;  // the first element
          }
          goto member_name;
        }
        case '"': {
          std::string_view string;
          if (!ParseString(&string_scratch_, &string)) {
            return false;
          }
          builder_->OnString(*context, string);
          goto after_value;
        }
        case 't':
          if (!ParseLiteral("true")) {
            return false;
          }
          builder_->OnBool(*context, true);
          goto after_value;
        case 'f':
          if (!ParseLiteral("false")) {
            return false;
          }
          builder_->OnBool(*context, false);
          goto after_value;
        case 'n':
          if (!ParseLiteral("null")) {
            return false;
          }
          builder_->OnNull(*context);
          goto after_value;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!ParseNumber(context)) {
            return false;
          }
          goto after_value;
        default:
          return Fail(pos_, "unexpected character");
      }

      // At the closing bracket of the innermost container.
    close_container:
      ++pos_;
      if (stack.back().is_object) {
        builder_->OnEndObject(stack.back().context);
      } else {
        builder_->OnEndArray(stack.back().context);
      }
      stack.pop_back();
      context = stack.empty() ? root : &stack.back().context;

    after_value:
      if (!SkipWhitespace()) {
        return false;
      }
      if (stack.empty()) {
        if (pos_ != end_) {
          return Fail(pos_, "unexpected data after the value");
        }
        return true;
      }
      {
        const bool is_object = stack.back().is_object;
        const char close = is_object ? '}' : ']';
        if (pos_ >= end_) {
          return Fail(pos_, "unexpected end of input");
        }
        if (*pos_ == close) {
          goto close_container;
        }
        if (*pos_ != ',') {
          return Fail(
              pos_, is_object ? "expected ',' or '}'" : "expected ',' or ']'");
        }
        const char* comma = pos_;
        ++pos_;
        if (!SkipWhitespace()) {
          return false;
        }
        if (pos_ < end_ && *pos_ == close) {
          if (!settings_.allow_trailing_commas) {
            return Fail(comma, "trailing comma not allowed");
          }
          goto close_container;
        }
        if (!is_object) {
          continue;  // the next element
        }
      }

    member_name:
      if (!SkipWhitespace()) {
        return false;
      }
      if (pos_ >= end_) {
        return Fail(pos_, "unexpected end of input");
      }
      if (*pos_ != '"') {
        return Fail(pos_, "expected a member name");
      }
      {
        std::string_view key;
        if (!ParseString(&key_scratch_, &key)) {
          return false;
        }
        builder_->OnKey(*context, key);
      }
      if (!SkipWhitespace()) {
        return false;
      }
      if (pos_ >= end_ || *pos_ != ':') {
        return Fail(pos_,
                    pos_ >= end_ ? "unexpected end of input" : "expected ':'");
      }
      ++pos_;
    }
  }();
  if (ok) {
    return true;
  }
  // Lines end at line feeds; columns count bytes, both from 1.
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p < error_pos_; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error->message = error_message_;
  error->line = line;
  error->column = static_cast<size_t>(error_pos_ - line_start) + 1;
  return false;
}

}  // namespace base::internal

#endif  // BASE_JSON_JSON_PARSER_H_
