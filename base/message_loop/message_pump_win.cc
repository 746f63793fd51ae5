/*
 * Implements two Windows pumps on a shared Run and Quit: one sleeps on an I/O completion port, the
 * other on the thread's message queue. Run puts its state on the stack and enters the derived
 * loop, which alternates native work with DoWork and sleeps when neither has more to do. Other
 * threads wake a pump by posting a packet or message to it, and an atomic flag keeps further
 * requests from posting while one is outstanding. The UI pump also serves native loops that run
 * inside a dispatched message: there its window procedure calls DoWork, and a window timer
 * replaces the wait.
 */
#include "base/message_loop/message_pump_win.h"

#include <limits>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/trace_event/trace_event.h"

namespace base {

// Turns a run time into a Win32 timeout. Parts of a millisecond round up, so 1500 us gives 2 ms
// and a wait does not end just short of the due time. A time already reached gives 0, which polls.
DWORD TimeoutMsUntil(TimeTicks run_time, TimeTicks recent_now) {
  if (run_time.is_max())
    return INFINITE;
  const TimeTicks now = recent_now.is_null() ? TimeTicks::Now() : recent_now;
  const TimeDelta delay = run_time - now;
  if (delay.is_max())
    return INFINITE;
  int64_t us = delay.InMicroseconds();
  if (us <= 0)
    return 0;
  int64_t ms = us / 1000;
  if (us % 1000 > 0)
    ++ms;
  // The largest DWORD is INFINITE itself, so delays from that value up are mapped to it instead of
  // being cut off by the cast.
  if (ms >= static_cast<int64_t>(std::numeric_limits<DWORD>::max()))
    return INFINITE;
  return static_cast<DWORD>(ms);
}

// MessagePumpWin.

MessagePumpWin::MessagePumpWin() = default;

MessagePumpWin::~MessagePumpWin() = default;

void MessagePumpWin::Run(Delegate* delegate) {
  // The state lives on this stack frame and run_state_ points to the innermost one. Restoring the
  // previous pointer lets an outer loop go on with its own should_quit, which a nested Quit has
  // not touched.
  RunState run_state;
  run_state.delegate = delegate;
  run_state.nested = run_state_ != nullptr;
  RunState* const previous = run_state_;
  run_state_ = &run_state;
  DoRunLoop();
  run_state_ = previous;
}

void MessagePumpWin::Quit() {
  // Quit needs a Run in progress on this pump; without one there is no state to mark.
  CHECK(run_state_);
  run_state_->should_quit = true;
}

// IOContext, IOWatcher.

IOContext::IOContext() : overlapped{} {}

bool IOWatcher::RegisterIOHandler(HANDLE file_handle, IOHandler* handler) {
  return RegisterIOHandlerOnCurrentThread(file_handle, handler);
}

bool RegisterIOHandlerOnCurrentThread(HANDLE file_handle, IOHandler* handler) {
  // The lookup is per thread: a thread with no current completion-port pump gets false and the
  // handle is left unregistered.
  MessagePumpForCompletionPort* const pump =
      MessagePumpForCompletionPort::GetCurrent();
  return pump && pump->RegisterIOHandler(file_handle, handler);
}

// MessagePumpForCompletionPort.

namespace {

thread_local MessagePumpForCompletionPort* g_current_io_pump = nullptr;

}  // namespace

MessagePumpForCompletionPort* MessagePumpForCompletionPort::GetCurrent() {
  return g_current_io_pump;
}

void MessagePumpForCompletionPort::SetCurrent(
    MessagePumpForCompletionPort* pump) {
  g_current_io_pump = pump;
}

// An invalid file handle with no existing port asks for a new port tied to no file. Files and jobs
// are attached later by the register methods.
MessagePumpForCompletionPort::MessagePumpForCompletionPort()
    : port_(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1)) {
  PCHECK(port_.IsValid());
}

MessagePumpForCompletionPort::~MessagePumpForCompletionPort() = default;

void MessagePumpForCompletionPort::ScheduleWork() {
  // Of several requests just the one that turns the flag from false to true posts, so they share a
  // single wake-up packet until HandlePacket takes it.
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true,
                                               std::memory_order_acq_rel)) {
    return;
  }
  // The pump itself is both key and OVERLAPPED of its wake-up packet.
  if (::PostQueuedCompletionStatus(port_.Get(), 0,
                                   reinterpret_cast<ULONG_PTR>(this),
                                   reinterpret_cast<OVERLAPPED*>(this))) {
    return;
  }
  // The loop's own wait timeout keeps work from starving.
  work_scheduled_.store(false, std::memory_order_release);
  TRACE_EVENT_INSTANT("base",
                      "Brisel.MessageLoopProblem.COMPLETION_POST_ERROR");
}

void MessagePumpForCompletionPort::ScheduleDelayedWork(const NextWorkInfo&) {}

bool MessagePumpForCompletionPort::RegisterIOHandler(HANDLE file_handle,
                                                     IOHandler* handler) {
  // The handler's address becomes the completion key of the file, and HandlePacket casts it back.
  // The handler must therefore stay alive as long as packets for this file can arrive.
  HANDLE port = ::CreateIoCompletionPort(
      file_handle, port_.Get(), reinterpret_cast<ULONG_PTR>(handler), 1);
  if (port)
    return true;

  // Read before anything else is called, since later calls may overwrite the thread's last error.
  const DWORD error = ::GetLastError();
  static debug::CrashKeyString* const crash_key =
      debug::AllocateCrashKey("RegisterIOHandlerError", 32);
  debug::SetCrashKey(crash_key, std::to_string(error));
  debug::DumpWithoutCrashing(
      Location("RegisterIOHandler",
               "../../base/message_loop/message_pump_win.cc", 812),
      TimeDelta::FromMicroseconds(86'400'000'000));
  return false;
}

bool MessagePumpForCompletionPort::RegisterJobObject(HANDLE job_handle,
                                                     IOHandler* handler) {
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT info = {};
  // Job notifications use the same key scheme as files, so they reach OnIOCompleted too. For them
  // Windows puts the message identifier in the byte count, and the overlapped value is not a real
  // OVERLAPPED.
  info.CompletionKey = handler;
  info.CompletionPort = port_.Get();
  return ::SetInformationJobObject(job_handle,
                                   JobObjectAssociateCompletionPortInformation,
                                   &info, sizeof(info)) != FALSE;
}

void MessagePumpForCompletionPort::DoRunLoop() {
  Delegate* const delegate = run_state_->delegate;
  NextWorkInfo next_work_info = delegate->DoWork();
  if (run_state_->should_quit)
    return;
  for (;;) {
    // The port is polled first, even when the last answer was immediate, so a steady flow of tasks
    // cannot keep completions waiting. One packet is taken per turn, followed by one DoWork.
    const bool more_work_is_plausible =
        ProcessNextPacket(0) || next_work_info.is_immediate();
    if (run_state_->should_quit)
      return;

    if (!more_work_is_plausible) {
      delegate->DoIdleWork();
      if (run_state_->should_quit)
        return;
      delegate->BeforeWait();
      WaitForIOCompletion(next_work_info);
    }

    // Runs after a packet as well as after a timeout, which keeps the promise made by
    // BeginNativeWork and replaces the answer that the next wait is based on.
    next_work_info = delegate->DoWork();
    if (run_state_->should_quit)
      return;
  }
}

void MessagePumpForCompletionPort::WaitForIOCompletion(
    const NextWorkInfo& next_work_info) {
  // A packet that ends the wait is handled inside this call, before the loop asks for work again.
  ProcessNextPacket(TimeoutMsUntil(next_work_info.delayed_run_time,
                                   next_work_info.recent_now));
}

bool MessagePumpForCompletionPort::ProcessNextPacket(DWORD timeout_ms) {
  DWORD bytes_transferred = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  const BOOL ok = ::GetQueuedCompletionStatus(port_.Get(), &bytes_transferred,
                                              &key, &overlapped, timeout_ms);
  // A failure without a packet is the timeout (or a closed port).
  if (!ok && !overlapped)
    return false;
  // A packet with an overlapped pointer but a failed result is a finished operation that ended in
  // error; it still goes to its handler, with the error code.
  const DWORD error = ok ? 0 : ::GetLastError();
  HandlePacket(key, overlapped, bytes_transferred, error);
  return true;
}

void MessagePumpForCompletionPort::HandlePacket(ULONG_PTR key,
                                                OVERLAPPED* overlapped,
                                                DWORD bytes_transferred,
                                                DWORD error) {
  RecordSignalledWakeUp();
  if (key == reinterpret_cast<ULONG_PTR>(this) &&
      overlapped == reinterpret_cast<OVERLAPPED*>(this)) {
    // Cleared before the DoWork that follows, so a request made during that DoWork posts a new
    // packet and ends the next wait.
    work_scheduled_.store(false, std::memory_order_release);
    return;
  }
  Delegate* const delegate = run_state_->delegate;
  delegate->BeginNativeWork();
  // Kept from before the handler runs, so the closing call reports the depth at which the item
  // began even if the handler nests a loop.
  const int run_depth = delegate->RunDepth();
  delegate->OnBeginWorkItem();
  {
    TRACE_EVENT("base", "IOHandler::OnIOCompleted");
    reinterpret_cast<IOHandler*>(key)->OnIOCompleted(overlapped,
                                                     bytes_transferred, error);
  }
  delegate->OnEndWorkItem(run_depth);
}

// MessagePumpForUI.

MessagePumpForUI::MessagePumpForUI() {
  // The callback holds a bare pointer to the pump, so the window must not call it once the pump is
  // gone.
  const bool created = message_window_.Create(
      BindRepeating(&MessagePumpForUI::OnMessage, Unretained(this)));
  if (!created) {
    logging::FatalLogMessage("base/message_loop/message_pump_win.cc", 98)
            .stream()
        << "Failed to create message-only Window";
  }
}

MessagePumpForUI::~MessagePumpForUI() {
  // The timer belongs to the message window, which as a member still exists while this body runs.
  KillNativeTimer();
}

void MessagePumpForUI::ScheduleWork() {
  bool expected = false;
  if (!work_scheduled_.compare_exchange_strong(expected, true,
                                               std::memory_order_acq_rel)) {
    return;
  }
  if (::PostMessageW(message_window(), kMsgHaveWork,
                     reinterpret_cast<WPARAM>(this), 0)) {
    return;
  }
  // Nothing was queued, so the flag is taken back; left set, it would make later requests return
  // without posting.
  work_scheduled_.store(false, std::memory_order_release);
}

void MessagePumpForUI::ScheduleDelayedWork(const NextWorkInfo& next_work_info) {
  // The pump's own loop recomputes its wait after every message; only a
  // native loop running inside a dispatched message needs the timer.
  if (in_dispatch_)
    ArmNativeTimer(next_work_info);
}

bool MessagePumpForUI::HandleNestedNativeLoopWithApplicationTasks(
    bool application_tasks_desired) {
  native_loop_tasks_allowed_ = application_tasks_desired;
  // The posted message is dispatched by the native loop and leads to OnWorkMessage. From there
  // each DoWork answer posts another message or arms the timer, which keeps tasks running without
  // the pump's own loop.
  if (application_tasks_desired)
    ScheduleWork();
  return true;
}

void MessagePumpForUI::ArmNativeTimer(const NextWorkInfo& next_work_info) {
  const TimeTicks run_time = next_work_info.delayed_run_time;
  if (timer_run_time_ && *timer_run_time_ == run_time)
    return;
  if (run_time.is_max())
    return;
  DWORD delay_ms = TimeoutMsUntil(run_time, next_work_info.recent_now);
  // Work that is already due needs no timer; a work message gets there sooner.
  if (delay_ms == 0) {
    ScheduleWork();
    return;
  }
  delay_ms = std::max(delay_ms, kMinimumTimerDelayMs);
  // The timer interval is capped at 0x7FFFFFFF ms, about 24.8 days, which also covers an INFINITE
  // timeout. If the timer fires before the run time, DoWork answers again and the rest of the
  // delay is armed.
  delay_ms = std::min<DWORD>(delay_ms, 0x7FFFFFFF);
  // Setting a timer with the same window and id replaces the earlier one, so it need not be killed
  // first.
  if (::SetTimer(message_window(), reinterpret_cast<UINT_PTR>(this), delay_ms,
                 nullptr)) {
    timer_run_time_ = run_time;
    return;
  }
  TRACE_EVENT_INSTANT("base", "Brisel.MessageLoopProblem.SET_TIMER_ERROR");
}

void MessagePumpForUI::OnWorkMessage() {
  if (!run_state_) {
    // A foreign loop dispatched it while no run loop runs here.
    work_scheduled_.store(false, std::memory_order_release);
    return;
  }
  // A native loop has just spent its turn on the pump's message, so one more message is taken from
  // the queue and handled in its place. Otherwise work that keeps reposting itself could hold back
  // native messages of lower priority.
  ProcessPumpReplacementMessage();
  RunDoWorkAfterMessage();
}

void MessagePumpForUI::OnTimerMessage() {
  // A stale message that KillTimer did not remove.
  if (!timer_run_time_)
    return;
  // A window timer repeats until killed. Killing it also clears the remembered run time, without
  // which ArmNativeTimer would skip an answer that names the same time again.
  KillNativeTimer();
  if (!run_state_)
    return;
  RunDoWorkAfterMessage();
}

void MessagePumpForUI::RunDoWorkAfterMessage() {
  Delegate* const delegate = run_state_->delegate;
  const NextWorkInfo next_work_info = delegate->DoWork();
  if (next_work_info.is_immediate()) {
    // Further work is requested by message instead of looping here, so control returns to the
    // native loop between batches.
    ScheduleWork();
    return;
  }
  delegate->BeforeWait();
  ArmNativeTimer(next_work_info);
}

void MessagePumpForUI::KillNativeTimer() {
  if (!timer_run_time_)
    return;
  ::KillTimer(message_window(), reinterpret_cast<UINT_PTR>(this));
  timer_run_time_.reset();
}

bool MessagePumpForUI::OnMessage(UINT message,
                                 WPARAM wparam,
                                 LPARAM,
                                 LRESULT* result) {
  // The pump's address in wparam tells its own messages and timer from others that carry the same
  // message number.
  if (message == kMsgHaveWork && wparam == reinterpret_cast<WPARAM>(this)) {
    OnWorkMessage();
    *result = 0;
    return true;
  }
  if (message == WM_TIMER && wparam == reinterpret_cast<WPARAM>(this)) {
    OnTimerMessage();
    *result = 0;
    return true;
  }
  return false;
}

void MessagePumpForUI::DoRunLoop() {
  Delegate* const delegate = run_state_->delegate;
  for (;;) {
    // Each turn handles at most one queued message and then calls DoWork, so neither side can shut
    // out the other. The pump goes idle when the queue gave nothing and the answer was not
    // immediate.
    bool more_work_is_plausible = ProcessNextWindowsMessage();
    if (run_state_->should_quit)
      break;

    const NextWorkInfo next_work_info = delegate->DoWork();
    more_work_is_plausible |= next_work_info.is_immediate();
    if (run_state_->should_quit)
      break;
    if (more_work_is_plausible)
      continue;

    delegate->DoIdleWork();
    if (run_state_->should_quit)
      break;
    delegate->BeforeWait();
    WaitForWork(next_work_info);
  }
}

bool MessagePumpForUI::ProcessNextWindowsMessage() {
  MSG msg;
  if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
    return false;

  if (msg.message == WM_QUIT) {
    // The thread's owner ends its message loop: leave this loop and let the
    // outer one see the quit too.
    ::PostQuitMessage(static_cast<int>(msg.wParam));
    run_state_->should_quit = true;
    return false;
  }
  if (msg.hwnd == message_window()) {
    // The loop itself is about to call DoWork: no dispatch needed.
    if (msg.message == kMsgHaveWork &&
        msg.wParam == reinterpret_cast<WPARAM>(this)) {
      // Cleared before the loop's DoWork: a request made during it posts a new message, which the
      // next peek or wait finds.
      work_scheduled_.store(false, std::memory_order_release);
      return true;
    }
    if (msg.message == WM_TIMER &&
        msg.wParam == reinterpret_cast<WPARAM>(this)) {
      KillNativeTimer();
      return true;
    }
  }

  Delegate* const delegate = run_state_->delegate;
  const int run_depth = delegate->RunDepth();
  delegate->OnBeginWorkItem();
  ::TranslateMessage(&msg);
  // Dispatches can nest when a handler runs another loop. Restoring the saved value keeps the flag
  // true for the outer dispatch after the inner one ends.
  const bool outer_in_dispatch = in_dispatch_;
  in_dispatch_ = true;
  ::DispatchMessageW(&msg);
  in_dispatch_ = outer_in_dispatch;
  delegate->OnEndWorkItem(run_depth);
  return true;
}

bool MessagePumpForUI::ProcessPumpReplacementMessage() {
  Delegate* const delegate = run_state_->delegate;
  MSG msg;
  bool have_message;
  {
    TRACE_EVENT("disabled-by-default-base",
                "MessagePumpForUI::ProcessPumpReplacementMessage PeekMessage");
    const int run_depth = delegate->RunDepth();
    delegate->OnBeginWorkItem();
    have_message = ::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != FALSE;
    delegate->OnEndWorkItem(run_depth);
  }
  // Cleared after the peek on purpose. While the flag was set no new work message could be posted,
  // so the peek had a chance to find a native one; requests made meanwhile are served by the
  // DoWork that the caller runs next.
  work_scheduled_.store(false, std::memory_order_release);
  if (!have_message)
    return false;

  if (msg.message == WM_QUIT) {
    ::PostQuitMessage(static_cast<int>(msg.wParam));
    // The quit is meant for the native loop, which finds it again in its own queue; the pump's run
    // state is not marked here.
    return false;
  }
  if (msg.hwnd == message_window() &&
      msg.wParam == reinterpret_cast<WPARAM>(this)) {
    if (msg.message == WM_TIMER) {
      OnTimerMessage();
      return true;
    }
    // A second work message is redundant: the caller runs DoWork next.
    if (msg.message == kMsgHaveWork)
      return true;
  }
  // The displaced message may need more of the thread; keep work flowing.
  ScheduleWork();
  ::TranslateMessage(&msg);
  ::DispatchMessageW(&msg);
  return true;
}

void MessagePumpForUI::WaitForWork(const NextWorkInfo& next_work_info) {
  const DWORD timeout = TimeoutMsUntil(next_work_info.delayed_run_time,
                                       next_work_info.recent_now);
  // With no handles to wait for, WAIT_OBJECT_0 means that messages are available and a timeout is
  // not sampled. MWMO_INPUTAVAILABLE makes the call return for input that an earlier peek saw but
  // left in the queue, which would otherwise not count as new.
  const DWORD result = ::MsgWaitForMultipleObjectsEx(
      0, nullptr, timeout, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  if (result == WAIT_OBJECT_0)
    RecordSignalledWakeUp();
}

}  // namespace base
