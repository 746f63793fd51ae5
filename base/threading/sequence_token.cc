/*
 * Hands out sequence and task tokens from two process-wide counters and keeps the running task's
 * identity in four thread-local variables. TaskScope saves all four, overwrites them for one task
 * and puts them back; the free functions read them. Scopes therefore have to end in reverse order
 * on the thread that began them.
 */
#include "base/threading/sequence_token.h"

#include <atomic>

namespace base {

namespace {

std::atomic<int32_t> g_sequence_token_generator{0};
std::atomic<int32_t> g_task_token_generator{0};

thread_local SequenceToken g_current_sequence_token;
thread_local TaskToken g_current_task_token;
thread_local bool g_current_task_is_single_threaded = false;
thread_local bool g_current_task_is_running_synchronously = false;

}  // namespace

// static
SequenceToken SequenceToken::Create() {
  // Relaxed order is enough: the atomic increment alone keeps concurrent callers' values distinct,
  // and no other data is published through the counter. The first token is 0, clear of the invalid
  // -1.
  return SequenceToken(
      g_sequence_token_generator.fetch_add(1, std::memory_order_relaxed));
}

// static
TaskToken TaskToken::Create() {
  return TaskToken(
      g_task_token_generator.fetch_add(1, std::memory_order_relaxed));
}

SequenceToken CurrentSequenceToken() {
  // Inside a TaskScope given a valid token this returns the task's token; the thread's own one
  // shows again when the scope ends.
  if (!g_current_sequence_token.IsValid())
    g_current_sequence_token = SequenceToken::Create();
  return g_current_sequence_token;
}

TaskToken CurrentTaskToken() {
  return g_current_task_token;
}

bool IsRunningSynchronously() {
  return g_current_task_is_running_synchronously;
}

bool CurrentTaskIsThreadBound() {
  return g_current_task_is_single_threaded;
}

TaskScope::TaskScope(SequenceToken sequence_token,
                     bool is_single_threaded,
                     bool is_running_synchronously)
    : previous_task_token_(g_current_task_token),
      // A thread without a token takes one here and keeps it afterwards.
      previous_sequence_token_(CurrentSequenceToken()),
      previous_single_threaded_(g_current_task_is_single_threaded),
      previous_running_synchronously_(g_current_task_is_running_synchronously) {
  // Drawn anew for each scope, so two tasks of one sequence share a sequence token but differ in
  // their task tokens.
  g_current_task_token = TaskToken::Create();
  g_current_sequence_token = sequence_token;
  g_current_task_is_single_threaded = is_single_threaded;
  g_current_task_is_running_synchronously = is_running_synchronously;
}

TaskScope::~TaskScope() {
  g_current_task_token = previous_task_token_;
  g_current_sequence_token = previous_sequence_token_;
  g_current_task_is_single_threaded = previous_single_threaded_;
  g_current_task_is_running_synchronously = previous_running_synchronously_;
}

}  // namespace base
