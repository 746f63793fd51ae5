// The per-module verbose levels of the `v` and `vmodule` switches: which
// verbose level applies to a source file, by glob patterns on its module
// name or its whole path.
#ifndef BASE_VLOG_H_
#define BASE_VLOG_H_

#include <string>
#include <string_view>
#include <vector>

namespace logging {

class VerboseLogTable {
 public:
  // `vmodule_switch` is a list like "app*=2,brisel/updater/*=3"; a valid
  // number in `v_switch` n sets `*min_log_level` to -n.
  VerboseLogTable(const std::string& v_switch,
                  const std::string& vmodule_switch,
                  int* min_log_level);
  VerboseLogTable(const VerboseLogTable&) = delete;
  VerboseLogTable& operator=(const VerboseLogTable&) = delete;
  ~VerboseLogTable();

  // The level of the first pattern that matches `file`, else the negated
  // minimum severity.
  int GetVlogLevel(std::string_view file) const;

 private:
  enum class MatchTarget { kModule, kFile };

  struct Pattern {
    std::string pattern;
    int vlog_level;
    MatchTarget match_target;
  };

  int GetMaxVlogLevel() const;

  std::vector<Pattern> patterns_;
  int* const min_log_level_;
};

// Glob match of the whole `string`: "*" any run, "?" any one character, a
// slash or backslash in the pattern either separator; case-sensitive.
bool MatchVlogPattern(std::string_view string, std::string_view vlog_pattern);

}  // namespace logging

#endif  // BASE_VLOG_H_
