/*
 * Checks the link state's status word one operation at a time, then as a wait-and-wake sequence,
 * then with two threads competing for the lock. Each of these tests builds its state in local
 * storage through Initialize, and the table test then overwrites the status to start from a chosen
 * value. The last two tests cover the texts of link types and sides and the ordering and printing
 * of node names.
 */
#include "ipc_core/router_link_state.h"

#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "ipc_core/link_type.h"

namespace ipcz {
namespace {

using S = RouterLinkState;
constexpr LinkSide A = LinkSide::kA;
constexpr LinkSide B = LinkSide::kB;

// Raw aligned bytes rather than a RouterLinkState member, so that a test can fill them before
// Initialize constructs the state in place. state() may be used only after Initialize has run on
// the bytes.
struct StateStorage {
  alignas(8) uint8_t bytes[sizeof(RouterLinkState)];
  RouterLinkState& state() {
    return *reinterpret_cast<RouterLinkState*>(bytes);
  }
};

TEST(RouterLinkStateTest, InitializeGivesCountOneAndZeroes) {
  StateStorage storage;
  // A nonzero fill, so that every zero found below must have been written by Initialize.
  memset(storage.bytes, 0xcc, sizeof(storage.bytes));
  RouterLinkState::Initialize(storage.bytes);
  uint32_t count;
  memcpy(&count, storage.bytes, 4);
  EXPECT_EQ(count, 1u);
  // Starts after the four bytes of the count and runs through status, bypass source and reserved
  // bytes.
  for (size_t i = 4; i < sizeof(storage.bytes); ++i)
    EXPECT_EQ(storage.bytes[i], 0) << "byte " << i;
}

enum class Op { kMarkStable, kTryLock, kUnlock, kClearWaiting };

// One row of the table: a single operation by one side, applied to a given status, and the status
// it must leave.
struct Transition {
  const char* name;
  S::Status before;
  Op op;
  LinkSide side;
  // Ignored for kMarkStable and kUnlock, which return nothing; their rows hold false as a filler.
  bool result;  // for the operations that answer one
  S::Status after;
};

class RouterLinkStateTransitionTest
    : public testing::TestWithParam<Transition> {};

TEST_P(RouterLinkStateTransitionTest, MovesBetweenStates) {
  const Transition& t = GetParam();
  StateStorage storage;
  RouterLinkState::Initialize(storage.bytes);
  RouterLinkState& state = storage.state();
  // Stored directly, so a row can start from any combination of bits without the calls that would
  // lead there.
  state.status.store(t.before);
  switch (t.op) {
    case Op::kMarkStable:
      state.MarkStable(t.side);
      break;
    case Op::kTryLock:
      EXPECT_EQ(state.TryLock(t.side), t.result);
      break;
    case Op::kUnlock:
      state.Unlock(t.side);
      break;
    case Op::kClearWaiting:
      EXPECT_EQ(state.ClearWaiting(t.side), t.result);
      break;
  }
  EXPECT_EQ(state.status.load(), t.after);
}

// Rows cover refusals as well as moves, since a refused operation must leave the other bits alone.
// In LockWhilePeerWaits, 11 (both stable, B waiting) becomes 27: a peer's waiting bit does not
// block the lock and survives it. In ClearWaitingBothWaiting, 15 becomes 7, because only B's bit
// goes. The names become test name suffixes, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table,
    RouterLinkStateTransitionTest,
    testing::Values(
        Transition{"StableAFromNothing", 0, Op::kMarkStable, A, false,
                   S::kStableA},
        Transition{"StableBJoinsA", S::kStableA, Op::kMarkStable, B, false,
                   S::kStable},
        Transition{"StableAgainChangesNothing", S::kStableA | S::kWaitingA,
                   Op::kMarkStable, A, false, S::kStableA | S::kWaitingA},
        Transition{"StableBKeepsAWaiting", S::kStableA | S::kWaitingA,
                   Op::kMarkStable, B, false, S::kStable | S::kWaitingA},
        Transition{"LockSettledByA", S::kStable, Op::kTryLock, A, true,
                   S::kStable | S::kLockedByA},
        Transition{"LockSettledByB", S::kStable, Op::kTryLock, B, true,
                   S::kStable | S::kLockedByB},
        Transition{"LockWhileOwnSideUnstable", S::kStableB, Op::kTryLock, A,
                   false, S::kStableB},
        Transition{"LockWhilePeerUnstableWaits", S::kStableA, Op::kTryLock, A,
                   false, S::kStableA | S::kWaitingA},
        Transition{"LockHeldByPeer", S::kStable | S::kLockedByB, Op::kTryLock,
                   A, false, S::kStable | S::kLockedByB},
        Transition{"LockHeldBySelf", S::kStable | S::kLockedByA, Op::kTryLock,
                   A, false, S::kStable | S::kLockedByA},
        Transition{"LockWhilePeerWaits", S::kStable | S::kWaitingB,
                   Op::kTryLock, A, true,
                   S::kStable | S::kWaitingB | S::kLockedByA},
        Transition{"LockNothingStable", 0, Op::kTryLock, B, false, 0},
        Transition{"UnlockSettled", S::kStable | S::kLockedByA, Op::kUnlock, A,
                   false, S::kStable},
        Transition{"UnlockKeepsWaitingBit",
                   S::kStable | S::kWaitingB | S::kLockedByA, Op::kUnlock, A,
                   false, S::kStable | S::kWaitingB},
        Transition{"UnlockOfPeersLockChangesNothing",
                   S::kStable | S::kLockedByB, Op::kUnlock, A, false,
                   S::kStable | S::kLockedByB},
        Transition{"UnlockUnlocked", S::kStable, Op::kUnlock, B, false,
                   S::kStable},
        Transition{"ClearWaitingSettled", S::kStable | S::kWaitingA,
                   Op::kClearWaiting, A, true, S::kStable},
        Transition{"ClearWaitingNotWaiting", S::kStable, Op::kClearWaiting, A,
                   false, S::kStable},
        Transition{"ClearWaitingPeerUnstable", S::kStableA | S::kWaitingA,
                   Op::kClearWaiting, A, false, S::kStableA | S::kWaitingA},
        Transition{"ClearWaitingWhileLocked",
                   S::kStable | S::kWaitingA | S::kLockedByB, Op::kClearWaiting,
                   A, false, S::kStable | S::kWaitingA | S::kLockedByB},
        Transition{"ClearWaitingBothWaiting",
                   S::kStable | S::kWaitingA | S::kWaitingB, Op::kClearWaiting,
                   B, true, S::kStable | S::kWaitingA}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one wait from start to end. The status goes 1, 5 (A waits), 7 (B stable), 3 (wait
// cleared), 19 (A locks), stays 19 when B is refused, and returns to 3.
TEST(RouterLinkStateTest, WaitingSideLocksOnceWoken) {
  StateStorage storage;
  RouterLinkState::Initialize(storage.bytes);
  RouterLinkState& state = storage.state();
  state.MarkStable(A);
  EXPECT_FALSE(state.TryLock(A));
  state.MarkStable(B);
  EXPECT_TRUE(state.ClearWaiting(A));
  EXPECT_TRUE(state.TryLock(A));
  EXPECT_FALSE(state.TryLock(B));
  state.Unlock(A);
  EXPECT_EQ(state.status.load(), S::kStable);
}

// Repeats the race on a fresh state each round, since one run may happen not to overlap. Whichever
// exchange comes second sees the winner's lock bit and gives up without changing the status.
TEST(RouterLinkStateTest, OnlyOneOfTwoRacingSidesGetsTheLock) {
  for (int round = 0; round < 200; ++round) {
    StateStorage storage;
    RouterLinkState::Initialize(storage.bytes);
    RouterLinkState& state = storage.state();
    std::atomic<bool> go{false};
    bool locked[2] = {};
    std::thread a([&] {
      state.MarkStable(A);
      while (!go.load()) {
      }
      locked[0] = state.TryLock(A);
    });
    std::thread b([&] {
      state.MarkStable(B);
      while (!go.load()) {
      }
      locked[1] = state.TryLock(B);
    });
    // Both sides must be stable before the start signal. Otherwise an early TryLock would leave a
    // waiting bit, and the exact status comparison at the end of the round would fail.
    while ((state.status.load() & S::kStable) != S::kStable) {
    }
    go.store(true);
    a.join();
    b.join();
    // Differing answers mean exactly one winner: equal ones would be two locks or none. Both
    // threads are joined by now, so the plain bools can be read.
    ASSERT_NE(locked[0], locked[1]) << "round " << round;
    EXPECT_EQ(state.status.load(),
              S::kStable | (locked[0] ? S::kLockedByA : S::kLockedByB));
  }
}

TEST(LinkTypeTest, TextsOfTypesAndSides) {
  EXPECT_EQ(LinkTypeText(LinkType::kCentral), "central");
  EXPECT_EQ(LinkTypeText(LinkType::kPeripheralInward), "peripheral-inward");
  EXPECT_EQ(LinkTypeText(LinkType::kPeripheralOutward), "peripheral-outward");
  EXPECT_EQ(LinkTypeText(LinkType::kBridge), "bridge");
  EXPECT_EQ(LinkSideText(A), "A");
  EXPECT_EQ(LinkSideText(B), "B");
  EXPECT_EQ(Opposite(A), B);
  // 4 is the first value above the largest one the check accepts.
  EXPECT_DEATH(LinkTypeText(static_cast<LinkType>(4)),
               "Check failed: static_cast<uint32_t>\\(type\\) <= 3u");
}

// The low name has the largest possible second word, which shows that the second word counts only
// when the first words are equal. Each word prints as 16 zero-padded hex digits, so 0xab and
// 0x1234 give 32 digits in total.
TEST(NodeNameTest, OrdersByFirstWordThenSecondAndPrintsHex) {
  const NodeName low{1, ~uint64_t{0}};
  const NodeName high{2, 0};
  EXPECT_LT(low, high);
  EXPECT_LT((NodeName{2, 1}), (NodeName{2, ~uint64_t{0}}));
  EXPECT_EQ(low, (NodeName{1, ~uint64_t{0}}));
  EXPECT_FALSE(NodeName{}.is_valid());
  EXPECT_TRUE(high.is_valid());
  EXPECT_EQ((NodeName{0xab, 0x1234}).ToString(),
            "00000000000000ab0000000000001234");
}

}  // namespace
}  // namespace ipcz
