// Writes a Value tree as JSON text: compact, or pretty-printed with "\r\n"
// line ends and three-space indentation. Dictionary members come out in the
// byte order of their keys; "<", U+2028 and U+2029 are always escaped.
#ifndef BASE_JSON_JSON_WRITER_H_
#define BASE_JSON_JSON_WRITER_H_

#include <stddef.h>

#include <optional>
#include <string>

#include "base/json/json_common.h"
#include "base/values.h"

namespace base {

// Bits of the writer's options; other bits are ignored.
enum JsonWriterOptions : int {
  // Binary values in containers are skipped instead of failing the write.
  kJsonOmitBinaryValues = 1 << 0,
  // Integral doubles in [-2^63, 2^63) are written as integers.
  kJsonWriteIntegralDoublesAsIntegers = 1 << 1,
  kJsonPrettyPrint = 1 << 2,
};

class JsonWriter {
 public:
  // Empties `json` and writes `node` into it. False when something could not
  // be written (a binary value not omitted, containers nested `max_depth`
  // deep); the partial text left in `json` is to be discarded. A
  // `max_depth` above kJsonMaxDepth is a programming error.
  static bool Write(ValueView node,
                    int options,
                    std::string* json,
                    size_t max_depth = kJsonMaxDepth);

 private:
  JsonWriter(int options, std::string* json, size_t max_depth);

  bool BuildJsonString(ValueView node, size_t indentation_depth);
  bool WriteList(const Value::List& list, size_t indentation_depth);
  bool WriteDict(const Value::Dict& dict, size_t indentation_depth);
  void WriteDouble(double value);
  void IndentLine(size_t depth);

  const bool omit_binary_values_;
  const bool integral_doubles_as_integers_;
  const bool pretty_print_;
  std::string* const json_string_;
  const size_t max_depth_;
  size_t stack_depth_ = 0;
};

// Compact JSON of `node`, or nothing when the writer fails.
std::optional<std::string> WriteJson(ValueView node,
                                     size_t max_depth = kJsonMaxDepth);

}  // namespace base

#endif  // BASE_JSON_JSON_WRITER_H_
