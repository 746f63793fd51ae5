/*
 * Samples the workers of a thread group during short windows placed at random in time. The
 * constructor posts StartTask, which posts BeginActiveCollection for the scheduler's next window;
 * that builds an ActiveCollection with a profiler for each busy worker, and when the collection
 * completes, EndActiveCollectionTask drops it and schedules the next. Worker callbacks post their
 * changes to the task runner, so until Shutdown the worker map and the active collection change
 * there, without a lock. Shutdown comes once that runner refuses tasks, and before the destructor,
 * which insists that no collection is left.
 */
#include "base/profiler/thread_group_profiler.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/profiler/profiling_client.h"
#include "base/rand_util.h"
#include "base/threading/thread_restrictions.h"

namespace base {
namespace {

constexpr double kProfiledFraction = 0.02;
constexpr char kThreadGroupTypeMetadata[] = "ThreadGroupType";

// Not owned, and dereferenced with no null check when a window opens or a worker joins one, so it
// must stay set while a ThreadGroupProfiler lives.
ProfilingClient* g_client = nullptr;

Location Here(const char* function, int line) {
  return Location(function, __FILE__, line);
}

TimeDelta CollectionDurationOf(const SamplingSettings& settings) {
  return settings.sampling_interval * settings.samples_per_profile;
}

// Whole microseconds of `duration / fraction`, saturating.
TimeDelta PeriodOf(TimeDelta duration, double fraction) {
  const double us = duration.InMicrosecondsF() / fraction;
  // Written as a negated comparison so that NaN lands here too, as does the infinity a zero
  // fraction gives. The bound lies just under the int64_t maximum of about 9.22e18, beyond which
  // the cast below is undefined.
  if (!(us < 9.2e18))
    return TimeDelta::Max();
  if (!(us > -9.2e18))
    return TimeDelta::Min();
  return Microseconds(static_cast<int64_t>(us));
}

class StackSamplingProfilerHandle : public SamplingProfilerHandle {
 public:
  StackSamplingProfilerHandle(DWORD thread_id,
                              const SamplingSettings& settings,
                              std::unique_ptr<ProfileRecorder> recorder,
                              UnwinderFactory unwinder_factory)
      : profiler_(thread_id,
                  settings,
                  std::move(recorder),
                  std::move(unwinder_factory)) {}
  void Start() override { profiler_.Start(); }

 private:
  StackSamplingProfiler profiler_;
};

}  // namespace

// static
void ProfilingClient::Set(ProfilingClient* client) {
  g_client = client;
  SetThreadGroupProfilerFactory(
      client ? &ThreadGroupProfiler::CreateForThreadGroup : nullptr);
}

// static
ProfilingClient* ProfilingClient::Get() {
  return g_client;
}

CollectionScheduler::CollectionScheduler(TimeDelta collection_duration,
                                         double fraction,
                                         TimeTicks period_start)
    : period_duration_(PeriodOf(collection_duration, fraction)),
      collection_duration_(collection_duration),
      period_start_(period_start) {}

CollectionScheduler::~CollectionScheduler() = default;

// Picks one window per period and returns the wait until it opens. With a 30 s window, a 1500 s
// period starting now and a fraction of 0.5, the room is 1470 s and the window opens after 735 s.
// If the next call comes at its end, 765 s, the period start already stands at 1500 s; a fraction
// of 0.1 then gives 1500 + 147 = 1647 s, a wait of 882 s.
TimeDelta CollectionScheduler::DelayToNextWindow() {
  const TimeTicks now = Now();
  // A late call counts from now: the window never lies in the past.
  if (now > period_start_)
    period_start_ = now;
  const double random = RandomFraction();
  // Leaving out the window's own length lets it end inside the period even for a fraction near 1.
  // The duration must not exceed the period, or the room turns negative.
  const TimeDelta room = period_duration_ - collection_duration_;
  const TimeDelta offset =
      Microseconds(static_cast<int64_t>(room.InMicrosecondsF() * random));
  const TimeTicks next = period_start_ + offset;
  period_start_ = period_start_ + period_duration_;
  return next - now;
}

double CollectionScheduler::RandomFraction() {
  return RandomDouble();
}

TimeTicks CollectionScheduler::Now() {
  return TimeTicks::Now();
}

SamplingProfilerFactory DefaultSamplingProfilerFactory() {
  return BindRepeating([](DWORD thread_id, const SamplingSettings& settings,
                          std::unique_ptr<ProfileRecorder> recorder,
                          UnwinderFactory unwinder_factory)
                           -> std::unique_ptr<SamplingProfilerHandle> {
    return std::make_unique<StackSamplingProfilerHandle>(
        thread_id, settings, std::move(recorder), std::move(unwinder_factory));
  });
}

// One collection window: the profilers of its workers and its completion.
class ThreadGroupProfiler::ActiveCollection {
 public:
  ActiveCollection(int thread_group_type,
                   const std::map<const void*, WorkerEntry>& workers,
                   TimeDelta collection_duration,
                   SharedRef<TaskRunner> task_runner,
                   SamplingProfilerFactory profiler_factory,
                   OnceClosure collection_complete)
      : thread_group_type_(thread_group_type),
        task_runner_(std::move(task_runner)),
        profiler_factory_(std::move(profiler_factory)),
        collection_complete_(std::move(collection_complete)),
        collection_duration_(collection_duration),
        end_time_(TimeTicks::Now() + collection_duration) {
    // An idle worker gets no profiler here; StartProfilingWorker can add it if it wakes during the
    // window. The worker pointers serve only as keys and are never dereferenced.
    for (const auto& [worker, entry] : workers) {
      if (entry.idle)
        continue;
      std::unique_ptr<SamplingProfilerHandle> profiler =
          CreateSamplingProfilerForThread(
              worker, entry.thread_id,
              ProfilingClient::Get()->GetSamplingSettings());
      profiler->Start();
      // Follows Start so that the item is queued on the sampling thread behind the collection it
      // is meant for.
      SamplingThread::Instance().AddProfileMetadata(
          kThreadGroupTypeMetadata, thread_group_type_, entry.thread_id);
      // Storing the profiler after its start loses no completion: OnProfileFinished arrives as a
      // task on the runner that is executing this code, so it waits its turn.
      profilers_.emplace(worker, std::move(profiler));
    }
    // A window without profilers closes at its planned end.
    if (profilers_.empty())
      PostCompletion(collection_duration_, Here("ActiveCollection", 216));
  }
  ActiveCollection(const ActiveCollection&) = delete;
  ActiveCollection& operator=(const ActiveCollection&) = delete;
  ~ActiveCollection() = default;

  void StartProfilingWorker(const void* worker, DWORD thread_id) {
    const TimeDelta remaining = end_time_ - TimeTicks::Now();
    // A worker that went idle and woke again may still have its profiler, because going idle does
    // not stop it; a second one on the same thread is refused.
    if (remaining < Seconds(1) || profilers_.contains(worker))
      return;
    SamplingSettings settings = ProfilingClient::Get()->GetSamplingSettings();
    // The new profile ends with the window.
    const double samples =
        std::floor(remaining.InMicrosecondsF() /
                   settings.sampling_interval.InMicrosecondsF());
    // With 12.34 s left and an interval of 100 ms, 123.4 is cut to 123 samples, so the planned
    // profile fits in the window. The limit is checked before the cast because a double beyond the
    // int32_t range cannot be converted.
    settings.samples_per_profile =
        samples >= std::numeric_limits<int32_t>::max()
            ? std::numeric_limits<int32_t>::max()
            : static_cast<int32_t>(samples);
    std::unique_ptr<SamplingProfilerHandle> profiler =
        CreateSamplingProfilerForThread(worker, thread_id, settings);
    profiler->Start();
    SamplingThread::Instance().AddProfileMetadata(
        kThreadGroupTypeMetadata, thread_group_type_, thread_id);
    profilers_.emplace(worker, std::move(profiler));
    // A completion posted while the window had no profilers would end it under this new profile;
    // from now on the end of the last profile closes it.
    CancelCompletion();
  }

  void RemoveWorkerThread(const void* worker) {
    // Destroying a profiler waits until its collection has ended.
    const size_t removed = profilers_.erase(worker);
    // The exit of a worker without a profiler changes nothing: if the map was empty before, a
    // completion is already posted, and a second must not join it.
    if (removed == 1 && profilers_.empty()) {
      CancelCompletion();
      PostCompletion(end_time_ - TimeTicks::Now(),
                     Here("RemoveWorkerThread", 267));
    }
  }

  void OnProfileFinished(const void* worker) {
    profilers_.erase(worker);
    if (profilers_.empty()) {
      CHECK(!collection_complete_.is_null());
      // Ends this collection: nothing may touch it afterwards.
      std::move(collection_complete_).Run();
    }
  }

  bool has_profiler(const void* worker) const {
    return profilers_.contains(worker);
  }

 private:
  std::unique_ptr<SamplingProfilerHandle> CreateSamplingProfilerForThread(
      const void* worker,
      DWORD thread_id,
      const SamplingSettings& settings) {
    ProfilingClient* const client = ProfilingClient::Get();
    UnwinderFactory unwinder_factory = client->MakeUnwinderFactory();
    // Profiles end on the sampling thread; the news comes back here.
    OnceClosure finished = BindOnce(
        [](SharedRef<TaskRunner> runner, WeakRef<ActiveCollection> collection,
           const void* worker) {
          // This lambda may run on the sampling thread, so it only hands the weak reference on; it
          // is resolved on the task runner, where the task is dropped if the collection has gone
          // by then.
          runner->PostTask(Here("CreateSamplingProfilerForThread", 279),
                           BindOnce(&ActiveCollection::OnProfileFinished,
                                    collection, worker));
        },
        task_runner_, weak_factory_.GetWeakRef(), worker);
    return profiler_factory_.Run(
        thread_id, settings, client->CreateProfileRecorder(std::move(finished)),
        std::move(unwinder_factory));
  }

  void PostCompletion(TimeDelta delay, const Location& location) {
    task_runner_->PostDelayedTask(location,
                                  BindOnce(&ActiveCollection::RunCompletion,
                                           completion_factory_.GetWeakRef()),
                                  delay);
  }
  void CancelCompletion() { completion_factory_.InvalidateWeakRefs(); }
  void RunCompletion() {
    if (!collection_complete_.is_null())
      std::move(collection_complete_).Run();
  }

  const int thread_group_type_;
  const SharedRef<TaskRunner> task_runner_;
  const SamplingProfilerFactory profiler_factory_;
  OnceClosure collection_complete_;
  const TimeDelta collection_duration_;
  const TimeTicks end_time_;
  // Sorted by worker.
  std::map<const void*, std::unique_ptr<SamplingProfilerHandle>> profilers_;
  // Separate from `weak_factory_` so that cancelling a posted completion leaves the profilers'
  // finish notices valid. Both stand after `profilers_` and are destroyed before it, so notices
  // sent while the profilers shut down no longer reach this object.
  WeakRefFactory<ActiveCollection> completion_factory_{this};
  WeakRefFactory<ActiveCollection> weak_factory_{this};
};

ThreadGroupProfiler::ThreadGroupProfiler(
    SharedRef<TaskRunner> task_runner,
    int thread_group_type,
    std::unique_ptr<CollectionScheduler> scheduler,
    SamplingProfilerFactory profiler_factory)
    : task_runner_(std::move(task_runner)),
      thread_group_type_(thread_group_type),
      profiler_factory_(std::move(profiler_factory)),
      scheduler_(std::move(scheduler)),
      shutdown_event_(WaitableEvent::ResetPolicy::kManual,
                      WaitableEvent::InitialState::kNotSignaled) {
  if (!scheduler_) {
    scheduler_ = std::make_unique<CollectionScheduler>(
        CollectionDurationOf(ProfilingClient::Get()->GetSamplingSettings()),
        kProfiledFraction, TimeTicks::Now());
  }
  task_runner_->PostTask(
      Here("ThreadGroupProfiler", 107),
      BindOnce(&ThreadGroupProfiler::StartTask, weak_factory_.GetWeakRef()));
}

ThreadGroupProfiler::~ThreadGroupProfiler() {
  CHECK(!active_collection_);
}

// static
std::unique_ptr<ThreadGroupProfilingObserver>
ThreadGroupProfiler::CreateForThreadGroup(
    SharedRef<TaskRunner> service_thread_task_runner,
    int thread_group_type) {
  ProfilingClient* const client = ProfilingClient::Get();
  if (!client || !client->ShouldProfileThreadGroups())
    return nullptr;
  return std::make_unique<ThreadGroupProfiler>(
      std::move(service_thread_task_runner), thread_group_type, nullptr,
      DefaultSamplingProfilerFactory());
}

void ThreadGroupProfiler::OnWorkerThreadStarted(const void* worker) {
  // Read here because this runs on the worker; inside the posted task the call would give the id
  // of the runner's thread.
  const DWORD thread_id = ::GetCurrentThreadId();
  task_runner_->PostTask(
      Here("OnWorkerThreadStarted", 128),
      BindOnce(
          [](ThreadGroupProfiler* self, const void* worker, DWORD thread_id) {
            // Starts as idle, so no window profiles the worker before OnWorkerThreadActive; a
            // repeated start keeps the first entry.
            self->workers_.try_emplace(worker, WorkerEntry{thread_id, true});
          },
          Unretained(this), worker, thread_id));
}

void ThreadGroupProfiler::OnWorkerThreadActive(const void* worker) {
  task_runner_->PostTask(Here("OnWorkerThreadActive", 136),
                         BindOnce(
                             [](ThreadGroupProfiler* self, const void* worker) {
                               const auto it = self->workers_.find(worker);
                               CHECK(it != self->workers_.end());
                               it->second.idle = false;
                               if (self->active_collection_) {
                                 self->active_collection_->StartProfilingWorker(
                                     worker, it->second.thread_id);
                               }
                             },
                             Unretained(this), worker));
}

void ThreadGroupProfiler::OnWorkerThreadIdle(const void* worker) {
  task_runner_->PostTask(Here("OnWorkerThreadIdle", 142),
                         BindOnce(
                             [](ThreadGroupProfiler* self, const void* worker) {
                               const auto it = self->workers_.find(worker);
                               CHECK(it != self->workers_.end());
                               // Only the flag changes: a profile in progress runs on, and the
                               // worker is left out of the next window unless it wakes.
                               it->second.idle = true;
                             },
                             Unretained(this), worker));
}

// Blocks the exiting worker until its profiler is destroyed, so the thread is not sampled after it
// has gone.
void ThreadGroupProfiler::OnWorkerThreadExiting(const void* worker) {
  WaitableEvent removed(WaitableEvent::ResetPolicy::kManual,
                        WaitableEvent::InitialState::kNotSignaled);
  const bool posted = task_runner_->PostTask(
      Here("OnWorkerThreadExiting", 151),
      BindOnce(
          [](ThreadGroupProfiler* self, const void* worker,
             WaitableEvent* removed) {
            if (self->active_collection_)
              self->active_collection_->RemoveWorkerThread(worker);
            self->workers_.erase(worker);
            removed->Signal();
          },
          Unretained(this), worker, Unretained(&removed)));
  // A refused post runs nothing that could be waited for.
  if (!posted)
    return;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(
      Here("OnWorkerThreadExiting", 151));
  // A task accepted just before shutdown may never run; then `removed` stays unset and Shutdown's
  // event frees the worker.
  std::array<WaitableEvent*, 2> events = {&removed, &shutdown_event_};
  WaitableEvent::WaitMany(events);
}

void ThreadGroupProfiler::Shutdown() {
  // The pool's runners accept no more tasks by now.
  CHECK(!task_runner_->PostTask(Here("Shutdown", 119), BindOnce([] {})));
  // Comes before the signal: dropping the collection waits for its profilers to end, so a worker
  // freed by the event is no longer being sampled. The event is manual-reset and stays set for
  // workers that exit later.
  active_collection_.reset();
  shutdown_event_.Signal();
}

void ThreadGroupProfiler::StartTask() {
  task_runner_->PostDelayedTask(
      Here("StartTask", 335),
      BindOnce(&ThreadGroupProfiler::BeginActiveCollection,
               weak_factory_.GetWeakRef()),
      scheduler_->DelayToNextWindow());
}

void ThreadGroupProfiler::BeginActiveCollection() {
  const TimeDelta duration =
      CollectionDurationOf(ProfilingClient::Get()->GetSamplingSettings());
  // Without this, the assignment below would build the new profilers while those of an old
  // collection could still be running.
  active_collection_.reset();
  active_collection_ = std::make_unique<ActiveCollection>(
      thread_group_type_, workers_, duration, task_runner_, profiler_factory_,
      BindOnce(&ThreadGroupProfiler::EndActiveCollectionTask,
               weak_factory_.GetWeakRef()));
}

void ThreadGroupProfiler::EndActiveCollectionTask() {
  active_collection_.reset();
  task_runner_->PostDelayedTask(
      Here("EndActiveCollectionTask", 409),
      BindOnce(&ThreadGroupProfiler::BeginActiveCollection,
               weak_factory_.GetWeakRef()),
      scheduler_->DelayToNextWindow());
}

}  // namespace base
