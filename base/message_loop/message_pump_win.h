// The Windows pumps. The I/O pump waits on an I/O completion port and hands
// each completed operation to the handler its handle was registered with;
// the UI pump runs tasks from the thread's window message loop, and keeps
// them running inside native modal loops through a work message and a
// timer on its message-only window.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <optional>

#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/time/time.h"
#include "base/win/message_window.h"
#include "base/win/scoped_handle.h"

namespace base {

// The milliseconds to wait from `recent_now` (now when null) until
// `run_time`, rounded up: INFINITE for the maximum run time or beyond 32
// bits, 0 when already due.
DWORD TimeoutMsUntil(TimeTicks run_time, TimeTicks recent_now);

class MessagePumpWin : public MessagePump {
 public:
  MessagePumpWin();
  ~MessagePumpWin() override;

  // Runs the pump's own loop with a run state of its own; nests.
  void Run(Delegate* delegate) override;
  void Quit() override;

 protected:
  struct RunState {
    Delegate* delegate = nullptr;
    bool should_quit = false;
    // Another run state was active.
    bool nested = false;
  };

  virtual void DoRunLoop() = 0;

  // True while a wake-up (packet or message) is pending.
  std::atomic<bool> work_scheduled_{false};
  RunState* run_state_ = nullptr;
};

// Receives the completions of the handles registered with an I/O pump.
class IOHandler {
 public:
  explicit IOHandler(const Location& from_here) : from_here_(from_here) {}
  IOHandler(const IOHandler&) = delete;
  IOHandler& operator=(const IOHandler&) = delete;
  virtual ~IOHandler() = default;

  // On the pump's thread. `context` is the OVERLAPPED of the operation;
  // `error` is 0 on success.
  virtual void OnIOCompleted(OVERLAPPED* context,
                             DWORD bytes_transferred,
                             DWORD error) = 0;

  const Location& io_handler_location() const { return from_here_; }

 private:
  const Location from_here_;
};

// The OVERLAPPED of one pending operation, zeroed at construction.
struct IOContext {
  IOContext();
  OVERLAPPED overlapped;
};

class MessagePumpForCompletionPort : public MessagePumpWin {
 public:
  MessagePumpForCompletionPort();
  ~MessagePumpForCompletionPort() override;

  // Any thread; at most one wake-up packet is pending.
  void ScheduleWork() override;
  // Nothing: the loop recomputes its timeout every time.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;

  // Completions of `file_handle` go to `handler`. False (with a report)
  // when the handle cannot be associated with the port.
  bool RegisterIOHandler(HANDLE file_handle, IOHandler* handler);
  // Job notifications go to `handler`'s `OnIOCompleted`.
  bool RegisterJobObject(HANDLE job_handle, IOHandler* handler);

  HANDLE port() const { return port_.Get(); }

  // The completion-port pump that runs the calling thread's tasks; null on
  // other threads. The task executor that owns the pump installs it once
  // the pump is bound to the thread and removes it before the pump goes
  // away, so the pump needs nothing from the layers above it.
  static MessagePumpForCompletionPort* GetCurrent();
  static void SetCurrent(MessagePumpForCompletionPort* pump);

 private:
  void DoRunLoop() override;
  void WaitForIOCompletion(const NextWorkInfo& next_work_info);
  // Waits up to `timeout_ms` for one packet and handles it; false when none
  // came.
  bool ProcessNextPacket(DWORD timeout_ms);
  void HandlePacket(ULONG_PTR key,
                    OVERLAPPED* overlapped,
                    DWORD bytes_transferred,
                    DWORD error);

  win::ScopedHandle port_;
};

class MessagePumpForUI : public MessagePumpWin {
 public:
  // The work message posted by `ScheduleWork`.
  static constexpr UINT kMsgHaveWork = WM_USER + 1;
  // The shortest native timer, so that a burst of tiny delays does not
  // spin the native loop.
  static constexpr DWORD kMinimumTimerDelayMs = 10;

  // Fatal when the message-only window cannot be created.
  MessagePumpForUI();
  ~MessagePumpForUI() override;

  // Any thread: posts the work message unless one is pending.
  void ScheduleWork() override;
  // Arms the native timer only while a native loop runs the thread; the
  // pump's own loop waits with a precise timeout instead.
  void ScheduleDelayedWork(const NextWorkInfo& next_work_info) override;
  // Always takes over: schedules work when application tasks are desired.
  bool HandleNestedNativeLoopWithApplicationTasks(
      bool application_tasks_desired) override;

  HWND message_window() const { return message_window_.hwnd(); }
  std::optional<TimeTicks> timer_run_time() const { return timer_run_time_; }
  bool native_loop_tasks_allowed() const { return native_loop_tasks_allowed_; }

  // Installs or refreshes the native timer for a delayed run time.
  void ArmNativeTimer(const NextWorkInfo& next_work_info);
  void OnWorkMessage();
  void OnTimerMessage();

 private:
  void DoRunLoop() override;
  bool OnMessage(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result);
  // Takes one message from the queue and handles it; false when there was
  // none or it was WM_QUIT.
  bool ProcessNextWindowsMessage();
  // Takes the message that a work message displaced and handles it.
  bool ProcessPumpReplacementMessage();
  void RunDoWorkAfterMessage();
  void WaitForWork(const NextWorkInfo& next_work_info);
  void KillNativeTimer();

  win::MessageWindow message_window_;
  std::optional<TimeTicks> timer_run_time_;
  bool native_loop_tasks_allowed_ = false;
  // Inside `DoRunLoop` outside any dispatched message: the pump's own loop
  // is in charge of the thread.
  int own_loop_depth_ = 0;
  bool in_dispatch_ = false;
};

// Registers handles with the calling IO thread's completion-port pump.
class IOWatcher {
 public:
  IOWatcher() = default;
  IOWatcher(const IOWatcher&) = delete;
  IOWatcher& operator=(const IOWatcher&) = delete;

  bool RegisterIOHandler(HANDLE file_handle, IOHandler* handler);
};

// Finds the calling thread's I/O pump and registers there; false when the
// thread has none or the registration fails.
bool RegisterIOHandlerOnCurrentThread(HANDLE file_handle, IOHandler* handler);

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_WIN_H_
