// While a thread is inside this scope, the thread pool refuses
// shutdown-blocking posts that it makes after shutdown started, so that
// the clean-up posts of dying work do not hold shutdown back. The scope
// does nothing while no pool exists.
#ifndef BASE_TASK_BLOCK_SHUTDOWN_FIZZLE_SCOPE_H_
#define BASE_TASK_BLOCK_SHUTDOWN_FIZZLE_SCOPE_H_

#include <stdint.h>

namespace base {

class BlockShutdownFizzleScope {
 public:
  BlockShutdownFizzleScope();
  BlockShutdownFizzleScope(const BlockShutdownFizzleScope&) = delete;
  BlockShutdownFizzleScope& operator=(const BlockShutdownFizzleScope&) = delete;
  ~BlockShutdownFizzleScope();

 private:
  const bool counted_;
};

// The calling thread's count of open scopes, read by the pool.
int32_t BlockShutdownFizzleCount();

// Called by the pool when it is created and destroyed.
void SetBlockShutdownFizzleEnabled(bool enabled);

}  // namespace base

#endif  // BASE_TASK_BLOCK_SHUTDOWN_FIZZLE_SCOPE_H_
