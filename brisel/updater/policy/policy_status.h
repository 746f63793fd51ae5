// The outcome of asking every policy source for one policy: the value in
// force and its source, the first later value that disagrees with it, and
// every source's answer in the order the sources were asked.
#ifndef BRISEL_UPDATER_POLICY_POLICY_STATUS_H_
#define BRISEL_UPDATER_POLICY_POLICY_STATUS_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/policy/updates_suppressed_times.h"

namespace updater {

template <typename T>
struct PolicyStatusEntry {
  std::string source;
  T policy;
};

template <typename T>
class PolicyStatus {
 public:
  using Entry = PolicyStatusEntry<T>;

  // Records one source's answer. The first answer of an active source is the
  // effective value; an inactive source can only supply the conflict.
  void AddPolicyIfNeeded(bool is_active_source,
                         const std::string& source,
                         const T& value) {
    all_policies_.push_back({source, value});
    if (conflict_policy_) {
      return;
    }
    if (is_active_source && !effective_policy_) {
      effective_policy_ = Entry{source, value};
    } else if (effective_policy_ && !(effective_policy_->policy == value)) {
      conflict_policy_ = Entry{source, value};
    }
  }

  const std::optional<Entry>& effective_policy() const {
    return effective_policy_;
  }
  const std::optional<Entry>& conflict_policy() const {
    return conflict_policy_;
  }
  const std::vector<Entry>& all_policies() const { return all_policies_; }

 private:
  std::optional<Entry> effective_policy_;
  std::optional<Entry> conflict_policy_;
  std::vector<Entry> all_policies_;
};

// The value forms of the dictionary report: a period is the decimal text of
// its microseconds; a window is {"StartHour", "StartMinute", "Duration"}.
base::Value PolicyValueToValue(bool value);
base::Value PolicyValueToValue(int value);
base::Value PolicyValueToValue(const std::string& value);
base::Value PolicyValueToValue(base::TimeDelta value);
base::Value PolicyValueToValue(const UpdatesSuppressedTimes& value);

// The text forms of the log report: a period is its seconds in the stream's
// default notation followed by " s".
std::string PolicyValueToText(bool value);
std::string PolicyValueToText(int value);
std::string PolicyValueToText(const std::string& value);
std::string PolicyValueToText(base::TimeDelta value);
std::string PolicyValueToText(const UpdatesSuppressedTimes& value);

// {"prevailingSource": effective source, "valuesBySource": {source: value}};
// only for a status with an effective value.
template <typename T>
base::Value::Dict PolicyStatusToDict(const PolicyStatus<T>& status) {
  CHECK(status.effective_policy());
  base::Value::Dict values_by_source;
  for (const PolicyStatusEntry<T>& entry : status.all_policies()) {
    values_by_source.Set(entry.source, PolicyValueToValue(entry.policy));
  }
  base::Value::Dict dict;
  dict.Set("prevailingSource", status.effective_policy()->source);
  dict.Set("valuesBySource", std::move(values_by_source));
  return dict;
}

}  // namespace updater

#endif  // BRISEL_UPDATER_POLICY_POLICY_STATUS_H_
