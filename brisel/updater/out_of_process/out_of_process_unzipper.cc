/*
 * Extracts zip files on the calling thread and has xz files decoded by a child process. DecodeXz
 * creates one ref-counted connection and posts the launch to a new sequence, where the worker
 * starts, its pipe is bound and both open files are sent to it. The reply, a disconnect, a failed
 * step and the cancel closure all end in Done, which answers the caller for whichever comes first.
 * They all run on that one sequence, so the connection's state needs no lock.
 */
#include "brisel/updater/out_of_process/out_of_process_unzipper.h"

#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/thread_pool.h"
#include "brisel/updater/out_of_process/worker_launcher.h"
#include "components/services/unzip/public/mojom/unzipper.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "third_party/zlib/zembla/zip.h"

namespace updater {
namespace {

// One xz decoding, on its own sequence: alive while it starts the child,
// while its reply and disconnect handlers wait, and until the pipe closes.
class XzWorkerConnection
    : public base::ThreadSafeRefCounted<XzWorkerConnection> {
 public:
  XzWorkerConnection(base::FilePath output,
                     update_client::Unzipper::UnzipCompleteCallback callback)
      : output_(std::move(output)), callback_(std::move(callback)) {}

  const base::FilePath& output() const { return output_; }
  mojo::Remote<unzip::mojom::Unzipper>& remote() { return remote_; }
  void set_output_created() { output_created_ = true; }

  // Only the first result counts; later ones (a cancel after the reply, a
  // disconnect after a failure) change and delete nothing.
  void Done(bool result) {
    // A failed decoding leaves no partial output behind; a file that was
    // there before is not this decoding's to delete.
    if (!result && remote_.is_bound() && output_created_) {
      // A bound remote marks the first result. After Done(true) has reset it, a cancel calls
      // Done(false) with output_created_ still true, yet the good output stays. The deletion is a
      // separate pool task, so the callback may run before the file is gone.
      base::PostTaskOnPool(
          FROM_HERE, base::TaskAttributes().MayBlock(),
          base::BindOnce(
              [](const base::FilePath& path) { base::DeleteFile(path); },
              output_));
    }
    update_client::Unzipper::UnzipCompleteCallback callback =
        std::move(callback_);
    // An empty callback takes the place of the real one, so a second Done has something harmless
    // to run.
    callback_ = base::BindOnce([](bool) {});
    // Closes the pipe and drops the handlers waiting on it, which hold references to this object.
    remote_.reset();
    std::move(callback).Run(result);
  }

 private:
  friend class base::ThreadSafeRefCounted<XzWorkerConnection>;
  ~XzWorkerConnection() = default;

  const base::FilePath output_;
  update_client::Unzipper::UnzipCompleteCallback callback_;
  mojo::Remote<unzip::mojom::Unzipper> remote_;
  // Set only once this decoding has created the file itself, so Done can tell it from one that was
  // already there.
  bool output_created_ = false;
};

void LaunchUnzipWorker(base::SharedRef<XzWorkerConnection> connection,
                       UpdaterScope scope,
                       const base::FilePath& input) {
  const LaunchedWorker worker =
      LaunchWorker(scope, "unzip-worker", /*background=*/false,
                   "Failed to send Mojo invitation to the unzipper process.");
  if (worker.error) {
    // Nothing is bound yet, so this only reports the failure.
    connection->Done(false);
    return;
  }
  // Bound before the files are opened, so that Done on a failure below closes the pipe, and the
  // worker ends with it.
  connection->remote().Bind(mojo::PendingRemoteEndpoint(worker.pipe, 0));
  // The handler's reference and the remote inside the connection form a cycle that keeps the
  // connection alive while it waits; the reset in Done breaks it.
  connection->remote().set_disconnect_handler(
      base::BindOnce(&XzWorkerConnection::Done, connection, false));

  base::File in(input, base::File::kOpenExisting | base::File::kRead |
                           base::File::kExclusiveWrite |
                           base::File::kShareDelete |
                           base::File::kSequentialScan);
  if (!in.IsValid()) {
    VLOG(1) << "Failed to open input file.";
    connection->Done(false);
    return;
  }
  // kCreateNew makes an existing file fail the decoding instead of being overwritten. kShareDelete
  // lets Done delete the output while the worker still has it open.
  base::File out(connection->output(),
                 base::File::kCreateNew | base::File::kRead |
                     base::File::kWrite | base::File::kExclusiveWrite |
                     base::File::kShareDelete | base::File::kSequentialScan);
  if (!out.IsValid()) {
    VLOG(1) << "Failed to open output file.";
    connection->Done(false);
    return;
  }
  // Must come before the request, so that a disconnect or cancel from here on removes the partial
  // output.
  connection->set_output_created();
  connection->remote()->DecodeXz(
      std::move(in), std::move(out),
      base::BindOnce(&XzWorkerConnection::Done, connection));
}

}  // namespace

OutOfProcessUnzipper::OutOfProcessUnzipper(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipper::~OutOfProcessUnzipper() = default;

void OutOfProcessUnzipper::Unzip(const base::FilePath& zip_path,
                                 const base::FilePath& destination,
                                 UnzipCompleteCallback callback) {
  std::move(callback).Run(zip::Unzip(zip_path, destination));
}

base::OnceClosure OutOfProcessUnzipper::DecodeXz(
    const base::FilePath& input,
    const base::FilePath& output,
    UnzipCompleteCallback callback) {
  auto connection =
      base::MakeSharedRef<XzWorkerConnection>(output, std::move(callback));
  base::SharedRef<base::SequenceTaskRunner> runner =
      base::CreateSequenceTaskRunner(
          base::TaskAttributes().MayBlock().WithShutdownBehaviour(
              base::TaskShutdownBehaviour::kSkipOnShutdown));
  runner->PostTask(
      FROM_HERE, base::BindOnce(&LaunchUnzipWorker, connection, scope_, input));
  // Dropping this closure without running it cancels nothing.
  return base::BindOnce(
      [](base::SharedRef<base::SequenceTaskRunner> runner,
         base::SharedRef<XzWorkerConnection> connection) {
        // Queued behind the launch on the same sequence, so even an immediate cancel runs after
        // LaunchUnzipWorker has finished.
        runner->PostTask(FROM_HERE, base::BindOnce(&XzWorkerConnection::Done,
                                                   connection, false));
      },
      runner, connection);
}

OutOfProcessUnzipperFactory::OutOfProcessUnzipperFactory(UpdaterScope scope)
    : scope_(scope) {}

OutOfProcessUnzipperFactory::~OutOfProcessUnzipperFactory() = default;

std::unique_ptr<update_client::Unzipper> OutOfProcessUnzipperFactory::Create()
    const {
  return std::make_unique<OutOfProcessUnzipper>(scope_);
}

}  // namespace updater
