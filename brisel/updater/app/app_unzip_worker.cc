#include "brisel/updater/app/app_unzip_worker.h"

#include <memory>
#include <utility>

#include "base/command_line.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "components/services/unzip/unzipper_impl.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {
namespace {

// The service, owned by its connection: gone with the parent, and with it
// the process, which then ends with 0. An invitation is accepted without
// waiting for it, so a connection that ends before any request came is one
// that was never set up: that ends with 75076.
class WorkerUnzipper : public unzip::UnzipperImpl {
 public:
  WorkerUnzipper(mojo::MojoHandle pipe, base::OnceCallback<void(int)> shutdown)
      : receiver_(this, mojo::PendingReceiverEndpoint(pipe)),
        shutdown_(std::move(shutdown)) {
    receiver_.set_disconnect_handler(base::BindOnce(
        &WorkerUnzipper::OnDisconnected, base::Unretained(this)));
  }
  ~WorkerUnzipper() override {
    std::move(shutdown_).Run(served_ ? 0 : kErrorIpcConnect);
  }

  void DetectEncoding(base::File zip_file,
                      DetectEncodingCallback callback) override {
    served_ = true;
    UnzipperImpl::DetectEncoding(std::move(zip_file), std::move(callback));
  }
  void GetExtractedInfo(base::File zip_file,
                        GetExtractedInfoCallback callback) override {
    served_ = true;
    UnzipperImpl::GetExtractedInfo(std::move(zip_file), std::move(callback));
  }
  void DecodeXz(base::File input,
                base::File output,
                DecodeXzCallback callback) override {
    served_ = true;
    UnzipperImpl::DecodeXz(std::move(input), std::move(output),
                           std::move(callback));
  }

 private:
  void OnDisconnected() {
    // Deleted after the disconnect has been handled, not from inside it.
    base::CurrentSequencedTaskRunner()->DeleteSoon(FROM_HERE, this);
  }

  mojo::Receiver<unzip::mojom::Unzipper> receiver_;
  base::OnceCallback<void(int)> shutdown_;
  bool served_ = false;
};

class AppUnzipWorker : public App {
 private:
  ~AppUnzipWorker() override = default;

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
    new WorkerUnzipper(
        pipe, base::BindOnce(&App::Shutdown, base::SharedRef<App>(this)));
  }
};

}  // namespace

base::SharedRef<App> MakeAppUnzipWorker() {
  return base::SharedRef<App>(new AppUnzipWorker());
}

}  // namespace updater
