/*
 * Hands ancestry from a running task to the tasks it posts through two per-thread slots, one for
 * the current task and one for the IPC context. RunTask fills the task slot around the callback,
 * and WillQueueTask reads both slots on the posting thread. Both slots act as stacks: whoever sets
 * one remembers the former value and puts it back.
 */
#include "base/task/common/task_annotator.h"

#include <array>
#include <cstring>
#include <utility>

#include "allocator/thread_cache.h"
#include "base/debug/alias.h"
#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

// Read on every post and every run: slots are far cheaper than the
// compiler's emulated thread_local.
ThreadLocalStorageSlot& CurrentTaskSlot() {
  // One slot object serves the whole process, while the value stored in it is separate for each
  // thread.
  static ThreadLocalStorageSlot slot;
  return slot;
}

ThreadLocalStorageSlot& IpcContextSlot() {
  static ThreadLocalStorageSlot slot;
  return slot;
}

constexpr uint64_t kHeadMarker = 0xc001c0ded017d00d;
constexpr uint64_t kTailMarker = 0xd00d1d1d178119;

}  // namespace

TaskAnnotator::ScopedIpcContext::ScopedIpcContext(uint32_t hash,
                                                  const char* interface_name)
    : hash_(hash),
      interface_name_(interface_name),
      previous_(static_cast<ScopedIpcContext*>(IpcContextSlot().Get())) {
  IpcContextSlot().Set(this);
}

// Restoring the outer context is right only if scopes end on their own thread in reverse order of
// creation, as stack objects do.
TaskAnnotator::ScopedIpcContext::~ScopedIpcContext() {
  IpcContextSlot().Set(previous_);
}

const sequence_manager::QueuedTask* TaskAnnotator::CurrentTaskForThread() {
  return static_cast<const sequence_manager::QueuedTask*>(
      CurrentTaskSlot().Get());
}

const TaskAnnotator::ScopedIpcContext* TaskAnnotator::CurrentIpcContext() {
  return static_cast<const ScopedIpcContext*>(IpcContextSlot().Get());
}

void TaskAnnotator::WillQueueTask(const char*,
                                  sequence_manager::QueuedTask& pending_task) {
  // A filled first entry marks a task that was annotated before.
  if (pending_task.task_backtrace[0]) {
    return;
  }
  // The IPC context is taken before the parent check, so a post made outside any task still
  // carries it.
  if (const ScopedIpcContext* ipc_context = CurrentIpcContext()) {
    pending_task.ipc_hash = ipc_context->hash();
    pending_task.ipc_interface_name = ipc_context->interface_name();
  }
  const sequence_manager::QueuedTask* parent = CurrentTaskForThread();
  if (!parent) {
    return;
  }
  // The parent's posting address goes first and its chain moves down by one. With four entries, a
  // parent posted from P with chain A, B, C, null gives P, A, B, C and no overflow; with A, B, C,
  // D the D drops out and the overflow flag is set, which descendants then inherit.
  pending_task.task_backtrace[0] = parent->posted_from.program_counter();
  for (size_t i = 1; i < pending_task.task_backtrace.size(); ++i) {
    pending_task.task_backtrace[i] = parent->task_backtrace[i - 1];
  }
  pending_task.task_backtrace_overflow =
      parent->task_backtrace_overflow || parent->task_backtrace[3] != nullptr;
}

void TaskAnnotator::RunTask(const char*,
                            sequence_manager::QueuedTask& pending_task) {
  // Where a crash dump finds the running task.
  std::array<uint64_t, 8> record = {
      kHeadMarker,
      reinterpret_cast<uintptr_t>(pending_task.posted_from.program_counter()),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[0]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[1]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[2]),
      reinterpret_cast<uintptr_t>(pending_task.task_backtrace[3]),
      pending_task.ipc_hash,
      kTailMarker};
  // Alias keeps the compiler from dropping a record that no other code reads.
  debug::Alias(record.data());
  const TimeTicks desired = pending_task.delayed_run_time.is_null()
                                ? pending_task.queue_time
                                : pending_task.delayed_run_time;
  // An infinite time keeps its raw value, so division cannot disguise it; a finite 5000000
  // microseconds becomes 5.
  int64_t desired_seconds =
      desired.is_inf() ? desired.since_origin().InMicroseconds()
                       : desired.since_origin().InMicroseconds() / 1000000;
  debug::Alias(&desired_seconds);

  // A thread's quarantine may wait for the end of its outermost task.
  partition_alloc::ThreadCache* cache =
      partition_alloc::HasThreadCacheRoot()
          ? partition_alloc::CurrentThreadCache()
          : nullptr;
  if (cache)
    cache->branch().EnterTask();
  // Non-null when this task runs nested inside another one, which must become current again
  // afterwards.
  const sequence_manager::QueuedTask* previous = CurrentTaskForThread();
  CurrentTaskSlot().Set(&pending_task);
  std::move(pending_task.callback).Run();
  CurrentTaskSlot().Set(const_cast<sequence_manager::QueuedTask*>(previous));
  if (cache)
    cache->branch().LeaveTask();

  // Stale stack contents must not pass for a record later.
  volatile uint64_t* markers = record.data();
  // The volatile writes survive optimization although the array is about to go out of scope.
  markers[0] = 0;
  markers[7] = 0;
  debug::Alias(record.data());
}

}  // namespace base
