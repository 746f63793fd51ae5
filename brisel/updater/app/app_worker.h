// The shape the two worker modes share: take the channel end named on the
// command line, accept the parent's invitation, serve one service object
// on its pipe and end when the parent goes away.
#ifndef BRISEL_UPDATER_APP_APP_WORKER_H_
#define BRISEL_UPDATER_APP_APP_WORKER_H_

#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/app/app.h"
#include "mojo/public/cpp/bindings/receive_chain.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {

// The worker's exit code when the channel or the invitation cannot be used.
inline constexpr int kErrorIpcConnect = 75076;

namespace internal {

// Notes that the connection carried a message.
class ServedFilter : public mojo::MessageFilter {
 public:
  explicit ServedFilter(bool* served) : served_(served) {}
  bool BeforeDispatch(mojo::Message*) override {
    *served_ = true;
    return true;
  }
  void AfterDispatch(mojo::Message*, bool) override {}

 private:
  bool* const served_;
};

// The service, owned by its connection: gone with the parent, and with it
// the process, which then ends with 0. An invitation is accepted without
// waiting for it, so a connection that ends before any message came is one
// that was never set up: that ends with 75076.
template <typename Impl, typename Interface>
class WorkerService {
 public:
  WorkerService(mojo::MojoHandle pipe, base::OnceCallback<void(int)> shutdown)
      : receiver_(&impl_, mojo::PendingReceiverEndpoint(pipe)),
        shutdown_(std::move(shutdown)) {
    receiver_.SetFilter(std::make_unique<ServedFilter>(&served_));
    receiver_.set_disconnect_handler(
        base::BindOnce(&WorkerService::OnDisconnected, base::Unretained(this)));
  }
  ~WorkerService() { std::move(shutdown_).Run(served_ ? 0 : kErrorIpcConnect); }

 private:
  void OnDisconnected() {
    // Deleted after the disconnect has been handled, not from inside it.
    base::CurrentSequencedTaskRunner()->DeleteSoon(FROM_HERE, this);
  }

  Impl impl_;
  mojo::Receiver<Interface> receiver_;
  base::OnceCallback<void(int)> shutdown_;
  bool served_ = false;
};

template <typename Impl, typename Interface>
class AppWorker : public App {
 private:
  ~AppWorker() override = default;

  void FirstTaskRun() override {
    mojo::PlatformChannelEndpoint endpoint =
        mojo::PlatformChannel::RecoverPassedEndpointFromCommandLine(
            *base::CommandLine::Current());
    if (!endpoint.is_valid()) {
      LOG(ERROR) << "No channel to the parent on the command line.";
      Shutdown(kErrorIpcConnect);
      return;
    }
    const mojo::MojoHandle pipe = mojo::AcceptInvitation(std::move(endpoint));
    if (!pipe) {
      LOG(ERROR) << "The parent's invitation carries no pipe.";
      Shutdown(kErrorIpcConnect);
      return;
    }
    new WorkerService<Impl, Interface>(
        pipe, base::BindOnce(&App::Shutdown, base::SharedRef<App>(this)));
  }
};

}  // namespace internal
}  // namespace updater

#endif  // BRISEL_UPDATER_APP_APP_WORKER_H_
