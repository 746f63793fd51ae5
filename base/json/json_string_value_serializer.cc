/*
 * Connects the reader and writer to text in memory: one class writes a tree into the caller's
 * string, the other parses the caller's text. Both apply kJsonMaxDepth and keep only a pointer or
 * view, so the caller's storage must outlive them.
 */
#include "base/json/json_string_value_serializer.h"

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"

namespace base {

JsonStringSerializer::JsonStringSerializer(std::string* json) : json_(json) {}

JsonStringSerializer::~JsonStringSerializer() = default;

bool JsonStringSerializer::Serialize(ValueView root) {
  if (!json_) {
    return false;
  }
  return JsonWriter::Write(root, pretty_print_ ? kJsonPrettyPrint : 0, json_,
                           kJsonMaxDepth);
}

JsonStringDeserializer::JsonStringDeserializer(std::string_view json,
                                               int options)
    : json_(json), options_(options) {}

JsonStringDeserializer::~JsonStringDeserializer() = default;

std::unique_ptr<Value> JsonStringDeserializer::Deserialize(
    int* error_code,
    std::string* error_message) {
  JsonReader::Result result =
      JsonReader::ReadWithError(json_, options_, kJsonMaxDepth);
  // The outputs are set only on failure; success leaves their old contents.
  if (!result.has_value()) {
    if (error_code) {
      *error_code = kJsonParseError;
    }
    if (error_message) {
      *error_message = result.error().message;
    }
    return nullptr;
  }
  return std::make_unique<Value>(std::move(result).value());
}

}  // namespace base
