#include "brisel/updater/tag/secret_tag_values.h"

#include <cstddef>

namespace updater {
namespace {

constexpr std::string_view kSecretAttributes[] = {"etoken", "installerdata"};

char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether an attribute may begin right after `c`.
bool IsAttributeBoundary(char c) {
  return c == '&' || c == '=' || c == '"' || c == '\'' || c == ' ' ||
         c == '\t';
}

bool IsValueEnd(char c) {
  return c == '&' || c == '"' || c == '\'' || c == ' ' || c == '\t' ||
         c == '\r' || c == '\n';
}

// The length of the secret attribute name (with its "=") at `pos`, or 0.
size_t SecretNameLengthAt(std::string_view text, size_t pos) {
  if (pos > 0 && !IsAttributeBoundary(text[pos - 1])) {
    return 0;
  }
  for (std::string_view name : kSecretAttributes) {
    if (text.size() - pos <= name.size() || text[pos + name.size()] != '=') {
      continue;
    }
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) {
      equal = ToLower(text[pos + i]) == name[i];
    }
    if (equal) {
      return name.size() + 1;
    }
  }
  return 0;
}

}  // namespace

std::string MaskSecretTagValues(std::string_view text) {
  std::string masked;
  masked.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t name_length = SecretNameLengthAt(text, pos);
    if (name_length == 0) {
      masked.push_back(text[pos++]);
      continue;
    }
    masked.append(text.substr(pos, name_length));
    pos += name_length;
    const size_t value_start = pos;
    while (pos < text.size() && !IsValueEnd(text[pos])) {
      ++pos;
    }
    if (pos > value_start) {
      masked.append(kSecretTagValueMask);
    }
  }
  return masked;
}

}  // namespace updater
