#include "brisel/updater/ipc/ferrow_com_json.h"

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <utility>

#include "base/json/json_writer.h"
#include "base/strings/utf_string_conversions.h"

namespace updater {
namespace {

void AppendUnitEscape(uint32_t unit, std::string* out) {
  char buffer[8];
  snprintf(buffer, sizeof(buffer), "\\u%04X", static_cast<unsigned>(unit));
  out->append(buffer);
}

// The writer's output is well-formed UTF-8 (ill-formed text was repaired
// on the way in), and non-ASCII bytes occur only inside strings, so each
// code point can be replaced by its escape in place.
std::string EscapeNonAscii(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(json[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int32_t code_point = 0;
    if (!base::ReadUtf8CodePoint(json, &i, &code_point) || code_point < 0) {
      code_point = 0xFFFD;
    }
    if (code_point >= 0x10000) {
      const uint32_t v = static_cast<uint32_t>(code_point) - 0x10000;
      AppendUnitEscape(0xD800 + (v >> 10), &out);
      AppendUnitEscape(0xDC00 + (v & 0x3FF), &out);
    } else {
      AppendUnitEscape(static_cast<uint32_t>(code_point), &out);
    }
  }
  return out;
}

// The longest prefix of `text` that ends on a code point boundary and has
// at most `limit` bytes.
std::string_view Utf8Prefix(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return text;
  }
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

// One entry as it goes over COM, its text cut until its JSON takes at most
// `budget` characters; none when that cannot be done.
std::optional<std::string> EntryJson(const base::Value::Dict& dict,
                                     size_t budget) {
  base::Value::Dict entry = dict.Clone();
  entry.Remove("str_bytes");
  std::optional<std::string> json = WriteAsciiJson(base::Value(entry.Clone()));
  if (!json) {
    return std::nullopt;
  }
  const std::string* str = entry.FindString("str");
  if (json->size() <= budget || !str) {
    return json->size() <= budget ? json : std::nullopt;
  }
  // Escapes take up to 12 characters per code point, so the fitting length
  // is searched for by halving.
  std::string text = *str;
  size_t low = 0;
  size_t high = text.size();
  std::optional<std::string> best;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    const std::string_view prefix = Utf8Prefix(text, mid);
    base::Value::Dict cut = entry.Clone();
    cut.Set("str", std::string(prefix));
    if (const std::optional<int> start = cut.FindInt("message_start")) {
      cut.Set("message_start",
              std::min(*start, static_cast<int>(prefix.size())));
    }
    std::optional<std::string> attempt =
        WriteAsciiJson(base::Value(std::move(cut)));
    if (attempt && attempt->size() <= budget) {
      best = std::move(attempt);
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  if (best) {
    return best;
  }
  base::Value::Dict empty = entry.Clone();
  empty.Set("str", "");
  if (empty.FindInt("message_start")) {
    empty.Set("message_start", 0);
  }
  std::optional<std::string> attempt =
      WriteAsciiJson(base::Value(std::move(empty)));
  if (attempt && attempt->size() <= budget) {
    return attempt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WriteAsciiJson(const base::Value& value) {
  std::optional<std::string> json = base::WriteJson(value);
  if (!json) {
    return std::nullopt;
  }
  return EscapeNonAscii(*json);
}

std::vector<std::string> SplitLogMessagesForCom(
    const base::Value::List& entries,
    size_t max_length,
    size_t* dropped) {
  std::vector<std::string> batches;
  size_t left_out = 0;
  std::string batch;
  // "[" and "]" around one entry.
  const size_t budget = max_length > 2 ? max_length - 2 : 0;
  for (const base::Value& value : entries) {
    const base::Value::Dict* dict = value.GetIfDict();
    std::optional<std::string> json =
        dict ? EntryJson(*dict, budget) : std::nullopt;
    if (!json) {
      ++left_out;
      continue;
    }
    // The batch with this entry: its text, a comma, the entry, "]".
    if (!batch.empty() && batch.size() + 1 + json->size() + 1 > max_length) {
      batch.push_back(']');
      batches.push_back(std::move(batch));
      batch.clear();
    }
    batch.push_back(batch.empty() ? '[' : ',');
    batch.append(*json);
  }
  if (!batch.empty()) {
    batch.push_back(']');
    batches.push_back(std::move(batch));
  }
  if (dropped) {
    *dropped = left_out;
  }
  return batches;
}

}  // namespace updater
