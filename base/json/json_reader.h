// Reads JSON text into a Value tree. Update-protocol responses are read
// strictly (no options); stored documents with comments, "\x" escapes and
// raw line breaks in strings allowed. Nesting is limited (kJsonMaxDepth), and
// any malformed text gives an error with its line and column.
#ifndef BASE_JSON_JSON_READER_H_
#define BASE_JSON_JSON_READER_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json_common.h"
#include "base/values.h"

namespace base {

// Bits of the reader's options. With none the grammar is strict JSON; raw
// control characters other than line feed and carriage return are never
// allowed inside strings.
enum JsonReaderOptions : int {
  // A "," directly before "]" or "}".
  kJsonAllowTrailingCommas = 1 << 0,
  // Ill-formed UTF-8 in strings, and escapes of lone surrogates, become
  // U+FFFD instead of failing the read.
  kJsonReplaceInvalidCharacters = 1 << 1,
  // "//" and "/* */" comments wherever white space may be.
  kJsonAllowComments = 1 << 2,
  // The escape "\v" (U+000B).
  kJsonAllowVerticalTabEscape = 1 << 3,
  // The escape "\x" with exactly two hex digits.
  kJsonAllowHexEscapes = 1 << 4,
  // A raw line feed or carriage return inside a string.
  kJsonAllowNewlinesInStrings = 1 << 5,
};

class JsonReader {
 public:
  struct Error {
    std::string message;
    // -1 when the position does not fit.
    int32_t line = 0;
    int32_t column = 0;
  };

  // Either the value read or the error.
  class Result {
   public:
    explicit Result(Value value) : value_(std::move(value)) {}
    explicit Result(Error error) : error_(std::move(error)) {}
    Result(Result&&) = default;
    Result& operator=(Result&&) = default;

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    Value& value() & {
      CHECK(has_value());
      return *value_;
    }
    Value&& value() && {
      CHECK(has_value());
      return std::move(*value_);
    }
    const Value& value() const& {
      CHECK(has_value());
      return *value_;
    }
    const Error& error() const {
      CHECK(!has_value());
      return error_;
    }

   private:
    std::optional<Value> value_;
    Error error_;
  };

  JsonReader() = delete;

  // The message is the parser's description, then " at line L column C".
  static Result ReadWithError(std::string_view json,
                              int options,
                              size_t max_depth);
  static std::optional<Value> Read(std::string_view json,
                                   int options,
                                   size_t max_depth);
  // Read with the system's depth limit, kJsonMaxDepth.
  static std::optional<Value> ReadWithDefaultDepth(std::string_view json,
                                                   int options);
  // Present only when the text parses to a dictionary.
  static std::optional<Value::Dict> ReadDict(std::string_view json,
                                             int options,
                                             size_t max_depth);
};

}  // namespace base

#endif  // BASE_JSON_JSON_READER_H_
