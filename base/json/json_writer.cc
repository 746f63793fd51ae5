/*
 * Turns a Value tree into JSON text by recursion: Write empties the output and sets up a
 * short-lived writer, BuildJsonString picks the form by type, and WriteList and WriteDict call it
 * again for their children. They all append to one string and share a count of open containers,
 * which bounds the recursion. A failing child makes the result false, but its siblings are still
 * written.
 */
#include "base/json/json_writer.h"

#include <math.h>
#include <stdint.h>

#include "base/check.h"
#include "base/json/string_escape.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace {

constexpr char kPrettyPrintLineEnding[] = "\r\n";
constexpr size_t kIndentWidth = 3;

}  // namespace

// static
bool JsonWriter::Write(ValueView node,
                       int options,
                       std::string* json,
                       size_t max_depth) {
  // The limit is what bounds the recursion, so callers may lower it but not raise it.
  CHECK(max_depth <= kJsonMaxDepth);
  json->clear();
  json->reserve(1024);
  JsonWriter writer(options, json, max_depth);
  bool result = writer.BuildJsonString(node, 0);
  if (writer.pretty_print_) {
    json->append(kPrettyPrintLineEnding);
  }
  return result;
}

JsonWriter::JsonWriter(int options, std::string* json, size_t max_depth)
    : omit_binary_values_(options & kJsonOmitBinaryValues),
      integral_doubles_as_integers_(options &
                                    kJsonWriteIntegralDoublesAsIntegers),
      pretty_print_(options & kJsonPrettyPrint),
      json_string_(json),
      max_depth_(max_depth) {}

bool JsonWriter::BuildJsonString(ValueView node, size_t indentation_depth) {
  switch (node.type()) {
    case Value::Type::kNone:
      json_string_->append("null");
      return true;
    case Value::Type::kBoolean:
      json_string_->append(node.GetBool() ? "true" : "false");
      return true;
    case Value::Type::kInteger:
      json_string_->append(NumberToString(node.GetInt()));
      return true;
    case Value::Type::kDouble:
      // Only a view of a bare double can hold one; JSON has no text for it.
      if (!isfinite(node.GetDouble())) {
        return false;
      }
      WriteDouble(node.GetDouble());
      return true;
    case Value::Type::kString:
      EscapeJsonString(node.GetString(), true, json_string_);
      return true;
    case Value::Type::kBinary:
      // Containers skip omitted binary values themselves, so with the option on this is the case
      // of a binary root: success, with no text added.
      return omit_binary_values_;
    case Value::Type::kDictionary:
      return WriteDict(node.GetDict(), indentation_depth);
    case Value::Type::kList:
      return WriteList(node.GetList(), indentation_depth);
  }
  return false;
}

bool JsonWriter::WriteList(const Value::List& list, size_t indentation_depth) {
  // The count goes up before the comparison, so a limit of 2 allows one container but none inside
  // it. The early return has to undo the increment, because the siblings of a refused container
  // are still written using the same count.
  if (++stack_depth_ >= max_depth_) {
    --stack_depth_;
    return false;
  }
  bool result = true;
  json_string_->push_back('[');
  if (pretty_print_) {
    json_string_->push_back(' ');
  }
  bool first = true;
  for (const Value& element : list) {
    if (omit_binary_values_ && element.is_blob()) {
      continue;
    }
    // `first` means the first element written, not the first in the list, so skipped binary values
    // leave no stray comma.
    if (!first) {
      json_string_->push_back(',');
      if (pretty_print_) {
        json_string_->push_back(' ');
      }
    }
    first = false;
    // A list stays on its line and passes the depth on unchanged, so a dictionary in it indents
    // from the enclosing level.
    if (!BuildJsonString(element, indentation_depth)) {
      result = false;
    }
  }
  if (pretty_print_) {
    json_string_->push_back(' ');
  }
  json_string_->push_back(']');
  --stack_depth_;
  return result;
}

bool JsonWriter::WriteDict(const Value::Dict& dict, size_t indentation_depth) {
  // Shares its counter with WriteList, so mixed nesting counts as one depth.
  if (++stack_depth_ >= max_depth_) {
    --stack_depth_;
    return false;
  }
  bool result = true;
  json_string_->push_back('{');
  if (pretty_print_) {
    json_string_->append(kPrettyPrintLineEnding);
  }
  bool first = true;
  for (auto [key, value] : dict) {
    if (omit_binary_values_ && value.is_blob()) {
      continue;
    }
    if (!first) {
      json_string_->push_back(',');
      if (pretty_print_) {
        json_string_->append(kPrettyPrintLineEnding);
      }
    }
    first = false;
    if (pretty_print_) {
      IndentLine(indentation_depth + 1);
    }
    EscapeJsonString(key, true, json_string_);
    json_string_->push_back(':');
    if (pretty_print_) {
      json_string_->push_back(' ');
    }
    if (!BuildJsonString(value, indentation_depth + 1)) {
      result = false;
    }
  }
  if (pretty_print_) {
    // With no member written, the line end after "{" is enough and a second would leave a blank
    // line.
    if (!first) {
      json_string_->append(kPrettyPrintLineEnding);
    }
    IndentLine(indentation_depth);
  }
  json_string_->push_back('}');
  --stack_depth_;
  return result;
}

void JsonWriter::WriteDouble(double value) {
  // The largest double below 2^63; every integral double up to it fits.
  constexpr double kMaxInt64Double = 9223372036854774784.0;
  constexpr double kMinInt64Double = -9223372036854775808.0;
  // The range is tested before the cast, since converting a double that int64_t cannot hold is
  // undefined. With the option on, 5.0 gives "5", while 2.5 goes on below.
  if (integral_doubles_as_integers_ && value == trunc(value) &&
      value >= kMinInt64Double && value <= kMaxInt64Double) {
    json_string_->append(NumberToString(static_cast<int64_t>(value)));
    return;
  }
  std::string text = NumberToString(value);
  // Keep it a double when read back: 3.0 stays 3.0, not 3.
  if (text.find_first_of(".eE") == std::string::npos) {
    text.append(".0");
  }
  // JSON needs a digit before the point.
  if (text[0] == '.') {
    text.insert(0, 1, '0');
  } else if (text.size() > 1 && text[0] == '-' && text[1] == '.') {
    // The digit goes after the sign: "-.5" becomes "-0.5".
    text.insert(1, 1, '0');
  }
  json_string_->append(text);
}

void JsonWriter::IndentLine(size_t depth) {
  // Members of the root dictionary, at depth 1, get three spaces, and those one dictionary further
  // in get six.
  json_string_->append(kIndentWidth * depth, ' ');
}

std::optional<std::string> WriteJson(ValueView node, size_t max_depth) {
  std::string json;
  // Partial text from a failed write is dropped here, unlike in the debug strings below.
  if (!JsonWriter::Write(node, 0, &json, max_depth)) {
    return std::nullopt;
  }
  return json;
}

// The value tree prints itself through the writer, so that the tree needs
// nothing of JSON. The text is kept whether or not the writer succeeded.
std::string Value::DebugString() const {
  std::string json;
  JsonWriter::Write(*this, kJsonPrettyPrint, &json, kJsonMaxDepth);
  return json;
}

std::string Value::Dict::DebugString() const {
  std::string json;
  JsonWriter::Write(*this, kJsonPrettyPrint, &json, kJsonMaxDepth);
  return json;
}

}  // namespace base
