/*
 * Holds the process's one pool in a raw global pointer and carries the start-up recipe around it.
 * InitializeThreadPool installs a pool, sizes it from the active processors of all processor
 * groups and then starts it. The global is not atomic, so installing must not overlap with use on
 * other threads.
 */
#include "base/task/thread_pool/thread_pool.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "base/files/delete_with_retry.h"
#include "base/files/file_util.h"
#include "base/system/sys_info.h"
#include "base/task/thread_pool/thread_pool_impl.h"

namespace base {

namespace {

ThreadPool* g_thread_pool = nullptr;

}  // namespace

ThreadPoolStartParams::ThreadPoolStartParams(size_t max_foreground_in)
    : max_foreground(max_foreground_in) {
  // With a foreground maximum of 7, 4 efficient processors give min(7, 4) = 4 and none give 7 / 2
  // = 3; the floor is 2.
  const int efficient = NumberOfEfficientProcessors();
  const size_t from_cores =
      efficient > 0 ? std::min(max_foreground, static_cast<size_t>(efficient))
                    : max_foreground / 2;
  max_utility = std::max<size_t>(2, from_cores);
}

ThreadPool::ThreadPool() = default;
ThreadPool::~ThreadPool() = default;

void ThreadPool::Create(std::string_view histogram_label) {
  Set(std::make_unique<internal::ThreadPoolImpl>(histogram_label));
}

ThreadPool* ThreadPool::Get() {
  return g_thread_pool;
}

void ThreadPool::Set(std::unique_ptr<ThreadPool> pool) {
  delete g_thread_pool;
  g_thread_pool = pool.release();
  // ReplaceFile, below the pool, hands backups it could not delete to the
  // pool's retries; the deleter finds out itself whether a pool is set.
  internal::SetBackupDeleter(&internal::DeleteBackupOnPool);
}

// 8 processors give 7, 5 give 4, and 4 or fewer give 3.
size_t ForegroundMaxTasksFor(int logical_processors) {
  return logical_processors >= 5 ? static_cast<size_t>(logical_processors - 1)
                                 : 3;
}

void InitializeThreadPool(std::string_view histogram_label) {
  ThreadPool::Create(histogram_label);
  const int processors =
      static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  ThreadPoolStartParams params(ForegroundMaxTasksFor(processors));
  params.worker_environment = ThreadPoolStartParams::WorkerEnvironment::kComMta;
  ThreadPool::Get()->Start(params);
}

}  // namespace base
