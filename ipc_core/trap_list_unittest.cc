/*
 * Drives a TrapList directly with a real ParcelQueue and hand-picked status flags, without a
 * portal or router. Record, the handler for all traps here, copies each event into the running
 * fixture's vector, and the context value tells which trap fired. Events are dispatched when a
 * DeferredTrapEvents is destroyed, so the tests keep it in an inner block and look at the vector
 * after that block ends.
 */
#include "ipc_core/trap_list.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/api_call_scope.h"

namespace ipcz {
namespace {

struct Fired {
  uint64_t context;
  uint32_t flags;
  PortalStatus status;
};
// The handler is a plain function without access to the fixture, so it finds the current vector
// through this pointer. The fixture sets it on construction and clears it on destruction.
std::vector<Fired>* g_fired = nullptr;

void Record(const TrapEvent* event) {
  EXPECT_EQ(event->size, sizeof(TrapEvent));
  // The status is copied by value, so the tests can read it after the handler has returned.
  g_fired->push_back({event->context, event->condition_flags, *event->status});
}

class TrapListTest : public testing::Test {
 protected:
  TrapListTest() { g_fired = &fired_; }
  ~TrapListTest() override { g_fired = nullptr; }

  // Sequence numbers run on from next_ across calls, so the parcels leave no gap and all count in
  // the queue's head run.
  void AddParcels(uint64_t count, size_t bytes_each) {
    for (uint64_t i = 0; i < count; ++i) {
      auto parcel = std::make_unique<Parcel>(next_);
      parcel->AllocateData(bytes_each);
      ASSERT_TRUE(queue_.Push(next_++, std::move(parcel)));
    }
  }
  // Passes null for both outputs, so tests that look at the satisfied flags or the status call
  // list_.Add themselves.
  IpczResult Add(uint32_t flags,
                 uint64_t context,
                 uint64_t min_parcels = 0,
                 uint64_t min_bytes = 0,
                 uint32_t status_flags = 0) {
    const TrapConditions conditions = {sizeof(conditions), flags, min_parcels,
                                       min_bytes};
    return list_.Add(conditions, Record, context, status_flags, queue_, nullptr,
                     nullptr);
  }

  std::vector<Fired> fired_;
  ParcelQueue queue_;
  uint64_t next_ = 0;
  TrapList list_;
};

TEST_F(TrapListTest, InstallationRefusedWhenAConditionHolds) {
  AddParcels(1, 4);
  // Two conditions are asked for and only the first holds, so the result must name that one alone.
  // The minimums left out are zero.
  const TrapConditions conditions = {sizeof(conditions),
                                     IPCZ_TRAP_PEER_CLOSED | IPCZ_TRAP_DEAD};
  uint32_t satisfied = 0;
  // A size larger than the record, to see it cut down to 32.
  PortalStatus status = {100};
  EXPECT_EQ(list_.Add(conditions, Record, 1, IPCZ_PORTAL_STATUS_PEER_CLOSED,
                      queue_, &satisfied, &status),
            IPCZ_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(satisfied, IPCZ_TRAP_PEER_CLOSED);
  EXPECT_EQ(status.size, 32u);
  EXPECT_EQ(status.flags, IPCZ_PORTAL_STATUS_PEER_CLOSED);
  EXPECT_EQ(status.num_local_parcels, 1u);
  EXPECT_EQ(status.num_local_bytes, 4u);
  EXPECT_EQ(list_.size(), 0u);
}

struct ThresholdCase {
  uint32_t condition;
  uint64_t min_parcels;
  uint64_t min_bytes;
  uint64_t parcels;  // readable parcels of 10 bytes each
  bool fires;
};

class TrapThresholdTest : public TrapListTest,
                          public testing::WithParamInterface<ThresholdCase> {};

TEST_P(TrapThresholdTest, FiresOnlyStrictlyAbove) {
  const ThresholdCase& c = GetParam();
  // The trap goes in while the queue is still empty; with the parcels there first, the cases that
  // fire would be refused at installation.
  ASSERT_EQ(Add(c.condition, 7, c.min_parcels, c.min_bytes), IPCZ_RESULT_OK);
  AddParcels(c.parcels, 10);
  {
    DeferredTrapEvents events;
    list_.Update(0, queue_, events);
    EXPECT_TRUE(fired_.empty());  // dispatched only when `events` goes
  }
  ASSERT_EQ(fired_.size(), c.fires ? 1u : 0u);
  if (c.fires) {
    EXPECT_EQ(fired_[0].flags, c.condition);
    EXPECT_EQ(fired_[0].status.num_local_parcels, c.parcels);
    EXPECT_EQ(list_.size(), 0u);
  }
}

// Each threshold is tried at its limit and just over it. For bytes with a minimum of 10, one
// parcel gives 10, which is not above, and two give 20, which is.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    TrapThresholdTest,
    testing::Values(
        ThresholdCase{IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS, 0, 0, 1, true},
        ThresholdCase{IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS, 1, 0, 1, false},
        ThresholdCase{IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS, 1, 0, 2, true},
        ThresholdCase{IPCZ_TRAP_ABOVE_MIN_LOCAL_BYTES, 0, 10, 1, false},
        ThresholdCase{IPCZ_TRAP_ABOVE_MIN_LOCAL_BYTES, 0, 10, 2, true},
        // The new-parcel condition holds only on the arrival variant.
        ThresholdCase{IPCZ_TRAP_NEW_LOCAL_PARCEL, 0, 0, 3, false}));

TEST_F(TrapListTest, NoLocalParcelsHoldsOnlyOnceTheQueueIsDrained) {
  // An empty queue already meets the condition, so the trap is refused and has to be added again
  // once parcels are there.
  EXPECT_EQ(Add(IPCZ_TRAP_NO_LOCAL_PARCELS, 1),
            IPCZ_RESULT_FAILED_PRECONDITION);
  AddParcels(2, 4);
  ASSERT_EQ(Add(IPCZ_TRAP_NO_LOCAL_PARCELS, 1), IPCZ_RESULT_OK);
  std::unique_ptr<Parcel> parcel;
  // The first pass leaves one parcel and must fire nothing; the second leaves none and fires. Each
  // pass has its own events object, so dispatch happens before the next pop.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(queue_.Pop(parcel));
    DeferredTrapEvents events;
    list_.Update(0, queue_, events);
  }
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].flags, IPCZ_TRAP_NO_LOCAL_PARCELS);
  EXPECT_EQ(fired_[0].status.num_local_parcels, 0u);
  EXPECT_EQ(list_.size(), 0u);
}

TEST_F(TrapListTest, NewLocalParcelOnlyOnArrivalAndNeverAtInstallation) {
  AddParcels(2, 1);
  // Accepted although two parcels are waiting, because only an arrival counts.
  ASSERT_EQ(Add(IPCZ_TRAP_NEW_LOCAL_PARCEL, 1), IPCZ_RESULT_OK);
  {
    DeferredTrapEvents events;
    list_.Update(0, queue_, events);
  }
  EXPECT_TRUE(fired_.empty());
  {
    DeferredTrapEvents events;
    // The queue is the same as for the plain update above; only the arrival variant makes the
    // difference.
    list_.UpdateForNewLocalParcel(0, queue_, events);
  }
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].flags, IPCZ_TRAP_NEW_LOCAL_PARCEL);
}

TEST_F(TrapListTest, SeveralFireInInstallationOrderAndOthersStay) {
  ASSERT_EQ(Add(IPCZ_TRAP_PEER_CLOSED, 1), IPCZ_RESULT_OK);
  // Sits between the two that fire, so its survival also shows that erasing a neighbour skips no
  // trap.
  ASSERT_EQ(Add(IPCZ_TRAP_DEAD, 2), IPCZ_RESULT_OK);
  ASSERT_EQ(Add(IPCZ_TRAP_PEER_CLOSED, 3), IPCZ_RESULT_OK);
  {
    DeferredTrapEvents events;
    list_.Update(IPCZ_PORTAL_STATUS_PEER_CLOSED, queue_, events);
  }
  ASSERT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_[0].context, 1u);
  EXPECT_EQ(fired_[1].context, 3u);
  EXPECT_EQ(list_.size(), 1u);
  // A trap never fires twice.
  {
    DeferredTrapEvents events;
    list_.Update(IPCZ_PORTAL_STATUS_PEER_CLOSED, queue_, events);
  }
  EXPECT_EQ(fired_.size(), 2u);
}

TEST_F(TrapListTest, RemoveAllFiresRemovedWithEmptyStatus) {
  AddParcels(1, 5);
  // The first trap has no flags at all and the others only the removed flag. None of these can
  // hold at installation, so all three are accepted.
  for (uint64_t i = 0; i < 3; ++i)
    ASSERT_EQ(Add(i == 0 ? 0 : IPCZ_TRAP_REMOVED, i), IPCZ_RESULT_OK);
  {
    DeferredTrapEvents events;
    list_.RemoveAll(events);
  }
  ASSERT_EQ(fired_.size(), 3u);
  for (const Fired& f : fired_) {
    EXPECT_EQ(f.flags, IPCZ_TRAP_REMOVED);
    EXPECT_EQ(f.status.size, 32u);
    EXPECT_EQ(f.status.num_local_parcels, 0u);
    EXPECT_EQ(f.status.num_local_bytes, 0u);
  }
  // Emptied so that index 0 below is the event of the second round.
  fired_.clear();
  ASSERT_EQ(Add(0, 9), IPCZ_RESULT_OK);
  {
    // Must be open when RemoveAll runs, since the within-call flag is worked out there and not at
    // dispatch.
    ApiCallScope scope;
    DeferredTrapEvents events;
    list_.RemoveAll(events);
  }
  ASSERT_EQ(fired_.size(), 1u);
  EXPECT_EQ(fired_[0].flags, IPCZ_TRAP_REMOVED | IPCZ_TRAP_WITHIN_API_CALL);
}

TEST_F(TrapListTest, FiveEventsAllDispatchedInOrder) {
  for (uint64_t i = 0; i < 5; ++i)
    ASSERT_EQ(Add(IPCZ_TRAP_DEAD, i), IPCZ_RESULT_OK);
  {
    DeferredTrapEvents events;
    // Peer-closed is set too, but these traps ask only for dead, so each fires once, for that
    // condition.
    list_.Update(IPCZ_PORTAL_STATUS_PEER_CLOSED | IPCZ_PORTAL_STATUS_DEAD,
                 queue_, events);
    // Counted while the events are still held; the handlers run at the end of this block.
    EXPECT_EQ(events.size(), 5u);
  }
  ASSERT_EQ(fired_.size(), 5u);
  for (uint64_t i = 0; i < 5; ++i)
    EXPECT_EQ(fired_[i].context, i);
}

}  // namespace
}  // namespace ipcz
