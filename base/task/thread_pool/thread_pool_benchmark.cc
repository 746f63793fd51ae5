// Throughput of the pool beside the Windows thread pool doing the same work:
// many tiny tasks, and a fan-out/fan-in of blocking tasks.
#include <windows.h>

#include <atomic>
#include <memory>

#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/thread_restrictions.h"
#include "benchmark/benchmark.h"

namespace base::internal {
namespace {

constexpr int kTinyTasks = 100000;
constexpr int kBlockingTasks = 32;
constexpr TimeDelta kBlockingTime = Milliseconds(10);

// Fan-in counter: the posting thread waits until Done has run as many times as the count it was
// built with.
struct Countdown {
  explicit Countdown(int n) : remaining(n) {}
  void Done() {
    // fetch_sub returns the value before the subtraction, so 1 marks the last call. With a count
    // of 3 the calls see 3, 2 and 1, and just the third signals.
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      done.Signal();
    }
  }
  void Wait() {
    ScopedAllowBaseSyncPrimitives allow;
    done.Wait(FROM_HERE);
  }
  std::atomic<int> remaining;
  WaitableEvent done;
};

// Configured like InitializeThreadPool, but the pool stays with the benchmark and is not installed
// through ThreadPool::Set, so tasks are posted on it directly.
std::unique_ptr<ThreadPoolImpl> StartPool() {
  auto pool = std::make_unique<ThreadPoolImpl>("Benchmark");
  const int processors =
      static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
  ThreadPoolStartParams params(ForegroundMaxTasksFor(processors));
  params.worker_environment = ThreadPoolStartParams::WorkerEnvironment::kComMta;
  pool->Start(params);
  return pool;
}

// Takes ownership because the pool may be destroyed only after JoinAll.
void StopPool(std::unique_ptr<ThreadPoolImpl> pool) {
  pool->Shutdown();
  pool->JoinAll();
}

void BM_PoolTinyTasks(benchmark::State& state) {
  // Started before the measuring loop and stopped after it, so creating and joining threads is not
  // timed.
  auto pool = StartPool();
  for (auto _ : state) {
    Countdown countdown(kTinyTasks);
    for (int i = 0; i < kTinyTasks; ++i) {
      // Each post makes a sequence of its own, so the cost of creating and enqueuing one is part
      // of the result. Unretained relies on countdown.Wait() below to keep the counter in scope
      // until the tasks have counted down.
      pool->PostDelayedTask(FROM_HERE, TaskAttributes(),
                            BindOnce(&Countdown::Done, Unretained(&countdown)),
                            TimeDelta());
    }
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTinyTasks);
  StopPool(std::move(pool));
}
// The work runs on other threads, so the CPU time of the posting thread would miss most of it.
BENCHMARK(BM_PoolTinyTasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void CALLBACK TinyCallback(PTP_CALLBACK_INSTANCE, void* context) {
  static_cast<Countdown*>(context)->Done();
}

void BM_WindowsPoolTinyTasks(benchmark::State& state) {
  for (auto _ : state) {
    Countdown countdown(kTinyTasks);
    for (int i = 0; i < kTinyTasks; ++i) {
      ::TrySubmitThreadpoolCallback(&TinyCallback, &countdown, nullptr);
    }
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kTinyTasks);
}
BENCHMARK(BM_WindowsPoolTinyTasks)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 32 tasks of 10 ms are 320 ms of sleep: 8 at a time need at least 40 ms, all at once about 10 ms.
// The result therefore shows how far the pool makes up for blocked workers.
void BlockingWork(Countdown* countdown) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kWillBlock);
  PlatformThread::Sleep(kBlockingTime);
  countdown->Done();
}

void BM_PoolFanOutFanInBlocking(benchmark::State& state) {
  auto pool = StartPool();
  for (auto _ : state) {
    Countdown countdown(kBlockingTasks);
    for (int i = 0; i < kBlockingTasks; ++i) {
      pool->PostDelayedTask(FROM_HERE, TaskAttributes().MayBlock(),
                            BindOnce(&BlockingWork, Unretained(&countdown)),
                            TimeDelta());
    }
    countdown.Wait();
  }
  StopPool(std::move(pool));
}
BENCHMARK(BM_PoolFanOutFanInBlocking)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void CALLBACK BlockingCallback(PTP_CALLBACK_INSTANCE instance, void* context) {
  // The Windows pool's own hint that the callback blocks.
  ::CallbackMayRunLong(instance);
  ::Sleep(static_cast<DWORD>(kBlockingTime.InMilliseconds()));
  static_cast<Countdown*>(context)->Done();
}

void BM_WindowsPoolFanOutFanInBlocking(benchmark::State& state) {
  for (auto _ : state) {
    Countdown countdown(kBlockingTasks);
    for (int i = 0; i < kBlockingTasks; ++i) {
      ::TrySubmitThreadpoolCallback(&BlockingCallback, &countdown, nullptr);
    }
    countdown.Wait();
  }
}
BENCHMARK(BM_WindowsPoolFanOutFanInBlocking)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace base::internal
