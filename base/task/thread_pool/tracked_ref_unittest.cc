/*
 * Checks the count of live references and the wait in the destruction of a tracked object.
 * `Tracked` embeds a factory that holds one reference to itself, so counts start at 1. The second
 * test keeps a reference on another thread and expects destruction to return after that thread's
 * drop.
 */
#include "base/task/thread_pool/tracked_ref.h"

#include <atomic>
#include <memory>
#include <optional>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base::internal {
namespace {

class Tracked {
 public:
  Tracked() : factory_(this) {}
  TrackedRef<Tracked> GetTrackedRef() { return factory_.GetTrackedRef(); }
  int32_t live_refs() const { return factory_.live_refs_for_testing(); }
  std::atomic<bool> value{true};

 private:
  // Last member, so it is destroyed first and `value` still exists while the factory's destructor
  // waits.
  TrackedRefFactory<Tracked> factory_;
};

TEST(TrackedRefTest, FactoryWithoutOutstandingReferencesDestroysAtOnce) {
  auto tracked = std::make_unique<Tracked>();
  {
    TrackedRef<Tracked> ref = tracked->GetTrackedRef();
    TrackedRef<Tracked> copy = ref;
    // Counts the factory's own reference, `ref` and `copy`; the move below transfers one and
    // leaves the sum at 3.
    EXPECT_EQ(3, tracked->live_refs());
    TrackedRef<Tracked> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(3, tracked->live_refs());
  }
  EXPECT_EQ(1, tracked->live_refs());
  tracked.reset();
}

TEST(TrackedRefTest, DestructionWaitsUntilAnotherThreadDropsItsReference) {
  auto tracked = std::make_unique<Tracked>();
  std::optional<TrackedRef<Tracked>> held(tracked->GetTrackedRef());
  std::atomic<bool> dropped{false};
  Thread thread("TrackedRefDropper");
  ASSERT_TRUE(thread.Start());
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](std::optional<TrackedRef<Tracked>>* held,
                        std::atomic<bool>* dropped) {
                       PlatformThread::Sleep(Milliseconds(200));
                       // Still alive: destruction is waiting for us.
                       EXPECT_TRUE((*held)->get()->value.load());
                       // Set before the reference goes, because the drop is what lets
                       // `tracked.reset()` return and the main thread read the flag.
                       dropped->store(true);
                       held->reset();
                     },
                     Unretained(&held), Unretained(&dropped)));
  tracked.reset();
  EXPECT_TRUE(dropped.load());
  thread.Stop();
}

}  // namespace
}  // namespace base::internal
