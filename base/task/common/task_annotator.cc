#include "base/task/common/task_annotator.h"

#include <array>
#include <cstring>
#include <utility>

#include "base/debug/alias.h"

namespace base {

namespace {

thread_local const sequence_manager::QueuedTask* g_current_task = nullptr;
thread_local TaskAnnotator::ScopedIpcContext* g_ipc_context = nullptr;

constexpr uint64_t kHeadMarker = 0xc001c0ded017d00d;
constexpr uint64_t kTailMarker = 0xd00d1d1d178119;

}  // namespace

TaskAnnotator::ScopedIpcContext::ScopedIpcContext(uint32_t hash,
                                                  const char* interface_name)
    : hash_(hash), interface_name_(interface_name), previous_(g_ipc_context) {
  g_ipc_context = this;
}

TaskAnnotator::ScopedIpcContext::~ScopedIpcContext() {
  g_ipc_context = previous_;
}

const sequence_manager::QueuedTask* TaskAnnotator::CurrentTaskForThread() {
  return g_current_task;
}

const TaskAnnotator::ScopedIpcContext* TaskAnnotator::CurrentIpcContext() {
  return g_ipc_context;
}

void TaskAnnotator::WillQueueTask(const char*,
                                  sequence_manager::QueuedTask& pending_task) {
  if (pending_task.task_backtrace[0]) {
    return;
  }
  if (g_ipc_context) {
    pending_task.ipc_hash = g_ipc_context->hash();
    pending_task.ipc_interface_name = g_ipc_context->interface_name();
  }
  const sequence_manager::QueuedTask* parent = g_current_task;
  if (!parent) {
    return;
  }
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
  debug::Alias(record.data());
  const TimeTicks desired = pending_task.delayed_run_time.is_null()
                                ? pending_task.queue_time
                                : pending_task.delayed_run_time;
  int64_t desired_seconds =
      desired.is_inf() ? desired.since_origin().InMicroseconds()
                       : desired.since_origin().InMicroseconds() / 1000000;
  debug::Alias(&desired_seconds);

  const sequence_manager::QueuedTask* previous = g_current_task;
  g_current_task = &pending_task;
  std::move(pending_task.callback).Run();
  g_current_task = previous;

  // Stale stack contents must not pass for a record later.
  volatile uint64_t* markers = record.data();
  markers[0] = 0;
  markers[7] = 0;
  debug::Alias(record.data());
}

}  // namespace base
