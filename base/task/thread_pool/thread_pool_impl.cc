/*
 * Wires the tracker, the delayed task manager, the single-thread runners and the thread groups
 * into one pool and routes work among them. A posted task is first put to the tracker, waits in
 * the delayed task manager if it has a run time, and is then pushed into its sequence, which is
 * enqueued in a group if it was not queued yet. One chooser maps priority and thread policy to a
 * group, for posting, yielding and priority changes alike. Fences, the command-line switch and
 * shutdown act through one policy, recomputed on each change and announced to the groups and the
 * single-thread manager.
 */
#include "base/task/thread_pool/thread_pool_impl.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/command_line.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/functional/bind.h"
#include "base/system/sys_info.h"
#include "base/task/block_shutdown_fizzle_scope.h"
#include "base/task/thread_pool/pooled_sequence_task_runner.h"
#include "base/task/thread_pool/thread_group.h"
#include "base/task/thread_pool/thread_group_impl.h"

namespace base::internal {

namespace {

// A constant of the start, not a parameter.
constexpr size_t kMaxBestEffortTasks = 2;

// The pool label "Benchmark" gives "Benchmark.Foreground"; an empty pool label stays empty instead
// of becoming ".Foreground".
std::string GroupHistogramLabel(const std::string& pool_label,
                                const char* group_label) {
  return pool_label.empty() ? std::string() : pool_label + "." + group_label;
}

// A process that has set up no command line counts as not having the switch.
bool ReadDisableBestEffortSwitch() {
  return CommandLine::HasCurrent() &&
         CommandLine::Current()->HasSwitch("disable-best-effort-tasks");
}

}  // namespace

ThreadPoolImpl::ThreadPoolImpl(std::string_view histogram_label,
                               std::unique_ptr<TaskTracker> task_tracker,
                               bool use_background_threads)
    : histogram_label_(histogram_label),
      task_tracker_(task_tracker ? std::move(task_tracker)
                                 : std::make_unique<TaskTracker>()),
      single_thread_manager_(task_tracker_->GetTrackedRef(),
                             &delayed_task_manager_),
      disable_best_effort_(ReadDisableBestEffortSwitch()),
      tracked_ref_factory_(this) {
  // The foreground and background groups exist from construction, so tasks posted before Start
  // have a queue to wait in. The other groups depend on features and are made in Start.
  foreground_group_ = std::make_unique<ThreadGroupImpl>(
      GroupHistogramLabel(histogram_label_, "Foreground"), "Foreground",
      ThreadType::kDefault, task_tracker_->GetTrackedRef(),
      tracked_ref_factory_.GetTrackedRef());
  // Background thread types always exist on Windows.
  background_group_ = std::make_unique<ThreadGroupImpl>(
      GroupHistogramLabel(histogram_label_, "Background"), "Background",
      use_background_threads ? ThreadType::kBackground : ThreadType::kDefault,
      task_tracker_->GetTrackedRef(), tracked_ref_factory_.GetTrackedRef());
  SetBlockShutdownFizzleEnabled(true);
}

ThreadPoolImpl::~ThreadPoolImpl() {
  // The groups release the tracked references they hold, then the factory
  // waits for the rest.
  foreground_group_.reset();
  utility_group_.reset();
  background_group_.reset();
  presentation_group_.reset();
  audio_group_.reset();
  SetBlockShutdownFizzleEnabled(false);
}

// The utility, presentation and audio groups are null before Start and stay null when their
// feature is off, hence the check.
template <typename F>
void ThreadPoolImpl::ForEachGroup(F f) {
  for (ThreadGroup* group :
       {foreground_group_.get(), utility_group_.get(), background_group_.get(),
        presentation_group_.get(), audio_group_.get()}) {
    if (group) {
      f(group);
    }
  }
}

void ThreadPoolImpl::Start(const ThreadPoolStartParams& params,
                           WorkerThreadObserver* worker_thread_observer) {
  // A second start ends the process here, before any state is touched.
  CHECK(!started_.load());
  // Sequences and runners made before this point were given false, the member's initial value.
  inherit_importance_ =
      FeatureList::IsEnabled(features::kInheritTaskImportanceByDefault);
  // Must run before service_thread_.task_runner() is handed to the delayed task manager and the
  // groups below.
  CHECK(service_thread_.StartWithOptions(Thread::Options()));

  max_foreground_ = params.max_foreground;
  max_utility_ = params.max_utility;
  max_audio_ = params.max_audio;
  // A foreground maximum of 7 gives 2, a maximum of 1 gives 1.
  max_best_effort_ = std::min(params.max_foreground, kMaxBestEffortTasks);

  if (FeatureList::IsEnabled(features::kUseUtilityThreadGroup)) {
    utility_group_ = std::make_unique<ThreadGroupImpl>(
        GroupHistogramLabel(histogram_label_, "Utility"), "Utility",
        ThreadType::kUtility, task_tracker_->GetTrackedRef(),
        tracked_ref_factory_.GetTrackedRef());
    // While there was no utility group, the chooser sent its work to the foreground group. What
    // was queued there before the start at priority 1 or below moves over now.
    foreground_group_->HandOffTaskSources(1, HandOffDirection::kAtOrBelow,
                                          utility_group_.get());
  }
  if (FeatureList::IsEnabled(features::kUseHighPriorityThreadGroup)) {
    audio_group_ = std::make_unique<ThreadGroupImpl>(
        GroupHistogramLabel(histogram_label_, "Audio"), "Audio",
        ThreadType::kHighest, task_tracker_->GetTrackedRef(),
        tracked_ref_factory_.GetTrackedRef());
    presentation_group_ = std::make_unique<ThreadGroupImpl>(
        GroupHistogramLabel(histogram_label_, "Presentation"), "Presentation",
        ThreadType::kAboveNormal, task_tracker_->GetTrackedRef(),
        tracked_ref_factory_.GetTrackedRef());
    // Audio must take its share first: it gets priority 4 and above, which leaves priority 3 for
    // the presentation group. In the reverse order the presentation group would also take the
    // sources meant for audio.
    foreground_group_->HandOffTaskSources(4, HandOffDirection::kAtOrAbove,
                                          audio_group_.get());
    foreground_group_->HandOffTaskSources(3, HandOffDirection::kAtOrAbove,
                                          presentation_group_.get());
  }

  // Set before any group starts, so the first workers already respect the best-effort switch and
  // fences begun before the start.
  UpdateCanRunPolicy();

  SharedRef<SingleThreadTaskRunner> service_runner =
      service_thread_.task_runner();
  delayed_task_manager_.Start(service_runner);
  single_thread_manager_.Start(worker_thread_observer);

  // Any value other than kComMta becomes kNone, so a new public environment needs a case of its
  // own here.
  const WorkerEnvironment environment =
      params.worker_environment ==
              ThreadPoolStartParams::WorkerEnvironment::kComMta
          ? WorkerEnvironment::kComMta
          : WorkerEnvironment::kNone;
  auto start = [&](ThreadGroup* group, size_t max_tasks,
                   size_t max_best_effort) {
    if (group) {
      group->Start(max_tasks, max_best_effort, params.reclaim_time,
                   service_runner, worker_thread_observer, environment);
    }
  };
  start(foreground_group_.get(), max_foreground_, max_best_effort_);
  start(utility_group_.get(), max_utility_, max_best_effort_);
  // The chooser sends this group and the audio group nothing below priority 3, so they need no
  // best-effort allowance.
  start(presentation_group_.get(), max_foreground_, 0);
  start(audio_group_.get(), max_audio_, 0);
  // The chooser sends this group nothing but effective priority 0, so its whole capacity is the
  // best-effort limit. Limits are per group: a foreground maximum of 7 still leaves room for 2
  // tasks here.
  start(background_group_.get(), max_best_effort_, max_best_effort_);

  // Stored last, so a thread that sees true through WasStarted also sees the groups and limits set
  // above.
  started_.store(true);
}

bool ThreadPoolImpl::WasStarted() const {
  return started_.load(std::memory_order_acquire);
}

// The relaxed load tells whether the flag is set but orders nothing: after true, a caller may not
// rely on seeing what Start wrote.
bool ThreadPoolImpl::WasStartedUnsafe() const {
  return started_.load(std::memory_order_relaxed);
}

// The delayed task manager and the service thread stop first, so no ripe task is posted from there
// while the tracker shuts down.
void ThreadPoolImpl::Shutdown() {
  delayed_task_manager_.Shutdown();
  service_thread_.Stop();
  // Must come before the policy update: ComputeCanRunPolicy ignores fences only once shutdown has
  // started. With a fence still in force, shutdown-blocking work could not run and
  // CompleteShutdown would wait for it without end.
  task_tracker_->StartShutdown();
  // Now "all": only what the tracker still admits runs.
  UpdateCanRunPolicy();
  ForEachGroup([](ThreadGroup* group) { group->OnShutdownStarted(); });
  task_tracker_->CompleteShutdown();
}

void ThreadPoolImpl::FlushForTesting() {
  if (task_tracker_->CanRunPriority(TaskPriority::kBestEffort)) {
    task_tracker_->FlushForTesting();
    return;
  }
  // Queued best-effort work must run for the flush to end.
  task_tracker_->SetCanRunPolicy(CanRunPolicy::kAll);
  // Told after the tracker has the new policy, as in UpdateCanRunPolicy, so that they do not act
  // on the old one. A full fence is lifted as well while the flush lasts.
  ForEachGroup([](ThreadGroup* group) { group->DidUpdateCanRunPolicy(); });
  single_thread_manager_.DidUpdateCanRunPolicy();
  task_tracker_->FlushForTesting();
  // Recomputed from the counters and the switch, which the flush did not touch, so the fences
  // apply again.
  UpdateCanRunPolicy();
}

// Leaves the policy alone, unlike FlushForTesting, so work held back by a fence is not released
// for the flush.
void ThreadPoolImpl::FlushAsyncForTesting(OnceClosure flush_callback) {
  task_tracker_->FlushAsyncForTesting(std::move(flush_callback));
}

// After Shutdown the first two calls are repeats; they are needed when the pool is joined without
// it, so that no delayed task is posted into groups being joined.
void ThreadPoolImpl::JoinAll() {
  delayed_task_manager_.Shutdown();
  service_thread_.Stop();
  single_thread_manager_.JoinForTesting();
  for (ThreadGroup* group :
       {foreground_group_.get(), utility_group_.get(), background_group_.get(),
        presentation_group_.get(), audio_group_.get()}) {
    if (group) {
      group->JoinForTesting();
    }
  }
}

size_t ThreadPoolImpl::GetMaxConcurrentForegroundTasks() const {
  return foreground_group_->GetMaxConcurrentNonBlockedTasks();
}

// Shutdown outranks fences, and a full fence outranks a best-effort one. With one of each up the
// result is kNone; ending the full fence gives kForegroundOnly, and ending both gives kAll unless
// the switch was given.
CanRunPolicy ThreadPoolImpl::ComputeCanRunPolicy() const {
  if ((num_fences_ == 0 && num_best_effort_fences_ == 0 &&
       !disable_best_effort_) ||
      task_tracker_->HasShutdownStarted()) {
    return CanRunPolicy::kAll;
  }
  if (num_fences_ != 0) {
    return CanRunPolicy::kNone;
  }
  return CanRunPolicy::kForegroundOnly;
}

// The tracker gets the policy first, because the groups and the single-thread manager are then
// told to act on it.
void ThreadPoolImpl::UpdateCanRunPolicy() {
  task_tracker_->SetCanRunPolicy(ComputeCanRunPolicy());
  ForEachGroup([](ThreadGroup* group) { group->DidUpdateCanRunPolicy(); });
  single_thread_manager_.DidUpdateCanRunPolicy();
}

// Fences nest by count: after two calls, one EndFence still leaves the pool fenced.
void ThreadPoolImpl::BeginFence() {
  ++num_fences_;
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::EndFence() {
  // An end without a matching begin ends the process instead of driving the count below zero.
  CHECK(num_fences_ > 0);
  --num_fences_;
  UpdateCanRunPolicy();
}

void ThreadPoolImpl::BeginBestEffortFence() {
  ++num_best_effort_fences_;
  UpdateCanRunPolicy();
}

// Best-effort work may stay held back after the last of these ends, by a full fence or by the
// command-line switch.
void ThreadPoolImpl::EndBestEffortFence() {
  CHECK(num_best_effort_fences_ > 0);
  --num_best_effort_fences_;
  UpdateCanRunPolicy();
}

// Reaches just the groups that exist at the time of the call.
void ThreadPoolImpl::BeginRestrictedTasks() {
  ForEachGroup([this](ThreadGroup* group) {
    group->RestrictMaxTasks(group == foreground_group_.get() ? 2 : 1);
  });
}

void ThreadPoolImpl::EndRestrictedTasks() {
  ForEachGroup([](ThreadGroup* group) { group->LiftMaxTasksRestriction(); });
}

// The new sequence holds this one task and has no runner, so tasks posted this way have no order
// among themselves.
bool ThreadPoolImpl::PostDelayedTask(const Location& from_here,
                                     const TaskAttributes& attributes,
                                     OnceClosure task,
                                     TimeDelta delay) {
  auto sequence = MakeSharedRef<Sequence>(
      attributes, nullptr, TaskSourceExecutionMode::kParallel,
      CurrentContextPriority(), inherit_importance_);
  return PostTaskWithSequence(
      MakePoolTask(from_here, std::move(task), TimeTicks::Now(), delay),
      std::move(sequence));
}

SharedRef<SequenceTaskRunner> ThreadPoolImpl::CreateSequenceTaskRunner(
    const TaskAttributes& attributes) {
  return MakeSharedRef<PooledSequenceTaskRunner>(attributes, this,
                                                 inherit_importance_);
}

SharedRef<SingleThreadTaskRunner> ThreadPoolImpl::CreateSingleThreadTaskRunner(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return single_thread_manager_.CreateSingleThreadTaskRunner(attributes,
                                                             thread_mode);
}

SharedRef<SingleThreadTaskRunner> ThreadPoolImpl::CreateComStaTaskRunner(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return single_thread_manager_.CreateComStaTaskRunner(attributes, thread_mode);
}

// Priority 0 that prefers background goes to the background group and priority 1 that prefers it
// to the utility group; without the preference both go to the foreground group. From 3 upwards the
// preference has no effect. A missing group falls back towards the foreground group, which is why
// Start hands sources over once it has made the others.
ThreadGroup* ThreadPoolImpl::GetThreadGroupForAttributes(
    int32_t effective_priority,
    ThreadPolicy thread_policy) {
  const bool prefers_background =
      thread_policy == ThreadPolicy::kPreferBackground;
  if (effective_priority == 0 && prefers_background) {
    if (background_group_) {
      return background_group_.get();
    }
    if (utility_group_) {
      return utility_group_.get();
    }
    return foreground_group_.get();
  }
  if (effective_priority <= 1 && prefers_background) {
    return utility_group_ ? utility_group_.get() : foreground_group_.get();
  }
  if (effective_priority >= 4) {
    if (audio_group_) {
      return audio_group_.get();
    }
    if (presentation_group_) {
      return presentation_group_.get();
    }
    return foreground_group_.get();
  }
  if (effective_priority == 3 && presentation_group_) {
    return presentation_group_.get();
  }
  return foreground_group_.get();
}

bool ThreadPoolImpl::PostTaskWithSequence(PoolTask task,
                                          SharedRef<Sequence> sequence) {
  CHECK(!task.callback.is_null());
  if (!task_tracker_->WillPostTask(&task, sequence->shutdown_behaviour())) {
    LeakRefusedTask(std::move(task));
    return false;
  }
  if (!task.delayed_run_time.is_null()) {
    // Taken before the sequence is moved into the callback. The callback carries the runner
    // unused, just to keep it alive while the task waits.
    SharedRef<SequenceTaskRunner> runner(sequence->task_runner());
    delayed_task_manager_.AddDelayedTask(
        std::move(task),
        BindOnce(
            [](ThreadPoolImpl* pool, SharedRef<Sequence> sequence,
               SharedRef<SequenceTaskRunner>, PoolTask task) {
              pool->PostTaskNow(std::move(task), std::move(sequence));
            },
            Unretained(this), std::move(sequence), std::move(runner)));
    // Means that the delay was accepted. When the task is ripe PostTaskNow may still refuse it,
    // and the callback drops that result.
    return true;
  }
  // A refusal here is reported too.
  return PostTaskNow(std::move(task), std::move(sequence));
}

bool ThreadPoolImpl::PostTaskNow(PoolTask task, SharedRef<Sequence> sequence) {
  Sequence::Transaction transaction = sequence->BeginTransaction();
  // Asked before the sequence is marked, so a refusal leaves it as it was.
  if (!task_tracker_->WillPostTaskNow(task, sequence->priority_unsafe())) {
    LeakRefusedTask(std::move(task));
    return false;
  }
  AdmittedTaskSource admitted;
  // True when the sequence was not queued yet. Of two quick posts to one sequence, the first
  // registers and enqueues it, while the second finds it marked and just pushes its task.
  if (transaction.MarkQueued()) {
    admitted = task_tracker_->RegisterTaskSource(sequence);
    if (!admitted) {
      LeakRefusedTask(std::move(task));
      return false;
    }
  }
  // Pushed before the sequence reaches a group, so a worker that picks it up finds the task.
  transaction.PushTask(std::move(task));
  if (admitted) {
    ThreadGroup* group = GetThreadGroupForAttributes(
        sequence->effective_priority(), sequence->thread_policy());
    group->EnqueueTaskSource(AdmittedTaskSourceAndTransaction(
        std::move(admitted), std::move(transaction)));
  }
  return true;
}

// Asks the chooser again on each call, since the priority can change while the source runs. If a
// source running in the utility group rises from 1 to 2, the chooser names the foreground group;
// the calling worker is not part of it and has to yield.
bool ThreadPoolImpl::ShouldYield(const TaskSource* task_source) {
  ThreadGroup* group = GetThreadGroupForAttributes(
      task_source->effective_priority(), task_source->thread_policy());
  // Its priority moved it to another group.
  if (!group->IsWorkerOfGroup()) {
    return true;
  }
  return group->ShouldWorkerYield(task_source->CurrentSortKey());
}

void ThreadPoolImpl::UpdatePriority(SharedRef<TaskSource> task_source,
                                    TaskPriority priority) {
  TaskSource::Transaction transaction = task_source->BeginTransaction();
  if (transaction.attributes().priority() == priority) {
    return;
  }
  // Looked up before SetPriority, as the chooser's answer depends on the effective priority. A
  // source that prefers background and drops from 2 to 0 moves from the foreground to the
  // background group.
  ThreadGroup* old_group = GetThreadGroupForAttributes(
      task_source->effective_priority(), task_source->thread_policy());
  transaction.SetPriority(priority);
  ThreadGroup* new_group = GetThreadGroupForAttributes(
      task_source->effective_priority(), task_source->thread_policy());
  if (old_group == new_group) {
    old_group->ResortTaskSource(std::move(transaction));
    return;
  }
  AdmittedTaskSource extracted =
      old_group->ExtractTaskSource(task_source.get());
  // Empty when the old group had no such source in its queue to give up; then there is nothing to
  // move.
  if (extracted) {
    new_group->EnqueueTaskSource(AdmittedTaskSourceAndTransaction(
        std::move(extracted), std::move(transaction)));
  }
}

}  // namespace base::internal
