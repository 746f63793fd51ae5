// The stream operators of values, apart from the values: a program that
// reads or builds values without writing one to a stream links no streams.
#include <iterator>
#include <ostream>

#include "base/values.h"

namespace base {

// static
void Value::TypeToStream(std::ostream& out, Type type) {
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

std::ostream& operator<<(std::ostream& out, Value::Type type) {
  Value::TypeToStream(out, type);
  return out;
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << value.DebugString();
}

std::ostream& operator<<(std::ostream& out, const Value::Dict& dict) {
  return out << dict.DebugString();
}

}  // namespace base
