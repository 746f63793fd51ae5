// Bytes streamed between two threads through a data pipe (64 KiB ring),
// beside the same stream through an anonymous pipe's ReadFile/WriteFile.
#include <windows.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "benchmark/benchmark.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core {
namespace {

constexpr size_t kBytesPerIteration = 8 << 20;

void BM_DataPipeStream(benchmark::State& state) {
  static const bool initialised = InitIpczDriverNode({1, 1, 0});
  CHECK(initialised);
  const SystemThunks& t = *GetSystemThunks();
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::vector<char> source(chunk, 'x');
  for (auto _ : state) {
    MojoHandle producer = 0, consumer = 0;
    CHECK_EQ(t.CreateDataPipe(nullptr, &producer, &consumer), MOJO_RESULT_OK);
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < kBytesPerIteration) {
        uint32_t n = static_cast<uint32_t>(
            std::min(chunk, kBytesPerIteration - sent));
        const MojoResult result =
            t.WriteData(producer, source.data(), &n, nullptr);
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
    writer.join();
    t.Close(producer);
    t.Close(consumer);
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}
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

}  // namespace
}  // namespace mojo::core
