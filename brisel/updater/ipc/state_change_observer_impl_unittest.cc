/*
 * Plays the server's part against the observer that a client call makes, and checks what reaches
 * the caller. Observe runs the reply callback with one end of a fresh pipe and returns the other
 * as a remote, through which a test sends states and a result or closes the pipe. The fixture
 * collects states and results in vectors, and the first completion ends the loop that the test
 * waits in.
 */
#include "brisel/updater/ipc/state_change_observer_impl.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

class StateChangeObserverImplTest : public mojo::test::BindingsTest {
 protected:
  // The observer made for a call, bound to a fresh pipe whose other end the
  // test drives as the server would.
  mojo::Remote<mojom::StateChangeObserver> Observe() {
    mojom::UpdateService::ObserverCallback reply = MakeStateChangeObserver(
        base::BindRepeating(
            [](std::vector<UpdateState>* states, const UpdateState& state) {
              states->push_back(state);
            },
            &states_),
        Completion());
    auto [server, client] = CreatePipe();
    std::move(reply).Run(mojo::PendingReceiverEndpoint(client));
    return mojo::Remote<mojom::StateChangeObserver>(
        mojo::PendingRemoteEndpoint(server, 0));
  }

  // Records the result and ends `done_`.
  StateChangeCompletion Completion() {
    return base::BindOnce(
        [](std::vector<RpcResult<Result>>* results, base::RunLoop* loop,
           RpcResult<Result> result) {
          results->push_back(std::move(result));
          loop->Quit();
        },
        &results_, &done_);
  }

  UpdateState State(int progress) {
    UpdateState state;
    state.app_id = "{A}";
    // The field is narrowed to int8_t, so a progress passed here must stay within 127.
    state.install_progress = static_cast<int8_t>(progress);
    return state;
  }

  std::vector<UpdateState> states_;
  // A vector rather than one value, so that a second completion would show as an extra entry.
  std::vector<RpcResult<Result>> results_;
  base::RunLoop done_;
};

TEST_F(StateChangeObserverImplTest, StatesThenOneCompletion) {
  mojo::Remote<mojom::StateChangeObserver> server = Observe();
  server->OnStateChange(std::make_unique<UpdateState>(State(10)));
  server->OnStateChange(std::make_unique<UpdateState>(State(90)));
  server->OnComplete(Result::kSuccess);
  // Nothing after the end reaches the caller.
  server->OnStateChange(std::make_unique<UpdateState>(State(99)));
  server->OnComplete(Result::kUpdateCanceled);
  done_.Run();
  server.reset();
  // The loop above ends at the first completion. Closing the pipe and draining the tasks lets late
  // messages and the disconnection arrive before the counts are checked.
  mojo::test::RunUntilIdle();
  ASSERT_EQ(states_.size(), 2u);
  EXPECT_EQ(states_[0].install_progress, 10);
  EXPECT_EQ(states_[1].install_progress, 90);
  // Neither the second OnComplete nor the closed pipe has added a result.
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_TRUE(results_[0].has_value());
  EXPECT_EQ(results_[0].value(), Result::kSuccess);
}

TEST_F(StateChangeObserverImplTest, APipeClosedBeforeTheEndAnswersTheError) {
  mojo::Remote<mojom::StateChangeObserver> server = Observe();
  server->OnStateChange(std::make_unique<UpdateState>(State(5)));
  // Closes the pipe with no OnComplete sent, so the completion is destroyed unrun and answers the
  // error.
  server.reset();
  done_.Run();
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_FALSE(results_[0].has_value());
  EXPECT_EQ(results_[0].error(), kErrorIpcDisconnect);
  // The state sent before the close is still delivered.
  EXPECT_EQ(states_.size(), 1u);
}

TEST_F(StateChangeObserverImplTest, AReplyThatNeverComesAnswersTheError) {
  {
    mojom::UpdateService::ObserverCallback reply = MakeStateChangeObserver(
        base::BindRepeating([](const UpdateState&) {}), Completion());
    // Dropped unrun, as when the link resets.
  }
  // The error is posted to this sequence, not run while the reply is destroyed, so the loop has to
  // run for it to arrive.
  done_.Run();
  ASSERT_EQ(results_.size(), 1u);
  ASSERT_FALSE(results_[0].has_value());
  EXPECT_EQ(results_[0].error(), kErrorIpcDisconnect);
}

}  // namespace
}  // namespace updater
