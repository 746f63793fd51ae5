/*
 * Runs the collections of all profilers on one shared thread. Start moves a profiler's sampler
 * into a CollectionRecord and gives it to the SamplingThread singleton, which posts tasks to its
 * thread; those tasks alone touch the map of active records. RecordSampleTask reposts itself along
 * a time grid until the last sample, and both that sample and a stop end in CompleteCollection,
 * which finishes the profile and signals the profiler's event. The state and the count of adds,
 * changed under lock_, let an idle thread shut down and a later Add start it again.
 */
#include "base/profiler/stack_sampling_profiler.h"

#include <cmath>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/metrics_hashes.h"
#include "base/profiler/sample_metadata.h"
#include "base/threading/thread_restrictions.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

constexpr char kCategory[] = "disabled-by-default-cpu_profiler";

std::atomic<int32_t> g_next_collection_id{0};

Location Here(const char* function, int line) {
  return Location(function, __FILE__, line);
}

}  // namespace

TimeTicks NextGridTime(TimeTicks scheduled, TimeDelta interval, TimeTicks now) {
  // A grid needs a step; without one the next sample is due now.
  if (!interval.is_positive())
    return now;
  // Adding half an interval before rounding up skips a grid point that is too near. On a grid from
  // 0 in steps of 100 ms, a `now` of 30 gives ceil(0.8) and so 100, while 60 gives ceil(1.1) and
  // so 200, as 100 would be only 40 ms away.
  const TimeDelta ahead = (now + interval / 2) - scheduled;
  double steps =
      std::ceil(ahead.InMicrosecondsF() / interval.InMicrosecondsF());
  // Saturates like the spans it multiplies.
  constexpr double kLimit = 9.2e18;
  // The negated comparison also catches a NaN. The limit lies just under 2^63, which keeps the
  // cast below in range.
  if (!(steps < kLimit))
    return TimeTicks::Max();
  if (!(steps > -kLimit))
    return TimeTicks::Min();
  return scheduled + interval * static_cast<int64_t>(steps);
}

CollectionRecord::CollectionRecord(DWORD thread_id,
                                   const SamplingSettings& settings,
                                   WaitableEvent* finished,
                                   std::unique_ptr<StackSampler> sampler)
    : collection_id(g_next_collection_id.fetch_add(1)),
      thread_id(thread_id),
      settings(settings),
      finished(finished),
      sampler(std::move(sampler)) {}

CollectionRecord::~CollectionRecord() = default;

// static
SamplingThread& SamplingThread::Instance() {
  // Never deleted, which is why tasks may hold it with Unretained.
  static SamplingThread* const instance = new SamplingThread();
  return *instance;
}

SamplingThread::SamplingThread() = default;

int32_t SamplingThread::Add(std::unique_ptr<CollectionRecord> record) {
  const int32_t id = record->collection_id;
  SharedRef<SingleThreadTaskRunner> runner = EnsureRunningForAdd();
  runner->PostTask(Here("Add", 415),
                   BindOnce(&SamplingThread::AddCollectionTask,
                            Unretained(this), std::move(record)));
  return id;
}

SharedRef<SingleThreadTaskRunner> SamplingThread::EnsureRunningForAdd() {
  AutoLock auto_lock(lock_);
  // Counted under the lock that ShutdownTask also takes, so a pending shutdown either sees the new
  // count and gives up, or has already set kExiting and is dealt with below.
  ++add_events_;
  if (state_ == State::kRunning)
    return runner_;
  if (state_ == State::kExiting) {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        Here("ScopedAllowThreadRecallForStackSamplingProfiler", 49));
    // Waits for the old thread to end, since thread_ must be stopped before it can start again.
    thread_.Stop();
  }
  stack_buffer_ = std::make_unique<StackCopyBuffer>();
  CHECK(thread_.Start());
  state_ = State::kRunning;
  runner_ = thread_.task_runner();
  return runner_;
}

SharedRef<SingleThreadTaskRunner> SamplingThread::RunnerIfRunning() {
  AutoLock auto_lock(lock_);
  return state_ == State::kRunning ? runner_ : nullptr;
}

// The id of a completed collection finds no record in the task, and neither does -1, as ids count
// up from 0; stopping twice or before Start therefore does nothing. A Remove that follows its Add
// is queued behind it, so the record is in the map by then.
void SamplingThread::Remove(int32_t collection_id) {
  if (SharedRef<SingleThreadTaskRunner> runner = RunnerIfRunning()) {
    runner->PostTask(Here("Remove", 483),
                     BindOnce(&SamplingThread::StopCollectionTask,
                              Unretained(this), collection_id));
  }
}

void SamplingThread::AddProfileMetadata(std::string_view name,
                                        int64_t value,
                                        DWORD thread_id) {
  ProfileMetadataItem item;
  item.name_hash = HashMetricName(name);
  if (thread_id != 0)
    item.thread_id = thread_id;
  item.value = value;
  if (SharedRef<SingleThreadTaskRunner> runner = RunnerIfRunning()) {
    runner->PostTask(Here("AddProfileMetadata", 466),
                     BindOnce(&SamplingThread::ApplyProfileMetadataTask,
                              Unretained(this), item));
  }
}

SamplingThread::State SamplingThread::GetStateForTesting() {
  AutoLock auto_lock(lock_);
  return state_;
}

void SamplingThread::SetIdleShutdownDelayForTesting(TimeDelta delay) {
  AutoLock auto_lock(lock_);
  idle_shutdown_delay_ = delay;
}

DWORD SamplingThread::GetThreadIdForTesting() {
  AutoLock auto_lock(lock_);
  return state_ == State::kRunning ? thread_.GetThreadId() : 0;
}

void SamplingThread::AddCollectionTask(
    std::unique_ptr<CollectionRecord> record) {
  const int32_t id = record->collection_id;
  const TimeDelta initial_delay = record->settings.initial_delay;
  record->sampler->Initialize();
  active_collections_[id] = std::move(record);
  runner_->PostDelayedTask(
      Here("AddCollectionTask", 677),
      BindOnce(&SamplingThread::RecordSampleTask, Unretained(this), id),
      initial_delay);
  AutoLock auto_lock(lock_);
  // Also cancels an idle shutdown scheduled since the Add.
  ++add_events_;
}

void SamplingThread::RecordSampleTask(int32_t collection_id) {
  const auto it = active_collections_.find(collection_id);
  // Late timers are expected: the collection may have been stopped or completed since this task
  // was posted.
  if (it == active_collections_.end() || it->second->stopping)
    return;
  CollectionRecord& record = *it->second;
  if (record.sample_count == 0) {
    record.profile_start_time = TimeTicks::Now();
    record.next_sample_time = TimeTicks::Now();
  }
  ++record.sample_count;
  // The count is raised first, so a limit of 0 still yields one sample, and the last sample
  // carries the completion.
  if (record.sample_count >= record.settings.samples_per_profile) {
    record.sampler->RecordStackFrames(
        stack_buffer_.get(), record.thread_id,
        BindOnce(&SamplingThread::CompleteCollection, Unretained(this),
                 collection_id));
    // `record` may be gone by now: until the pool is ready the callback runs inside the call
    // above, and CompleteCollection deletes the record.
    return;
  }
  record.sampler->RecordStackFrames(stack_buffer_.get(), record.thread_id,
                                    BindOnce([] {}));
  record.next_sample_time =
      NextGridTime(record.next_sample_time, record.settings.sampling_interval,
                   TimeTicks::Now());
  TimeDelta delay = record.next_sample_time - TimeTicks::Now();
  if (delay.is_negative() || delay.is_inf())
    delay = TimeDelta();
  runner_->PostDelayedTask(Here("RecordSampleTask", 763),
                           BindOnce(&SamplingThread::RecordSampleTask,
                                    Unretained(this), collection_id),
                           delay);
}

void SamplingThread::StopCollectionTask(int32_t collection_id) {
  const auto it = active_collections_.find(collection_id);
  if (it == active_collections_.end())
    return;
  it->second->stopping = true;
  it->second->sampler->Stop(BindOnce(&SamplingThread::CompleteCollection,
                                     Unretained(this), collection_id));
}

void SamplingThread::CompleteCollection(int32_t collection_id) {
  // Can run twice for one id, when a stop arrives while the last sample is still being unwound.
  // The second call finds nothing and so does not signal again.
  const auto it = active_collections_.find(collection_id);
  if (it == active_collections_.end())
    return;
  std::unique_ptr<CollectionRecord> record = std::move(it->second);
  active_collections_.erase(it);
  // Before the first sample the profile has no start: only the interval.
  const TimeDelta duration =
      (record->profile_start_time.is_null()
           ? TimeDelta()
           : TimeTicks::Now() - record->profile_start_time) +
      record->settings.sampling_interval;
  // The added interval gives the last sample a span of its own: samples at 0, 100 and 200 ms make
  // a profile of about 300 ms.
  record->sampler->recorder()->FinishProfile(
      duration, record->settings.sampling_interval);
  // The order matters. The pointer is saved before the record goes, the record goes before the
  // owner wakes, and the event is not touched after Signal, since a waiting destructor may then
  // free it.
  WaitableEvent* const finished = record->finished;
  record.reset();
  finished->Signal();
  ScheduleShutdownIfIdle();
}

void SamplingThread::ApplyProfileMetadataTask(ProfileMetadataItem item) {
  for (const auto& [id, record] : active_collections_) {
    if (!item.thread_id || *item.thread_id == record->thread_id)
      record->sampler->recorder()->ApplyMetadata(item);
  }
}

void SamplingThread::ScheduleShutdownIfIdle() {
  if (!active_collections_.empty())
    return;
  TRACE_EVENT(kCategory,
              "StackSamplingProfiler::SamplingThread::ScheduleShutdownIfIdle");
  int32_t add_events;
  TimeDelta delay;
  {
    AutoLock auto_lock(lock_);
    // One Add counts twice, in EnsureRunningForAdd and in AddCollectionTask. After a first
    // collection the shutdown thus carries 2; another Add makes the count 3, and ShutdownTask
    // gives up.
    add_events = add_events_;
    delay = idle_shutdown_delay_;
  }
  runner_->PostDelayedTask(
      Here("ScheduleShutdownIfIdle", 610),
      BindOnce(&SamplingThread::ShutdownTask, Unretained(this), add_events),
      delay);
}

void SamplingThread::ShutdownTask(int32_t expected_add_events) {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::SamplingThread::ShutdownTask");
  AutoLock auto_lock(lock_);
  // A second shutdown queued behind the first finds the thread exiting.
  if (add_events_ != expected_add_events || state_ != State::kRunning)
    return;
  // Only asks the thread, which is running this very task, to quit. The wait for its end is left
  // to the next EnsureRunningForAdd.
  thread_.StopSoon();
  state_ = State::kExiting;
  runner_ = nullptr;
  stack_buffer_.reset();
}

// The event starts signalled, so a profiler destroyed without a Start does not wait. Manual reset
// keeps it signalled after a wait.
StackSamplingProfiler::StackSamplingProfiler(
    DWORD thread_id,
    const SamplingSettings& settings,
    std::unique_ptr<ProfileRecorder> recorder,
    UnwinderFactory unwinder_factory)
    : thread_id_(thread_id),
      settings_(settings),
      sampler_(StackSampler::Create(
          thread_id,
          SharedRef<UnwindState>(new UnwindState(std::move(recorder))),
          std::move(unwinder_factory))),
      profiling_inactive_(std::make_unique<WaitableEvent>(
          WaitableEvent::ResetPolicy::kManual,
          WaitableEvent::InitialState::kSignaled)) {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::StackSamplingProfiler");
}

StackSamplingProfiler::~StackSamplingProfiler() {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::~StackSamplingProfiler");
  Stop();
  {
    ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
        Here("~StackSamplingProfiler", 923));
    // Must not be reached on the sampling thread while the collection is active, since the
    // completion that signals the event has to run there.
    profiling_inactive_->Wait(Here("~StackSamplingProfiler", 924));
  }
}

void StackSamplingProfiler::Start() {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::Start");
  // Empty once the first Start has moved the sampler into its record.
  if (!sampler_)
    return;
  if (!profiling_inactive_->IsSignaled())
    profiling_inactive_->Wait(Here("Start", 947));
  // Has to precede Add: a quick collection could otherwise signal first, and the reset would wipe
  // that out and leave the destructor waiting.
  profiling_inactive_->Reset();
  profiler_id_ =
      SamplingThread::Instance().Add(std::make_unique<CollectionRecord>(
          thread_id_, settings_, profiling_inactive_.get(),
          std::move(sampler_)));
  trace_event::TraceCategory* const category = TRACE_EVENT_CATEGORY(kCategory);
  if (category->is_enabled()) {
    trace_event::TracedDictionary args;
    args.Add("profiler_id", profiler_id_);
    trace_event::EmitTraceEvent(
        category, trace_event::TraceEventPhase::kInstant,
        "StackSamplingProfiler::Started", std::move(args));
  }
}

void StackSamplingProfiler::Stop() {
  TRACE_EVENT(kCategory, "StackSamplingProfiler::Stop");
  SamplingThread::Instance().Remove(profiler_id_);
  profiler_id_ = -1;
}

}  // namespace base
