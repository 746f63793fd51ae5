#include "base/task/current_task_runner.h"

#include <utility>

#include "base/check.h"

namespace base {

namespace {

thread_local SequencedRunnerScope* g_sequenced_scope = nullptr;
thread_local SingleThreadRunnerScope* g_single_thread_scope = nullptr;

}  // namespace

SharedRef<SequenceTaskRunner> CurrentSequencedTaskRunner() {
  CHECK(g_sequenced_scope);
  CHECK(g_sequenced_scope->runner());
  return SharedRef<SequenceTaskRunner>(g_sequenced_scope->runner());
}

bool HasCurrentSequencedTaskRunner() {
  return g_sequenced_scope && g_sequenced_scope->runner();
}

SharedRef<SingleThreadTaskRunner> CurrentSingleThreadTaskRunner() {
  CHECK(g_single_thread_scope);
  CHECK(g_single_thread_scope->runner());
  return SharedRef<SingleThreadTaskRunner>(g_single_thread_scope->runner());
}

bool HasCurrentSingleThreadTaskRunner() {
  return g_single_thread_scope && g_single_thread_scope->runner();
}

SequencedRunnerScope::SequencedRunnerScope(
    SharedRef<SequenceTaskRunner> runner)
    : SequencedRunnerScope(std::move(runner), Override::kOverride) {
  CHECK(!previous_ || !previous_->runner());
}

SequencedRunnerScope::SequencedRunnerScope(
    SharedRef<SequenceTaskRunner> runner,
    Override)
    : runner_(std::move(runner)), previous_(g_sequenced_scope) {
  g_sequenced_scope = this;
}

SequencedRunnerScope::~SequencedRunnerScope() {
  CHECK(g_sequenced_scope == this);
  g_sequenced_scope = previous_;
}

SingleThreadRunnerScope::SingleThreadRunnerScope(
    SharedRef<SingleThreadTaskRunner> runner)
    : SingleThreadRunnerScope(std::move(runner), Override::kOverride) {
  CHECK(!previous_ || !previous_->runner());
}

SingleThreadRunnerScope::SingleThreadRunnerScope(
    SharedRef<SingleThreadTaskRunner> runner,
    Override)
    : runner_(std::move(runner)),
      previous_(g_single_thread_scope),
      sequenced_scope_(runner_, Override::kOverride) {
  g_single_thread_scope = this;
}

SingleThreadRunnerScope::~SingleThreadRunnerScope() {
  CHECK(g_single_thread_scope == this);
  g_single_thread_scope = previous_;
}

}  // namespace base
