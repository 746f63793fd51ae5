// Post-and-run throughput of tiny tasks through a thread's task executor
// (task queue, sequence manager, thread controller and default pump), from
// the running thread and from four threads into the one sequence, beside a
// minimal baseline: a Lock-protected deque of closures drained by one
// thread.

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_executor.h"
#include "benchmark/benchmark.h"

namespace base {
namespace {

// Must divide evenly by kPosterThreads: 1000 / 4 gives 250 posts per thread. With 3 posters only
// 999 tasks would be posted, and a run waiting for 1000 would not end.
constexpr int kTasksPerIteration = 1000;
constexpr int kPosterThreads = 4;

void Increment(int* count) {
  ++*count;
}

// fetch_sub returns the value before the subtraction, so the task that sees 1 is the last of the
// batch and quits the loop; those that see 1000 down to 2 only count.
void CountDown(std::atomic<int>* remaining, RepeatingClosure* quit) {
  if (remaining->fetch_sub(1, std::memory_order_relaxed) == 1) {
    quit->Run();
  }
}

void BM_ExecutorPostAndRunOneThread(benchmark::State& state) {
  SingleThreadTaskExecutor executor;
  int count = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasksPerIteration; ++i) {
      executor.task_runner()->PostTask(FROM_HERE, BindOnce(&Increment, &count));
    }
    RunLoop run_loop;
    // Requested before Run, so that the loop returns once the posted tasks have run instead of
    // waiting for more.
    run_loop.QuitWhenIdle();
    run_loop.Run();
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
BENCHMARK(BM_ExecutorPostAndRunOneThread);

void BM_ExecutorPostFromFourThreads(benchmark::State& state) {
  SingleThreadTaskExecutor executor;
  SharedRef<SingleThreadTaskRunner> runner = executor.task_runner();
  for (auto _ : state) {
    std::atomic<int> remaining{kTasksPerIteration};
    RunLoop run_loop;
    RepeatingClosure quit = run_loop.MakeQuitCallback();
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosterThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kTasksPerIteration / kPosterThreads; ++i) {
          runner->PostTask(FROM_HERE, BindOnce(&CountDown, &remaining, &quit));
        }
      });
    }
    run_loop.Run();
    // The posters capture this iteration's locals by reference, so they must have ended before
    // those locals go out of scope.
    for (std::thread& poster : posters) {
      poster.join();
    }
  }
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
// Measured in wall-clock time, since part of the work is done on the poster threads and the main
// thread's CPU time would leave it out.
BENCHMARK(BM_ExecutorPostFromFourThreads)->UseRealTime();

// The baseline: one lock, one deque, one draining thread.
class LockedDeque {
 public:
  void Push(OnceClosure task) {
    AutoLock lock(lock_);
    tasks_.push_back(std::move(task));
  }
  bool RunOne() {
    OnceClosure task;
    {
      AutoLock lock(lock_);
      if (tasks_.empty()) {
        return false;
      }
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // The lock is released by now, so posters are not held up while a task runs, and a task may
    // itself call Push.
    std::move(task).Run();
    return true;
  }

 private:
  Lock lock_;
  std::deque<OnceClosure> tasks_;
};

void BM_BaselinePostAndRunOneThread(benchmark::State& state) {
  LockedDeque deque;
  int count = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTasksPerIteration; ++i) {
      deque.Push(BindOnce(&Increment, &count));
    }
    // Every push of this iteration is done, so the first false means the whole batch has run.
    while (deque.RunOne()) {
    }
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
BENCHMARK(BM_BaselinePostAndRunOneThread);

void BM_BaselinePostFromFourThreads(benchmark::State& state) {
  LockedDeque deque;
  // A plain int is enough with four posters, because the closures run only in RunOne, on this
  // thread.
  int count = 0;
  for (auto _ : state) {
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosterThreads; ++t) {
      posters.emplace_back([&] {
        for (int i = 0; i < kTasksPerIteration / kPosterThreads; ++i) {
          deque.Push(BindOnce(&Increment, &count));
        }
      });
    }
    int ran = 0;
    // Counts the tasks run rather than stopping at an empty deque, which may only mean that the
    // posters are behind; the loop then spins.
    while (ran < kTasksPerIteration) {
      if (deque.RunOne()) {
        ++ran;
      }
    }
    for (std::thread& poster : posters) {
      poster.join();
    }
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations() * kTasksPerIteration);
}
BENCHMARK(BM_BaselinePostFromFourThreads)->UseRealTime();

}  // namespace
}  // namespace base
