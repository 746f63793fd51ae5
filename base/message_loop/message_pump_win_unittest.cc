/*
 * Checks the wait-time rounding, the completion-port pump and the UI pump against real pipes,
 * jobs, windows and timers. The pumps run on the test's own thread with a recording delegate whose
 * hooks get the call number, so a test can post work in one call and quit in a later one. Some UI
 * tests enter a native message loop from inside DoWork, where the next DoWork has to come through
 * a message to the pump's window. Others skip Run and look at the queue and the timer state
 * directly.
 */
#include "base/message_loop/message_pump_win.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "base/message_loop/message_pump_test_support.h"
#include "base/test/launch_with_retry.h"
#include "base/time/time.h"
#include "base/win/message_window.h"
#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using test::NoWork;
using test::RecordingPumpDelegate;

struct TimeoutCase {
  int64_t delay_us;
  DWORD expected_ms;
};

TEST(TimeoutMsUntilTest, RoundsUpAndClampsToTheWaitRange) {
  // A nonzero `now` is needed, since a null one would make the function read the clock. One second
  // also leaves room for the -5000 row, whose run time is 995,000 µs.
  const TimeTicks now = TimeTicks() + TimeDelta::FromMicroseconds(1'000'000);
  const TimeoutCase cases[] = {
      {2200, 3},
      {3000, 3},
      {1, 1},
      {0, 0},
      {-5000, 0},
      {int64_t{0xFFFFFFFF} * 1000, INFINITE},
      {int64_t{0x1'0000'0000} * 1000, INFINITE},
  };
  // 2200 µs must give 3 ms, because 2 would wake the loop before the task is due. 0xFFFFFFFF ms
  // equals INFINITE itself, and one more would wrap to 0 in a DWORD.
  for (const TimeoutCase& c : cases) {
    EXPECT_EQ(
        TimeoutMsUntil(now + TimeDelta::FromMicroseconds(c.delay_us), now),
        c.expected_ms)
        << c.delay_us;
  }
  EXPECT_EQ(TimeoutMsUntil(TimeTicks::Max(), now), INFINITE);
}

// I/O completion-port pump.

TEST(MessagePumpForCompletionPortTest, TwoScheduleWorkCallsPostOnePacket) {
  MessagePumpForCompletionPort pump;
  RecordingPumpDelegate delegate;
  // Call 1 asks twice but leaves one packet, which brings call 2; that posts the packet for call
  // 3, which posts nothing. A second packet from call 1 would raise the count above 3.
  delegate.on_do_work = [&](int call) {
    if (call == 1) {
      pump.ScheduleWork();
      pump.ScheduleWork();
    } else if (call == 2) {
      // The packet was taken, so this posts again.
      pump.ScheduleWork();
    }
    return NoWork();
  };
  delegate.on_idle_work = [&](int) { pump.Quit(); };
  pump.Run(&delegate);
  // One packet after the first DoWork, one after the second.
  EXPECT_EQ(delegate.do_work_calls, 3);
}

// Reads one overlapped chunk from a pipe and records its completion.
class PipeReader : public IOHandler {
 public:
  explicit PipeReader(MessagePumpForCompletionPort* pump)
      : IOHandler(FROM_HERE), pump_(pump) {}

  // True when the read has begun: ERROR_IO_PENDING means that it finishes later. Until then the
  // buffer and the context are in use, so this object must stay in place.
  bool StartRead(HANDLE pipe) {
    const BOOL ok = ::ReadFile(pipe, buffer_, sizeof(buffer_), nullptr,
                               &context_.overlapped);
    return ok || ::GetLastError() == ERROR_IO_PENDING;
  }

  void OnIOCompleted(OVERLAPPED* context,
                     DWORD bytes_transferred,
                     DWORD error) override {
    completed_context = context;
    bytes = bytes_transferred;
    completion_error = error;
    pump_->Quit();
  }

  OVERLAPPED* expected_context() { return &context_.overlapped; }
  std::string data() const { return std::string(buffer_, bytes); }

  OVERLAPPED* completed_context = nullptr;
  DWORD bytes = 0;
  DWORD completion_error = 0xdeadbeef;

 private:
  MessagePumpForCompletionPort* const pump_;
  IOContext context_;
  char buffer_[64] = {};
};

struct PipePair {
  win::ScopedHandle server;
  win::ScopedHandle client;
};

// The server end comes first, since opening the client needs an existing pipe. Only the server is
// overlapped; writes on the client block. Callers must check both handles with IsValid.
PipePair MakePipe() {
  const std::wstring name = L"\\\\.\\pipe\\message_pump_win_unittest." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(::GetTickCount64());
  PipePair pair;
  pair.server.Set(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0,
      nullptr));
  pair.client.Set(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  return pair;
}

// A pump with a pipe whose server end it watches and a read pending on it.
class PipeReadTest : public testing::Test {
 protected:
  void SetUp() override {
    pipe_ = MakePipe();
    ASSERT_TRUE(pipe_.server.IsValid());
    ASSERT_TRUE(pipe_.client.IsValid());
    // The handle joins the port before the read starts, otherwise the completion would not be
    // queued there.
    ASSERT_TRUE(pump_.RegisterIOHandler(pipe_.server.Get(), &reader_));
    ASSERT_TRUE(reader_.StartRead(pipe_.server.Get()));
  }

  MessagePumpForCompletionPort pump_;
  PipePair pipe_;
  PipeReader reader_{&pump_};
  RecordingPumpDelegate delegate_;
};

TEST_F(PipeReadTest, DispatchesCompletedReadToItsHandler) {
  std::thread writer;
  delegate_.on_idle_work = [&](int call) {
    if (call == 1) {
      writer = std::thread([&] {
        DWORD written = 0;
        ::WriteFile(pipe_.client.Get(), "hello", 5, &written, nullptr);
      });
    }
  };
  pump_.Run(&delegate_);
  // The thread has been started by now: Run ends through the handler, which needs the write.
  writer.join();

  EXPECT_EQ(reader_.completed_context, reader_.expected_context());
  EXPECT_EQ(reader_.completion_error, 0u);
  EXPECT_EQ(reader_.data(), "hello");
  // The handler ran as a native work item.
  const std::vector<std::string> expected_tail = {
      "BeginNativeWork", "OnBeginWorkItem", "OnEndWorkItem7", "DoWork"};
  // Only the last four events are compared, as the passes before the completion can vary in
  // number. DoWork still follows the handler's Quit.
  ASSERT_GE(delegate_.events.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(delegate_.events.end() - 4,
                                     delegate_.events.end()),
            expected_tail);
}

TEST_F(PipeReadTest, FailedOperationReachesHandlerWithError) {
  // The writer goes away with the read pending.
  delegate_.on_idle_work = [&](int call) {
    if (call == 1)
      pipe_.client.Close();
  };
  pump_.Run(&delegate_);

  // Closing the only write end completes the pending read with ERROR_BROKEN_PIPE and 0 bytes, and
  // the handler must still get the operation's own context.
  EXPECT_EQ(reader_.completed_context, reader_.expected_context());
  EXPECT_EQ(reader_.completion_error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(reader_.bytes, 0u);
}

TEST(MessagePumpForCompletionPortTest, RegisteringAnInvalidHandleFails) {
  MessagePumpForCompletionPort pump;
  PipeReader reader(&pump);
  EXPECT_FALSE(pump.RegisterIOHandler(INVALID_HANDLE_VALUE, &reader));
}

// Records the notifications of a job until its last process ended.
class JobWatcher : public IOHandler {
 public:
  explicit JobWatcher(MessagePumpForCompletionPort* pump)
      : IOHandler(FROM_HERE), pump_(pump) {}

  // For a job, the packet's byte count carries the notification code, and the first argument is no
  // OVERLAPPED of an operation, so it must not be dereferenced.
  void OnIOCompleted(OVERLAPPED*, DWORD message, DWORD error) override {
    messages.push_back(message);
    if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO)
      pump_->Quit();
  }

  std::vector<DWORD> messages;

 private:
  MessagePumpForCompletionPort* const pump_;
};

TEST(MessagePumpForCompletionPortTest, JobNotificationsReachTheJobsHandler) {
  MessagePumpForCompletionPort pump;
  win::ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job.IsValid());
  JobWatcher watcher(&pump);
  ASSERT_TRUE(pump.RegisterJobObject(job.Get(), &watcher));

  PROCESS_INFORMATION process = {};
  // Started suspended, because a process this short could end before it is in the job. The handler
  // is already registered, so notifications wait in the port until Run takes them.
  ASSERT_TRUE(test::CreateProcessWithRetry(
      L"message_pump_win_unittest", L"cmd.exe /c exit 0",
      CREATE_SUSPENDED | CREATE_NO_WINDOW, process));
  win::ScopedHandle process_handle(process.hProcess);
  win::ScopedHandle thread_handle(process.hThread);
  ASSERT_TRUE(::AssignProcessToJobObject(job.Get(), process.hProcess));
  ::ResumeThread(process.hThread);

  RecordingPumpDelegate delegate;
  pump.Run(&delegate);
  ASSERT_FALSE(watcher.messages.empty());
  EXPECT_EQ(watcher.messages.back(),
            static_cast<DWORD>(JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO));
}

// UI pump.

TEST(MessagePumpForUITest, OwnLoopDispatchesWindowMessagesAsWorkItems) {
  MessagePumpForUI pump;
  RecordingPumpDelegate delegate;
  int received = 0;
  win::MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(
      [](int* received, UINT message, WPARAM wparam, LPARAM, LRESULT* result) {
        if (message != WM_APP + 7)
          return false;
        *received += static_cast<int>(wparam);
        *result = 0;
        return true;
      },
      Unretained(&received))));
  // Call 1 posts 5 to a window that is not the pump's. Idle work and BeforeWait still come before
  // the dispatch, and DoWork follows it. A double delivery would make `received` 10.
  delegate.on_do_work = [&](int call) {
    if (call == 1)
      ::PostMessageW(window.hwnd(), WM_APP + 7, 5, 0);
    if (call == 2)
      pump.Quit();
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(received, 5);
  const std::vector<std::string> expected = {
      "DoWork",          "DoIdleWork",     "BeforeWait",
      "OnBeginWorkItem", "OnEndWorkItem7", "DoWork"};
  EXPECT_EQ(delegate.events, expected);
}

// Runs a native message loop, as a modal dialog does, until WM_QUIT.
void RunNativeLoop() {
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error, so `> 0` ends the loop on both.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

TEST(MessagePumpForUITest, WorkMessageRunsDoWorkInsideNativeLoop) {
  MessagePumpForUI pump;
  RecordingPumpDelegate delegate;
  bool in_native_loop = false;
  bool ran_in_native_loop = false;
  delegate.on_do_work = [&](int call) {
    if (call == 1) {
      // The native loop finds this work message in the queue and dispatches it to the pump's
      // window, which runs call 2 nested in call 1. WM_QUIT then ends only the native loop; the
      // pump's own needs Quit.
      pump.ScheduleWork();
      in_native_loop = true;
      RunNativeLoop();
      in_native_loop = false;
      pump.Quit();
    } else if (call == 2) {
      ran_in_native_loop = in_native_loop;
      ::PostQuitMessage(0);
    }
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_TRUE(ran_in_native_loop);
  EXPECT_EQ(delegate.do_work_calls, 2);
}

TEST(MessagePumpForUITest, NativeTimerRunsDoWorkInsideNativeLoop) {
  MessagePumpForUI pump;
  RecordingPumpDelegate delegate;
  bool ran_in_native_loop = false;
  bool in_native_loop = false;
  delegate.on_do_work = [&](int call) {
    if (call == 1) {
      NextWorkInfo info;
      info.recent_now = TimeTicks::Now();
      info.delayed_run_time =
          info.recent_now + TimeDelta::FromMicroseconds(20000);
      // Armed directly, because ScheduleDelayedWork sets a timer only once a native loop runs the
      // thread. The test posts no work message, so call 2 must come from the timer.
      pump.ArmNativeTimer(info);
      EXPECT_EQ(pump.timer_run_time(), info.delayed_run_time);
      in_native_loop = true;
      RunNativeLoop();
      in_native_loop = false;
      pump.Quit();
    } else if (call == 2) {
      ran_in_native_loop = in_native_loop;
      // The timer is gone once its message arrived.
      EXPECT_FALSE(pump.timer_run_time().has_value());
      ::PostQuitMessage(0);
    }
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_TRUE(ran_in_native_loop);
}

TEST(MessagePumpForUITest, StaleTimerMessageDoesNothing) {
  MessagePumpForUI pump;
  RecordingPumpDelegate delegate;
  delegate.on_do_work = [&](int call) {
    if (call == 1) {
      // No timer is installed: a timer message is stale.
      ::PostMessageW(pump.message_window(), WM_TIMER,
                     reinterpret_cast<WPARAM>(&pump), 0);
      ::PostQuitMessage(0);
      // WM_QUIT is delivered only when no posted message is left, so the loop dispatches the stale
      // timer message before it ends.
      RunNativeLoop();
      pump.Quit();
    }
    return NoWork();
  };
  pump.Run(&delegate);
  EXPECT_EQ(delegate.do_work_calls, 1);
}

// Looks without removing, and filters on the one message. It must run on the pump's thread, as
// PeekMessageW sees only the caller's windows.
bool HasWorkMessage(const MessagePumpForUI& pump) {
  MSG msg;
  return ::PeekMessageW(&msg, pump.message_window(),
                        MessagePumpForUI::kMsgHaveWork,
                        MessagePumpForUI::kMsgHaveWork, PM_NOREMOVE) != FALSE;
}

TEST(MessagePumpForUITest, ShortDelayInstallsTimerOnce) {
  MessagePumpForUI pump;
  NextWorkInfo info;
  info.recent_now = TimeTicks::Now();
  // 3 ms is below the 10 ms minimum of the native timer, yet the stored run time must stay exact.
  info.delayed_run_time = info.recent_now + TimeDelta::FromMicroseconds(3000);
  pump.ArmNativeTimer(info);
  EXPECT_EQ(pump.timer_run_time(), info.delayed_run_time);
  // The same run time again leaves the timer alone.
  pump.ArmNativeTimer(info);
  EXPECT_EQ(pump.timer_run_time(), info.delayed_run_time);
  EXPECT_FALSE(HasWorkMessage(pump));
}

TEST(MessagePumpForUITest, PassedRunTimeSchedulesWorkInsteadOfTimer) {
  MessagePumpForUI pump;
  NextWorkInfo info;
  info.recent_now = TimeTicks::Now();
  info.delayed_run_time = info.recent_now - TimeDelta::FromMicroseconds(1000);
  pump.ArmNativeTimer(info);
  EXPECT_FALSE(pump.timer_run_time().has_value());
  EXPECT_TRUE(HasWorkMessage(pump));
}

TEST(MessagePumpForUITest, NoDelayedWorkInstallsNoTimer) {
  MessagePumpForUI pump;
  pump.ArmNativeTimer(NoWork());
  EXPECT_FALSE(pump.timer_run_time().has_value());
  EXPECT_FALSE(HasWorkMessage(pump));
}

TEST(MessagePumpForUITest, NativeLoopTasksRequestSchedulesWork) {
  MessagePumpForUI pump;
  EXPECT_TRUE(pump.HandleNestedNativeLoopWithApplicationTasks(true));
  EXPECT_TRUE(pump.native_loop_tasks_allowed());
  EXPECT_TRUE(HasWorkMessage(pump));
  EXPECT_TRUE(pump.HandleNestedNativeLoopWithApplicationTasks(false));
  EXPECT_FALSE(pump.native_loop_tasks_allowed());
}

TEST(MessagePumpForUITest, WorkMessageOutsideRunOnlyClearsTheFlag) {
  MessagePumpForUI pump;
  // No run state exists outside Run, so there is no delegate to call. The flag must still be
  // cleared, or later requests would count as pending and post nothing.
  pump.ScheduleWork();
  MSG msg;
  ASSERT_TRUE(::PeekMessageW(&msg, pump.message_window(), 0, 0, PM_REMOVE));
  ::DispatchMessageW(&msg);
  // The flag was cleared, so a new request posts a new message.
  pump.ScheduleWork();
  EXPECT_TRUE(HasWorkMessage(pump));
}

}  // namespace
}  // namespace base
