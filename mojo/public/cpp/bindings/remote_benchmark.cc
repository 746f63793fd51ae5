// Round trips to another process through a Remote and a Receiver, beside
// the bare message pipe under them, with payloads of 64 bytes and 64 KiB;
// and a sync call beside the same call made asynchronously.
#include <string.h>

#include <optional>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "benchmark/benchmark.h"
#include "mojo/core/init_mojo_core.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/echo_service.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"
#include "mojo/public/cpp/system/wait.h"

namespace mojo {
namespace {

// The node, its I/O thread and a worker serving `mode` on one pipe.
class Worker {
 public:
  explicit Worker(const wchar_t* mode) {
    // A function-local static, so the first Worker sets up the core and later ones in this process
    // reuse it.
    static const bool initialised = [] {
      core::MojoCoreConfiguration configuration;
      configuration.is_broker_process = true;
      core::InitMojoCore(configuration);
      return true;
    }();
    (void)initialised;
    pipe_ = process_.Start(L"bindings_test_child.exe", mode);
    CHECK(pipe_);
  }
  ~Worker() {
    // The worker serves until its pipe closes, so closing has to come before the wait.
    Close();
    process_.WaitForExit();
  }

  // Whoever takes the pipe must close it before the Worker is destroyed, as Close then has nothing
  // to close.
  MojoHandle TakePipe() { return std::exchange(pipe_, 0); }
  MojoHandle pipe() const { return pipe_; }
  void Close() {
    if (pipe_)
      MojoClose(std::exchange(pipe_, 0));
  }

 private:
  test::WorkerProcess process_;
  MojoHandle pipe_ = 0;
};

void BM_RemoteRoundTrip(benchmark::State& state) {
  // Comes first because binding the Remote takes the current sequence's task runner, which the
  // executor provides.
  base::SingleThreadTaskExecutor executor;
  Worker worker(L"echo");
  std::optional<Remote<test::EchoService>> remote(
      std::in_place, PendingRemoteEndpoint(worker.TakePipe(), 0));
  const std::vector<uint8_t> data(state.range(0), 'r');
  for (auto _ : state) {
    // A loop can run only once, so each iteration makes its own. The callback may hold its address
    // because Run returns only after the reply quits it.
    base::RunLoop loop;
    size_t echoed = 0;
    (*remote)->Echo(data, base::BindOnce(
                              [](size_t* echoed, base::RunLoop* loop,
                                 std::vector<uint8_t> got) {
                                *echoed = got.size();
                                loop->Quit();
                              },
                              &echoed, &loop));
    loop.Run();
    CHECK_EQ(echoed, data.size());
  }
  state.SetItemsProcessed(state.iterations());
  // Payload bytes count in both directions: 1000 iterations of 64 bytes give 2 * 1000 * 64 =
  // 128000.
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
  // Closes the pipe before the Worker's destructor waits for the process.
  remote.reset();
}
// Real time is measured because this thread's CPU time would leave out the worker's share and the
// waiting.
BENCHMARK(BM_RemoteRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

void BM_RemoteSyncCall(benchmark::State& state) {
  base::SingleThreadTaskExecutor executor;
  Worker worker(L"echo");
  std::optional<Remote<test::EchoService>> remote(
      std::in_place, PendingRemoteEndpoint(worker.TakePipe(), 0));
  const std::vector<uint8_t> data(state.range(0), 's');
  std::vector<uint8_t> out;
  for (auto _ : state) {
    // Blocks until the reply is in `out`, so no RunLoop is needed; false would mean the call ended
    // without one.
    CHECK((*remote)->EchoSync(data, &out));
    CHECK_EQ(out.size(), data.size());
  }
  state.SetItemsProcessed(state.iterations());
  remote.reset();
}
BENCHMARK(BM_RemoteSyncCall)->Arg(64)->UseRealTime();

// The same bytes as the Echo request, written and read with the system
// calls alone.
void BM_BareMessagePipeRoundTrip(benchmark::State& state) {
  Worker worker(L"raw");
  // Borrowed: the Worker still has the handle and closes it.
  const MojoHandle pipe = worker.pipe();
  const std::vector<uint8_t> block(state.range(0) + 80, 'b');
  const MojoOptions commit = {sizeof(MojoOptions),
                              MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  for (auto _ : state) {
    MojoMessageHandle message = 0;
    MojoCreateMessage(nullptr, &message);
    void* buffer = nullptr;
    MojoAppendMessageData(message, static_cast<uint32_t>(block.size()), nullptr,
                          0, &commit, &buffer, nullptr);
    memcpy(buffer, block.data(), block.size());
    // A successful write consumes the message, which is why only the reply is destroyed below.
    CHECK_EQ(MojoWriteMessage(pipe, message, nullptr), MOJO_RESULT_OK);
    // Reading does not block: on an empty pipe it would return MOJO_RESULT_SHOULD_WAIT, so the
    // signal is awaited first.
    CHECK_EQ(Wait(pipe, MOJO_HANDLE_SIGNAL_READABLE), MOJO_RESULT_OK);
    MojoMessageHandle reply = 0;
    CHECK_EQ(MojoReadMessage(pipe, nullptr, &reply), MOJO_RESULT_OK);
    void* data = nullptr;
    uint32_t size = 0;
    MojoGetMessageData(reply, nullptr, &data, &size, nullptr, nullptr);
    CHECK_EQ(size, block.size());
    MojoDestroyMessage(reply);
  }
  state.SetItemsProcessed(state.iterations());
  // Leaves out the 80 extra bytes, to compare with BM_RemoteRoundTrip: for a range of 64, 144
  // bytes go each way but 128 are counted per round trip.
  state.SetBytesProcessed(2 * state.iterations() * state.range(0));
  worker.Close();
}
BENCHMARK(BM_BareMessagePipeRoundTrip)->Arg(64)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace mojo
