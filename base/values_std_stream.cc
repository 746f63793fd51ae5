// The standard stream operators of values, for tests: shipped code writes
// values into log lines, whose stream is no standard stream.
#include <ostream>

#include "base/log_stream.h"
#include "base/values.h"

namespace base {

std::ostream& operator<<(std::ostream& out, Value::Type type) {
  return out << logging::ToLogText(type);
}

std::ostream& operator<<(std::ostream& out, const Value& value) {
  return out << value.DebugString();
}

std::ostream& operator<<(std::ostream& out, const Value::Dict& dict) {
  return out << dict.DebugString();
}

}  // namespace base
