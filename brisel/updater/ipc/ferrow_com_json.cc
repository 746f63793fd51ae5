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

// `entry` with its text `key` cut to the longest prefix (at a character
// boundary) with which its JSON takes at most `budget` characters; none,
// and the text emptied in `entry`, when no prefix fits.
std::optional<std::string> CutTextToFit(base::Value::Dict& entry,
                                        const std::string& key,
                                        size_t budget) {
  const std::string text = *entry.FindString(key);
  const bool is_message = key == "str";
  auto with_prefix = [&](std::string_view prefix) {
    base::Value::Dict cut = entry.Clone();
    cut.Set(key, std::string(prefix));
    if (const std::optional<int> start = cut.FindInt("message_start");
        start && is_message) {
      cut.Set("message_start",
              std::min(*start, static_cast<int>(prefix.size())));
    }
    return cut;
  };
  // Escapes take up to 12 characters per code point, so the fitting length
  // is searched for by halving.
  size_t low = 0;
  size_t high = text.size();
  std::optional<std::string> best;
  while (low < high) {
    const size_t mid = low + (high - low + 1) / 2;
    std::optional<std::string> attempt =
        WriteAsciiJson(base::Value(with_prefix(Utf8Prefix(text, mid))));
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
  entry = with_prefix("");
  std::optional<std::string> empty = WriteAsciiJson(base::Value(entry.Clone()));
  if (empty && empty->size() <= budget) {
    return empty;
  }
  return std::nullopt;
}

// One entry as it goes over COM, its texts cut until its JSON takes at most
// `budget` characters, the longest first; none when that cannot be done
// (its other values alone are too large).
std::optional<std::string> EntryJson(const base::Value::Dict& dict,
                                     size_t budget) {
  base::Value::Dict entry = dict.Clone();
  entry.Remove("str_bytes");
  std::optional<std::string> json = WriteAsciiJson(base::Value(entry.Clone()));
  if (!json) {
    return std::nullopt;
  }
  if (json->size() <= budget) {
    return json;
  }
  std::vector<std::pair<size_t, std::string>> texts;
  for (const auto [key, value] : entry) {
    if (value.is_string()) {
      texts.emplace_back(value.GetString().size(), key);
    }
  }
  std::stable_sort(
      texts.begin(), texts.end(),
      [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [size, key] : texts) {
    if (std::optional<std::string> cut = CutTextToFit(entry, key, budget)) {
      return cut;
    }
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

std::vector<LogMessageBatch> SplitLogMessagesForCom(
    const base::Value::List& entries,
    size_t max_length,
    size_t* dropped) {
  std::vector<LogMessageBatch> batches;
  size_t left_out = 0;
  LogMessageBatch batch;
  // Entries consumed since the last batch was closed, the ones left out
  // included.
  size_t consumed = 0;
  // "[" and "]" around one entry.
  const size_t budget = max_length > 2 ? max_length - 2 : 0;
  for (const base::Value& value : entries) {
    const base::Value::Dict* dict = value.GetIfDict();
    std::optional<std::string> json =
        dict ? EntryJson(*dict, budget) : std::nullopt;
    if (!json) {
      ++left_out;
      ++consumed;
      continue;
    }
    // The batch with this entry: its text, a comma, the entry, "]".
    if (!batch.json.empty() &&
        batch.json.size() + 1 + json->size() + 1 > max_length) {
      batch.json.push_back(']');
      batches.push_back(std::move(batch));
      batch = LogMessageBatch();
    }
    batch.json.push_back(batch.json.empty() ? '[' : ',');
    batch.json.append(*json);
    batch.entries += consumed + 1;
    consumed = 0;
  }
  if (!batch.json.empty()) {
    batch.json.push_back(']');
    batch.entries += consumed;
    batches.push_back(std::move(batch));
  }
  if (dropped) {
    *dropped = left_out;
  }
  return batches;
}

}  // namespace updater
