#include "mojo/core/test/wait_for_signals.h"

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mojo/core/test/mojo_test_base.h"

namespace mojo::core::test {
namespace {

using WaitForSignalsTest = MojoTestBase;

// What the peer end does while the other end waits.
enum class PeerAct { kClose, kWrite, kNothing };

// The answer follows the event that ends the wait: a peer closing while
// READABLE is awaited can no longer make it readable, and a wait nothing
// ends runs out at its bound. The peer acts after the wait has armed its
// trap, from another thread.
TEST_F(WaitForSignalsTest, AnswersWhatTheEndingEventSays) {
  const struct {
    const char* name;
    PeerAct act;
    uint32_t signals;
    base::TimeDelta bound;
    bool answer;
  } kCases[] = {
      {"peer closes, READABLE awaited", PeerAct::kClose, MOJO_SIGNAL_READABLE,
       base::Seconds(30), false},
      {"peer closes, PEER_CLOSED awaited", PeerAct::kClose,
       MOJO_SIGNAL_PEER_CLOSED, base::Seconds(30), true},
      {"peer writes, READABLE awaited", PeerAct::kWrite, MOJO_SIGNAL_READABLE,
       base::Seconds(30), true},
      {"nothing happens, READABLE awaited", PeerAct::kNothing,
       MOJO_SIGNAL_READABLE, base::Milliseconds(300), false},
  };
  base::Thread peer_thread("peer");
  ASSERT_TRUE(peer_thread.Start());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = CreatePipe();
    bool b_closed = false;
    base::WaitableEvent acted;
    if (c.act != PeerAct::kNothing) {
      peer_thread.task_runner()->PostDelayedTask(
          FROM_HERE,
          base::BindOnce(
              [](const SystemThunks* t, MojoHandle b, PeerAct act,
                 base::WaitableEvent* acted) {
                if (act == PeerAct::kClose) {
                  t->Close(b);
                } else {
                  MojoMessageHandle message = 0;
                  t->CreateMessage(nullptr, &message);
                  void* buffer = nullptr;
                  uint32_t size = 0;
                  t->AppendMessageData(message, 1, nullptr, 0, nullptr, &buffer,
                                       &size);
                  t->WriteMessage(b, message, nullptr);
                }
                acted->Signal();
              },
              &t_, b, c.act, &acted),
          base::Milliseconds(200));
      b_closed = c.act == PeerAct::kClose;
    }
    const base::TimeTicks start = base::TimeTicks::Now();
    EXPECT_EQ(WaitForSignals(t_, a, c.signals, c.bound), c.answer);
    const base::TimeDelta took = base::TimeTicks::Now() - start;
    // An event, not the bound, ended the wait; or the bound did, promptly.
    if (c.act != PeerAct::kNothing)
      EXPECT_LT(took, c.bound / 2);
    else
      EXPECT_GE(took, c.bound - base::Milliseconds(20));
    EXPECT_LT(took, base::Seconds(15));
    // The peer's task has run before its end is closed here.
    if (c.act != PeerAct::kNothing) {
      ASSERT_TRUE(acted.TimedWait(base::Seconds(30), FROM_HERE))
          << "the peer thread never acted";
    }
    t_.Close(a);
    if (!b_closed)
      t_.Close(b);
  }
}

}  // namespace
}  // namespace mojo::core::test
