/*
 * Runs a Remote against a live worker process and checks replies, disconnections and their
 * reasons, version control messages, flushes and sync calls in both directions. The fixture starts
 * a worker in echo mode and binds `remote_` to its pipe. Asynchronous results are awaited in a
 * RunLoop with a time limit, blocking calls under a deadline that ends the worker. Since the
 * worker stays while its pipe is open, a case usually finishes by resetting the remote and
 * checking the exit code. The last cases test those limits themselves.
 */
#include "mojo/public/cpp/bindings/remote.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/process/process.h"
#include "base/run_loop.h"
#include "base/time/time.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/bindings/test/echo_service_impl.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"

namespace mojo {
namespace {

using test::EchoService;

// An EchoService served by a Receiver in a worker process.
class RemoteToChildTest : public test::BindingsTest {
 protected:
  void SetUp() override {
    const MojoHandle pipe = worker_.Start(L"bindings_test_child.exe", L"echo");
    // Start gives 0 on failure, and that must not be bound.
    ASSERT_NE(pipe, 0u) << worker_.error();
    remote_.Bind(PendingRemoteEndpoint(pipe, 0));
  }

  // The child ends once its peer goes, whichever way.
  void ExpectChildExitsCleanly() {
    // The reset has to precede the wait, or the worker would go on serving until the wait gave up.
    remote_.reset();
    EXPECT_EQ(worker_.WaitForExit(), 0) << worker_.error();
  }

  void WaitForDisconnect() {
    base::RunLoop loop;
    // Also starts the endpoint if no call did. A client that already saw the error drops the
    // handler, and nothing would quit the loop; hence the loop runs only while the remote is still
    // connected.
    remote_.set_disconnect_handler(loop.MakeQuitCallback());
    if (remote_.is_connected()) {
      EXPECT_TRUE(test::RunFor(loop, kWait))
          << "no disconnection from the worker within " << kWait;
    }
  }

  static constexpr base::TimeDelta kWait = core::test::kChildWait;

  // Declared before `remote_`, so when a case stops early the remote closes its pipe before the
  // worker object is destroyed.
  test::WorkerProcess worker_;
  Remote<EchoService> remote_;
};

TEST_F(RemoteToChildTest, RepliesComeBackMatchedToTheirRequests) {
  constexpr int kCalls = 16;
  // Sized up front because the callbacks hold pointers to the elements, which growth would move.
  std::vector<std::vector<uint8_t>> replies(kCalls);
  base::RunLoop loop;
  int pending = kCalls;
  // Call 0 sends an empty payload and call 15 sends 105 bytes of value 15, so both length and
  // content identify a reply.
  for (int i = 0; i < kCalls; ++i) {
    // Payloads of different sizes, so a mix-up shows.
    std::vector<uint8_t> data(i * 7, static_cast<uint8_t>(i));
    remote_->Echo(data, base::BindOnce(
                            [](std::vector<uint8_t>* slot, int* pending,
                               base::RunLoop* loop, std::vector<uint8_t> got) {
                              *slot = std::move(got);
                              if (--*pending == 0)
                                loop->Quit();
                            },
                            &replies[i], &pending, &loop));
  }
  ASSERT_TRUE(test::RunFor(loop, kWait))
      << pending << " of " << kCalls << " replies missing after " << kWait;
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(replies[i], std::vector<uint8_t>(i * 7, static_cast<uint8_t>(i)));
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, AReplyTheServerNeverSendsClosesThePipe) {
  bool replied = false;
  remote_->DropReply(
      base::BindOnce([](bool* replied) { *replied = true; }, &replied));
  WaitForDisconnect();
  // The callback has to be dropped unrun: a disconnection must not look like a reply.
  EXPECT_FALSE(replied);
  EXPECT_FALSE(remote_.is_connected());
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, TheServersReasonReachesTheRemote) {
  // Starts empty, so a handler that never ran differs from one that was given reason 0.
  std::optional<std::pair<uint32_t, std::string>> seen;
  base::RunLoop loop;
  remote_.set_disconnect_with_reason_handler(base::BindOnce(
      [](std::optional<std::pair<uint32_t, std::string>>* seen,
         base::RunLoop* loop, uint32_t reason, const std::string& text) {
        *seen = std::make_pair(reason, text);
        loop->Quit();
      },
      &seen, &loop));
  // The worker stays until this end of its other pipe closes.
  auto [ours, theirs] = CreatePipe();
  // Has to go before CloseWithReason, which ends the pipe that both calls travel on.
  remote_->SetPeer(theirs);
  remote_->CloseWithReason(17, "closed by the worker");
  // An expectation, not an assertion, so that `ours` is closed even after a timeout.
  EXPECT_TRUE(test::RunFor(loop, kWait))
      << "no disconnection with a reason within " << kWait;
  MojoClose(ours);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, 17u);
  EXPECT_EQ(seen->second, "closed by the worker");
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, VersionQueryAndRequirement) {
  std::optional<RunOutput> output;
  base::RunLoop loop;
  // Asking for the endpoint client creates it, so no earlier call on the remote is needed.
  remote_.endpoint_client()->control_message_proxy()->SendRun(
      {RunInput::kVersionQuery},
      base::BindOnce(
          [](std::optional<RunOutput>* output, base::RunLoop* loop,
             std::optional<RunOutput> got) {
            *output = got;
            loop->Quit();
          },
          &output, &loop));
  ASSERT_TRUE(test::RunFor(loop, kWait))
      << "no answer to the version query within " << kWait;
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->version, EchoService::Version_);

  RunOrClosePipeInput requirement{RunOrClosePipeInput::kVersionRequirement};
  // A requirement equal to the worker's version must leave the pipe open; the one sent later,
  // higher by 1, must close it.
  requirement.required_version = EchoService::Version_;
  remote_.endpoint_client()->control_message_proxy()->SendRunOrClosePipe(
      requirement);
  {
    // The flush blocks without a RunLoop, so RunFor cannot bound it. The deadline ends the worker
    // instead, which breaks the pipe and lets the flush return.
    test::WorkerProcess::Deadline deadline(worker_, "the flush's answer");
    // The requirement has no reply of its own. Once the flush returns, the worker has dispatched
    // it, and is_connected() shows the result.
    remote_.FlushForTesting();
  }
  EXPECT_TRUE(remote_.is_connected()) << worker_.error();
  requirement.required_version = EchoService::Version_ + 1;
  remote_.endpoint_client()->control_message_proxy()->SendRunOrClosePipe(
      requirement);
  WaitForDisconnect();
  EXPECT_FALSE(remote_.is_connected());
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, AFlushReturnsAfterEverythingSentBefore) {
  std::vector<uint8_t> reply;
  remote_->Echo({5},
                base::BindOnce([](std::vector<uint8_t>* out,
                                  std::vector<uint8_t> got) { *out = got; },
                               &reply));
  // One-way calls give no sign of completion, and they put more work between the Echo and the
  // flush.
  for (uint32_t i = 0; i < 50; ++i)
    remote_->Notify(i);
  {
    test::WorkerProcess::Deadline deadline(worker_, "the flush's answer");
    remote_.FlushForTesting();
  }
  // A lost worker would end the flush too, so the connection is checked before the reply is
  // judged.
  ASSERT_TRUE(remote_.is_connected()) << worker_.error();
  // The reply was sent before the flush's answer, on the same pipe.
  EXPECT_EQ(reply, std::vector<uint8_t>{5});
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, SyncCallsBothWaysDoNotDeadlock) {
  // The worker calls back into this process's Receiver, synchronously,
  // which calls the worker again, while each side waits for its reply.
  auto [ours, theirs] = CreatePipe();
  test::RecordingEchoService<> service(ours);
  service.callback_remote = &remote_;
  remote_->SetPeer(theirs);
  test::WorkerProcess::Deadline deadline(worker_, "the sync replies");
  uint32_t result = 0;
  // Three calls nest here: this one, the worker's call to `service`, and the service's call back
  // through `remote_`. The 6 has to come back through all of them.
  ASSERT_TRUE(remote_->SyncCallBack(6, &result)) << worker_.error();
  EXPECT_EQ(result, 6u);
  std::vector<uint8_t> out;
  // A plain sync call afterwards shows that the nesting left the endpoint usable.
  ASSERT_TRUE(remote_->EchoSync({1, 2}, &out)) << worker_.error();
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, ASyncCallAcrossADisconnectionEndsWithoutAReply) {
  // Travels ahead of the EchoSync on the same pipe, so the worker closes before it could answer
  // that call.
  remote_->CloseWithReason(1, "going");
  std::vector<uint8_t> out;
  {
    // A lost worker would end the call the same way: the deadline's error
    // tells them apart.
    test::WorkerProcess::Deadline deadline(worker_, "the disconnection");
    EXPECT_FALSE(remote_->EchoSync({9}, &out));
  }
  EXPECT_EQ(worker_.error(), "");
  EXPECT_TRUE(out.empty());
  // Later sync calls fail at once.
  EXPECT_FALSE(remote_->EchoSync({9}, &out));
  WaitForDisconnect();
  ExpectChildExitsCleanly();
}

// The bounds on the waits for a worker: a lost one fails its case in
// seconds, and none outlives its case.
TEST_F(RemoteToChildTest, AWorkerThatDoesNotEndFailsTheWaitForItsExit) {
  // The worker stays while this end is open.
  const base::TimeTicks start = base::TimeTicks::Now();
  // With `remote_` still holding the pipe the worker has no cause to exit, so the wait must run
  // out; -1 stands for that, not for an exit code.
  EXPECT_EQ(worker_.WaitForExit(base::Seconds(1)), -1);
  // Far above the one second asked for, so a slow machine passes but a wait that ignored its limit
  // does not.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(20));
  EXPECT_NE(worker_.error().find("had not ended"), std::string::npos)
      << worker_.error();
}

TEST_F(RemoteToChildTest, ADeadlineEndsTheWorkerAndSaysWhatWasMissing) {
  base::RunLoop loop;
  // Set before the deadline starts, so that the break of the pipe, when the worker is ended, quits
  // the loop.
  remote_.set_disconnect_handler(loop.MakeQuitCallback());
  {
    test::WorkerProcess::Deadline deadline(worker_, "the answer",
                                           base::Seconds(1));
    // Nothing ends the pipe but the deadline.
    EXPECT_TRUE(test::RunFor(loop, kWait)) << "the deadline did not fire";
  }
  EXPECT_EQ(worker_.error(),
            "the answer did not come within 1 s; the "
            "worker was ended");
  // This code shows that the worker was ended from here and did not exit by itself.
  EXPECT_EQ(worker_.WaitForExit(), core::test::kChildEndedByTest);
}

TEST(WorkerProcessTest, AWorkerThatNeverConnectsFailsTheStartInSeconds) {
  // There is no fixture in this case, so it has to initialise the bindings itself.
  test::InitBindingsForTesting();
  test::WorkerProcess worker;
  const base::TimeTicks start = base::TimeTicks::Now();
  // Without a mode the worker's arguments are wrong: it ends with 90 at once.
  EXPECT_EQ(worker.Start(L"bindings_test_child.exe", L""), 0u);
  // The early exit has to be noticed soon, not waited out as if the worker might still connect.
  EXPECT_LT(base::TimeTicks::Now() - start, base::Seconds(20));
  EXPECT_NE(worker.error().find("ended with code 90 before it connected"),
            std::string::npos)
      << worker.error();
}

TEST(WorkerProcessTest, AWorkerStillRunningIsEndedWithItsCase) {
  test::InitBindingsForTesting();
  base::SingleThreadTaskExecutor executor;
  base::Process child;
  MojoHandle pipe = 0;
  {
    test::WorkerProcess worker;
    pipe = worker.Start(L"bindings_test_child.exe", L"echo");
    ASSERT_NE(pipe, 0u) << worker.error();
    // A handle of its own keeps the exit code readable after `worker` is gone. SYNCHRONIZE allows
    // the wait, and the query right allows reading the code.
    child = base::Process::Open(
        worker.pid(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    ASSERT_TRUE(child.IsValid());
  }
  // Its pipe is still open here: only the end of the case ended it.
  int exit_code = -1;
  EXPECT_TRUE(child.WaitForExitWithTimeout(base::Seconds(10), &exit_code))
      << "the worker outlived its case";
  EXPECT_EQ(exit_code, core::test::kChildEndedByTest);
  // Closed only after the checks: an earlier close would end the worker by itself and hide a
  // failure to end it.
  MojoClose(pipe);
  // Still -1 if the wait timed out; the child is then ended here so that a failed case leaves no
  // process behind.
  if (exit_code == -1)
    child.Terminate(1, true);
}

}  // namespace
}  // namespace mojo
