/*
 * Checks when a WorkTracker hands out a permit for synchronous work: the sequence must be idle,
 * such work allowed, no reload requested and no other permit held. The single-threaded tests step
 * a tracker through its transitions and look at the raw state or at whether a permit comes back.
 * The threaded tests hold a permit while another thread calls NoteBusy or
 * SetSyncWorkAllowed(false), which must block until the release, or let several threads compete
 * for one permit.
 */
#include "base/task/sequence_manager/work_tracker.h"

#include <atomic>
#include <thread>

#include "base/test/check_death.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"

namespace base::sequence_manager {
namespace {

TEST(WorkTrackerTest, FreshTrackerRefusesPermitsUntilSyncWorkIsAllowed) {
  WorkTracker tracker;
  EXPECT_EQ(tracker.state(), WorkTracker::kIdle);
  EXPECT_FALSE(tracker.TryAcquireSyncWork());
  tracker.SetSyncWorkAllowed(true);
  // The state is a set of bits. Allowing sync work joins its bit to the idle bit, giving 10; a
  // held permit adds 4, giving 14, and Release takes the 4 off again.
  EXPECT_EQ(tracker.state(), 10u);
  SyncWorkPermit permit = tracker.TryAcquireSyncWork();
  EXPECT_TRUE(permit);
  EXPECT_EQ(tracker.state(), 14u);
  // One synchronous run at a time.
  EXPECT_FALSE(tracker.TryAcquireSyncWork());
  permit.Release();
  EXPECT_EQ(tracker.state(), 10u);
}

TEST(WorkTrackerTest, PostIntoEmptyQueueBeforePermitRequestRefusesIt) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  tracker.RequestReload();
  EXPECT_FALSE(tracker.TryAcquireSyncWork());
  // Reloading clears the request and the idle bit; going idle again lets
  // permits through.
  tracker.WillReloadImmediateWorkQueues();
  EXPECT_FALSE(tracker.TryAcquireSyncWork());
  tracker.NoteIdle();
  EXPECT_TRUE(tracker.TryAcquireSyncWork());
}

TEST(WorkTrackerTest, BusySequenceRefusesPermits) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  tracker.NoteBusy();
  EXPECT_FALSE(tracker.TryAcquireSyncWork());
  EXPECT_EQ(tracker.AssertHasWork(), WorkTracker::kSyncWorkAllowed);
}

TEST(WorkTrackerTest, NoteBusyWaitsForTheSynchronousRunToEnd) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  SyncWorkPermit permit = tracker.TryAcquireSyncWork();
  ASSERT_TRUE(permit);
  std::atomic<bool> busy_returned{false};
  std::thread sequence_thread([&] {
    tracker.NoteBusy();
    busy_returned = true;
  });
  // Still held: the sequence's thread must not have started work.
  PlatformThread::Sleep(Milliseconds(50));
  EXPECT_FALSE(busy_returned.load());
  permit.Release();
  sequence_thread.join();
  EXPECT_TRUE(busy_returned.load());
  EXPECT_EQ(tracker.state() & WorkTracker::kIdle, 0u);
}

TEST(WorkTrackerTest, DisallowingSyncWorkWaitsForTheSynchronousRunToEnd) {
  WorkTracker tracker;
  tracker.SetSyncWorkAllowed(true);
  SyncWorkPermit permit = tracker.TryAcquireSyncWork();
  ASSERT_TRUE(permit);
  std::atomic<bool> returned{false};
  std::thread owner([&] {
    tracker.SetSyncWorkAllowed(false);
    returned = true;
  });
  PlatformThread::Sleep(Milliseconds(50));
  EXPECT_FALSE(returned.load());
  // Moving hands the hold over without ending it, so the owner thread stays blocked until `moved`
  // is released.
  SyncWorkPermit moved = std::move(permit);
  EXPECT_FALSE(permit);
  moved.Release();
  owner.join();
  EXPECT_EQ(tracker.state(), WorkTracker::kIdle);
}

TEST(WorkTrackerTest, RacingThreadsGetExactlyOnePermit) {
  for (int round = 0; round < 20; ++round) {
    WorkTracker tracker;
    tracker.SetSyncWorkAllowed(true);
    std::atomic<int> granted{0};
    std::atomic<bool> go{false};
    // The permits outlive the racing threads, so the winner still holds its permit when the
    // slowest thread asks, and a second grant would be a real error. Declared after the tracker,
    // they are also destroyed before it.
    SyncWorkPermit permits[4];
    std::thread racers[4];
    for (int i = 0; i < 4; ++i) {
      racers[i] = std::thread([&, i] {
        while (!go.load()) {
        }
        permits[i] = tracker.TryAcquireSyncWork();
        if (permits[i])
          ++granted;
      });
    }
    go = true;
    for (std::thread& racer : racers)
      racer.join();
    EXPECT_EQ(granted.load(), 1);
  }
}

TEST(WorkTrackerTest, SelectingATaskWhileIdleIsFatal) {
  WorkTracker tracker;
  EXPECT_CHECK_DEATH(tracker.AssertHasWork());
}

}  // namespace
}  // namespace base::sequence_manager
