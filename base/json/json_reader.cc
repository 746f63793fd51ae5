#include "base/json/json_reader.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/json/json_parser.h"
#include "base/strings/string_number_conversions.h"

namespace base {

namespace internal {

// Builds the Value tree from the parser's callbacks. Each open container has
// a context; the parser keeps only the chain of open ones. The contents of
// an open container gather in a buffer of its nesting level, reused from one
// container to the next, and move into the container's own storage, sized
// once, when it closes.
class JsonValueBuilder {
 public:
  struct Context {
    // The dictionary being filled, or null when the target is a list.
    Value::Dict* dict = nullptr;
    Value::List* list = nullptr;
    // The name of the member to set next, when the target is a dictionary.
    const char* key = nullptr;
    size_t key_length = 0;
    // How many more container levels may be opened below this one.
    size_t remaining_depth = 0;
    // Nesting level, 0 for the root; selects the gathering buffer.
    size_t level = 0;
  };

  void OnNull(Context& context) { Store(context); }
  void OnBool(Context& context, bool value) { Store(context, value); }
  void OnUint64(Context& context, uint64_t value) {
    if (value <= static_cast<uint64_t>(std::numeric_limits<int>::max())) {
      Store(context, static_cast<int>(value));
    } else {
      Store(context, static_cast<double>(value));
    }
  }
  void OnInt64(Context& context, int64_t value) {
    if (value >= std::numeric_limits<int>::min()) {
      Store(context, static_cast<int>(value));
    } else {
      Store(context, static_cast<double>(value));
    }
  }
  void OnDouble(Context& context, double value) { Store(context, value); }
  void OnString(Context& context, std::string_view value) {
    Store(context, value);
  }
  void OnKey(Context& context, std::string_view key) {
    context.key = key.data();
    context.key_length = key.size();
  }
  bool OnStartArray(Context& context, Context* child) {
    Value* list = Store(context, Value::List());
    if (context.remaining_depth == 0) {
      return false;
    }
    *child = {nullptr, &list->list_value_, nullptr, 0,
              context.remaining_depth - 1, context.level + 1};
    return true;
  }
  bool OnStartObject(Context& context, Context* child) {
    Value* dict = Store(context, Value::Dict());
    if (context.remaining_depth == 0) {
      return false;
    }
    *child = {&dict->dict_value_, nullptr, nullptr, 0,
              context.remaining_depth - 1, context.level + 1};
    return true;
  }
  void OnEndArray(Context& context) {
    std::vector<Value>& gathered = ListBuffer(context.level);
    context.list->storage_.assign(std::make_move_iterator(gathered.begin()),
                                  std::make_move_iterator(gathered.end()));
    gathered.clear();
  }
  // Members came in document order; put them in key order, the later of two
  // equal names replacing the earlier. Sorting once keeps a large object in
  // reverse order from costing quadratic time.
  void OnEndObject(Context& context) {
    std::vector<Entry>& entries = DictBuffer(context.level);
    auto key_less = [](const Entry& a, const Entry& b) {
      return a.first < b.first;
    };
    if (std::adjacent_find(entries.begin(), entries.end(),
                           [&](const Entry& a, const Entry& b) {
                             return !key_less(a, b);
                           }) != entries.end()) {
      std::stable_sort(entries.begin(), entries.end(), key_less);
      size_t kept = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() &&
            entries[i].first == entries[i + 1].first) {
          continue;
        }
        if (kept != i) {
          entries[kept] = std::move(entries[i]);
        }
        ++kept;
      }
      entries.resize(kept);
    }
    context.dict->entries_.assign(std::make_move_iterator(entries.begin()),
                                  std::make_move_iterator(entries.end()));
    entries.clear();
  }

 private:
  using Entry = Value::Dict::Entry;

  std::vector<Value>& ListBuffer(size_t level) {
    if (level >= list_buffers_.size()) {
      list_buffers_.resize(level + 1);
    }
    return list_buffers_[level];
  }
  std::vector<Entry>& DictBuffer(size_t level) {
    if (level >= dict_buffers_.size()) {
      dict_buffers_.resize(level + 1);
    }
    return dict_buffers_[level];
  }

  template <typename... Args>
  Value* Store(Context& context, Args&&... args) {
    if (context.dict) {
      std::vector<Entry>& entries = DictBuffer(context.level);
      entries.emplace_back(
          std::string(context.key, context.key_length),
          std::make_unique<Value>(std::forward<Args>(args)...));
      return entries.back().second.get();
    }
    return &ListBuffer(context.level).emplace_back(std::forward<Args>(args)...);
  }

  // Growing the outer vectors moves the buffers, not their elements, so
  // pointers to gathered values stay valid.
  std::vector<std::vector<Value>> list_buffers_;
  std::vector<std::vector<Entry>> dict_buffers_;
};

}  // namespace internal

namespace {

int32_t ToPosition(size_t position) {
  return position <= static_cast<size_t>(std::numeric_limits<int32_t>::max())
             ? static_cast<int32_t>(position)
             : -1;
}

}  // namespace

// static
JsonReader::Result JsonReader::ReadWithError(std::string_view json,
                                             int options,
                                             size_t max_depth) {
  internal::JsonParserSettings settings;
  settings.allow_trailing_commas = options & kJsonAllowTrailingCommas;
  settings.replace_invalid_characters = options & kJsonReplaceInvalidCharacters;
  settings.allow_comments = options & kJsonAllowComments;
  settings.allow_newlines_in_strings = options & kJsonAllowNewlinesInStrings;
  settings.allow_vertical_tab_escape = options & kJsonAllowVerticalTabEscape;
  settings.allow_hex_escapes = options & kJsonAllowHexEscapes;
  settings.max_depth = max_depth;

  Value::List root_list;
  internal::JsonValueBuilder builder;
  // With no depth at all even the top-level container is refused.
  internal::JsonValueBuilder::Context root{nullptr, &root_list, nullptr, 0,
                                           max_depth == 0 ? 0 : max_depth - 1};
  internal::JsonParser<internal::JsonValueBuilder> parser(settings, &builder);
  internal::JsonParseError parse_error;
  if (!parser.Parse(json, &root, &parse_error)) {
    Error error;
    error.message = std::move(parse_error.message);
    error.line = ToPosition(parse_error.line);
    error.column = ToPosition(parse_error.column);
    if (parse_error.line != 0) {
      error.message += " at line ";
      error.message += NumberToString(parse_error.line);
      error.message += " column ";
      error.message += NumberToString(parse_error.column);
    }
    return Result(std::move(error));
  }
  builder.OnEndArray(root);
  CHECK(root_list.size() == 1);
  return Result(std::move(root_list[0]));
}

// static
std::optional<Value> JsonReader::Read(std::string_view json,
                                      int options,
                                      size_t max_depth) {
  Result result = ReadWithError(json, options, max_depth);
  if (!result.has_value()) {
    return std::nullopt;
  }
  return std::move(result).value();
}

// static
std::optional<Value> JsonReader::ReadWithDefaultDepth(std::string_view json,
                                                      int options) {
  return Read(json, options, kJsonMaxDepth);
}

// static
std::optional<Value::Dict> JsonReader::ReadDict(std::string_view json,
                                                int options,
                                                size_t max_depth) {
  std::optional<Value> value = Read(json, options, max_depth);
  if (!value || !value->is_dict()) {
    return std::nullopt;
  }
  return std::move(*value).TakeDict();
}

}  // namespace base
