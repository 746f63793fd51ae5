/*
 * Runs a task executor on a platform thread of its own. The starting thread makes the executor and
 * then the platform thread, whose `ThreadMain` binds the executor, runs it and destroys it. Two
 * events report progress to other threads: `id_event_` once the id is stored, `start_event_` once
 * `Init` has returned.
 */
#include "base/threading/thread.h"

#include <optional>
#include <utility>

#include "base/check.h"
#include "base/task/sequence_manager/sequence_manager_thread_executor.h"
#include "base/task/task_runner.h"
#include "base/threading/thread_restrictions.h"
#include "base/win/com_apartment_scope.h"

namespace base {

SharedRef<SingleThreadTaskRunner>
SequenceManagerThreadDelegate::DefaultTaskRunner() const {
  return nullptr;
}

Thread::Options::Options() = default;

Thread::Options::Options(MessagePumpType type, size_t size)
    : message_pump_type(type), stack_size(size) {}

Thread::Options::Options(Options&& other)
    : message_pump_type(other.message_pump_type),
      stack_size(other.stack_size),
      thread_type(other.thread_type),
      joinable(other.joinable),
      moved_from(other.moved_from) {
  // The mark makes the CHECK in `StartWithOptions` reject a later start with the emptied record.
  other.moved_from = true;
}

Thread::Options& Thread::Options::operator=(Options&& other) {
  // Without this test a self-move would mark the record as moved from, and it could no longer
  // start a thread.
  if (this == &other)
    return *this;
  message_pump_type = other.message_pump_type;
  stack_size = other.stack_size;
  thread_type = other.thread_type;
  joinable = other.joinable;
  moved_from = other.moved_from;
  other.moved_from = true;
  return *this;
}

Thread::Options::~Options() = default;

Thread::Thread(const std::string& name) : name_(name) {}

Thread::Thread(const std::string& name,
               std::unique_ptr<SequenceManagerThreadDelegate> executor)
    : executor_(std::move(executor)), name_(name) {}

Thread::~Thread() {
  Stop();
}

bool Thread::Start() {
  Options options;
  // COM delivers calls into a single-threaded apartment through window messages, hence the UI
  // pump. `StartWithOptions` makes no such adjustment.
  if (com_mode_ == ComMode::kSingleThreadedApartment)
    options.message_pump_type = MessagePumpType::kUi;
  return StartWithOptions(std::move(options));
}

bool Thread::StartWithOptions(Options options) {
  CHECK(!options.moved_from);
  // Both events and the id are reset before the thread is created, because it may run at once; a
  // reset after that could wipe out its signal and leave a waiter blocked.
  id_event_.Reset();
  id_ = kInvalidThreadId;

  if (!executor_)
    executor_ = internal::CreateThreadTaskExecutor(options);
  message_pump_type_ = options.message_pump_type;

  start_event_.Reset();
  state_ = ThreadState::kStarted;

  bool created;
  {
    // `Stop` takes the same lock before it reads `handle_`, so it cannot look while the handle is
    // being written.
    AutoLock hold(thread_lock_);
    created = options.joinable
                  ? PlatformThread::CreateWithType(
                        options.stack_size, this, &handle_, options.thread_type)
                  : PlatformThread::CreateNonJoinableWithType(
                        options.stack_size, this, options.thread_type);
  }
  if (!created)
    return false;
  joinable_ = options.joinable;
  return true;
}

bool Thread::WaitUntilThreadStarted() {
  if (!executor_)
    return false;
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  start_event_.Wait(FROM_HERE);
  return true;
}

void Thread::StopSoon() {
  if (state_ != ThreadState::kStarted)
    return;
  state_ = ThreadState::kStopRequested;
  executor_->PostQuitWhenIdle(FROM_HERE);
}

void Thread::Stop() {
  AutoLock hold(thread_lock_);
  StopSoon();
  // Null before a start, after an earlier join, and for a non-joinable thread, whose creation
  // never receives `handle_`. In the last case `Stop` returns without waiting for the thread to
  // end.
  if (handle_.is_null())
    return;
  PlatformThread::Join(handle_);
  handle_ = PlatformThreadHandle();
  state_ = ThreadState::kJoined;
}

SharedRef<SingleThreadTaskRunner> Thread::task_runner() const {
  return executor_ ? executor_->DefaultTaskRunner() : nullptr;
}

PlatformThreadId Thread::GetThreadId() {
  ScopedAllowBaseSyncPrimitivesOutsideBlockingScope allow(FROM_HERE);
  // Only `ThreadMain` signals this event, so the call needs a started thread.
  id_event_.Wait(FROM_HERE);
  return id_;
}

void Thread::Run() {
  executor_->Run(FROM_HERE);
}

void Thread::ThreadMain() {
  PlatformThread::SetThreadName(name_);
  id_ = PlatformThread::CurrentThreadId();
  // Signalled ahead of binding and `Init`, so `GetThreadId` does not wait for a slow `Init`.
  id_event_.Signal();

  executor_->BindToCurrentThread();
  if (message_pump_type_ == MessagePumpType::kIo)
    internal::SetCurrentThreadIsIo();

  // Entered before `Init` and left after `CleanUp`, so both run inside the apartment; stays empty
  // for `kNone`.
  std::optional<win::ComApartmentScope> com;
  if (com_mode_ == ComMode::kSingleThreadedApartment)
    com.emplace(win::ComApartmentScope::Apartment::kSingleThreaded);
  else if (com_mode_ == ComMode::kMultiThreadedApartment)
    com.emplace(win::ComApartmentScope::Apartment::kMultiThreaded);

  Init();
  start_event_.Signal();

  Run();

  CleanUp();
  com.reset();
  // Destroyed here, on the thread it was bound to, rather than by the owner.
  executor_.reset();
}

}  // namespace base
