/*
 * Applies puffin and zucchini patches in a child process. Both methods of the patcher lead to
 * Patch(), which launches a worker, binds a remote to the pipe it got back, sends the three files
 * and hands the status to the caller's callback. A reference-counted connection is shared by the
 * reply and the disconnect handler, and the first of them to run completes the operation. No
 * operation refers back to its patcher, which holds only the scope.
 */
#include "brisel/updater/out_of_process/out_of_process_patcher.h"

#include <utility>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/out_of_process/worker_launcher.h"
#include "components/services/patch_service/public/mojom/file_patcher.h"
#include "mojo/public/cpp/bindings/remote.h"

namespace updater {
namespace {

// One patch operation: alive while it starts the child, while its reply and
// disconnect handlers wait, and until the pipe is closed.
class PatchWorkerConnection
    : public base::ThreadSafeRefCounted<PatchWorkerConnection> {
 public:
  explicit PatchWorkerConnection(
      update_client::Patcher::PatchCompleteCallback callback)
      : callback_(std::move(callback)) {}

  mojo::Remote<patch::mojom::FilePatcher>& remote() { return remote_; }

  // Only the first completion counts: a disconnect after the reply, for
  // one, does nothing.
  void Complete(int value) {
    // The callback is moved out and an empty one put in its place before anything else happens, so
    // a second completion has something harmless to run. Closing the pipe also drops the waiting
    // handlers with their references to this object, which is why only the local callback is used
    // after it.
    update_client::Patcher::PatchCompleteCallback callback =
        std::move(callback_);
    callback_ = base::BindOnce([](int) {});
    // Closing the pipe ends the worker.
    remote_.reset();
    std::move(callback).Run(value);
  }

 private:
  friend class base::ThreadSafeRefCounted<PatchWorkerConnection>;
  ~PatchWorkerConnection() = default;

  // Its handlers hold references to the object that owns it. This cycle keeps the operation alive
  // without an owner, and Complete() breaks it by the reset.
  mojo::Remote<patch::mojom::FilePatcher> remote_;
  update_client::Patcher::PatchCompleteCallback callback_;
};

enum class Kind { kPuffin, kZucchini };

// Takes over the callback and the files. It returns once the request is sent, not when the patch
// is applied. When the launch fails, though, the callback runs before this function returns, so
// callers must be ready for it during the call.
void Patch(UpdaterScope scope,
           Kind kind,
           bool foreground,
           base::File old_file,
           base::File patch_file,
           base::File output_file,
           update_client::Patcher::PatchCompleteCallback callback) {
  auto connection =
      base::MakeSharedRef<PatchWorkerConnection>(std::move(callback));
  const LaunchedWorker worker =
      LaunchWorker(scope, "patch-worker", !foreground,
                   "Failed to send Mojo invitation to the patcher process.");
  if (worker.error) {
    // The files not sent close with this call.
    connection->Complete(worker.error);
    return;
  }
  connection->remote().Bind(mojo::PendingRemoteEndpoint(worker.pipe, 0));
  // Needed because Mojo drops a pending reply without running it when the pipe breaks: a worker
  // that dies before it answers would otherwise leave the caller waiting for good.
  connection->remote().set_disconnect_handler(base::BindOnce(
      &PatchWorkerConnection::Complete, connection, kErrorWorkerDisconnected));
  // Both statuses go to the caller as the service answered them.
  auto reply =
      base::BindOnce([](base::SharedRef<PatchWorkerConnection> connection,
                        int32_t status) { connection->Complete(status); },
                     connection);
  if (kind == Kind::kPuffin) {
    connection->remote()->PatchFilePuffPatch(
        std::move(old_file), std::move(patch_file), std::move(output_file),
        std::move(reply));
  } else {
    connection->remote()->PatchFileZucchini(
        std::move(old_file), std::move(patch_file), std::move(output_file),
        std::move(reply));
  }
}

}  // namespace

OutOfProcessPatcher::OutOfProcessPatcher(UpdaterScope scope) : scope_(scope) {}

OutOfProcessPatcher::~OutOfProcessPatcher() = default;

void OutOfProcessPatcher::PatchPuffPatch(bool foreground,
                                         base::File old_file,
                                         base::File patch_file,
                                         base::File output_file,
                                         PatchCompleteCallback callback) {
  Patch(scope_, Kind::kPuffin, foreground, std::move(old_file),
        std::move(patch_file), std::move(output_file), std::move(callback));
}

void OutOfProcessPatcher::PatchZucchini(bool foreground,
                                        base::File old_file,
                                        base::File patch_file,
                                        base::File output_file,
                                        PatchCompleteCallback callback) {
  Patch(scope_, Kind::kZucchini, foreground, std::move(old_file),
        std::move(patch_file), std::move(output_file), std::move(callback));
}

OutOfProcessPatcherFactory::OutOfProcessPatcherFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessPatcherFactory::~OutOfProcessPatcherFactory() = default;

std::unique_ptr<update_client::Patcher> OutOfProcessPatcherFactory::Create()
    const {
  return std::make_unique<OutOfProcessPatcher>(scope_);
}

}  // namespace updater
