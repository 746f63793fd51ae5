// The log stream operators of values, apart from the values: a program that
// reads or builds values without logging one links no JSON writer.
#include <iterator>

#include "base/log_stream.h"
#include "base/values.h"

namespace base {

// static
void Value::TypeToStream(logging::LogStream& out, Type type) {
  static constexpr const char* kTypeNames[] = {
      "null",   "boolean", "integer",    "double",
      "string", "binary",  "dictionary", "list",
  };
  size_t index = static_cast<size_t>(type);
  if (index < std::size(kTypeNames)) {
    out << kTypeNames[index];
  } else {
    out << "Invalid Type (index = " << index << ")";
  }
}

logging::LogStream& operator<<(logging::LogStream& out, Value::Type type) {
  Value::TypeToStream(out, type);
  return out;
}

logging::LogStream& operator<<(logging::LogStream& out, const Value& value) {
  return out << value.DebugString();
}

logging::LogStream& operator<<(logging::LogStream& out,
                               const Value::Dict& dict) {
  return out << dict.DebugString();
}

}  // namespace base
