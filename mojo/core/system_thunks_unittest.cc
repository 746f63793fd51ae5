#include "mojo/core/system_thunks.h"

#include <functional>

#include "base/test/check_death.h"
#include "gtest/gtest.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core {
namespace {

class SystemThunksTest : public test::MojoTestBase {};

TEST_F(SystemThunksTest, TableHasAllSlots) {
  EXPECT_EQ(t_.size, 376u);
  const auto* slots = reinterpret_cast<void* const*>(&t_.size + 1);
  for (int n = 0; n < 46; ++n)
    EXPECT_NE(slots[n], nullptr) << "slot " << n + 1;
  EXPECT_EQ(t_.Reserved42(), MOJO_RESULT_UNIMPLEMENTED);
  EXPECT_GT(t_.GetTimeNow(), 0);
}

TEST_F(SystemThunksTest, ReservedSlotsEndTheProcess) {
  EXPECT_CHECK_DEATH(t_.Reserved1());
  EXPECT_CHECK_DEATH(t_.Reserved44());
}

TEST_F(SystemThunksTest, CloseAndPipeArguments) {
  EXPECT_EQ(t_.Close(0), MOJO_RESULT_INVALID_ARGUMENT);
  MojoHandle a = 0;
  EXPECT_EQ(t_.CreateMessagePipe(nullptr, &a, nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.FuseMessagePipes(0, 1, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.WriteMessage(0, 0, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  // A message given with a zero pipe is destroyed all the same.
  EXPECT_EQ(t_.WriteMessage(0, NewMessage("x"), nullptr),
            MOJO_RESULT_INVALID_ARGUMENT);
}

TEST_F(SystemThunksTest, QuerySignalsThroughTheLifeOfAPipe) {
  auto [a, b] = CreatePipe();
  SignalsState state = Signals(a);
  EXPECT_EQ(state.satisfied_signals, 2u);
  EXPECT_EQ(state.satisfiable_signals, 55u);
  ASSERT_EQ(WriteText(b, "left"), MOJO_RESULT_OK);
  ASSERT_EQ(t_.Close(b), MOJO_RESULT_OK);
  state = Signals(a);
  EXPECT_EQ(state.satisfied_signals, 5u);
  EXPECT_EQ(state.satisfiable_signals, 37u);
  EXPECT_EQ(ReadText(a), "left");
  state = Signals(a);
  EXPECT_EQ(state.satisfied_signals, 4u);
  EXPECT_EQ(state.satisfiable_signals, 36u);
  EXPECT_EQ(t_.QuerySignals(a, nullptr), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.QuerySignals(0, &state), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.Close(a), MOJO_RESULT_OK);
}

void NoEvents(const TriggerEvent*) {}

// Handles of every kind, once closed, and values never handed out are
// refused by the slots that take them; the live handles stay as they were.
TEST_F(SystemThunksTest, ClosedAndMadeUpHandlesAreRefused) {
  auto [pipe, peer] = CreatePipe();
  MojoHandle producer = 0, consumer = 0;
  ASSERT_EQ(t_.CreateDataPipe(nullptr, &producer, &consumer), MOJO_RESULT_OK);
  MojoHandle trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &trap), MOJO_RESULT_OK);
  for (MojoHandle h : {pipe, producer, consumer, trap})
    ASSERT_EQ(t_.Close(h), MOJO_RESULT_OK);
  MojoHandle live_trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &live_trap), MOJO_RESULT_OK);

  int local = 0;
  const MojoHandle bad[] = {pipe,     producer,
                            consumer, trap,
                            0x4242,   reinterpret_cast<MojoHandle>(&local)};
  const std::function<MojoResult(MojoHandle)> slots[] = {
      [&](MojoHandle h) { return t_.Close(h); },
      [&](MojoHandle h) {
        SignalsState state;
        return t_.QuerySignals(h, &state);
      },
      [&](MojoHandle h) {
        return t_.WriteMessage(h, NewMessage("x"), nullptr);
      },
      [&](MojoHandle h) {
        MojoMessageHandle message = 0;
        return t_.ReadMessage(h, nullptr, &message);
      },
      [&](MojoHandle h) {
        uint32_t n = 1;
        return t_.WriteData(h, "x", &n, nullptr);
      },
      [&](MojoHandle h) {
        char byte;
        uint32_t n = 1;
        return t_.ReadData(h, nullptr, &byte, &n);
      },
      // As the trap, and as the handle a live trap would watch.
      [&](MojoHandle h) {
        return t_.AddTrigger(h, peer, MOJO_SIGNAL_READABLE, 1, 1, nullptr);
      },
      [&](MojoHandle h) {
        return t_.AddTrigger(live_trap, h, MOJO_SIGNAL_READABLE, 1, 1, nullptr);
      },
      [&](MojoHandle h) { return t_.ArmTrap(h, nullptr, nullptr, nullptr); },
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    for (size_t j = 0; j < std::size(slots); ++j) {
      SCOPED_TRACE(testing::Message() << "handle " << i << ", slot " << j);
      EXPECT_EQ(slots[j](bad[i]), MOJO_RESULT_INVALID_ARGUMENT);
    }
  }
  EXPECT_EQ(t_.ArmTrap(live_trap, nullptr, nullptr, nullptr),
            MOJO_RESULT_NOT_FOUND);
  EXPECT_EQ(Signals(peer).satisfied_signals, 4u);
  EXPECT_EQ(t_.Close(live_trap), MOJO_RESULT_OK);
  EXPECT_EQ(t_.Close(peer), MOJO_RESULT_OK);
}

TEST_F(SystemThunksTest, QuerySignalsOnATrapIsRefused) {
  MojoHandle trap = 0;
  ASSERT_EQ(t_.CreateTrap(NoEvents, nullptr, &trap), MOJO_RESULT_OK);
  SignalsState state;
  EXPECT_EQ(t_.QuerySignals(trap, &state), MOJO_RESULT_INVALID_ARGUMENT);
  EXPECT_EQ(t_.Close(trap), MOJO_RESULT_OK);
}

TEST_F(SystemThunksTest, QueryQuotaCountsWaitingParcelsAndBytes) {
  auto [a, b] = CreatePipe();
  for (const char* text : {"ab", "cd", "efg"})
    ASSERT_EQ(WriteText(b, text), MOJO_RESULT_OK);
  uint64_t limit = 9, usage = 9;
  EXPECT_EQ(t_.QueryQuota(a, 0, nullptr, &limit, &usage), MOJO_RESULT_OK);
  EXPECT_EQ(usage, 3u);
  EXPECT_EQ(limit, 0u);
  EXPECT_EQ(t_.QueryQuota(a, 1, nullptr, &limit, &usage), MOJO_RESULT_OK);
  EXPECT_EQ(usage, 7u);
  EXPECT_EQ(t_.QueryQuota(a, 7, nullptr, &limit, &usage), MOJO_RESULT_OK);
  EXPECT_EQ(usage, 0u);
  t_.Close(a);
  t_.Close(b);
}

std::string* g_reported = nullptr;
void RecordError(const ProcessErrorDetails* details) {
  EXPECT_EQ(details->struct_size, 24u);
  g_reported->assign(details->error_message, details->error_message_length);
}

TEST_F(SystemThunksTest, BadLocalMessageGoesToTheProcessErrorHandler) {
  std::string reported;
  g_reported = &reported;
  ASSERT_EQ(t_.SetDefaultProcessErrorHandler(RecordError, nullptr),
            MOJO_RESULT_OK);
  const MojoMessageHandle message = NewMessage("m");
  EXPECT_EQ(t_.ReportBadMessage(message, "broken", 6, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(reported, "broken");
  t_.DestroyMessage(message);
  // A received message cannot be rejected (it did not come over a
  // transport), so the handler gets the plain text too.
  auto [a, b] = CreatePipe();
  ASSERT_EQ(WriteText(a, "x"), MOJO_RESULT_OK);
  MojoMessageHandle received = 0;
  ASSERT_EQ(t_.ReadMessage(b, nullptr, &received), MOJO_RESULT_OK);
  EXPECT_EQ(t_.ReportBadMessage(received, "again", 5, nullptr), MOJO_RESULT_OK);
  EXPECT_EQ(reported, "again");
  t_.DestroyMessage(received);
  t_.SetDefaultProcessErrorHandler(nullptr, nullptr);
  g_reported = nullptr;
  t_.Close(a);
  t_.Close(b);
}

TEST_F(SystemThunksTest, SlotsOfLaterObjectsAnswerUnimplemented) {
  MojoHandle p = 0;
  EXPECT_EQ(t_.CreateSharedBuffer(64, nullptr, &p), MOJO_RESULT_UNIMPLEMENTED);
}

}  // namespace
}  // namespace mojo::core
