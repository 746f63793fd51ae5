/*
 * Implements the life of queued pool work. A transaction locks a sequence, marks it queued and
 * pushes tasks; a worker then begins a run, takes a task and finishes the run, and the sequence
 * stays queued until a run ends with nothing left. The ring buffer and the queued and worker flags
 * decide together when a sequence must be enqueued and how long it keeps its runner alive. Tracker
 * registration follows a move-only wrapper, and priorities come from the attributes and the
 * posting thread's context.
 */
#include "base/task/thread_pool/task_source.h"

#include <algorithm>
#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/task/task_runner.h"
#include "base/task/thread_pool/task_tracker.h"
#include "base/threading/platform_thread.h"
#include "base/threading/sequence_local_storage_map.h"

namespace base::internal {

namespace {

// Effective priorities start at 0, so -1 can mark a thread that is outside every scope.
constexpr int32_t kNoContextPriority = -1;
thread_local int32_t g_context_priority = kNoContextPriority;

// Thread types and task priorities are treated as one integer scale, which is what allows taking
// the minimum of the two.
int32_t ThreadOwnPriority() {
  const std::optional<ThreadType> type = internal::GetAppliedThreadType();
  return type ? static_cast<int32_t>(*type)
              : static_cast<int32_t>(TaskPriority::kUserBlocking);
}

}  // namespace

// The first matching case decides: an explicit thread type, then inheritance without an explicit
// priority, then the plain priority. The first two are capped by the context, so they cannot rise
// above the poster; the plain priority ignores the context.
int32_t EffectivePriorityOf(const TaskAttributes& attributes,
                            int32_t context_priority,
                            bool inherit) {
  if (attributes.thread_type_set_explicitly()) {
    return std::min(context_priority,
                    static_cast<int32_t>(attributes.thread_type()));
  }
  if (inherit && !attributes.priority_set_explicitly()) {
    // With kUserBlocking equal to 2, context 4 gives 2 and context 1 gives 1.
    return std::min(context_priority,
                    static_cast<int32_t>(TaskPriority::kUserBlocking));
  }
  const int32_t priority = static_cast<int32_t>(attributes.priority());
  // Only an explicit thread type may produce a value above kUserBlocking.
  CHECK(priority <= static_cast<int32_t>(TaskPriority::kUserBlocking));
  return priority;
}

int32_t CurrentContextPriority() {
  return g_context_priority != kNoContextPriority ? g_context_priority
                                                  : ThreadOwnPriority();
}

ContextPriorityScope::ContextPriorityScope(const TaskSource& task_source)
    : previous_(g_context_priority) {
  // A thread at 1 that runs a source at 4 posts from context 1. The previous value is kept so
  // nested scopes unwind in order, and the scope must end on the thread that opened it because the
  // value is thread-local.
  g_context_priority =
      std::min(ThreadOwnPriority(), task_source.effective_priority());
}

ContextPriorityScope::~ContextPriorityScope() {
  g_context_priority = previous_;
}

// TaskSource::Transaction

TaskSource::Transaction::Transaction(TaskSource* task_source)
    : task_source_(task_source) {
  // While this is open, pass it to the methods that accept a transaction; without it they would
  // try to acquire the same lock again.
  task_source_->lock_.Acquire();
}

// The moved-from transaction becomes null, so only one of the two objects releases the lock.
TaskSource::Transaction::Transaction(Transaction&& other) noexcept
    : task_source_(std::exchange(other.task_source_, nullptr)) {}

TaskSource::Transaction::~Transaction() {
  Release();
}

// Nulling the pointer makes a second call, or the destructor after an early release, do nothing.
void TaskSource::Transaction::Release() {
  if (task_source_) {
    task_source_->lock_.Release();
    task_source_ = nullptr;
  }
}

void TaskSource::Transaction::SetPriority(TaskPriority priority) {
  CHECK(task_source_);
  CHECK(static_cast<int32_t>(priority) <=
        static_cast<int32_t>(TaskPriority::kUserBlocking));
  // The held lock guards the attributes, and the two atomics mirror them for readers without the
  // lock, so all three must change together. A source already in a queue is not moved by this.
  task_source_->attributes_.UpdatePriority(priority);
  task_source_->priority_.store(static_cast<uint8_t>(priority),
                                std::memory_order_relaxed);
  task_source_->effective_priority_.store(
      EffectivePriorityOf(task_source_->attributes_,
                          task_source_->context_priority_,
                          task_source_->inherit_),
      std::memory_order_relaxed);
}

// TaskSource

TaskSource::TaskSource(const TaskAttributes& attributes,
                       TaskSourceExecutionMode execution_mode,
                       int32_t context_priority,
                       bool inherit)
    : attributes_(attributes),
      shutdown_behaviour_(attributes.shutdown_behaviour()),
      thread_policy_(attributes.thread_policy()),
      effective_priority_(
          EffectivePriorityOf(attributes, context_priority, inherit)),
      priority_(static_cast<uint8_t>(attributes.priority())),
      context_priority_(context_priority),
      inherit_(inherit),
      execution_mode_(execution_mode) {}

TaskSource::~TaskSource() {
  // A queued source holds a registration, which holds a reference.
  CHECK(queue_position_ == -1);
}

TaskSource::Transaction TaskSource::BeginTransaction() {
  return Transaction(this);
}

std::optional<PoolTask> TaskSource::TakeNextTask(Transaction* transaction) {
  if (transaction) {
    // The caller's lock stands in for this source's lock only if the transaction was opened on
    // this source.
    CHECK(transaction->task_source() == this);
    return TakeNextTaskLocked();
  }
  AutoLock lock(lock_);
  return TakeNextTaskLocked();
}

bool TaskSource::FinishRun(Transaction* transaction) {
  if (transaction) {
    CHECK(transaction->task_source() == this);
    return FinishRunLocked();
  }
  AutoLock lock(lock_);
  return FinishRunLocked();
}

bool TaskSource::ShouldRequeue(TimeTicks now, Transaction* transaction) {
  if (transaction) {
    CHECK(transaction->task_source() == this);
    return ShouldRequeueLocked(now);
  }
  AutoLock lock(lock_);
  return ShouldRequeueLocked(now);
}

std::optional<PoolTask> TaskSource::Clear(Transaction* transaction) {
  if (transaction) {
    CHECK(transaction->task_source() == this);
    return ClearLocked();
  }
  AutoLock lock(lock_);
  return ClearLocked();
}

// AdmittedTaskSource

AdmittedTaskSource::AdmittedTaskSource(SharedRef<TaskSource> task_source,
                                       TaskTracker* task_tracker)
    : task_source_(std::move(task_source)), task_tracker_(task_tracker) {}

AdmittedTaskSource::AdmittedTaskSource(AdmittedTaskSource&& other) noexcept
    : task_source_(std::move(other.task_source_)),
      task_tracker_(std::exchange(other.task_tracker_, nullptr)) {}

AdmittedTaskSource& AdmittedTaskSource::operator=(
    AdmittedTaskSource&& other) noexcept {
  if (this != &other) {
    // The old registration ends before the new one is taken over. Without the self check, a
    // self-move would unregister the source.
    Reset();
    task_source_ = std::move(other.task_source_);
    task_tracker_ = std::exchange(other.task_tracker_, nullptr);
  }
  return *this;
}

AdmittedTaskSource::~AdmittedTaskSource() {
  Reset();
}

void AdmittedTaskSource::Reset() {
  if (!task_source_) {
    return;
  }
  // Both members are emptied before the tracker is called, so a repeated Reset finds nothing to
  // do. Without a tracker only the local reference is dropped.
  TaskTracker* tracker = std::exchange(task_tracker_, nullptr);
  SharedRef<TaskSource> source = std::move(task_source_);
  if (tracker) {
    // The tracker hands the reference back; it is dropped here.
    tracker->UnregisterTaskSource(std::move(source));
  }
}

AdmittedTaskSource AdmittedTaskSource::CreateForTesting(
    SharedRef<TaskSource> task_source,
    TaskTracker* task_tracker) {
  return AdmittedTaskSource(std::move(task_source), task_tracker);
}

// AdmittedTaskSourceAndTransaction

AdmittedTaskSourceAndTransaction::AdmittedTaskSourceAndTransaction(
    AdmittedTaskSource task_source_in,
    TaskSource::Transaction transaction_in)
    : task_source(std::move(task_source_in)),
      transaction(std::move(transaction_in)) {
  CHECK(!task_source || transaction.task_source() == task_source.get());
}

AdmittedTaskSourceAndTransaction::AdmittedTaskSourceAndTransaction(
    AdmittedTaskSourceAndTransaction&& other) noexcept = default;

AdmittedTaskSourceAndTransaction::~AdmittedTaskSourceAndTransaction() {
  // The lock goes before the registration, which may unregister.
  transaction.Release();
}

AdmittedTaskSourceAndTransaction
AdmittedTaskSourceAndTransaction::FromAdmittedTaskSource(
    AdmittedTaskSource task_source) {
  CHECK(task_source);
  // Opened before the move, while the wrapper still holds the source. The transaction keeps a raw
  // pointer, so the wrapper moved in beside it is what keeps the source alive.
  TaskSource::Transaction transaction = task_source->BeginTransaction();
  return AdmittedTaskSourceAndTransaction(std::move(task_source),
                                          std::move(transaction));
}

// Sequence::Transaction

Sequence::Transaction::Transaction(Sequence* sequence)
    : TaskSource::Transaction(sequence) {}

bool Sequence::Transaction::MarkQueued() {
  return sequence()->MarkQueued();
}

void Sequence::Transaction::PushTask(PoolTask task) {
  sequence()->PushTaskLocked(std::move(task));
}

// Sequence

Sequence::Sequence(const TaskAttributes& attributes,
                   SequenceTaskRunner* task_runner,
                   TaskSourceExecutionMode execution_mode,
                   int32_t context_priority,
                   bool inherit)
    : TaskSource(attributes, execution_mode, context_priority, inherit),
      token_(SequenceToken::Create()),
      task_runner_(task_runner),
      sequence_local_storage_(std::make_unique<SequenceLocalStorageMap>()) {}

Sequence::~Sequence() = default;

// Hides the base method of the same name: a call through a Sequence gets a transaction that can
// push tasks, one through a TaskSource gets the plain kind.
Sequence::Transaction Sequence::BeginTransaction() {
  return Transaction(this);
}

ExecutionEnvironment Sequence::ExecutionEnvironmentOf() {
  ExecutionEnvironment environment;
  environment.token = token_;
  environment.sequence_local_storage = sequence_local_storage_.get();
  // The cast relies on single-thread mode being paired with a SingleThreadTaskRunner at
  // construction. One-off posts have no runner, so both runner fields stay null for them.
  if (execution_mode() == TaskSourceExecutionMode::kSingleThread) {
    environment.single_thread_task_runner =
        static_cast<SingleThreadTaskRunner*>(task_runner_);
  } else {
    environment.sequenced_task_runner = task_runner_;
  }
  return environment;
}

size_t Sequence::RemainingConcurrency() const {
  return 1;
}

SortKey Sequence::CurrentSortKey() const {
  // The worker count is fixed at 0, so sequences order by effective priority and then by the queue
  // time of their front task.
  return SortKey(effective_priority(), 0, DelayedSortTime());
}

TimeTicks Sequence::DelayedSortTime() const {
  return TimeTicks() +
         Microseconds(ready_time_us_.load(std::memory_order_relaxed));
}

bool Sequence::HasReadyTasks(TimeTicks) const {
  // Delayed tasks wait in the delayed task manager until they are ripe.
  return true;
}

bool Sequence::MarkQueued() {
  // The exchange returns the old value: of several racing callers one gets true and takes on the
  // enqueue, and the others get false until the flag is cleared.
  return !queued_.exchange(true, std::memory_order_acq_rel);
}

TaskSource::RunStatus Sequence::BeginRun() {
  has_worker_.store(true, std::memory_order_relaxed);
  return RunStatus::kAllowedSaturated;
}

size_t Sequence::SizeLocked() const {
  if (slot_count_ == 0) {
    return 0;
  }
  // Adding slot_count_ first keeps the unsigned subtraction from wrapping. With 4 slots, first_ 3
  // and end_ 1, the size is (1 + 4 - 3) % 4 = 2.
  return (end_ + slot_count_ - first_) % slot_count_;
}

size_t Sequence::UsableCapacityLocked() const {
  // If every slot could be filled, first_ would equal end_ and a full ring would look empty, so 4
  // slots hold 3 tasks.
  return slot_count_ == 0 ? 0 : slot_count_ - 1;
}

void Sequence::ResizeLocked(size_t usable) {
  const size_t count = SizeLocked();
  // A smaller capacity would drop queued tasks. For a ring not yet allocated the count is 0, so
  // the loop below never takes a remainder by zero.
  CHECK(usable >= count);
  auto slots = std::make_unique<PoolTask[]>(usable + 1);
  for (size_t i = 0; i < count; ++i) {
    slots[i] = std::move(slots_[(first_ + i) % slot_count_]);
  }
  slots_ = std::move(slots);
  slot_count_ = usable + 1;
  first_ = 0;
  end_ = count;
}

void Sequence::PushTaskLocked(PoolTask task) {
  CHECK(!task.callback.is_null());
  const size_t count = SizeLocked();
  // A sequence emptied by a worker still holds its runner until that run finishes, so only an
  // empty sequence without a worker takes a new reference.
  if (count == 0 && !has_worker_.load(std::memory_order_relaxed) &&
      task_runner_) {
    task_runner_ref_ = SharedRef<SequenceTaskRunner>(task_runner_);
  }
  const size_t usable = UsableCapacityLocked();
  if (count == usable) {
    // Grows by a quarter but by at least one, with a floor of 3: capacity 0 becomes 3, 3 becomes
    // 4, and 8 becomes 10.
    ResizeLocked(std::max<size_t>({count + 1, usable + usable / 4, 3}));
  }
  const TimeTicks queue_time = task.queue_time;
  slots_[end_] = std::move(task);
  end_ = (end_ + 1) % slot_count_;
  // Only a task that becomes the front changes the time the sequence is sorted by.
  if (count == 0) {
    ready_time_us_.store(queue_time.since_origin().InMicroseconds(),
                         std::memory_order_relaxed);
  }
}

std::optional<PoolTask> Sequence::TakeNextTaskLocked() {
  const size_t count = SizeLocked();
  if (count == 0) {
    return std::nullopt;
  }
  PoolTask task = std::move(slots_[first_]);
  first_ = (first_ + 1) % slot_count_;
  const size_t remaining = count - 1;
  const size_t usable = UsableCapacityLocked();
  // Five slots mean a usable capacity of 4, the first size above the floor of 3. With capacity 8
  // and 4 tasks remaining, the ring shrinks to 4 + 1 = 5, which leaves room for a push without
  // growing at once.
  if (slot_count_ >= 5 && remaining <= usable / 2) {
    ResizeLocked(std::max<size_t>(3, remaining + remaining / 4));
  }
  // After the last task is taken the old ready time stays until a push onto the empty ring
  // replaces it.
  if (remaining > 0) {
    ready_time_us_.store(
        slots_[first_].queue_time.since_origin().InMicroseconds(),
        std::memory_order_relaxed);
  }
  return task;
}

bool Sequence::FinishRunLocked() {
  has_worker_.store(false, std::memory_order_relaxed);
  // Clearing the queued flag lets the next post enqueue the sequence again. With tasks left, the
  // flag and the runner reference both stay, so the caller can re-enqueue it without marking it
  // again.
  if (SizeLocked() == 0) {
    queued_.store(false, std::memory_order_release);
    task_runner_ref_.reset();
    return false;
  }
  return true;
}

bool Sequence::ShouldRequeueLocked(TimeTicks now) {
  const bool ready = HasReadyTasks(now);
  if (!ready) {
    queued_.store(false, std::memory_order_release);
  }
  return ready;
}

std::optional<PoolTask> Sequence::ClearLocked() {
  if (SizeLocked() > 0 && !has_worker_.load(std::memory_order_relaxed)) {
    // Its runner may be released now: the queued work goes away.
    task_runner_ref_.reset();
  }
  // Tasks are moved out under the lock but destroyed later, when the returned task runs or is
  // dropped, so their destructors do not run inside this method.
  std::vector<PoolTask> tasks;
  Location location("Clear", "base/task/thread_pool/sequence.cc", 317);
  const size_t count = SizeLocked();
  tasks.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    tasks.push_back(std::move(slots_[(first_ + i) % slot_count_]));
  }
  // The slots stay allocated for later pushes, and the queued and worker flags are left unchanged.
  first_ = end_ = 0;
  // The first queued task lends its posting location; the fixed one serves an empty sequence. This
  // must be read before the vector is moved into the callback.
  if (!tasks.empty()) {
    location = tasks.front().posted_from;
  }
  PoolTask clear_task;
  clear_task.posted_from = location;
  clear_task.callback = BindOnce(
      [](std::vector<PoolTask> tasks) {
        // Destroying the queued tasks destroys what they hold.
        tasks.clear();
      },
      std::move(tasks));
  return clear_task;
}

size_t Sequence::size_for_testing() {
  AutoLock lock(lock_);
  return SizeLocked();
}

// Counts the tasks that fit without resizing, so 4 allocated slots report 3.
size_t Sequence::capacity_for_testing() {
  AutoLock lock(lock_);
  return UsableCapacityLocked();
}

}  // namespace base::internal
