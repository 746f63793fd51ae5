// Per thread controller: one level per running run loop (and per nested
// work item), each idle or busy. Busy periods are traced as "ThreadController
// active"; a sample of them is measured into the "Scheduling.ThreadController."
// histograms, together with the idle time that follows a sampled period.
#ifndef BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
#define BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_

#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/task/sequence_manager/cached_now.h"
#include "base/time/time.h"

namespace base::sequence_manager {

class ThreadController;

// The naming side of the run-level metrics. Nothing gives a thread a name,
// so every metric name ends in "Other".
struct RunLevelTimeKeeper {
  std::string thread_name;
};

// Records `percentage` under "<name>.Any.<thread>" and, by `duration`,
// "<name>.Short.<thread>" (under 1 ms) or "<name>.Medium.<thread>" (under
// 100 ms).
void RecordPercentageByDuration(const RunLevelTimeKeeper& keeper,
                                std::string_view name,
                                int percentage,
                                TimeDelta duration);
// The same for a time value: "Any" in milliseconds, "Short" in microseconds
// (only with high-resolution ticks), "Medium" from 1 ms to 100 ms.
void RecordIntervalByDuration(const RunLevelTimeKeeper& keeper,
                              std::string_view name,
                              TimeDelta value,
                              TimeDelta duration);

class LoopLevel {
 public:
  enum State : int32_t {
    kIdle = 0,
    kInBetweenWorkItems = 1,
    kRunningWorkItem = 2,
  };

  LoopLevel(State initial_state,
            bool nested,
            RunLevelTimeKeeper* time_keeper,
            double sampling_probability,
            CachedNow& now);
  LoopLevel(const LoopLevel&) = delete;
  LoopLevel& operator=(const LoopLevel&) = delete;
  LoopLevel(LoopLevel&& other) noexcept;
  LoopLevel& operator=(LoopLevel&& other) noexcept;
  // A level still busy when destroyed (unless moved from) goes idle now;
  // the tracker ends its levels at its own time with `UpdateState` first.
  ~LoopLevel();

  void UpdateState(State new_state, CachedNow& now);

  State state() const { return state_; }
  bool is_nested() const { return nested_; }

 private:
  void OnBecameActive(CachedNow& now);
  void OnBecameIdle(CachedNow& now);

  TimeTicks idle_start_;
  TimeTicks active_start_;
  ThreadTicks active_start_thread_;
  State state_ = kIdle;
  bool nested_ = false;
  RunLevelTimeKeeper* time_keeper_ = nullptr;
  double sampling_probability_ = 0;
  bool moved_ = false;
};

class RunLevelTracker {
 public:
  // One busy period in this many is measured.
  static constexpr double kSamplingProbability = 0.001;

  explicit RunLevelTracker(const ThreadController* owner);
  RunLevelTracker(const RunLevelTracker&) = delete;
  RunLevelTracker& operator=(const RunLevelTracker&) = delete;
  ~RunLevelTracker();

  // A run loop starts (pushes a level) and ends (pops it at the owner's
  // current time).
  void BeginRunLevel(LoopLevel::State initial_state, CachedNow& now);
  void EndRunLevel();

  // Work-item hooks; each does nothing outside any run loop.
  void OnWorkStarted(CachedNow& now);
  void OnWorkEnded(CachedNow& now, int run_level_depth);
  void OnIdle(CachedNow& now);

  size_t num_run_levels() const { return run_levels_.size(); }
  const LoopLevel& top() const { return run_levels_.back(); }

  const RunLevelTimeKeeper& time_keeper() const { return time_keeper_; }

  // Measures every busy period instead of one in a thousand.
  void SetSamplingProbabilityForTesting(double probability) {
    sampling_probability_ = probability;
  }

 private:
  void PopRunLevel(CachedNow& now);

  const ThreadController* const owner_;
  std::vector<LoopLevel> run_levels_;
  RunLevelTimeKeeper time_keeper_;
  double sampling_probability_ = kSamplingProbability;
};

}  // namespace base::sequence_manager

#endif  // BASE_TASK_SEQUENCE_MANAGER_RUN_LEVEL_TRACKER_H_
