#include "brisel/updater/tag/secret_tag_values.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace updater {
namespace {

constexpr std::string_view kSecretAttributes[] = {"etoken", "installerdata"};

char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The blanks the tag parser trims around names and values.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' ||
         c == '\n';
}

// Whether an attribute may begin right after `c`.
bool IsAttributeBoundary(char c) {
  return c == '&' || c == '=' || c == '"' || c == '\'' || IsBlank(c);
}

// The positions in the text of one argument's characters, in order.
using Argument = std::vector<size_t>;

// Splits command-line text as the Windows argument splitter does: blanks
// outside quotes separate arguments, and a quote not escaped by an odd run
// of backslashes only opens or closes quoting, so it is in no argument.
std::vector<Argument> SplitCommandLine(std::string_view text) {
  std::vector<Argument> arguments;
  Argument current;
  bool in_argument = false;
  bool quoted = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' && backslashes % 2 == 0) {
      quoted = !quoted;
      in_argument = true;
      continue;
    }
    if ((c == ' ' || c == '\t') && !quoted) {
      if (in_argument) {
        arguments.push_back(std::move(current));
        current.clear();
        in_argument = false;
      }
      backslashes = 0;
      continue;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
    current.push_back(i);
    in_argument = true;
  }
  if (in_argument) {
    arguments.push_back(std::move(current));
  }
  return arguments;
}

// Whether a secret attribute name starts at `k` of the argument's text.
size_t SecretNameLengthAt(std::string_view text,
                          const Argument& argument,
                          size_t k) {
  if (k > 0 && !IsAttributeBoundary(text[argument[k - 1]])) {
    return 0;
  }
  for (std::string_view name : kSecretAttributes) {
    if (argument.size() - k < name.size()) {
      continue;
    }
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i) {
      equal = ToLower(text[argument[k + i]]) == name[i];
    }
    if (equal) {
      return name.size();
    }
  }
  return 0;
}

std::string Mask(std::string_view text,
                 const std::vector<Argument>& arguments) {
  // Value characters are dropped and the mask goes where a value begins;
  // quotes inside a value stay, so the quoting of the text is kept.
  std::vector<bool> dropped(text.size(), false);
  std::vector<bool> masked_here(text.size(), false);
  for (const Argument& argument : arguments) {
    size_t k = 0;
    while (k < argument.size()) {
      const size_t name_length = SecretNameLengthAt(text, argument, k);
      if (name_length == 0) {
        ++k;
        continue;
      }
      size_t j = k + name_length;
      while (j < argument.size() && IsBlank(text[argument[j]])) {
        ++j;
      }
      if (j == argument.size() || text[argument[j]] != '=') {
        ++k;
        continue;
      }
      ++j;
      while (j < argument.size() && IsBlank(text[argument[j]])) {
        ++j;
      }
      const size_t value_start = j;
      while (j < argument.size() && text[argument[j]] != '&') {
        dropped[argument[j]] = true;
        ++j;
      }
      if (j > value_start) {
        masked_here[argument[value_start]] = true;
      }
      k = j;
    }
  }
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (masked_here[i]) {
      result.append(kSecretTagValueMask);
    }
    if (!dropped[i]) {
      result.push_back(text[i]);
    }
  }
  return result;
}

}  // namespace

std::string MaskSecretTagValues(std::string_view command_line) {
  return Mask(command_line, SplitCommandLine(command_line));
}

std::string MaskSecretTagValuesInArgument(std::string_view argument) {
  Argument whole(argument.size());
  for (size_t i = 0; i < whole.size(); ++i) {
    whole[i] = i;
  }
  return Mask(argument, {std::move(whole)});
}

}  // namespace updater
