/*
 * Turns the messages of an observer pipe into runs of the caller's state callback and a single run
 * of its completion. MakeStateChangeObserver ties both callbacks to the sequence it is called on,
 * and the reply callback it returns joins them to the pipe end that arrives later. From then on a
 * self-owned object holds them until the pipe disconnects.
 */
#include "brisel/updater/ipc/state_change_observer_impl.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/task/current_task_runner.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

class StateChangeObserverImpl : public mojom::StateChangeObserver {
 public:
  StateChangeObserverImpl(UpdateService::StateChangeCallback state_update,
                          StateChangeCompletion completion)
      : state_update_(std::move(state_update)),
        completion_(std::move(completion)) {}

  void OnStateChange(std::unique_ptr<UpdateState> state) override {
    // The completion is null once it has run, so it also marks the end: later states are dropped,
    // as is a null state.
    if (completion_ && state)
      state_update_.Run(*state);
  }
  void OnComplete(Result result) override {
    if (completion_)
      std::move(completion_).Run(RpcResult<Result>(result));
  }

 private:
  UpdateService::StateChangeCallback state_update_;
  // Destroyed unrun with this object, it answers kErrorIpcDisconnect.
  StateChangeCompletion completion_;
};

// Lives as long as its pipe.
class SelfOwnedObserver {
 public:
  SelfOwnedObserver(std::unique_ptr<StateChangeObserverImpl> impl,
                    mojo::PendingReceiverEndpoint end)
      : impl_(std::move(impl)), receiver_(impl_.get(), std::move(end)) {
    // Deleting the object destroys a completion that has not run, which answers the error; after a
    // result nothing is left to answer.
    receiver_.set_disconnect_handler(
        base::BindOnce([](SelfOwnedObserver* self) { delete self; }, this));
  }

 private:
  // Declared before `receiver_`, which holds a raw pointer to it: built first and destroyed last.
  std::unique_ptr<StateChangeObserverImpl> impl_;
  mojo::Receiver<mojom::StateChangeObserver> receiver_;
};

}  // namespace

mojom::UpdateService::ObserverCallback MakeStateChangeObserver(
    UpdateService::StateChangeCallback state_update,
    StateChangeCompletion completion) {
  base::SharedRef<base::SequenceTaskRunner> runner =
      base::CurrentSequencedTaskRunner();
  // The default sits inside the posting wrapper, so even a reply dropped on another sequence
  // answers on the caller's.
  StateChangeCompletion answer = BindPostTask(
      runner, WithDefaultReply(std::move(completion),
                               RpcResult<Result>::Error(kErrorIpcDisconnect)));
  UpdateService::StateChangeCallback states =
      BindPostTask(runner, std::move(state_update));
  return base::BindOnce(
      [](UpdateService::StateChangeCallback states,
         StateChangeCompletion answer, mojo::PendingReceiverEndpoint end) {
        auto impl = std::make_unique<StateChangeObserverImpl>(
            std::move(states), std::move(answer));
        if (!end.pipe())
          return;  // `impl` answers the disconnection
        new SelfOwnedObserver(std::move(impl), std::move(end));
      },
      std::move(states), std::move(answer));
}

}  // namespace updater
