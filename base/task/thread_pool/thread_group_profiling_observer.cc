/*
 * Keeps one process-wide factory pointer in an atomic; the release store pairs with the acquire
 * load on whichever thread reads it.
 */
#include "base/task/thread_pool/thread_group_profiling_observer.h"

#include <atomic>

namespace base {
namespace {

std::atomic<ThreadGroupProfilerFactory> g_factory{nullptr};

}  // namespace

void SetThreadGroupProfilerFactory(ThreadGroupProfilerFactory factory) {
  g_factory.store(factory, std::memory_order_release);
}

ThreadGroupProfilerFactory GetThreadGroupProfilerFactory() {
  return g_factory.load(std::memory_order_acquire);
}

}  // namespace base
