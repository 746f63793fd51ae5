// Clean-up callbacks run when the program's main function ends, last
// registered first. The main function makes an `AtExitRegistry` on its
// stack; a nested registry shadows the outer one until it is destroyed.
// Callbacks may be registered from any thread.
#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include "base/containers/circular_deque.h"
#include "base/functional/callback.h"
#include "base/synchronization/lock.h"

namespace base {

class AtExitRegistry {
 public:
  using AtExitCallbackType = void (*)(void*);

  // Becomes the current registry.
  AtExitRegistry();
  AtExitRegistry(const AtExitRegistry&) = delete;
  AtExitRegistry& operator=(const AtExitRegistry&) = delete;
  // Runs the callbacks and makes the previous registry current again.
  ~AtExitRegistry();

  // Adds `function(param)` to the current registry; crashes when there is
  // none.
  static void RegisterCallback(AtExitCallbackType function, void* param);

  // Whether a registry is current: callers that may run without one (a
  // process that never made one) ask before registering.
  static bool Exists();

  // Runs and removes the current registry's callbacks, last registered
  // first. Callbacks registered meanwhile wait for the next pass.
  static void ProcessCallbacksNow();

 private:
  Lock lock_;
  CircularDeque<OnceClosure> stack_;
  AtExitRegistry* const next_registry_;
};

}  // namespace base

#endif  // BASE_AT_EXIT_H_
