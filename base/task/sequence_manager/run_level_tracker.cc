/*
 * Turns the state changes of run loops into trace spans and sampled histograms. `RunLevelTracker`
 * holds a stack of `LoopLevel`s and its hooks act on the top one, pushing another when work starts
 * inside a running work item. A level reacts only when it crosses between idle and busy: turning
 * busy closes a measured idle time and may start a measurement, turning idle records it. Wall time
 * comes from the `CachedNow` handed in, processor time directly from `ThreadTicks`, so the two can
 * disagree slightly.
 */
#include "base/task/sequence_manager/run_level_tracker.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_functions.h"
#include "base/rand_util.h"
#include "base/task/sequence_manager/thread_controller.h"
#include "base/time/tick_clock.h"
#include "base/trace_event/trace_event.h"

namespace base::sequence_manager {

namespace {

constexpr char kActiveSpanName[] = "ThreadController active";

std::string MetricName(const RunLevelTimeKeeper& keeper,
                       std::string_view name,
                       std::string_view duration_class) {
  std::string full(name);
  full += '.';
  full += duration_class;
  full += '.';
  full += keeper.thread_name.empty() ? std::string_view("Other")
                                     : std::string_view(keeper.thread_name);
  return full;
}

// The category is looked up once, but whether it is enabled is asked on each call, so tracing can
// be switched on while the process runs.
void EmitActiveSpan(trace_event::TraceEventPhase phase) {
  static trace_event::TraceCategory* const category =
      trace_event::GetTraceCategory("base");
  if (category->is_enabled())
    trace_event::EmitTraceEvent(category, phase, kActiveSpanName);
}

bool ThreadTimeSupported() {
  static const bool supported = ThreadTicks::IsSupported();
  return supported;
}

}  // namespace

void RecordPercentageByDuration(const RunLevelTimeKeeper& keeper,
                                std::string_view name,
                                int percentage,
                                TimeDelta duration) {
  UmaHistogramPercentage(MetricName(keeper, name, "Any"), percentage);
  // The upper bounds are exclusive: exactly 1 ms counts as "Medium", and exactly 100 ms is
  // recorded under "Any" alone.
  if (duration < TimeDelta::FromMicroseconds(1000)) {
    UmaHistogramPercentage(MetricName(keeper, name, "Short"), percentage);
  } else if (duration < TimeDelta::FromMicroseconds(100000)) {
    UmaHistogramPercentage(MetricName(keeper, name, "Medium"), percentage);
  }
}

void RecordIntervalByDuration(const RunLevelTimeKeeper& keeper,
                              std::string_view name,
                              TimeDelta value,
                              TimeDelta duration) {
  UmaHistogramTimes(MetricName(keeper, name, "Any"), value);
  // The class follows `duration`, not `value`: 2 ms off the processor within a 50 ms busy period
  // goes to "Medium".
  if (duration < TimeDelta::FromMicroseconds(1000)) {
    // The range of 1 to 1000 is in microseconds, matching the unit in which the sample is added
    // below.
    HistogramBase* histogram =
        Histogram::FactoryGet(MetricName(keeper, name, "Short"), 1, 1000, 100,
                              HistogramBase::kUmaTargetedHistogramFlag);
    histogram->AddTimeMicrosecondsIfHighResolution(value);
  } else if (duration < TimeDelta::FromMicroseconds(100000)) {
    UmaHistogramCustomTimes(MetricName(keeper, name, "Medium"), value,
                            TimeDelta::FromMicroseconds(1000),
                            TimeDelta::FromMicroseconds(100000), 100);
  }
}

// LoopLevel.

LoopLevel::LoopLevel(State initial_state,
                     bool nested,
                     RunLevelTimeKeeper* time_keeper,
                     double sampling_probability,
                     CachedNow& now)
    : nested_(nested),
      time_keeper_(time_keeper),
      sampling_probability_(sampling_probability) {
  // `state_` still has its default `kIdle` here, so a busy initial state goes through the normal
  // activation and an idle one does nothing.
  UpdateState(initial_state, now);
}

LoopLevel::LoopLevel(LoopLevel&& other) noexcept {
  *this = std::move(other);
}

// Hands over an open busy period without ending it, as happens when `run_levels_` grows and
// relocates its levels. The source is marked as moved from, so that its destructor does not record
// the same period a second time. A busy period open in the target is overwritten unrecorded.
LoopLevel& LoopLevel::operator=(LoopLevel&& other) noexcept {
  if (this == &other)
    return *this;
  idle_start_ = other.idle_start_;
  active_start_ = other.active_start_;
  active_start_thread_ = other.active_start_thread_;
  state_ = other.state_;
  nested_ = other.nested_;
  time_keeper_ = other.time_keeper_;
  sampling_probability_ = other.sampling_probability_;
  moved_ = false;
  other.moved_ = true;
  return *this;
}

LoopLevel::~LoopLevel() {
  if (moved_ || state_ == kIdle)
    return;
  // The level holds no clock of its own, so the real time is used.
  CachedNow now(TimeTicks::Now());
  UpdateState(kIdle, now);
}

// `kInBetweenWorkItems` and `kRunningWorkItem` both count as busy. Switching between them stores
// the new state but leaves the span and the measurement running.
void LoopLevel::UpdateState(State new_state, CachedNow& now) {
  const bool was_active = state_ != kIdle;
  const bool is_active = new_state != kIdle;
  state_ = new_state;
  if (was_active == is_active)
    return;
  if (is_active) {
    OnBecameActive(now);
  } else {
    OnBecameIdle(now);
  }
}

void LoopLevel::OnBecameActive(CachedNow& now) {
  // The previous busy period must have been closed.
  CHECK(active_start_.is_null());
  CHECK(active_start_thread_.is_null());
  // Set only after a measured busy period, so idle time before the first activation or after an
  // unmeasured period is not recorded.
  if (!idle_start_.is_null()) {
    const TimeDelta idle = now.Now() - idle_start_;
    CHECK(time_keeper_);
    RecordIntervalByDuration(
        *time_keeper_, "Scheduling.ThreadController.IdleDuration", idle, idle);
    idle_start_ = TimeTicks();
  }
  // Decided afresh for each busy period. If it is not sampled, both start times stay null, which
  // is how `OnBecameIdle` knows to record nothing; the trace span is emitted either way.
  if (ThreadTimeSupported() && ShouldSampleMetric(sampling_probability_)) {
    active_start_ = now.Now();
    active_start_thread_ = ThreadTicks::Now();
  }
  EmitActiveSpan(trace_event::TraceEventPhase::kBegin);
}

void LoopLevel::OnBecameIdle(CachedNow& now) {
  if (!active_start_.is_null()) {
    const TimeDelta wall = now.Now() - active_start_;
    const TimeDelta processor = ThreadTicks::Now() - active_start_thread_;
    // Different clocks supply the two values, so processor time may exceed wall time. Capping it
    // keeps the off-CPU share from going negative: 10 ms wall and 12 ms processor give 10 on and 0
    // off.
    const TimeDelta on_cpu = std::min(wall, processor);
    const TimeDelta off_cpu = wall - on_cpu;
    CHECK(time_keeper_);
    RecordIntervalByDuration(
        *time_keeper_, "Scheduling.ThreadController.ActiveIntervalDuration",
        wall, wall);
    // The on-CPU and off-CPU parts are classed by the wall time, so all the metrics of one period
    // land in the same class.
    RecordIntervalByDuration(
        *time_keeper_,
        "Scheduling.ThreadController.ActiveIntervalOffCpuDuration", off_cpu,
        wall);
    RecordIntervalByDuration(
        *time_keeper_,
        "Scheduling.ThreadController.ActiveIntervalOnCpuDuration", on_cpu,
        wall);
    // Multiplies before dividing, as integer division would otherwise give 0 for any share below
    // the whole: 7500 of 10000 microseconds is 75. An empty period counts as 100 and avoids
    // dividing by zero.
    const int percentage =
        wall.is_zero() ? 100
                       : static_cast<int>(100 * on_cpu.InMicroseconds() /
                                          wall.InMicroseconds());
    RecordPercentageByDuration(
        *time_keeper_,
        "Scheduling.ThreadController.ActiveIntervalOnCpuPercentage", percentage,
        wall);
    // Must be cleared, since the next activation checks that both are null.
    active_start_ = TimeTicks();
    active_start_thread_ = ThreadTicks();
    idle_start_ = now.Now();
  }
  EmitActiveSpan(trace_event::TraceEventPhase::kEnd);
}

// RunLevelTracker.

RunLevelTracker::RunLevelTracker(const ThreadController* owner)
    : owner_(owner) {}

// Innermost level first, with the time taken from `TimeTicks` so that `owner_` is not called
// during destruction.
RunLevelTracker::~RunLevelTracker() {
  // Levels left by a controller destroyed inside a run loop end now.
  while (!run_levels_.empty()) {
    CachedNow now(TimeTicks::Now());
    PopRunLevel(now);
  }
}

void RunLevelTracker::BeginRunLevel(LoopLevel::State initial_state,
                                    CachedNow& now) {
  const bool nested = !run_levels_.empty();
  // The level keeps a pointer to `time_keeper_`, which stays valid because the tracker can be
  // neither copied nor moved.
  run_levels_.emplace_back(initial_state, nested, &time_keeper_,
                           sampling_probability_, now);
}

void RunLevelTracker::EndRunLevel() {
  CHECK(owner_);
  CHECK(!run_levels_.empty());
  CachedNow now(owner_->time_source());
  PopRunLevel(now);
}

void RunLevelTracker::PopRunLevel(CachedNow& now) {
  // Ends the level at the caller's time before it goes; the level keeps no
  // pointer to `now`, which may be a local of the caller.
  run_levels_.back().UpdateState(LoopLevel::kIdle, now);
  // Already idle, so the destructor finds no period to close at the real time.
  run_levels_.pop_back();
}

void RunLevelTracker::OnWorkStarted(CachedNow& now) {
  if (run_levels_.empty())
    return;
  if (run_levels_.back().state() == LoopLevel::kRunningWorkItem) {
    // A work item inside a work item: the outer one runs a nested loop.
    run_levels_.emplace_back(LoopLevel::kRunningWorkItem, /*nested=*/true,
                             &time_keeper_, sampling_probability_, now);
    return;
  }
  run_levels_.back().UpdateState(LoopLevel::kRunningWorkItem, now);
}

// `run_level_depth` is the number of levels noted while the item was running. Say an item at depth
// 1 ran another, which pushed level 2: the inner one ends with 2 and pops nothing, the outer one
// ends with 1, pops level 2 and continues on level 1. At most one level is popped, and one must
// remain for the update below.
void RunLevelTracker::OnWorkEnded(CachedNow& now, int run_level_depth) {
  if (run_levels_.empty())
    return;
  if (static_cast<size_t>(run_level_depth) != run_levels_.size())
    PopRunLevel(now);
  run_levels_.back().UpdateState(LoopLevel::kInBetweenWorkItems, now);
}

// Affects the innermost level alone; the levels around it stay busy.
void RunLevelTracker::OnIdle(CachedNow& now) {
  if (run_levels_.empty())
    return;
  run_levels_.back().UpdateState(LoopLevel::kIdle, now);
}

}  // namespace base::sequence_manager
