// Helpers around callbacks. `ScopedCallbackRunner` runs a closure when it
// goes out of scope, so a clean-up or completion step happens on every path.
#ifndef BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
#define BASE_FUNCTIONAL_CALLBACK_HELPERS_H_

#include "base/functional/callback.h"

namespace base {

class ScopedCallbackRunner {
 public:
  ScopedCallbackRunner();
  explicit ScopedCallbackRunner(OnceClosure closure);
  ScopedCallbackRunner(const ScopedCallbackRunner&) = delete;
  ScopedCallbackRunner& operator=(const ScopedCallbackRunner&) = delete;
  ScopedCallbackRunner(ScopedCallbackRunner&& other);
  // Runs this runner's own closure first, then takes over the other's.
  ScopedCallbackRunner& operator=(ScopedCallbackRunner&& other);
  ~ScopedCallbackRunner();

  explicit operator bool() const { return !closure_.is_null(); }

  // Runs the held closure, if any, and leaves the runner empty.
  void RunAndReset();

  // Takes over a new closure; the old one is dropped without running.
  void ReplaceCallback(OnceClosure closure);

 private:
  OnceClosure closure_;
};

}  // namespace base

#endif  // BASE_FUNCTIONAL_CALLBACK_HELPERS_H_
