// End to end: a `Thread` runs a sequence manager on its own pump, takes
// tasks from other threads and replies through PostTaskAndReply.

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump_win.h"
#include "base/run_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/sequence_manager/thread_controller_test_support.h"
#include "base/task/task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/thread.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using sequence_manager::test::PumpedSequence;

// Posts of different threads may interleave freely, but those of one thread must keep their order.
// Each poster therefore fills its own list, which must end up holding 0 to 499 in sequence.
TEST(ThreadExecutorTest, RunsTasksFromManyPostersInOrderPerPoster) {
  constexpr int kPosters = 4;
  constexpr int kTasksPerPoster = 500;
  Thread thread("ExecutorThread");
  ASSERT_TRUE(thread.Start());
  auto runner = thread.task_runner();
  ASSERT_TRUE(runner);

  // Touched only on the executor's thread.
  std::vector<std::vector<int>> seen(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    // `p` is copied because the loop changes it while the threads run; the rest is captured by
    // reference and outlives the joins.
    posters.emplace_back([&, p] {
      for (int i = 0; i < kTasksPerPoster; ++i) {
        runner->PostTask(FROM_HERE,
                         BindOnce([](std::vector<int>* list,
                                     int value) { list->push_back(value); },
                                  Unretained(&seen[p]), i));
      }
    });
  }
  // Joined before the stop, since a post made after it could miss the run and leave a list short.
  for (std::thread& poster : posters)
    poster.join();
  // Every task posted before the stop runs first.
  thread.Stop();

  // The executor's thread has ended, so the lists can be read here without a lock.
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kTasksPerPoster));
    for (int i = 0; i < kTasksPerPoster; ++i)
      EXPECT_EQ(seen[p][i], i);
  }
}

TEST(ThreadExecutorTest, TaskRunsOnTheThreadWithItsRunnerCurrent) {
  Thread thread("ExecutorThread");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done;
  // Both results start at values that fail the checks, so a pass shows that the task wrote them.
  PlatformThreadId ran_on = kInvalidThreadId;
  bool runner_current = false;
  auto runner = thread.task_runner();
  runner->PostTask(
      FROM_HERE,
      BindOnce(
          [](SingleThreadTaskRunner* runner, PlatformThreadId* ran_on,
             bool* runner_current, WaitableEvent* done) {
            *ran_on = PlatformThread::CurrentThreadId();
            *runner_current = CurrentSingleThreadTaskRunner().get() == runner;
            // Signalled last: the waiting test then reads the results, and may leave the scope
            // that holds them.
            done->Signal();
          },
          Unretained(runner.get()), Unretained(&ran_on),
          Unretained(&runner_current), Unretained(&done)));
  done.Wait(FROM_HERE);
  EXPECT_EQ(ran_on, thread.GetThreadId());
  EXPECT_TRUE(runner_current);
  // Asked from the test thread, which is not the runner's.
  EXPECT_FALSE(runner->BelongsToCurrentThread());
}

TEST(ThreadExecutorTest, PostTaskAndReplyRepliesOnThePostingSequence) {
  // Gives the test thread a sequence of its own, which the reply needs as its destination and the
  // run loop needs to run.
  PumpedSequence main_sequence;
  Thread thread("ExecutorThread");
  ASSERT_TRUE(thread.Start());

  std::vector<std::string> steps;
  // `steps` is written on both threads.
  Lock steps_lock;
  PlatformThreadId task_thread = kInvalidThreadId;
  PlatformThreadId reply_thread = kInvalidThreadId;
  RunLoop run_loop;
  ASSERT_TRUE(thread.task_runner()->PostTaskAndReply(
      FROM_HERE,
      BindOnce(
          [](PlatformThreadId* task_thread, std::vector<std::string>* steps,
             Lock* lock) {
            *task_thread = PlatformThread::CurrentThreadId();
            AutoLock hold(*lock);
            steps->push_back("task");
          },
          Unretained(&task_thread), Unretained(&steps),
          Unretained(&steps_lock)),
      BindOnce(
          [](PlatformThreadId* reply_thread, std::vector<std::string>* steps,
             Lock* lock, RunLoop* run_loop) {
            *reply_thread = PlatformThread::CurrentThreadId();
            {
              AutoLock hold(*lock);
              steps->push_back("reply");
            }
            // Quits outside the lock's scope. The reply can run only once this thread pumps, so
            // posting before `Run` cannot lose the quit.
            run_loop->Quit();
          },
          Unretained(&reply_thread), Unretained(&steps),
          Unretained(&steps_lock), Unretained(&run_loop))));
  run_loop.Run(FROM_HERE);

  EXPECT_EQ(task_thread, thread.GetThreadId());
  EXPECT_EQ(reply_thread, PlatformThread::CurrentThreadId());
  EXPECT_EQ(steps, (std::vector<std::string>{"task", "reply"}));
  thread.Stop();
}

TEST(ThreadExecutorTest, DelayedTaskRunsNotBeforeItsTime) {
  Thread thread("ExecutorThread");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done;
  TimeTicks ran_at;
  // Read before the post, so the delay starts no earlier than this and 40 ms is a true lower
  // bound. No upper bound is checked, as a busy machine may run the task late.
  const TimeTicks posted_at = TimeTicks::Now();
  thread.task_runner()->PostDelayedTask(
      FROM_HERE,
      BindOnce(
          [](TimeTicks* ran_at, WaitableEvent* done) {
            *ran_at = TimeTicks::Now();
            done->Signal();
          },
          Unretained(&ran_at), Unretained(&done)),
      Milliseconds(40));
  done.Wait(FROM_HERE);
  EXPECT_GE(ran_at - posted_at, Milliseconds(40));
}

// Completes one overlapped read on the thread it was registered on.
class ReadOnce : public IOHandler {
 public:
  explicit ReadOnce(WaitableEvent* done) : IOHandler(FROM_HERE), done_(done) {}

  // Runs on the thread that registered the handle. `bytes` bounds the copy because the buffer
  // holds no terminator of its own, and the signal comes last so that the test sees every field
  // filled.
  void OnIOCompleted(OVERLAPPED* context, DWORD bytes, DWORD error) override {
    completed_on = PlatformThread::CurrentThreadId();
    data.assign(buffer, bytes);
    completion_error = error;
    done_->Signal();
  }

  // The system writes to the context and the buffer until the read completes, so both are members
  // and the object must outlive the read.
  IOContext context;
  char buffer[16] = {};
  std::string data;
  // Starts nonzero, so the expected 0 can only come from a completion.
  DWORD completion_error = 0xdeadbeef;
  PlatformThreadId completed_on = kInvalidThreadId;

 private:
  WaitableEvent* const done_;
};

TEST(ThreadExecutorTest, IoThreadDispatchesCompletionsOfHandlesItRegistered) {
  Thread thread("IoThread");
  ASSERT_TRUE(
      thread.StartWithOptions(Thread::Options(MessagePumpType::kIo, 0)));

  // The process id keeps test processes running side by side from claiming the same pipe name.
  const std::wstring name = L"\\\\.\\pipe\\thread_executor_unittest." +
                            std::to_wstring(::GetCurrentProcessId());
  // Overlapped mode lets the read stay pending and complete through the pump.
  win::ScopedHandle server(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(server.IsValid());
  // Opened before the read is issued: reading a pipe end that no client has opened fails at once.
  win::ScopedHandle client(::CreateFileW(name.c_str(), GENERIC_WRITE, 0,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(client.IsValid());

  WaitableEvent done;
  ReadOnce reader(&done);
  bool registered = false;
  WaitableEvent read_started;
  // Registration applies to the current thread, so it is done in a task there, and before the read
  // so that the completion has somewhere to go. The result of `ReadFile` is not looked at, since a
  // pending read also returns false.
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](HANDLE pipe, ReadOnce* reader, bool* registered,
                        WaitableEvent* read_started) {
                       *registered =
                           RegisterIOHandlerOnCurrentThread(pipe, reader);
                       ::ReadFile(pipe, reader->buffer, sizeof(reader->buffer),
                                  nullptr, &reader->context.overlapped);
                       read_started->Signal();
                     },
                     server.Get(), Unretained(&reader), Unretained(&registered),
                     Unretained(&read_started)));
  read_started.Wait(FROM_HERE);
  ASSERT_TRUE(registered);
  DWORD written = 0;
  // Completes the pending read with 4 bytes although the buffer takes 16; a byte pipe does not
  // wait for the rest.
  ASSERT_TRUE(::WriteFile(client.Get(), "ping", 4, &written, nullptr));
  done.Wait(FROM_HERE);

  EXPECT_EQ(reader.data, "ping");
  EXPECT_EQ(reader.completion_error, 0u);
  EXPECT_EQ(reader.completed_on, thread.GetThreadId());
  // `reader` and the pipe handles are destroyed before `thread`, so the thread is ended here while
  // they still exist.
  thread.Stop();
}

TEST(ThreadExecutorTest, DefaultPumpThreadHasNoIoRegistration) {
  Thread thread("DefaultThread");
  ASSERT_TRUE(thread.Start());
  WaitableEvent done;
  // Starts true, so the expected false must have been written by the task.
  bool registered = true;
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce(
                     [](bool* registered, WaitableEvent* done) {
                       *registered = RegisterIOHandlerOnCurrentThread(
                           INVALID_HANDLE_VALUE, nullptr);
                       done->Signal();
                     },
                     Unretained(&registered), Unretained(&done)));
  done.Wait(FROM_HERE);
  EXPECT_FALSE(registered);
}

// The task is posted ahead of both stop requests and must still run, exactly once. `Stop` must
// then cope with a stop already asked for and leave the thread joined.
TEST(ThreadExecutorTest, StopSoonTwiceStopsOnce) {
  Thread thread("ExecutorThread");
  ASSERT_TRUE(thread.Start());
  int ran = 0;
  thread.task_runner()->PostTask(
      FROM_HERE, BindOnce([](int* ran) { ++*ran; }, Unretained(&ran)));
  thread.StopSoon();
  thread.StopSoon();
  thread.Stop();
  // Read after the join, so a plain int is enough.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(thread.state(), Thread::ThreadState::kJoined);
}

}  // namespace
}  // namespace base
