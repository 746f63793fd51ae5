// Portals, messages and data pipes between real processes: this process is
// the broker, and scripted_test_child.exe workers obey portal script
// commands sent over their invitation pipes.
#include <windows.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/threading/thread.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "ipc_core/router.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/mojo_test_base.h"
#include "mojo/core/test/portal_script.h"
#include "mojo/core/test/scripted_child.h"

namespace mojo::core {
namespace {

using test::ScriptedChild;
using test::ScriptMessage;

class CrossProcessTest : public test::MojoTestBase {
 protected:
  CrossProcessTest() : local_(t_) {
    // One I/O thread for the whole program, as in a real process: the
    // channels of an earlier test's workers may still be shutting down on
    // it when the next test starts.
    static const bool io_started = [] {
      SetFrameCipherOnForTesting(false);
      auto* io = new base::Thread("ipc!");
      if (!io->StartWithOptions(
              base::Thread::Options(base::MessagePumpType::kIo, 0))) {
        return false;
      }
      SetIoTaskRunner(io->task_runner());
      return true;
    }();
    EXPECT_TRUE(io_started);
  }

  std::unique_ptr<ScriptedChild> StartWorker() {
    auto worker = std::make_unique<ScriptedChild>(t_);
    EXPECT_TRUE(worker->Start());
    return worker;
  }
  std::string Local(const std::string& text) {
    return local_.Run({text, {}}).text;
  }
  // Moves the handle `name` from `from` (null: this process) to `to`,
  // through this process.
  void Move(ScriptedChild* from, ScriptedChild* to, const std::string& name) {
    ScriptMessage given =
        from ? from->Run(ScriptMessage{"give " + name, {}})
             : local_.Run({"give " + name, {}});
    ASSERT_EQ(given.text, "ok");
    ASSERT_EQ(given.handles.size(), 1u);
    ScriptMessage take = {"take " + name, given.handles};
    ASSERT_EQ(to ? to->Run(take).text : local_.Run(take).text, "ok");
  }
  // Routers of this process, which come back to their count once proxies
  // through this node are gone.
  static void WaitForRouterCount(int64_t count) {
    while (ipcz::Router::live_count_for_testing() != count)
      ::Sleep(1);
  }

  test::PortalScript local_;
};

// A portal moved from worker A to worker B through this process: messages
// sent before, during and after the move arrive once, in order, both ways;
// the route becomes direct (the proxy left here goes away), and closing the
// end that stayed reaches the one that moved.
TEST_F(CrossProcessTest, PortalMovedBetweenWorkersKeepsOrderBothWays) {
  const int64_t routers = ipcz::Router::live_count_for_testing();
  std::unique_ptr<ScriptedChild> a = StartWorker();
  std::unique_ptr<ScriptedChild> b = StartWorker();
  ASSERT_EQ(a->Run("pair x y"), "ok");
  ASSERT_EQ(a->Run("send x a2b 0 5"), "ok");
  ASSERT_EQ(a->Run("send y b2a 0 5"), "ok");
  Move(a.get(), b.get(), "y");
  ASSERT_EQ(a->Run("send x a2b 5 2"), "ok");
  ASSERT_EQ(b->Run("send y b2a 5 2"), "ok");
  EXPECT_EQ(b->Run("expect y a2b 0 7"), "ok");
  EXPECT_EQ(a->Run("expect x b2a 0 7"), "ok");
  // Bypassed: this process keeps only the routers of the command pipes.
  WaitForRouterCount(routers + 2);
  ASSERT_EQ(a->Run("send x a2b 7 3"), "ok");
  ASSERT_EQ(b->Run("send y b2a 7 3"), "ok");
  EXPECT_EQ(b->Run("expect y a2b 7 3"), "ok");
  EXPECT_EQ(a->Run("expect x b2a 7 3"), "ok");
  EXPECT_EQ(a->Run("close x"), "ok");
  EXPECT_EQ(b->Run("closed y"), "ok");
  EXPECT_EQ(b->Run("close y"), "ok");
  EXPECT_EQ(a->Finish(), 0);
  EXPECT_EQ(b->Finish(), 0);
  WaitForRouterCount(routers);
}

// A worker killed while a portal travels to or from it: the route's other
// end sees its peer closed, nothing waits for ever, and this process keeps
// no handle or router of the dead worker's routes.
TEST_F(CrossProcessTest, WorkerKilledMidTransfer) {
  for (const bool kill_receiver : {true, false}) {
    SCOPED_TRACE(kill_receiver ? "receiver killed" : "sender killed");
    const int64_t routers = ipcz::Router::live_count_for_testing();
    DWORD handles_before = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles_before);
    std::unique_ptr<ScriptedChild> a = StartWorker();
    std::unique_ptr<ScriptedChild> b = StartWorker();
    ASSERT_EQ(a->Run("pair x y"), "ok");
    ASSERT_EQ(a->Run("send y b2a 0 3"), "ok");
    ScriptMessage given = a->Run(ScriptMessage{"give y", {}});
    ASSERT_EQ(given.handles.size(), 1u);
    if (kill_receiver) {
      // The take is sent but not waited for.
      ASSERT_TRUE(b->Send({"take y", given.handles}));
      b->Kill();
      EXPECT_EQ(a->Run("expect x b2a 0 3"), "ok");
      EXPECT_EQ(a->Run("closed x"), "ok");
      EXPECT_EQ(a->Run("close x"), "ok");
      EXPECT_EQ(a->Run("held"), "ok 0");
    } else {
      ASSERT_TRUE(b->Send({"take y", given.handles}));
      a->Kill();
      EXPECT_EQ(b->Reply().text, "ok");
      EXPECT_EQ(b->Run("closed y"), "ok");
      EXPECT_EQ(b->Run("close y"), "ok");
      EXPECT_EQ(b->Run("held"), "ok 0");
    }
    // The killed worker's command pipe shows its peer closed too.
    ScriptedChild* dead = kill_receiver ? b.get() : a.get();
    EXPECT_TRUE(test::WaitForSignals(t_, dead->control(),
                                     MOJO_SIGNAL_PEER_CLOSED));
    // A killed receiver may have answered the take before it died.
    ScriptMessage last = dead->Reply();
    if (kill_receiver && last.text == "ok")
      last = dead->Reply();
    EXPECT_EQ(last.text, "error: worker gone");
    EXPECT_EQ((kill_receiver ? a : b)->Finish(), 0);
    a.reset();
    b.reset();
    WaitForRouterCount(routers);
    DWORD handles_after = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &handles_after);
    EXPECT_EQ(handles_after, handles_before);
  }
}

// 100 MB through a data pipe whose consumer was sent to a worker over a
// message pipe; the small ring makes the producer wait for the consumer
// again and again. Every byte is checked there.
TEST_F(CrossProcessTest, DataPipeStreams100MBToAWorker) {
  std::unique_ptr<ScriptedChild> worker = StartWorker();
  ASSERT_EQ(Local("datapipe p c 65536"), "ok");
  Move(nullptr, worker.get(), "c");
  constexpr char kBytes[] = "104857600";
  ASSERT_TRUE(worker->Send({std::string("read c ") + kBytes + " 77", {}}));
  EXPECT_EQ(Local(std::string("write p ") + kBytes + " 77"), "ok");
  EXPECT_EQ(worker->Reply().text, "ok");
  EXPECT_EQ(Local("close p"), "ok");
  EXPECT_EQ(worker->Run("close c"), "ok");
  EXPECT_EQ(worker->Finish(), 0);
}

// A seeded random soak bounded in time: pipes whose ends wander between
// this process and two workers while messages flow both ways. Every
// message arrives once and in order wherever its end has gone, and every
// end is closed exactly once.
TEST_F(CrossProcessTest, RandomSoakAcrossThreeProcesses) {
  // CROSS_PROCESS_SOAK_SEED replays a run.
  const char* replay = getenv("CROSS_PROCESS_SOAK_SEED");
  const uint32_t seed = replay ? static_cast<uint32_t>(strtoul(replay, nullptr, 10))
                               : std::random_device()();
  printf("soak seed %" PRIu32 "\n", seed);
  SCOPED_TRACE("soak seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const int64_t routers = ipcz::Router::live_count_for_testing();
  std::unique_ptr<ScriptedChild> workers[2] = {StartWorker(), StartWorker()};
  // Place 0 is this process.
  auto place = [&](int p) { return p == 0 ? nullptr : workers[p - 1].get(); };
  auto run = [&](int p, const std::string& text) {
    return p == 0 ? Local(text) : workers[p - 1]->Run(text);
  };
  struct End {
    int place = 0;
    uint64_t sent = 0;      // messages written from this end
    uint64_t received = 0;  // messages read at this end
  };
  constexpr int kPipes = 6;
  End ends[kPipes][2];
  auto name = [](int pipe, int side) {
    std::string text = std::to_string(pipe);
    text.insert(0, 1, 'e');
    return text.append(side ? "b" : "a");
  };
  auto tag = [](int pipe, int side) {
    std::string text = std::to_string(pipe);
    text.insert(0, 1, 'p');
    return text.append(side ? "b2a" : "a2b");
  };
  for (int pipe = 0; pipe < kPipes; ++pipe) {
    const int p = static_cast<int>(random() % 3);
    ASSERT_EQ(run(p, "pair " + name(pipe, 0) + " " + name(pipe, 1)), "ok");
    ends[pipe][0].place = ends[pipe][1].place = p;
  }
  const base::TimeTicks stop = base::TimeTicks::Now() + base::Seconds(3);
  int moves = 0;
  uint64_t messages = 0;
  while (base::TimeTicks::Now() < stop && !HasFailure()) {
    const int pipe = static_cast<int>(random() % kPipes);
    const int side = static_cast<int>(random() % 2);
    End& end = ends[pipe][side];
    End& peer = ends[pipe][1 - side];
    switch (random() % 3) {
      case 0: {  // send a few
        const uint64_t count = 1 + random() % 4;
        ASSERT_EQ(run(end.place, "send " + name(pipe, side) + " " +
                                     tag(pipe, side) + " " +
                                     std::to_string(end.sent) + " " +
                                     std::to_string(count)),
                  "ok");
        end.sent += count;
        messages += count;
        break;
      }
      case 1: {  // read some of what the peer sent
        const uint64_t pending = peer.sent - end.received;
        if (!pending)
          break;
        const uint64_t count = 1 + random() % pending;
        ASSERT_EQ(run(end.place, "expect " + name(pipe, side) + " " +
                                     tag(pipe, 1 - side) + " " +
                                     std::to_string(end.received) + " " +
                                     std::to_string(count)),
                  "ok");
        end.received += count;
        break;
      }
      case 2: {  // move the end, with whatever is queued for it
        const int to = static_cast<int>((end.place + 1 + random() % 2) % 3);
        Move(place(end.place), place(to), name(pipe, side));
        if (HasFailure())
          return;
        end.place = to;
        ++moves;
        break;
      }
    }
  }
  printf("soak: %d moves, %" PRIu64 " messages\n", moves, messages);
  // Drain, then close each end once: its peer sees the closure first.
  for (int pipe = 0; pipe < kPipes && !HasFailure(); ++pipe) {
    for (int side = 0; side < 2; ++side) {
      End& end = ends[pipe][side];
      const uint64_t pending = ends[pipe][1 - side].sent - end.received;
      if (pending) {
        EXPECT_EQ(run(end.place, "expect " + name(pipe, side) + " " +
                                     tag(pipe, 1 - side) + " " +
                                     std::to_string(end.received) + " " +
                                     std::to_string(pending)),
                  "ok");
      }
    }
    EXPECT_EQ(run(ends[pipe][0].place, "close " + name(pipe, 0)), "ok");
    EXPECT_EQ(run(ends[pipe][1].place, "closed " + name(pipe, 1)), "ok");
    EXPECT_EQ(run(ends[pipe][1].place, "close " + name(pipe, 1)), "ok");
  }
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(run(p, "held"), "ok 0");
  for (auto& worker : workers)
    EXPECT_EQ(worker->Finish(), 0);
  WaitForRouterCount(routers);
}

// A buffer made here travels to a worker through a message pipe; both
// processes map it, and what one writes the other reads, while this
// process's view stays mapped throughout.
TEST_F(CrossProcessTest, SharedBufferMappedInTwoProcesses) {
  std::unique_ptr<ScriptedChild> worker = StartWorker();
  MojoHandle buffer = 0;
  ASSERT_EQ(t_.CreateSharedBuffer(8192, nullptr, &buffer), MOJO_RESULT_OK);
  MojoHandle for_worker = 0;
  ASSERT_EQ(t_.DuplicateBuffer(buffer, nullptr, &for_worker), MOJO_RESULT_OK);
  void* address = nullptr;
  ASSERT_EQ(t_.MapBuffer(buffer, 0, 8192, nullptr, &address), MOJO_RESULT_OK);
  char* view = static_cast<char*>(address);
  memcpy(view + 5000, "from-parent", 11);

  ASSERT_EQ(worker->Run(ScriptMessage{"take s", {for_worker}}).text, "ok");
  EXPECT_EQ(worker->Run("peek s 5000 from-parent"), "ok");
  EXPECT_EQ(worker->Run("poke s 100 from-worker"), "ok");
  EXPECT_EQ(std::string(view + 100, 11), "from-worker");
  // A buffer the worker makes comes back the same way.
  ASSERT_EQ(worker->Run("buffer w 4096"), "ok");
  ASSERT_EQ(worker->Run("poke w 4000 made-there"), "ok");
  Move(worker.get(), nullptr, "w");
  EXPECT_EQ(Local("peek w 4000 made-there"), "ok");
  EXPECT_EQ(Local("close w"), "ok");

  EXPECT_EQ(worker->Run("close s"), "ok");
  EXPECT_EQ(t_.UnmapBuffer(address), MOJO_RESULT_OK);
  EXPECT_EQ(t_.Close(buffer), MOJO_RESULT_OK);
  EXPECT_EQ(worker->Finish(), 0);
}

}  // namespace
}  // namespace mojo::core
