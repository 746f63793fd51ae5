// Bytes streamed between two threads through a data pipe (64 KiB ring),
// beside the same stream through an anonymous pipe's ReadFile/WriteFile,
// and through a data pipe whose consumer went to another process
// (scripted_test_child.exe, which checks every byte).
#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/threading/thread.h"
#include "benchmark/benchmark.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/system_thunks.h"
#include "mojo/core/test/portal_script.h"
#include "mojo/core/test/scripted_child.h"
#include "mojo/core/test/wait_for_signals.h"

namespace mojo::core {
namespace {

// 8 MiB, or 8388608 bytes. Both chunk sizes divide it evenly, into 2048 chunks of 4096 or 128 of
// 65536, which the raw pipe writer relies on because it does not shorten its last write.
constexpr size_t kBytesPerIteration = 8 << 20;

// The static makes the node start once, however many benchmarks and repeated runs call this.
const SystemThunks& InitNode() {
  static const bool initialised = InitIpczDriverNode({1, 1, 0});
  CHECK(initialised);
  return *GetSystemThunks();
}

void BM_DataPipeStream(benchmark::State& state) {
  const SystemThunks& t = InitNode();
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> source(chunk, 'x');
  for (auto _ : state) {
    MojoHandle producer = 0, consumer = 0;
    CHECK_EQ(t.CreateDataPipe(nullptr, &producer, &consumer), MOJO_RESULT_OK);
    // The writer needs its own thread: the stream is far larger than the pipe, so it can finish
    // only while this thread keeps reading.
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < kBytesPerIteration) {
        // `n` carries the size asked for in and the size written out. A write may take less than
        // the chunk, so progress is counted from `n`, and it is set afresh on each pass.
        uint32_t n = static_cast<uint32_t>(
            std::min(chunk, kBytesPerIteration - sent));
        const MojoResult result =
            t.WriteData(producer, source.data(), &n, nullptr);
        // A full pipe is polled with a yield instead of a trap, so the figure includes no
        // signalling cost.
        if (result == MOJO_RESULT_SHOULD_WAIT) {
          std::this_thread::yield();
          continue;
        }
        CHECK_EQ(result, MOJO_RESULT_OK);
        sent += n;
      }
    });
    std::vector<char> sink(chunk);
    size_t received = 0;
    while (received < kBytesPerIteration) {
      uint32_t n = static_cast<uint32_t>(chunk);
      const MojoResult result = t.ReadData(consumer, nullptr, sink.data(), &n);
      if (result == MOJO_RESULT_SHOULD_WAIT) {
        std::this_thread::yield();
        continue;
      }
      CHECK_EQ(result, MOJO_RESULT_OK);
      received += n;
    }
    // Join before closing, as the writer uses `producer` and locals of this iteration by
    // reference.
    writer.join();
    t.Close(producer);
    t.Close(consumer);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
// Half the work runs on a second thread, so the rate is taken from wall time, not from this
// thread's CPU time.
BENCHMARK(BM_DataPipeStream)->Arg(4096)->Arg(65536)->UseRealTime();

void BM_RawPipeStream(benchmark::State& state) {
  const DWORD chunk = static_cast<DWORD>(state.range(0));
  std::vector<char> source(chunk, 'x');
  for (auto _ : state) {
    HANDLE read = nullptr, write = nullptr;
    CHECK(::CreatePipe(&read, &write, nullptr, 65536));
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < kBytesPerIteration) {
        DWORD n = 0;
        // This call blocks while the pipe is full, so unlike the data pipe loop there is no retry.
        CHECK(::WriteFile(write, source.data(), chunk, &n, nullptr));
        sent += n;
      }
    });
    std::vector<char> sink(chunk);
    size_t received = 0;
    while (received < kBytesPerIteration) {
      DWORD n = 0;
      CHECK(::ReadFile(read, sink.data(), chunk, &n, nullptr));
      received += n;
    }
    writer.join();
    ::CloseHandle(read);
    ::CloseHandle(write);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
BENCHMARK(BM_RawPipeStream)->Arg(4096)->Arg(65536)->UseRealTime();

// The producer stays here; the consumer is sent to the worker over its
// command pipe for each iteration. Both ends wait on traps.
void BM_DataPipeStreamToChild(benchmark::State& state) {
  const SystemThunks& t = InitNode();
  // Set before the worker starts and put back at the end, so benchmarks that run later do not
  // inherit it.
  SetFrameCipherOnForTesting(false);
  base::Thread io("ipc!");
  CHECK(io.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)));
  SetIoTaskRunner(io.task_runner());
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kSeed = 5;
  // The whole stream is prepared outside the timed loop. Each byte depends on its position and the
  // seed, which lets the worker check the data without a copy of it.
  std::vector<uint8_t> source(kBytesPerIteration);
  for (size_t i = 0; i < source.size(); ++i)
    source[i] = test::PatternByte(i, kSeed);
  {
    // The inner scope destroys the worker before the I/O thread is stopped below.
    test::ScriptedChild worker(t);
    CHECK(worker.Start());
    const std::string read =
        "read c " + std::to_string(kBytesPerIteration) + " " +
        std::to_string(kSeed);
    for (auto _ : state) {
      const DataPipeOptions options = {sizeof(options), 0, 1,
                                       kDefaultDataPipeCapacity};
      MojoHandle producer = 0, consumer = 0;
      CHECK_EQ(t.CreateDataPipe(&options, &producer, &consumer),
               MOJO_RESULT_OK);
      // The consumer handle leaves with this message, so afterwards just `producer` is closed
      // here.
      CHECK_EQ(worker.Run(test::ScriptMessage{"take c", {consumer}}).text,
               "ok");
      // Sent without waiting for the answer, which comes only after the worker has read
      // everything. Waiting here would hang, as no byte has been written yet.
      CHECK(worker.Send({read, {}}));
      size_t sent = 0;
      while (sent < kBytesPerIteration) {
        uint32_t n = static_cast<uint32_t>(
            std::min<size_t>(chunk, kBytesPerIteration - sent));
        const MojoResult result =
            t.WriteData(producer, source.data() + sent, &n, nullptr);
        if (result == MOJO_RESULT_SHOULD_WAIT) {
          CHECK(test::WaitForSignals(t, producer, MOJO_SIGNAL_WRITABLE));
          continue;
        }
        CHECK_EQ(result, MOJO_RESULT_OK);
        sent += n;
      }
      // Collects the answer to the earlier read command. It must be taken before the next `Run`,
      // or that call would get this reply instead of its own.
      CHECK_EQ(worker.Reply().text, "ok");
      CHECK_EQ(worker.Run("close c"), "ok");
      t.Close(producer);
    }
    CHECK_EQ(worker.Finish(), 0);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
  // The task runner is withdrawn before its thread stops, so no new work is directed to a stopped
  // thread.
  SetIoTaskRunner(std::nullopt);
  io.Stop();
  SetFrameCipherOnForTesting(std::nullopt);
}
BENCHMARK(BM_DataPipeStreamToChild)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
}  // namespace mojo::core
