// Routers used from many threads at once. Nothing here waits for time: the
// threads run until their counted work is done.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/router.h"
#include "ipc_core/test/api_test_base.h"

namespace ipcz {
namespace {

// Runs portals from several threads at once and compares exact totals once the threads are done.
// One test lets many writers share a portal and checks each writer's order, one empties a portal
// from its own trap handler, and one opens, merges, transfers and closes portals in parallel
// rounds. Readers poll and yield while nothing is available, so a lost parcel shows up as a hang
// or a wrong count rather than a timeout.
class RouterThreadsTest : public test::ApiTestBase {};

struct Message {
  uint32_t writer;
  uint32_t sequence;
};

TEST_F(RouterThreadsTest, ManyWritersOneReaderKeepEachWritersOrder) {
  constexpr uint32_t kWriters = 6;
  constexpr uint32_t kEach = 400;
  auto [a, b] = OpenPortals();
  std::vector<std::thread> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    // `w` is copied because the loop changes it while the thread runs; `a = a` makes a plain copy
    // because lambdas cannot portably capture a structured binding.
    writers.emplace_back([&, w, a = a] {
      for (uint32_t i = 0; i < kEach; ++i) {
        const Message message{w, i};
        ASSERT_EQ(api_.Put(a, &message, sizeof(message), nullptr, 0, 0,
                           nullptr),
                  IPCZ_RESULT_OK);
      }
    });
  }
  // `next[w]` is the sequence number due from writer `w`. Writers may interleave freely: {2,0},
  // {0,0}, {2,1} passes, but {2,1} ahead of {2,0} fails.
  std::vector<uint32_t> next(kWriters, 0);
  uint32_t received = 0;
  while (received < kWriters * kEach) {
    Message message;
    // Set again on every turn, since `Get` writes the parcel's size back into it.
    size_t num_bytes = sizeof(message);
    const IpczResult result = api_.Get(b, 0, nullptr, &message, &num_bytes,
                                       nullptr, nullptr, nullptr);
    if (result == IPCZ_RESULT_UNAVAILABLE) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(result, IPCZ_RESULT_OK);
    // Has to come before the next check, which uses `writer` as an index into `next`.
    ASSERT_LT(message.writer, kWriters);
    EXPECT_EQ(message.sequence, next[message.writer]++);
    ++received;
  }
  for (std::thread& t : writers)
    t.join();
  Close(a);
  Close(b);
}

// Drains the portal from inside its trap handler (which would deadlock if
// handlers ran under the router's lock) and reinstalls the trap.
struct Drainer {
  IpczEntryPoints* api;
  IpczHandle portal;
  // Doubles as the next value expected, because the writer sends 0, 1, 2 and so on.
  std::atomic<uint32_t> received{0};
  std::atomic<uint32_t> events{0};
  std::atomic<uint32_t> removed{0};

  // Empties the portal, then installs the trap. A parcel can arrive between the last failed `Get`
  // and the install; the install is then refused and the loop drains again. Without that retry the
  // parcel would wait with no trap left to announce it.
  void DrainAndRearm() {
    const TrapConditions conditions = {sizeof(conditions),
                                       IPCZ_TRAP_NEW_LOCAL_PARCEL |
                                           IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS};
    for (;;) {
      while (Drain()) {
      }
      const IpczResult result =
          api->InstallTrap(portal, &conditions, &Drainer::OnEvent,
                           reinterpret_cast<uint64_t>(this), 0, nullptr,
                           nullptr, nullptr);
      if (result == IPCZ_RESULT_OK)
        return;
      ASSERT_EQ(result, IPCZ_RESULT_FAILED_PRECONDITION);
    }
  }
  bool Drain() {
    uint32_t value;
    size_t num_bytes = sizeof(value);
    if (api->Get(portal, 0, nullptr, &value, &num_bytes, nullptr, nullptr,
                 nullptr) != IPCZ_RESULT_OK) {
      return false;
    }
    // Compares before counting, so a lost, repeated or reordered parcel fails here.
    EXPECT_EQ(value, received.load());
    ++received;
    return true;
  }
  static void OnEvent(const TrapEvent* event) {
    auto* self = reinterpret_cast<Drainer*>(event->context);
    // Closing the portal reports the trap's removal through this same handler. It must not drain
    // or rearm then, as the portal is going away.
    if (event->condition_flags & IPCZ_TRAP_REMOVED) {
      ++self->removed;
      return;
    }
    ++self->events;
    self->DrainAndRearm();
  }
};

TEST_F(RouterThreadsTest, TrapHandlersRunOutsideTheLockAndFireOnce) {
  constexpr uint32_t kCount = 2000;
  auto [a, b] = OpenPortals();
  // The trap's context is this object's address, so `drainer` has to outlive the trap; closing `b`
  // below ends it in time.
  Drainer drainer{&api_, b};
  // Armed while the portal is still empty and before the writer starts, so the first parcel
  // already finds a trap.
  drainer.DrainAndRearm();
  std::thread writer([&, a = a] {
    for (uint32_t i = 0; i < kCount; ++i) {
      ASSERT_EQ(api_.Put(a, &i, sizeof(i), nullptr, 0, 0, nullptr),
                IPCZ_RESULT_OK);
    }
  });
  writer.join();
  // Every parcel was taken by a handler; one trap is left installed.
  EXPECT_EQ(drainer.received, kCount);
  // One handler run may take several parcels, so the number of events is only bounded, not fixed.
  EXPECT_GE(drainer.events, 1u);
  EXPECT_LE(drainer.events, kCount);
  Close(b);
  EXPECT_EQ(drainer.removed, 1u);
  Close(a);
}

TEST_F(RouterThreadsTest, StressPairsMergesAndHandlesEachClosedOnce) {
  // The count covers routers outside this test as well, so only the difference matters.
  const int64_t routers_before = Router::live_count_for_testing();
  constexpr int kThreads = 4;
  constexpr int kRounds = 30;
  constexpr int kParcels = 8;
  std::atomic<int> closes{0};
  std::atomic<int> boxes_made{0};
  std::atomic<int> parcels_read{0};

  auto round = [&] {
    IpczHandle a, b, c, d;
    ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &a, &b), IPCZ_RESULT_OK);
    ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &c, &d), IPCZ_RESULT_OK);
    // Joins the two pairs into one route from `a` to `d`. The merge consumes `b` and `c`, which is
    // why neither is closed below.
    ASSERT_EQ(api_.MergePortals(b, c, 0, nullptr), IPCZ_RESULT_OK);
    // A reader on another thread while this one writes.
    std::thread reader([&, d] {
      int read = 0;
      for (;;) {
        IpczHandle handles[2] = {};
        size_t num_handles = 2;
        const IpczResult result = api_.Get(d, 0, nullptr, nullptr, nullptr,
                                           handles, &num_handles, nullptr);
        if (result == IPCZ_RESULT_UNAVAILABLE) {
          std::this_thread::yield();
          continue;
        }
        // Reported only once `a` is closed and its parcels are read, so leaving here means nothing
        // more will come.
        if (result == IPCZ_RESULT_NOT_FOUND)
          break;
        ASSERT_EQ(result, IPCZ_RESULT_OK);
        ASSERT_EQ(num_handles, 2u);
        ++read;
        // The box is unboxed and its object closed; the portal travels on
        // closed.
        BoxContents contents = {sizeof(contents)};
        ASSERT_EQ(api_.Unbox(handles[0], 0, nullptr, &contents),
                  IPCZ_RESULT_OK);
        driver_.Close(contents.object, 0, nullptr);
        api_.Close(handles[1], 0, nullptr);
      }
      EXPECT_EQ(read, kParcels);
      parcels_read += read;
      api_.Close(d, 0, nullptr);
    });
    for (int i = 0; i < kParcels; ++i) {
      BoxContents contents = {sizeof(contents), IPCZ_BOX_TYPE_DRIVER_OBJECT,
                              test::TestDriver::NewObject(closes)};
      IpczHandle attached[2];
      ASSERT_EQ(api_.Box(node_, &contents, 0, nullptr, &attached[0]),
                IPCZ_RESULT_OK);
      ++boxes_made;
      IpczHandle other;
      ASSERT_EQ(api_.OpenPortals(node_, 0, nullptr, &attached[1], &other),
                IPCZ_RESULT_OK);
      ASSERT_EQ(api_.Put(a, nullptr, 0, attached, 2, 0, nullptr),
                IPCZ_RESULT_OK);
      // Closes the far end of the attached portal while that portal is in transit or already with
      // the reader, so the two closures race.
      api_.Close(other, 0, nullptr);
    }
    // Must precede the join: until `a` is closed the reader keeps seeing "unavailable" and never
    // ends.
    api_.Close(a, 0, nullptr);
    reader.join();
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r)
        round();
    });
  }
  for (std::thread& t : threads)
    t.join();
  // 4 threads of 30 rounds with 8 parcels each make 960.
  EXPECT_EQ(parcels_read, kThreads * kRounds * kParcels);
  // A leaked driver object would make `closes` too small, one closed twice too large.
  EXPECT_EQ(closes, boxes_made);
  EXPECT_EQ(Router::live_count_for_testing(), routers_before);
}

}  // namespace
}  // namespace ipcz
