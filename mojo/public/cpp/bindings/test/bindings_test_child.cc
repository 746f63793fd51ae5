// A worker process for the bindings tests and benchmark: a non-broker node
// that accepts the invitation sent to it on the named pipe PIPE and, on the
// attached pipe,
//   echo: serves EchoService through a Receiver until its peer goes;
//   raw:  writes every message it reads back unchanged.
// Exits 0 once its peer closes.
//   bindings_test_child.exe echo|raw PIPE
//   bindings_test_child.exe end PID CODE   (how a worker is ended)
#include <windows.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/end_process.h"
#include "base/threading/thread.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/invited_child.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo::test {
namespace {

class EchoServiceImpl : public EchoService {
 public:
  EchoServiceImpl(MojoHandle pipe, base::OnceClosure done)
      : receiver_(this, PendingReceiverEndpoint(pipe)), done_(std::move(done)) {
    receiver_.set_disconnect_handler(
        base::BindOnce(&EchoServiceImpl::Finish, base::Unretained(this)));
  }

  void Echo(std::vector<uint8_t> data, EchoCallback callback) override {
    std::move(callback).Run(std::move(data));
  }
  void EchoSync(std::vector<uint8_t> data, EchoCallback callback) override {
    std::move(callback).Run(std::move(data));
  }
  void Notify(uint32_t value) override { last_value_ = value; }
  void DropReply(base::OnceClosure callback) override {}
  // Calls back into the parent, synchronously, while the parent waits.
  void SyncCallBack(uint32_t depth, SyncCallBackCallback callback) override {
    uint32_t result = 0;
    if (depth > 0 && peer_.is_bound() &&
        peer_->SyncCallBack(depth - 1, &result)) {
      ++result;
    }
    std::move(callback).Run(result);
  }
  void SetPeer(MojoHandle peer) override {
    peer_.Bind(PendingRemoteEndpoint(peer, 0));
  }
  // The notice is written on the I/O thread: this process stays until its
  // peer has read it and closes the pipe it sent with SetPeer, if any.
  void CloseWithReason(uint32_t reason, std::string description) override {
    receiver_.ResetWithReason(reason, description);
    if (peer_.is_bound()) {
      peer_.set_disconnect_handler(
          base::BindOnce(&EchoServiceImpl::Finish, base::Unretained(this)));
    } else {
      Finish();
    }
  }

 private:
  void Finish() {
    if (done_)
      std::move(done_).Run();
  }

  Receiver<EchoService> receiver_;
  Remote<EchoService> peer_;
  uint32_t last_value_ = 0;
  base::OnceClosure done_;
};

int RunEcho(MojoHandle pipe) {
  base::SingleThreadTaskExecutor executor;
  base::RunLoop loop;
  EchoServiceImpl impl(pipe, loop.MakeQuitCallback());
  loop.Run();
  return 0;
}

int RunRaw(MojoHandle pipe) {
  for (;;) {
    if (Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE) != MOJO_RESULT_OK)
      break;
    MojoMessageHandle message = 0;
    if (MojoReadMessage(pipe, nullptr, &message) != MOJO_RESULT_OK)
      break;
    void* data = nullptr;
    uint32_t size = 0;
    MojoGetMessageData(message, nullptr, &data, &size, nullptr, nullptr);
    std::vector<uint8_t> bytes(static_cast<uint8_t*>(data),
                               static_cast<uint8_t*>(data) + size);
    MojoDestroyMessage(message);
    MojoMessageHandle reply = 0;
    MojoCreateMessage(nullptr, &reply);
    void* buffer = nullptr;
    const MojoOptions commit = {sizeof(MojoOptions),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
    MojoAppendMessageData(reply, size, nullptr, 0, &commit, &buffer, nullptr);
    if (size)
      memcpy(buffer, bytes.data(), size);
    if (MojoWriteMessage(pipe, reply, nullptr) != MOJO_RESULT_OK) {
      MojoDestroyMessage(reply);
      break;
    }
  }
  return 0;
}

int Run(const std::wstring& mode, const std::wstring& name) {
  base::Thread io("ipc!");
  MojoHandle pipe = 0;
  if (const int failed = core::test::AcceptInvitationOnPipe(name, io, &pipe))
    base::test::EndThisProcessFromAnother(failed);
  MojoSetSystemThunks(core::GetSystemThunks());
  const int exit_code = mode == L"echo" ? RunEcho(pipe) : RunRaw(pipe);
  if (mode != L"echo")
    MojoClose(pipe);
  base::test::EndThisProcessFromAnother(exit_code);
}

}  // namespace
}  // namespace mojo::test

int wmain(int argc, wchar_t** argv) {
  if (const int ended = base::test::EndProcessIfAsked(argc, argv); ended >= 0) {
    return ended;
  }
  if (argc != 3)
    return 90;
  return mojo::test::Run(argv[1], argv[2]);
}
