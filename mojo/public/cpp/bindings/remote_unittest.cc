#include "mojo/public/cpp/bindings/remote.h"

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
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
    ASSERT_NE(pipe, 0u);
    remote_.Bind(PendingRemoteEndpoint(pipe, 0));
  }

  // The child ends once its peer goes, whichever way.
  void ExpectChildExitsCleanly() {
    remote_.reset();
    EXPECT_EQ(worker_.WaitForExit(), 0);
  }

  void WaitForDisconnect() {
    base::RunLoop loop;
    remote_.set_disconnect_handler(loop.MakeQuitCallback());
    if (remote_.is_connected())
      loop.Run();
  }

  test::WorkerProcess worker_;
  Remote<EchoService> remote_;
};

TEST_F(RemoteToChildTest, RepliesComeBackMatchedToTheirRequests) {
  constexpr int kCalls = 16;
  std::vector<std::vector<uint8_t>> replies(kCalls);
  base::RunLoop loop;
  int pending = kCalls;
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
  loop.Run();
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(replies[i], std::vector<uint8_t>(i * 7, static_cast<uint8_t>(i)));
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, AReplyTheServerNeverSendsClosesThePipe) {
  bool replied = false;
  remote_->DropReply(
      base::BindOnce([](bool* replied) { *replied = true; }, &replied));
  WaitForDisconnect();
  EXPECT_FALSE(replied);
  EXPECT_FALSE(remote_.is_connected());
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, TheServersReasonReachesTheRemote) {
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
  remote_->SetPeer(theirs);
  remote_->CloseWithReason(17, "closed by the worker");
  loop.Run();
  MojoClose(ours);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->first, 17u);
  EXPECT_EQ(seen->second, "closed by the worker");
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, VersionQueryAndRequirement) {
  std::optional<RunOutput> output;
  base::RunLoop loop;
  remote_.endpoint_client()->control_message_proxy()->SendRun(
      {RunInput::kVersionQuery},
      base::BindOnce(
          [](std::optional<RunOutput>* output, base::RunLoop* loop,
             std::optional<RunOutput> got) {
            *output = got;
            loop->Quit();
          },
          &output, &loop));
  loop.Run();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->version, EchoService::Version_);

  RunOrClosePipeInput requirement{RunOrClosePipeInput::kVersionRequirement};
  requirement.required_version = EchoService::Version_;
  remote_.endpoint_client()->control_message_proxy()->SendRunOrClosePipe(
      requirement);
  remote_.FlushForTesting();
  EXPECT_TRUE(remote_.is_connected());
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
  for (uint32_t i = 0; i < 50; ++i)
    remote_->Notify(i);
  remote_.FlushForTesting();
  // The reply was sent before the flush's answer, on the same pipe.
  EXPECT_EQ(reply, std::vector<uint8_t>{5});
  EXPECT_TRUE(remote_.is_connected());
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, SyncCallsBothWaysDoNotDeadlock) {
  // The worker calls back into this process's Receiver, synchronously,
  // which calls the worker again, while each side waits for its reply.
  auto [ours, theirs] = CreatePipe();
  test::RecordingEchoService<> service(ours);
  service.callback_remote = &remote_;
  remote_->SetPeer(theirs);
  uint32_t result = 0;
  ASSERT_TRUE(remote_->SyncCallBack(6, &result));
  EXPECT_EQ(result, 6u);
  std::vector<uint8_t> out;
  ASSERT_TRUE(remote_->EchoSync({1, 2}, &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2}));
  ExpectChildExitsCleanly();
}

TEST_F(RemoteToChildTest, ASyncCallAcrossADisconnectionEndsWithoutAReply) {
  remote_->CloseWithReason(1, "going");
  std::vector<uint8_t> out;
  EXPECT_FALSE(remote_->EchoSync({9}, &out));
  EXPECT_TRUE(out.empty());
  // Later sync calls fail at once.
  EXPECT_FALSE(remote_->EchoSync({9}, &out));
  WaitForDisconnect();
  ExpectChildExitsCleanly();
}

}  // namespace
}  // namespace mojo
