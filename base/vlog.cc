#include "base/vlog.h"

#include <algorithm>
#include <utility>

#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"

namespace logging {

namespace {

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// The file name less its directory and its last extension, and less a
// trailing "-inl" so inline headers take their module's level.
std::string_view GetModule(std::string_view file) {
  std::string_view module = file;
  size_t last_separator = module.find_last_of("\\/");
  if (last_separator != std::string_view::npos)
    module.remove_prefix(last_separator + 1);
  size_t extension = module.rfind('.');
  module = module.substr(0, extension);
  constexpr std::string_view kInlSuffix = "-inl";
  if (module.ends_with(kInlSuffix))
    module.remove_suffix(kInlSuffix.size());
  return module;
}

}  // namespace

VerboseLogTable::VerboseLogTable(const std::string& v_switch,
                                 const std::string& vmodule_switch,
                                 int* min_log_level)
    : min_log_level_(min_log_level) {
  std::vector<std::pair<std::string, std::string>> pairs;
  // A malformed pair still yields what could be read; the rest is kept.
  base::SplitStringIntoKeyValuePairs(vmodule_switch, '=', ',', &pairs);
  for (const auto& [key, value] : pairs) {
    Pattern pattern{key, 0, MatchTarget::kModule};
    base::StringToInt(value, &pattern.vlog_level);
    if (key.find_first_of("\\/") != std::string::npos)
      pattern.match_target = MatchTarget::kFile;
    patterns_.push_back(std::move(pattern));
  }

  int level = 0;
  if (!v_switch.empty() && base::StringToInt(v_switch, &level))
    *min_log_level_ = -level;
}

VerboseLogTable::~VerboseLogTable() = default;

int VerboseLogTable::GetMaxVlogLevel() const {
  return -*min_log_level_;
}

int VerboseLogTable::GetVlogLevel(std::string_view file) const {
  if (!patterns_.empty()) {
    const std::string_view module = GetModule(file);
    // Call sites name files relative to the build directory ("..\..\");
    // a path pattern may be written relative to the source root instead.
    std::string_view from_source_root = file;
    if (from_source_root.starts_with('.'))
      from_source_root.remove_prefix(std::min<size_t>(6, file.size()));
    for (const Pattern& pattern : patterns_) {
      const bool matches =
          pattern.match_target == MatchTarget::kFile
              ? MatchVlogPattern(file, pattern.pattern) ||
                    MatchVlogPattern(from_source_root, pattern.pattern)
              : MatchVlogPattern(module, pattern.pattern);
      if (matches)
        return pattern.vlog_level;
    }
  }
  return GetMaxVlogLevel();
}

bool MatchVlogPattern(std::string_view string, std::string_view vlog_pattern) {
  size_t p = 0;
  size_t s = 0;
  // Where to resume after the last "*": the pattern position after it and
  // the text position it has consumed up to.
  size_t star_p = std::string_view::npos;
  size_t star_s = 0;
  while (s < string.size()) {
    if (p < vlog_pattern.size()) {
      const char pc = vlog_pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_s = s;
        continue;
      }
      const char sc = string[s];
      if (pc == '?' || pc == sc || (IsSeparator(pc) && IsSeparator(sc))) {
        ++p;
        ++s;
        continue;
      }
    }
    if (star_p == std::string_view::npos)
      return false;
    p = star_p;
    s = ++star_s;
  }
  while (p < vlog_pattern.size() && vlog_pattern[p] == '*')
    ++p;
  return p == vlog_pattern.size();
}

}  // namespace logging
