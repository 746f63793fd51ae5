// One-byte messages through a message pipe between two threads, beside the
// same traffic through a Lock-protected queue between two threads.
#include <atomic>
#include <deque>
#include <thread>

#include "base/check.h"
#include "base/synchronization/lock.h"
#include "benchmark/benchmark.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core {
namespace {

constexpr int64_t kBatch = 1000;

// One reader thread for the whole run; each iteration writes a batch and
// waits until the reader has taken all of it.
template <typename TryRead>
class Reader {
 public:
  explicit Reader(TryRead try_read)
      : try_read_(try_read), thread_([this] { Run(); }) {}
  // The join returns once the current try_read_ call ends. What that callable captured must still
  // be alive then, which is why the benchmarks end the Reader's block before they close handles or
  // return.
  ~Reader() {
    stop_ = true;
    thread_.join();
  }
  // The total counts from construction, not per batch, as received_ is never reset: the third
  // batch waits for 3000. The acquire load pairs with the release add in Run.
  void WaitFor(int64_t total) {
    while (received_.load(std::memory_order_acquire) < total)
      std::this_thread::yield();
  }

 private:
  void Run() {
    while (!stop_.load(std::memory_order_relaxed)) {
      if (try_read_())
        received_.fetch_add(1, std::memory_order_release);
    }
  }

  TryRead try_read_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> received_{0};
  // Declared last, so that the other members are initialised before Run starts reading them on the
  // new thread.
  std::thread thread_;
};

void BM_MessagePipeOneByteMessages(benchmark::State& state) {
  // The library may call this function several times to settle the iteration count; the static
  // runs the initialisation once.
  static const bool initialised = InitIpczDriverNode({1, 1, 0});
  CHECK(initialised);
  const SystemThunks& t = *GetSystemThunks();
  MojoHandle a = 0, b = 0;
  t.CreateMessagePipe(nullptr, &a, &b);
  const OptionsHeader commit = {sizeof(commit),
                                MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE};
  int64_t sent = 0;
  {
    auto try_read = [&] {
      MojoMessageHandle message = 0;
      if (t.ReadMessage(b, nullptr, &message) != MOJO_RESULT_OK)
        return false;
      t.DestroyMessage(message);
      return true;
    };
    Reader<decltype(try_read)> reader(try_read);
    for (auto _ : state) {
      for (int64_t i = 0; i < kBatch; ++i) {
        MojoMessageHandle message = 0;
        t.CreateMessage(nullptr, &message);
        void* buffer = nullptr;
        // One byte is reserved and the size committed in the same call; the byte itself is written
        // afterwards through buffer.
        t.AppendMessageData(message, 1, nullptr, 0, &commit, &buffer, nullptr);
        *static_cast<char*>(buffer) = 'x';
        t.WriteMessage(a, message, nullptr);
      }
      sent += kBatch;
      reader.WaitFor(sent);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  t.Close(a);
  t.Close(b);
}
// Much of the work happens on the reader thread, which the default CPU time of the benchmark
// thread would leave out.
BENCHMARK(BM_MessagePipeOneByteMessages)->UseRealTime();

// The cost of one core call on its own: every call looks its handle up.
void BM_QueryHandleSignals(benchmark::State& state) {
  static const bool initialised = InitIpczDriverNode({1, 1, 0});
  CHECK(initialised);
  const SystemThunks& t = *GetSystemThunks();
  MojoHandle a = 0, b = 0;
  t.CreateMessagePipe(nullptr, &a, &b);
  SignalsState signals = {};
  for (auto _ : state) {
    t.QuerySignals(a, &signals);
    benchmark::DoNotOptimize(signals);
  }
  state.SetItemsProcessed(state.iterations());
  t.Close(a);
  t.Close(b);
}
BENCHMARK(BM_QueryHandleSignals);

void BM_LockedQueueOneByteMessages(benchmark::State& state) {
  base::Lock lock;
  std::deque<char> queue;
  int64_t sent = 0;
  {
    auto try_read = [&] {
      // The empty check and the pop share one lock hold, as the writer pushes from another thread.
      base::AutoLock hold(lock);
      if (queue.empty())
        return false;
      benchmark::DoNotOptimize(queue.front());
      queue.pop_front();
      return true;
    };
    Reader<decltype(try_read)> reader(try_read);
    for (auto _ : state) {
      for (int64_t i = 0; i < kBatch; ++i) {
        // Taken anew for each byte, so the reader can get in between two pushes of a batch.
        base::AutoLock hold(lock);
        queue.push_back('x');
      }
      sent += kBatch;
      reader.WaitFor(sent);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LockedQueueOneByteMessages)->UseRealTime();

}  // namespace
}  // namespace mojo::core
