/*
 * Forwards free-function posts and runner requests to the one installed pool. The overloads
 * without attributes fill in default ones and call their fuller counterparts, which reach the pool
 * through a checked accessor. Posts with a reply take another path: a small task runner holds the
 * attributes and sends whatever the inherited reply logic posts through it back to the pool as
 * separate tasks. A pool must be installed before any of these helpers is called.
 */
#include "base/task/thread_pool.h"

#include <utility>

#include "base/check.h"

namespace base {

namespace {

// Looks the pool up on each call and keeps no pointer to it. With no pool installed the CHECK ends
// the process, so callers get a reference and need no null test.
ThreadPool& Pool() {
  ThreadPool* pool = ThreadPool::Get();
  CHECK(pool);
  return *pool;
}

// Posts every task as a one-off pool task with its attributes, so that a
// task and its reply can travel through the runner relay.
class OneOffPoolRunner : public TaskRunner {
 public:
  explicit OneOffPoolRunner(const TaskAttributes& attributes)
      : attributes_(attributes) {}

  bool PostDelayedTask(const Location& from_here,
                       OnceClosure task,
                       TimeDelta delay) override {
    return Pool().PostDelayedTask(from_here, attributes_, std::move(task),
                                  delay);
  }

 private:
  ~OneOffPoolRunner() override = default;

  // A copy, so the runner does not depend on the caller's attributes object still existing when it
  // posts.
  const TaskAttributes attributes_;
};

}  // namespace

namespace internal {

SharedRef<TaskRunner> CreateOneOffPoolRunner(const TaskAttributes& attributes) {
  // Called only for its CHECK: a missing pool stops the process here, where the runner is made,
  // and not at a later post.
  Pool();
  return MakeSharedRef<OneOffPoolRunner>(attributes);
}

}  // namespace internal

bool PostTaskOnPool(const Location& from_here, OnceClosure task) {
  return PostTaskOnPool(from_here, TaskAttributes(), std::move(task));
}

bool PostTaskOnPool(const Location& from_here,
                    const TaskAttributes& attributes,
                    OnceClosure task) {
  // A default TimeDelta is zero, so an immediate post is a delayed post with no delay and both
  // kinds share one pool entry point.
  return Pool().PostDelayedTask(from_here, attributes, std::move(task),
                                TimeDelta());
}

bool PostDelayedTaskOnPool(const Location& from_here,
                           OnceClosure task,
                           TimeDelta delay) {
  return PostDelayedTaskOnPool(from_here, TaskAttributes(), std::move(task),
                               delay);
}

bool PostDelayedTaskOnPool(const Location& from_here,
                           const TaskAttributes& attributes,
                           OnceClosure task,
                           TimeDelta delay) {
  return Pool().PostDelayedTask(from_here, attributes, std::move(task), delay);
}

bool PostTaskAndReplyOnPool(const Location& from_here,
                            OnceClosure task,
                            OnceClosure reply) {
  return PostTaskAndReplyOnPool(from_here, TaskAttributes(), std::move(task),
                                std::move(reply));
}

bool PostTaskAndReplyOnPool(const Location& from_here,
                            const TaskAttributes& attributes,
                            OnceClosure task,
                            OnceClosure reply) {
  // The result is dropped on purpose; the call makes a missing pool fail before the runner and its
  // reply are set up.
  Pool();
  return MakeSharedRef<OneOffPoolRunner>(attributes)
      ->PostTaskAndReply(from_here, std::move(task), std::move(reply));
}

SharedRef<SequenceTaskRunner> CreateSequenceTaskRunner(
    const TaskAttributes& attributes) {
  return Pool().CreateSequenceTaskRunner(attributes);
}

SharedRef<SingleThreadTaskRunner> CreateSingleThreadTaskRunnerOnPool(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return Pool().CreateSingleThreadTaskRunner(attributes, thread_mode);
}

SharedRef<SingleThreadTaskRunner> CreateComStaTaskRunnerOnPool(
    const TaskAttributes& attributes,
    SingleThreadTaskRunnerThreadMode thread_mode) {
  return Pool().CreateComStaTaskRunner(attributes, thread_mode);
}

}  // namespace base
