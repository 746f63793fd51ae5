/*
 * Exercises once and repeating callbacks through their whole life: empty, bound, run, moved,
 * copied, reset and destroyed. Most tests bind a counter to see how often the target ran. The
 * lifetime tests instead bind an object whose destructor reports back, which shows when the bound
 * state is really destroyed.
 */
#include "base/functional/callback.h"

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

class Flag : public RefCounted<Flag> {
 public:
  explicit Flag(bool* destroyed) : destroyed_(destroyed) {}

 private:
  friend class RefCounted<Flag>;
  // The destructor is private and open only to the base class, so a `Flag` dies through its
  // reference count and the write marks the moment the last reference goes.
  ~Flag() { *destroyed_ = true; }

  bool* destroyed_;
};

TEST(CallbackTest, DefaultConstructedCallbacksAreEmpty) {
  OnceClosure once;
  RepeatingClosure repeating;
  EXPECT_TRUE(once.is_null());
  EXPECT_FALSE(repeating);
}

TEST(CallbackTest, RunningOnceCallbackLeavesItEmpty) {
  int runs = 0;
  OnceClosure once = BindOnce([](int* runs) { ++*runs; }, &runs);
  std::move(once).Run();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(once.is_null());
}

TEST(CallbackDeathTest, RunningEmptyOnceCallbackCrashes) {
  OnceClosure once = BindOnce([] {});
  // The first run is legal and empties the callback; the second is the one that has to crash.
  std::move(once).Run();
  EXPECT_CHECK_DEATH(std::move(once).Run());
}

TEST(CallbackDeathTest, RunningEmptyRepeatingCallbackCrashes) {
  RepeatingClosure repeating;
  EXPECT_CHECK_DEATH(repeating.Run());
}

TEST(CallbackTest, RepeatingCallbackStaysUsableAfterRunning) {
  int runs = 0;
  RepeatingClosure repeating = BindRepeating([](int* runs) { ++*runs; }, &runs);
  repeating.Run();
  repeating.Run();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(repeating.is_null());
}

TEST(CallbackTest, MovedFromCallbacksAreEmpty) {
  RepeatingClosure source = BindRepeating([] {});
  RepeatingClosure target = std::move(source);
  EXPECT_TRUE(source.is_null());
  EXPECT_FALSE(target.is_null());

  OnceClosure once_source = BindOnce([] {});
  OnceClosure once_target;
  // Assigning to an existing callback goes through move assignment, whereas the repeating case
  // above uses move construction.
  once_target = std::move(once_source);
  EXPECT_TRUE(once_source.is_null());
  EXPECT_FALSE(once_target.is_null());
}

// The target destroys the only callback object; the extra reference taken
// for the run keeps its bound arguments alive until the target returns.
TEST(CallbackTest, TargetMayDestroyTheRepeatingCallbackItRunsThrough) {
  bool destroyed = false;
  auto holder = std::make_unique<RepeatingClosure>();
  auto flag = MakeSharedRef<Flag>(&destroyed);
  *holder = BindRepeating(
      [](std::unique_ptr<RepeatingClosure>* holder, bool* destroyed,
         const SharedRef<Flag>&) {
        holder->reset();
        // The bound flag is still referenced by the running call.
        EXPECT_FALSE(*destroyed);
      },
      &holder, &destroyed, flag);
  // Gives up the test's own reference, so from here on only the bound state keeps the flag alive.
  // Otherwise `destroyed` could not become true after the run.
  flag.reset();
  EXPECT_FALSE(destroyed);
  holder->Run();
  EXPECT_FALSE(holder);
  EXPECT_TRUE(destroyed);
}

TEST(CallbackTest, TargetMayDestroyTheOnceCallbackItRunsThrough) {
  bool destroyed = false;
  auto holder = std::make_unique<OnceClosure>();
  *holder = BindOnce(
      [](std::unique_ptr<OnceClosure>* holder, bool* destroyed,
         SharedRef<Flag> flag) {
        // Destroys the callback object while its target is still running. The `flag` parameter is
        // a reference of the call's own, so the flag must outlive this line and die once the run
        // is over.
        holder->reset();
        EXPECT_FALSE(*destroyed);
      },
      &holder, &destroyed, MakeSharedRef<Flag>(&destroyed));
  std::move(*holder).Run();
  EXPECT_TRUE(destroyed);
}

TEST(CallbackTest, SelfCopyAssignmentKeepsTheState) {
  bool destroyed = false;
  RepeatingClosure repeating = BindRepeating([](const SharedRef<Flag>&) {},
                                             MakeSharedRef<Flag>(&destroyed));
  // Assigning through a reference makes source and target the same object. The count goes from 1
  // to 2 and back to 1, so the state is never released in between.
  RepeatingClosure& alias = repeating;
  repeating = alias;
  EXPECT_FALSE(destroyed);
  repeating.Run();
  repeating.Reset();
  EXPECT_TRUE(destroyed);
}

// A bound object whose destructor looks at the callback that held it.
class Watcher {
 public:
  Watcher(OnceClosure* owner, bool* seen_empty)
      : owner_(owner), seen_empty_(seen_empty) {}
  // Binding moves the watcher into the state. Clearing the source's `owner_` keeps the moved-from
  // temporaries silent when they are destroyed, so only the final holder writes to `seen_empty_`.
  Watcher(Watcher&& other)
      : owner_(std::exchange(other.owner_, nullptr)),
        seen_empty_(other.seen_empty_) {}
  ~Watcher() {
    if (owner_) {
      *seen_empty_ = owner_->is_null();
    }
  }

 private:
  OnceClosure* owner_;
  bool* seen_empty_;
};

TEST(CallbackTest, ResetEmptiesTheHandleBeforeTheStateIsDestroyed) {
  bool seen_empty = false;
  OnceClosure closure;
  // The closure is declared first and assigned afterwards, because the watcher needs the address
  // of the callback that will hold it.
  closure = BindOnce([](const Watcher&) {}, Watcher(&closure, &seen_empty));
  closure.Reset();
  // The variable starts false, so true proves both that the watcher was destroyed and that it
  // found the handle empty.
  EXPECT_TRUE(seen_empty);
}

TEST(CallbackTest, RepeatingCallbackConvertsToOnceSharingTheState) {
  int runs = 0;
  RepeatingClosure repeating = BindRepeating([](int* runs) { ++*runs; }, &runs);
  // This copies rather than moves, so `repeating` keeps its own reference and can still run after
  // `once` is used up. Both runs reach the same counter, giving 2.
  OnceClosure once = repeating;
  std::move(once).Run();
  repeating.Run();
  EXPECT_EQ(runs, 2);
}

class SharedFlag : public ThreadSafeRefCounted<SharedFlag> {
 public:
  explicit SharedFlag(std::atomic<int>* destroyed) : destroyed_(destroyed) {}

 private:
  friend class ThreadSafeRefCounted<SharedFlag>;
  // Counts destructions instead of setting a flag, so a state destroyed twice would show as 2. The
  // counter is atomic because any thread may drop the last reference.
  ~SharedFlag() { ++*destroyed_; }

  std::atomic<int>* destroyed_;
};

// Copies of one callback are made, run and dropped on several threads at
// once; the bound state dies once, with the last of them.
TEST(CallbackTest, CopiesOnManyThreadsShareOneStateSafely) {
  std::atomic<int> destroyed{0};
  std::atomic<int> runs{0};
  RepeatingClosure callback = BindRepeating(
      [](std::atomic<int>* runs, const SharedRef<SharedFlag>&) { ++*runs; },
      &runs, MakeSharedRef<SharedFlag>(&destroyed));
  constexpr int kThreads = 4;
  constexpr int kRunsPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The copy is captured on this thread, before the new one starts, so each thread owns a
    // reference that the `Reset` below cannot take away.
    threads.emplace_back([copy = callback] {
      for (int i = 0; i < kRunsPerThread; ++i) {
        RepeatingClosure local = copy;
        local.Run();
      }
    });
  }
  // Dropping the original while the threads may still be running leaves the last release to
  // whichever holder finishes last.
  callback.Reset();
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Four threads with 2000 runs each make 8000. Joining first ensures that all runs are counted.
  EXPECT_EQ(runs.load(), kThreads * kRunsPerThread);
  EXPECT_EQ(destroyed.load(), 1);
}

}  // namespace
}  // namespace base
