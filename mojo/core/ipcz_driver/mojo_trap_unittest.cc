/*
 * Drives traps through the `t_` thunks: a test puts triggers on message pipe ends, arms the trap,
 * changes the state of a pipe and checks the events its handler was given. Most tests use the
 * fixture's trap, whose handler copies events into a vector reached through a global. Arming while
 * a trigger's condition already holds fails, and the ready triggers come back in the caller's
 * array instead of through the handler. The last tests create traps of their own with handlers
 * that call back into the API, to check cancellation order and that events are dispatched one at a
 * time.
 */
#include "mojo/core/ipcz_driver/mojo_trap.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core {
namespace {

// The handler is a plain function taking only the event, so the running fixture publishes its
// vector here. It is null between tests.
std::vector<TriggerEvent>* g_events = nullptr;
void Record(const TriggerEvent* event) {
  g_events->push_back(*event);
}

class MojoTrapTest : public test::MojoTestBase {
 protected:
  MojoTrapTest() {
    g_events = &events_;
    EXPECT_EQ(t_.CreateTrap(Record, nullptr, &trap_), MOJO_RESULT_OK);
  }
  ~MojoTrapTest() override {
    // Closing a trap sends a cancellation for each trigger still on it, so `g_events` must stay
    // set until this is done. A test that closed the trap itself leaves 0 here.
    if (trap_)
      t_.Close(trap_);
    g_events = nullptr;
  }
  MojoResult Add(MojoHandle handle, uint32_t signals, uint64_t context) {
    return t_.AddTrigger(trap_, handle, signals,
                         MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED, context,
                         nullptr);
  }
  MojoResult AddUnsatisfied(MojoHandle handle,
                            uint32_t signals,
                            uint64_t context) {
    return t_.AddTrigger(trap_, handle, signals,
                         MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED, context,
                         nullptr);
  }
  // On entry `count` holds the capacity of `out`, on return the number of events written. With
  // both null the caller learns only the result.
  MojoResult Arm(uint32_t* count = nullptr, TriggerEvent* out = nullptr) {
    return t_.ArmTrap(trap_, nullptr, count, out);
  }
  static TriggerEvent Blank() {
    TriggerEvent event = {};
    // Arming refuses an array element whose size is not filled in properly, so elements passed as
    // `out` start from here.
    event.struct_size = sizeof(event);
    return event;
  }

  std::vector<TriggerEvent> events_;
  MojoHandle trap_ = 0;
};

TEST_F(MojoTrapTest, ArmWithoutTriggersAndArmTwice) {
  EXPECT_EQ(Arm(), MOJO_RESULT_NOT_FOUND);
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_OK);
  EXPECT_EQ(Arm(), MOJO_RESULT_OK);
  // Nothing has become readable in between, so arming an already armed trap simply succeeds again.
  EXPECT_EQ(Arm(), MOJO_RESULT_OK);
  t_.Close(a);
  t_.Close(b);
}

TEST_F(MojoTrapTest, ArgumentChecks) {
  auto [a, b] = CreatePipe();
  // The refused call has to leave its output alone, since `a` is still used as a pipe end below.
  EXPECT_EQ(t_.CreateTrap(nullptr, nullptr, &a), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.AddTrigger(a, b, 1, 1, 1, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);  // not a trap
  EXPECT_EQ(Add(0, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(Add(trap_, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_INVALID_ARGUMENT);
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_OK);
  // The context identifies a trigger within its trap, so 1 cannot be used twice, even for another
  // handle.
  EXPECT_EQ(Add(b, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_ALREADY_EXISTS);
  uint32_t count = 1;
  EXPECT_EQ(Arm(&count, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  // The 31 goes into the first member and the rest become zero. Arming refuses this element, while
  // those from `Blank()` are accepted.
  TriggerEvent short_event = {31};
  EXPECT_EQ(Arm(&count, &short_event), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.RemoveTrigger(a, 1, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  t_.Close(a);
  t_.Close(b);
}

TEST_F(MojoTrapTest, ReadableFiresOnceUntilRearmed) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 5), MOJO_RESULT_OK);
  ASSERT_EQ(Arm(), MOJO_RESULT_OK);
  ASSERT_EQ(WriteText(b, "1"), MOJO_RESULT_OK);
  // The handler runs inside the write on this thread, as the flag checked below confirms, so no
  // waiting is needed.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].trigger_context, 5u);
  EXPECT_EQ(events_[0].result, MOJO_RESULT_OK);
  // 3 is readable (1) plus writable (2).
  EXPECT_EQ(events_[0].signals_state.satisfied_signals, 3u);
  EXPECT_EQ(events_[0].signals_state.satisfiable_signals, 55u);
  EXPECT_EQ(events_[0].flags, MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL);
  // The first event disarmed the trap, so this message is queued without the handler being told.
  ASSERT_EQ(WriteText(b, "2"), MOJO_RESULT_OK);
  EXPECT_EQ(events_.size(), 1u);
  // Re-arming with messages waiting reports them instead.
  TriggerEvent out[1] = {Blank()};
  uint32_t count = 1;
  EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(out[0].result, MOJO_RESULT_OK);
  // A capacity of zero needs no array: the call still tells that the trap could not be armed, but
  // reports no event.
  count = 0;
  EXPECT_EQ(Arm(&count, nullptr), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(count, 0u);
  t_.Close(a);
  t_.Close(b);
}

// A trigger on "not satisfied" fires when the pipe end is drained, and
// the trap stays armed through changes that do not reach that.
TEST_F(MojoTrapTest, UnsatisfiedReadableFiresOnceDrained) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(AddUnsatisfied(a, MOJO_SIGNAL_READABLE, 3), MOJO_RESULT_OK);
  // Empty: the condition holds at once.
  TriggerEvent out[1] = {Blank()};
  uint32_t count = 1;
  EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(out[0].result, MOJO_RESULT_OK);
  EXPECT_EQ(out[0].signals_state.satisfied_signals, 2u);

  ASSERT_EQ(WriteText(b, "1"), MOJO_RESULT_OK);
  ASSERT_EQ(WriteText(b, "2"), MOJO_RESULT_OK);
  // Two messages are queued, so the end is readable and the condition is unmet. Reading "1" leaves
  // one message and changes nothing; reading "2" empties the pipe and fires the trigger inside
  // that read.
  ASSERT_EQ(Arm(), MOJO_RESULT_OK);
  EXPECT_EQ(ReadText(a), "1");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ReadText(a), "2");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].trigger_context, 3u);
  EXPECT_EQ(events_[0].result, MOJO_RESULT_OK);
  EXPECT_EQ(events_[0].signals_state.satisfied_signals, 2u);
  EXPECT_EQ(events_[0].flags, MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL);
  t_.Close(a);
  t_.Close(b);
}

// `result` is OK if the closure makes the condition true, and FAILED_PRECONDITION if it makes sure
// the condition can never become true.
struct UnsatisfiedCase {
  const char* name;
  uint32_t signals;
  bool message_queued;  // before arming
  MojoResult result;    // of the event the peer's closure brings
};

class MojoTrapPeerClosureTest
    : public MojoTrapTest,
      public testing::WithParamInterface<UnsatisfiedCase> {};

// With the condition unmet at arming, the peer's closure decides it: it
// makes a writable end unwritable, and makes a watched closure final.
TEST_P(MojoTrapPeerClosureTest, PeerClosureDecidesTheCondition) {
  const UnsatisfiedCase& c = GetParam();
  auto [a, b] = CreatePipe();
  // Without a queued message, a case watching READABLE would hold at once and the arming below
  // would fail.
  if (c.message_queued) {
    ASSERT_EQ(WriteText(b, "x"), MOJO_RESULT_OK);
  }
  ASSERT_EQ(AddUnsatisfied(a, c.signals, 1), MOJO_RESULT_OK);
  ASSERT_EQ(Arm(), MOJO_RESULT_OK);
  t_.Close(b);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].result, c.result);
  EXPECT_TRUE(events_[0].signals_state.satisfied_signals &
              MOJO_SIGNAL_PEER_CLOSED);
  // Decided for good: arming reports it again.
  TriggerEvent out[1] = {Blank()};
  uint32_t count = 1;
  EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(out[0].result,
            c.message_queued ? MOJO_RESULT_FAILED_PRECONDITION : c.result);
  t_.Close(a);
}

// With several signals, the condition needs all of them to be unsatisfied. Closure takes WRITABLE
// away, so the first case comes true. In the other two PEER_CLOSED becomes satisfied for good, so
// the condition can never hold.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    MojoTrapPeerClosureTest,
    testing::Values(
        UnsatisfiedCase{"Writable", MOJO_SIGNAL_WRITABLE, false,
                        MOJO_RESULT_OK},
        UnsatisfiedCase{"ReadableOrPeerClosed",
                        MOJO_SIGNAL_READABLE | MOJO_SIGNAL_PEER_CLOSED, true,
                        MOJO_RESULT_FAILED_PRECONDITION},
        UnsatisfiedCase{"WritableOrPeerClosed",
                        MOJO_SIGNAL_WRITABLE | MOJO_SIGNAL_PEER_CLOSED, false,
                        MOJO_RESULT_FAILED_PRECONDITION}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MojoTrapTest, WritableNeverArms) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_WRITABLE, 1), MOJO_RESULT_OK);
  // The second round shows that reporting an event does not use it up: the end is still writable,
  // so arming fails the same way.
  for (int i = 0; i < 2; ++i) {
    TriggerEvent out[1] = {Blank()};
    uint32_t count = 1;
    EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
    EXPECT_EQ(out[0].result, MOJO_RESULT_OK);
    EXPECT_EQ(out[0].signals_state.satisfied_signals, 2u);
  }
  t_.Close(a);
  t_.Close(b);
}

TEST_F(MojoTrapTest, PeerClosedWithNothingQueuedCannotBeReadable) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_OK);
  ASSERT_EQ(Arm(), MOJO_RESULT_OK);
  t_.Close(b);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].result, MOJO_RESULT_FAILED_PRECONDITION);
  // Only PEER_CLOSED (4) is left. Of the 55 satisfiable while the peer was open, 36 remain: 1, 2
  // and 16 are gone, so the end can never be readable or writable again.
  EXPECT_EQ(events_[0].signals_state.satisfied_signals, 4u);
  EXPECT_EQ(events_[0].signals_state.satisfiable_signals, 36u);
  t_.Close(a);
}

TEST_F(MojoTrapTest, RemovalDeliversOneCancellation) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 3), MOJO_RESULT_OK);
  // The trap was never armed; a cancellation is delivered all the same.
  ASSERT_EQ(t_.RemoveTrigger(trap_, 3, nullptr), MOJO_RESULT_OK);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].result, MOJO_RESULT_CANCELLED);
  EXPECT_EQ(events_[0].flags, 1u);
  EXPECT_EQ(t_.RemoveTrigger(trap_, 3, nullptr), MOJO_RESULT_NOT_FOUND);
  t_.Close(a);  // the watcher finds the trigger removed
  EXPECT_EQ(events_.size(), 1u);
  t_.Close(b);
}

TEST_F(MojoTrapTest, ClosingTheWatchedEndCancelsItsTrigger) {
  auto [a, b] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 4), MOJO_RESULT_OK);
  ASSERT_EQ(Arm(), MOJO_RESULT_OK);
  t_.Close(a);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].result, MOJO_RESULT_CANCELLED);
  EXPECT_EQ(WriteText(b, "late"), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(events_.size(), 1u);
  t_.Close(b);
}

TEST_F(MojoTrapTest, ArmResumesRoundRobinAfterAFullArray) {
  // Three ready triggers, contexts 10 to 12, meet an array of two. The first call reports 10 and
  // 11, and the next starts after the last one reported, at 12, so a full array cannot starve
  // later triggers.
  std::vector<std::pair<MojoHandle, MojoHandle>> pipes;
  for (uint64_t c = 0; c < 3; ++c) {
    pipes.push_back(CreatePipe());
    ASSERT_EQ(WriteText(pipes.back().second, "ready"), MOJO_RESULT_OK);
    ASSERT_EQ(Add(pipes.back().first, MOJO_SIGNAL_READABLE, c + 10),
              MOJO_RESULT_OK);
  }
  TriggerEvent out[2] = {Blank(), Blank()};
  uint32_t count = 2;
  EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(out[0].trigger_context, 10u);
  EXPECT_EQ(out[1].trigger_context, 11u);
  count = 2;
  EXPECT_EQ(Arm(&count, out), MOJO_RESULT_FAILED_PRECONDITION);
  EXPECT_EQ(out[0].trigger_context, 12u);
  for (auto [x, y] : pipes) {
    t_.Close(x);
    t_.Close(y);
  }
}

struct SelfRemover {
  const SystemThunks* t;
  MojoHandle trap;
  std::vector<MojoResult> results;
  bool removed_inside = false;
};
SelfRemover* g_remover = nullptr;
void RemoveSelf(const TriggerEvent* event) {
  g_remover->results.push_back(event->result);
  // Only the first event removes the trigger. The cancellation that follows comes through this
  // same handler, and a second removal would find nothing.
  if (event->result == MOJO_RESULT_OK) {
    EXPECT_EQ(g_remover->t->RemoveTrigger(g_remover->trap,
                                          event->trigger_context, nullptr),
              MOJO_RESULT_OK);
    // The cancellation waits until this handler returns.
    g_remover->removed_inside = g_remover->results.size() == 1;
  }
}

TEST_F(MojoTrapTest, HandlerRemovingItsTriggerGetsCancellationAfterwards) {
  SelfRemover remover{&t_, 0};
  g_remover = &remover;
  ASSERT_EQ(t_.CreateTrap(RemoveSelf, nullptr, &remover.trap), MOJO_RESULT_OK);
  auto [a, b] = CreatePipe();
  ASSERT_EQ(t_.AddTrigger(remover.trap, a, MOJO_SIGNAL_READABLE, 1, 8, nullptr),
            MOJO_RESULT_OK);
  ASSERT_EQ(t_.ArmTrap(remover.trap, nullptr, nullptr, nullptr),
            MOJO_RESULT_OK);
  ASSERT_EQ(WriteText(b, "x"), MOJO_RESULT_OK);
  ASSERT_EQ(remover.results.size(), 2u);
  EXPECT_EQ(remover.results[0], MOJO_RESULT_OK);
  EXPECT_EQ(remover.results[1], MOJO_RESULT_CANCELLED);
  EXPECT_TRUE(remover.removed_inside);
  // The trap goes before the global is cleared, because its handler dereferences `g_remover`.
  t_.Close(remover.trap);
  g_remover = nullptr;
  t_.Close(a);
  t_.Close(b);
}

TEST_F(MojoTrapTest, ClosingTheTrapCancelsEveryTrigger) {
  auto [a, b] = CreatePipe();
  auto [c, d] = CreatePipe();
  ASSERT_EQ(Add(a, MOJO_SIGNAL_READABLE, 2), MOJO_RESULT_OK);
  ASSERT_EQ(Add(c, MOJO_SIGNAL_READABLE, 1), MOJO_RESULT_OK);
  // Leaves 0 in `trap_`, so the destructor does not close the trap a second time.
  t_.Close(std::exchange(trap_, 0));
  ASSERT_EQ(events_.size(), 2u);
  // Cancellations arrive in order of context, not of adding: 2 was added first but comes second.
  EXPECT_EQ(events_[0].trigger_context, 1u);
  EXPECT_EQ(events_[1].trigger_context, 2u);
  for (MojoHandle h : {a, b, c, d})
    t_.Close(h);
  EXPECT_EQ(events_.size(), 2u);
}

// Many writers raise events for one trap at once; its handler drains the
// pipe it is told about and re-arms, and must never run on two threads at
// the same time.
struct Drain {
  const SystemThunks* t;
  MojoHandle trap;
  // Indexed by trigger context. Filled before the trap is armed and only read once the writers
  // run.
  std::vector<MojoHandle> readers;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> received{0};
};
Drain* g_drain = nullptr;

void DrainPipe(MojoHandle pipe) {
  MojoMessageHandle message;
  while (g_drain->t->ReadMessage(pipe, nullptr, &message) == MOJO_RESULT_OK) {
    ++g_drain->received;
    g_drain->t->DestroyMessage(message);
  }
}

void DrainAndRearm(const TriggerEvent* event) {
  // `fetch_add` returns the count before this entry, so anything but 0 means another call is still
  // inside.
  if (g_drain->inside.fetch_add(1) != 0)
    ++g_drain->overlaps;
  // Closing the trap brings cancellations here too; they must neither drain nor re-arm.
  if (event->result != MOJO_RESULT_CANCELLED) {
    DrainPipe(g_drain->readers[event->trigger_context]);
    // A message may arrive between the drain and the arming. Arming then fails and names up to
    // four ready pipes, which are drained before trying again. Leaving the loop with the trap
    // unarmed would stall the test, since later writes would raise no event.
    for (;;) {
      TriggerEvent out[4];
      for (TriggerEvent& e : out)
        e.struct_size = sizeof(e);
      // Reset for each attempt, because the call overwrites it with the number of events reported.
      uint32_t count = 4;
      if (g_drain->t->ArmTrap(g_drain->trap, nullptr, &count, out) ==
          MOJO_RESULT_OK) {
        break;
      }
      for (uint32_t i = 0; i < count; ++i)
        DrainPipe(g_drain->readers[out[i].trigger_context]);
    }
  }
  g_drain->inside.fetch_sub(1);
}

TEST_F(MojoTrapTest, EventsFromManyThreadsAreDispatchedOneAtATime) {
  constexpr int kWriters = 4;
  constexpr int kEach = 200;
  Drain drain;
  drain.t = &t_;
  g_drain = &drain;
  ASSERT_EQ(t_.CreateTrap(DrainAndRearm, nullptr, &drain.trap), MOJO_RESULT_OK);
  std::vector<MojoHandle> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto [r, w] = CreatePipe();
    drain.readers.push_back(r);
    writers.push_back(w);
    ASSERT_EQ(t_.AddTrigger(drain.trap, r, MOJO_SIGNAL_READABLE, 1, i, nullptr),
              MOJO_RESULT_OK);
  }
  ASSERT_EQ(t_.ArmTrap(drain.trap, nullptr, nullptr, nullptr), MOJO_RESULT_OK);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The writer's handle is copied at creation, as `i` moves on while the thread runs.
    threads.emplace_back([&, w = writers[i]] {
      for (int j = 0; j < kEach; ++j)
        ASSERT_EQ(WriteText(w, "m"), MOJO_RESULT_OK);
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // 4 writers of 200 messages make 800, all of which must have been received by the time the
  // threads are joined.
  EXPECT_EQ(drain.received, kWriters * kEach);
  EXPECT_EQ(drain.overlaps, 0);
  // Each trigger's cancellation still runs the handler, so `g_drain` is cleared only after this.
  t_.Close(drain.trap);
  for (int i = 0; i < kWriters; ++i) {
    t_.Close(drain.readers[i]);
    t_.Close(writers[i]);
  }
  g_drain = nullptr;
}

}  // namespace
}  // namespace mojo::core
