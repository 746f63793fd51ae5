/*
 * Counts the open scopes of each thread in a thread-local, while one process-wide flag decides
 * whether a new scope counts at all.
 */
#include "base/task/block_shutdown_fizzle_scope.h"

#include <atomic>

#include "base/check.h"

namespace base {

namespace {

std::atomic<bool> g_enabled{false};
thread_local int32_t g_fizzle_count = 0;

}  // namespace

// The flag is sampled once, so changing it mid-scope cannot unbalance the count.
BlockShutdownFizzleScope::BlockShutdownFizzleScope()
    : counted_(g_enabled.load(std::memory_order_acquire)) {
  if (counted_) {
    ++g_fizzle_count;
  }
}

BlockShutdownFizzleScope::~BlockShutdownFizzleScope() {
  if (counted_) {
    CHECK(g_fizzle_count > 0);
    --g_fizzle_count;
  }
}

int32_t BlockShutdownFizzleCount() {
  return g_fizzle_count;
}

void SetBlockShutdownFizzleEnabled(bool enabled) {
  g_enabled.store(enabled, std::memory_order_release);
}

}  // namespace base
