// The storage directory service over one directory, on a thread of its own
// as the unzip service's client serves it, for extractions in the tests.
// Each connection records the directories it was asked to create and the
// files it was asked to open, in order.
#ifndef COMPONENTS_SERVICES_UNZIP_TEST_DIRECTORY_SERVICE_THREAD_H_
#define COMPONENTS_SERVICES_UNZIP_TEST_DIRECTORY_SERVICE_THREAD_H_

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/check_op.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "components/services/storage/public/cpp/filesystem/filesystem_impl.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"

namespace unzip::test {

class DirectoryServiceThread {
 public:
  explicit DirectoryServiceThread(base::FilePath root)
      : root_(std::move(root)) {
    CHECK(thread_.Start());
  }
  ~DirectoryServiceThread() {
    // The services go on their own thread.
    base::WaitableEvent done;
    thread_.task_runner()->PostTask(
        FROM_HERE,
        base::BindOnce(
            [](DirectoryServiceThread* self, base::WaitableEvent* done) {
              self->services_.clear();
              done->Signal();
            },
            this, &done));
    done.Wait(FROM_HERE);
    thread_.Stop();
  }

  // The client end of a new connection over the root.
  mojo::PendingRemoteEndpoint Connect() {
    mojo::MojoHandle ours = 0, theirs = 0;
    CHECK_EQ(mojo::MojoCreateMessagePipe(nullptr, &ours, &theirs),
             mojo::MOJO_RESULT_OK);
    thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&DirectoryServiceThread::Serve,
                                  base::Unretained(this), theirs));
    return mojo::PendingRemoteEndpoint(ours, 0);
  }

  // "mkdir <path>" and "open <path>" (backslashes), in call order.
  std::vector<std::string> calls() {
    base::AutoLock hold(lock_);
    return calls_;
  }

 private:
  class Recording : public storage::FilesystemImpl {
   public:
    Recording(DirectoryServiceThread* owner, base::FilePath root)
        : FilesystemImpl(std::move(root), ClientKind::kUntrusted),
          owner_(owner) {}
    void CreateDirectory(const base::FilePath& path,
                         ErrorCallback callback) override {
      owner_->Record("mkdir " + path.ToUTF8());
      FilesystemImpl::CreateDirectory(path, std::move(callback));
    }
    void OpenExtendedFile(const base::FilePath& path,
                          storage::mojom::OpenMode mode,
                          storage::mojom::ReadAccess read_access,
                          storage::mojom::WriteAccess write_access,
                          storage::mojom::ExtendedFileKind kind,
                          OpenExtendedFileCallback callback) override {
      owner_->Record("open " + path.ToUTF8());
      FilesystemImpl::OpenExtendedFile(path, mode, read_access, write_access,
                                       kind, std::move(callback));
    }

   private:
    DirectoryServiceThread* const owner_;
  };

  struct Service {
    Service(DirectoryServiceThread* owner, mojo::MojoHandle pipe)
        : impl(owner, owner->root_),
          receiver(&impl, mojo::PendingReceiverEndpoint(pipe)) {}
    Recording impl;
    mojo::Receiver<storage::mojom::Directory> receiver;
  };

  void Record(std::string call) {
    std::replace(call.begin(), call.end(), '/', '\\');
    base::AutoLock hold(lock_);
    calls_.push_back(std::move(call));
  }

  // Services live until the thread stops.
  void Serve(mojo::MojoHandle pipe) {
    services_.push_back(std::make_unique<Service>(this, pipe));
  }

  const base::FilePath root_;
  base::Thread thread_{"directory"};
  std::vector<std::unique_ptr<Service>> services_;
  base::Lock lock_;
  std::vector<std::string> calls_;
};

}  // namespace unzip::test

#endif  // COMPONENTS_SERVICES_UNZIP_TEST_DIRECTORY_SERVICE_THREAD_H_
