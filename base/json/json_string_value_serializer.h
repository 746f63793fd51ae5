// Serializers between a Value tree and JSON text held in memory.
#ifndef BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_
#define BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/values.h"

namespace base {

// Writes a tree into a string the caller owns.
class JsonStringSerializer {
 public:
  // `json` may be null; Serialize then fails.
  explicit JsonStringSerializer(std::string* json);
  JsonStringSerializer(const JsonStringSerializer&) = delete;
  JsonStringSerializer& operator=(const JsonStringSerializer&) = delete;
  virtual ~JsonStringSerializer();

  void set_pretty_print(bool pretty_print) { pretty_print_ = pretty_print; }

  virtual bool Serialize(ValueView root);

 private:
  std::string* const json_;
  bool pretty_print_ = false;
};

// Reads a tree from text the caller keeps alive, with reader options fixed at
// construction.
class JsonStringDeserializer {
 public:
  // The error code every read failure reports.
  static constexpr int kJsonParseError = 1;

  explicit JsonStringDeserializer(std::string_view json, int options = 0);
  JsonStringDeserializer(const JsonStringDeserializer&) = delete;
  JsonStringDeserializer& operator=(const JsonStringDeserializer&) = delete;
  virtual ~JsonStringDeserializer();

  // Null on failure, with `error_code` set to kJsonParseError and
  // `error_message` to the reader's message; either may be null.
  virtual std::unique_ptr<Value> Deserialize(int* error_code,
                                             std::string* error_message);

 private:
  const std::string_view json_;
  const int options_;
};

}  // namespace base

#endif  // BASE_JSON_JSON_STRING_VALUE_SERIALIZER_H_
