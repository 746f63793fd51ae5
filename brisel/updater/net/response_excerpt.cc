#include "brisel/updater/net/response_excerpt.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/strings/string_number_conversions.h"
#include "base/values.h"

namespace updater {
namespace {

constexpr std::string_view kSecurePrefix = ")]}'";
constexpr std::string_view kCutMark = "...";
// Deep enough for any update response; deeper text is cut as it is.
constexpr size_t kMaxDepth = 64;

std::string SizeText(size_t size) {
  return "(" + base::NumberToString(size) + " bytes)";
}

// Replaces the contents of the items of every "data" list by their sizes;
// whether there were any.
bool MaskDataItems(base::Value& value, bool is_data_list) {
  bool masked = false;
  if (base::Value::Dict* dict = value.GetIfDict()) {
    for (auto [key, child] : *dict) {
      masked |= MaskDataItems(child, key == "data");
    }
    return masked;
  }
  if (!value.is_list()) {
    return false;
  }
  for (base::Value& item : value.GetList()) {
    base::Value::Dict* item_dict = item.GetIfDict();
    if (is_data_list && item_dict && item_dict->Find("#text")) {
      const std::string* text = item_dict->FindString("#text");
      item_dict->Set("#text", text ? SizeText(text->size()) : "(not a string)");
      masked = true;
    }
    masked |= MaskDataItems(item, false);
  }
  return masked;
}

// Cut at a UTF-8 character boundary, so the excerpt stays valid text.
std::string Cut(std::string text) {
  if (text.size() <= kResponseExcerptSize) {
    return text;
  }
  size_t end = kResponseExcerptSize - kCutMark.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  text.resize(end);
  text.append(kCutMark);
  return text;
}

}  // namespace

std::string ResponseExcerpt(std::string_view body) {
  std::string_view json = body;
  std::string prefix;
  if (json.starts_with(kSecurePrefix)) {
    json.remove_prefix(kSecurePrefix.size());
    prefix = std::string(kSecurePrefix);
  }
  // Text with nothing to mask is kept as it came.
  std::optional<base::Value> value = base::JsonReader::Read(json, 0, kMaxDepth);
  if (value && MaskDataItems(*value, false)) {
    std::optional<std::string> text = base::WriteJson(*value, kMaxDepth);
    // Never the unmasked text.
    return text ? Cut(prefix + *text) : std::string();
  }
  return Cut(std::string(
      body.substr(0, std::min(body.size(), kResponseExcerptSize + 1))));
}

std::string ResponseLogText(std::string_view body) {
  return base::NumberToString(body.size()) + " bytes: " + ResponseExcerpt(body);
}

}  // namespace updater
