/*
 * Keeps a chain of nested registries whose head is one global pointer; the static calls and the
 * destructor work on that head, so registries must be destroyed in reverse order of creation.
 * Registering pushes onto the head's stack, and a pass takes the whole stack and runs it from the
 * back.
 */
#include "base/at_exit.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"

namespace base {

namespace {

AtExitRegistry* g_current_registry = nullptr;

}  // namespace

AtExitRegistry::AtExitRegistry() : next_registry_(g_current_registry) {
  g_current_registry = this;
}

AtExitRegistry::~AtExitRegistry() {
  CHECK(g_current_registry);
  ProcessCallbacksNow();
  g_current_registry = next_registry_;
  // Whatever was registered during that last pass is dropped unrun, with
  // the stack.
}

// static
bool AtExitRegistry::Exists() {
  return g_current_registry != nullptr;
}

void AtExitRegistry::RegisterCallback(AtExitCallbackType function,
                                      void* param) {
  CHECK(g_current_registry);
  OnceClosure callback = BindOnce(function, param);
  AutoLock lock(g_current_registry->lock_);
  g_current_registry->stack_.push_back(std::move(callback));
}

// static
void AtExitRegistry::ProcessCallbacksNow() {
  CHECK(g_current_registry);
  CircularDeque<OnceClosure> callbacks;
  {
    // Only the swap needs the lock. Holding it during `Run` would deadlock once a callback
    // registered another.
    AutoLock lock(g_current_registry->lock_);
    callbacks.swap(g_current_registry->stack_);
  }
  while (!callbacks.empty()) {
    std::move(callbacks.back()).Run();
    callbacks.pop_back();
  }
}

}  // namespace base
