/*
 * Makes a held closure run at most once, by moving it out of the runner before calling it.
 */
#include "base/functional/callback_helpers.h"

#include <utility>

namespace base {

ScopedCallbackRunner::ScopedCallbackRunner() = default;

ScopedCallbackRunner::ScopedCallbackRunner(OnceClosure closure)
    : closure_(std::move(closure)) {}

ScopedCallbackRunner::ScopedCallbackRunner(ScopedCallbackRunner&& other) =
    default;

ScopedCallbackRunner& ScopedCallbackRunner::operator=(
    ScopedCallbackRunner&& other) {
  // Without this check a self-move would run the closure at once instead of keeping it for the
  // runner's destruction.
  if (this != &other) {
    RunAndReset();
    closure_ = std::move(other.closure_);
  }
  return *this;
}

ScopedCallbackRunner::~ScopedCallbackRunner() {
  RunAndReset();
}

void ScopedCallbackRunner::RunAndReset() {
  if (closure_) {
    std::move(closure_).Run();
  }
}

void ScopedCallbackRunner::ReplaceCallback(OnceClosure closure) {
  closure_ = std::move(closure);
}

}  // namespace base
