/*
 * Keeps two chains of open scopes per thread, one for sequenced and one for single-thread runners.
 * A slot points at the innermost scope and previous_ leads to the one it covers, so construction
 * pushes and destruction pops. Lookups read the innermost scope only. A single-thread scope
 * contains a sequenced scope and therefore pushes onto both chains.
 */
#include "base/task/current_task_runner.h"

#include <utility>

#include "base/check.h"
#include "base/threading/thread_local_storage.h"

namespace base {

namespace {

// Slots rather than thread_local, which the compiler emulates slowly.
ThreadLocalStorageSlot& SequencedSlot() {
  // One slot object serves the whole process; the pointer stored in it differs per thread.
  static ThreadLocalStorageSlot slot;
  return slot;
}

ThreadLocalStorageSlot& SingleThreadSlot() {
  static ThreadLocalStorageSlot slot;
  return slot;
}

SequencedRunnerScope* CurrentSequencedScope() {
  return static_cast<SequencedRunnerScope*>(SequencedSlot().Get());
}

SingleThreadRunnerScope* CurrentSingleThreadScope() {
  return static_cast<SingleThreadRunnerScope*>(SingleThreadSlot().Get());
}

}  // namespace

SharedRef<SequenceTaskRunner> CurrentSequencedTaskRunner() {
  SequencedRunnerScope* scope = CurrentSequencedScope();
  CHECK(scope);
  CHECK(scope->runner());
  return SharedRef<SequenceTaskRunner>(scope->runner());
}

bool HasCurrentSequencedTaskRunner() {
  SequencedRunnerScope* scope = CurrentSequencedScope();
  // A scope holding a null runner counts as having none and hides the outer scopes, since
  // previous_ is not searched.
  return scope && scope->runner();
}

SharedRef<SingleThreadTaskRunner> CurrentSingleThreadTaskRunner() {
  SingleThreadRunnerScope* scope = CurrentSingleThreadScope();
  CHECK(scope);
  CHECK(scope->runner());
  return SharedRef<SingleThreadTaskRunner>(scope->runner());
}

bool HasCurrentSingleThreadTaskRunner() {
  SingleThreadRunnerScope* scope = CurrentSingleThreadScope();
  return scope && scope->runner();
}

SequencedRunnerScope::SequencedRunnerScope(SharedRef<SequenceTaskRunner> runner)
    : SequencedRunnerScope(std::move(runner), Override::kOverride) {
  // The delegated constructor has already put this scope in the slot, so the check must look at
  // previous_. An outer scope with a null runner is accepted.
  CHECK(!previous_ || !previous_->runner());
}

SequencedRunnerScope::SequencedRunnerScope(SharedRef<SequenceTaskRunner> runner,
                                           Override)
    : runner_(std::move(runner)), previous_(CurrentSequencedScope()) {
  // previous_ was read in the initializer list, before this line overwrites the slot.
  SequencedSlot().Set(this);
}

SequencedRunnerScope::~SequencedRunnerScope() {
  // Ending scopes out of order would put a wrong scope back into the slot.
  CHECK(CurrentSequencedScope() == this);
  SequencedSlot().Set(previous_);
}

SingleThreadRunnerScope::SingleThreadRunnerScope(
    SharedRef<SingleThreadTaskRunner> runner)
    : SingleThreadRunnerScope(std::move(runner), Override::kOverride) {
  CHECK(!previous_ || !previous_->runner());
}

// The inner sequenced scope uses the override form, so a sequenced runner that is already current
// is replaced and not fatal.
SingleThreadRunnerScope::SingleThreadRunnerScope(
    SharedRef<SingleThreadTaskRunner> runner,
    Override)
    : runner_(std::move(runner)),
      previous_(CurrentSingleThreadScope()),
      sequenced_scope_(runner_, Override::kOverride) {
  SingleThreadSlot().Set(this);
}

SingleThreadRunnerScope::~SingleThreadRunnerScope() {
  CHECK(CurrentSingleThreadScope() == this);
  // The sequenced slot is restored after this body, when sequenced_scope_ is destroyed.
  SingleThreadSlot().Set(previous_);
}

}  // namespace base
