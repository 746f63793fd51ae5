/*
 * Runs a channel over a Windows pipe with overlapped I/O. Start posts to the I/O thread, which
 * registers the pipe, starts the first queued write and issues the first read. Completions arrive
 * in OnIOCompleted, which parses what was read and reads again, or retires the written message and
 * starts the next. At most one read and one write are outstanding, each holding a reference to the
 * channel. Write and the I/O thread share the write queue under write_lock_, and a null
 * self_reference_ means the channel is closed.
 */
#include "mojo/core/channel_win.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"

namespace mojo::core {

namespace {

using base::sequence_manager::SequenceManagerImpl;

base::Location Here(const char* function) {
  return base::Location(function, "mojo/core/channel_win", 0);
}

}  // namespace

ipcz::Ref<ChannelWin> ChannelWin::Create(
    ChannelOwner* owner,
    base::win::ScopedHandle pipe,
    base::SharedRef<base::SingleThreadTaskRunner> io_task_runner) {
  // Adopts the count of 1 that a channel starts with instead of adding to it.
  return ipcz::Ref<ChannelWin>::Adopt(
      new ChannelWin(owner, std::move(pipe), std::move(io_task_runner)));
}

ChannelWin::ChannelWin(
    ChannelOwner* owner,
    base::win::ScopedHandle pipe,
    base::SharedRef<base::SingleThreadTaskRunner> io_task_runner)
    : Channel(owner),
      base::IOHandler(base::Location("ChannelWin", "mojo/core/channel_win", 0)),
      pipe_(pipe.Take()),
      io_task_runner_(std::move(io_task_runner)) {
  // Windows calls report a failed open as either null or INVALID_HANDLE_VALUE, so both are ruled
  // out.
  CHECK(pipe_ != nullptr && pipe_ != INVALID_HANDLE_VALUE);
  // Keeps the channel alive until CloseOnIoThread, even when its creator drops every other
  // reference.
  self_reference_ = ipcz::Ref<ChannelWin>::Share(this);
}

ChannelWin::~ChannelWin() {
  write_queue_.clear();
  if (pipe_ && !keep_pipe_open_)
    base::win::CloseHandleVerified(pipe_);
}

void ChannelWin::Start() {
  io_task_runner_->PostTask(
      Here("Start"),
      base::BindOnce([](ipcz::Ref<ChannelWin> self) { self->BeginOnIoThread(); },
                     ipcz::Ref<ChannelWin>::Share(this)));
}

void ChannelWin::ShutDownImpl() {
  io_task_runner_->PostTask(
      Here("ShutDownImpl"),
      base::BindOnce([](ipcz::Ref<ChannelWin> self) { self->CloseOnIoThread(); },
                     ipcz::Ref<ChannelWin>::Share(this)));
}

void ChannelWin::LeakPipeHandle() {
  // Takes effect only if set before CloseOnIoThread runs, which then forgets the pipe instead of
  // closing it.
  keep_pipe_open_ = true;
}

void ChannelWin::BeginOnIoThread() {
  if (!self_reference_)
    return;  // Already closed.
  if (SequenceManagerImpl* manager = SequenceManagerImpl::GetCurrent()) {
    // Lets WillDestroyManager close the channel if the manager goes before a shutdown task has
    // run.
    manager->AddDestructionObserver(this);
    observing_io_thread_ = true;
  }
  if (!base::RegisterIOHandlerOnCurrentThread(pipe_, this)) {
    ReportFailure(ChannelFailure::kSetupFailed);
    return;
  }
  bool write_failed = false;
  {
    base::AutoLock lock(write_lock_);
    // Comes after the registration, because completions of earlier writes would not reach this
    // handler. Until then Write only queues.
    writes_deferred_ = false;
    if (!write_queue_.empty() && !writes_refused_)
      write_failed = !StartFrontWriteLocked();
  }
  // The deferred writes would otherwise wait forever behind a write that
  // was never issued; no read is in flight yet, so this is the report.
  if (write_failed)
    ReportFailure(ChannelFailure::kPeerDisconnected);
  IssueRead(0);
}

void ChannelWin::Write(std::unique_ptr<ChannelMessage> message) {
  RecordWriteMetrics(message->frame_size());
  bool write_failed = false;
  {
    base::AutoLock lock(write_lock_);
    if (writes_refused_)
      return;  // The message is destroyed.
    // A message stays at the front until its write completes, so a non-empty queue means that
    // HandleWriteCompleted will start this one in its turn.
    const bool was_empty = write_queue_.empty();
    write_queue_.push_back(std::move(message));
    if (writes_deferred_ || !was_empty)
      return;
    write_failed = !StartFrontWriteLocked();
  }
  if (write_failed) {
    // Posted because OnWriteFailed looks at read_in_flight_, which belongs to the I/O thread,
    // while Write may run elsewhere.
    io_task_runner_->PostTask(
        Here("Write"), base::BindOnce(
                           [](ipcz::Ref<ChannelWin> self) {
                             self->OnWriteFailed(
                                 ChannelFailure::kPeerDisconnected);
                           },
                           ipcz::Ref<ChannelWin>::Share(this)));
  }
}

// Needs write_lock_ held and a non-empty queue. The message stays queued, which keeps its bytes in
// place while the system reads them.
bool ChannelWin::StartFrontWriteLocked() {
  ChannelMessage& message = *write_queue_.front();
  message.TakeHandles();  // Always empty on this system.
  write_context_ = base::IOContext();
  // A write that finishes at once also delivers a completion, so both outcomes count as in flight.
  if (::WriteFile(pipe_, message.frame(),
                  static_cast<DWORD>(message.frame_size()), nullptr,
                  &write_context_.overlapped) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    write_in_flight_ = true;
    AcquireRef();  // For the operation; dropped by its completion.
    return true;
  }
  writes_refused_ = true;
  return false;
}

void ChannelWin::OnWriteFailed(ChannelFailure failure) {
  if (failure != ChannelFailure::kPeerDisconnected || !read_in_flight_)
    ReportFailure(failure);
}

// With a read in flight the report is left to that read's completion, so one disconnect is not
// reported twice.
void ChannelWin::ReportWriteFailure() {
  if (!read_in_flight_)
    ReportFailure(ChannelFailure::kPeerDisconnected);
}

void ChannelWin::IssueRead(size_t hint) {
  uint8_t* space = ReserveReadSpace(&hint);
  if (!space) {
    ReportFailure(ChannelFailure::kPeerDisconnected);
    return;
  }
  read_context_ = base::IOContext();
  if (::ReadFile(pipe_, space, static_cast<DWORD>(hint), nullptr,
                 &read_context_.overlapped) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    read_in_flight_ = true;
    // Keeps the receive buffer and read_context_ in place until the completion has been handled.
    AcquireRef();
    return;
  }
  ReportFailure(ChannelFailure::kPeerDisconnected);
}

void ChannelWin::OnIOCompleted(OVERLAPPED* context,
                               DWORD bytes_transferred,
                               DWORD error) {
  if (context == &write_context_.overlapped) {
    if (error) {
      {
        base::AutoLock lock(write_lock_);
        write_in_flight_ = false;
        writes_refused_ = true;
      }
      ReportWriteFailure();
    } else {
      HandleWriteCompleted(bytes_transferred);
    }
  } else if (context == &read_context_.overlapped) {
    read_in_flight_ = false;
    size_t next_hint = 0;
    if (error || bytes_transferred == 0) {
      ReportFailure(ChannelFailure::kPeerDisconnected);
    } else if (!ParseReceivedBytes(bytes_transferred, &next_hint)) {
      ReportFailure(ChannelFailure::kMalformedFrame);
    } else if (self_reference_) {
      IssueRead(next_hint);
    }
  }
  // Has to come last, since it may delete the channel.
  ReleaseRef();  // The completed operation's reference.
}

void ChannelWin::HandleWriteCompleted(DWORD bytes_transferred) {
  // Declared outside the lock so that the message is destroyed after the lock is released.
  std::unique_ptr<ChannelMessage> done;
  bool failed = false;
  {
    base::AutoLock lock(write_lock_);
    write_in_flight_ = false;
    if (bytes_transferred == 0) {
      // Nothing moved, and nothing says more would: later messages would
      // only queue behind this one, so the channel fails instead.
      writes_refused_ = true;
      failed = true;
    } else {
      done = std::move(write_queue_.front());
      write_queue_.pop_front();
      // A frame written in part, say 60 of 76 bytes, leaves the stream cut inside it, so no other
      // frame may follow.
      if (bytes_transferred != done->frame_size() || writes_refused_) {
        writes_refused_ = true;
        failed = true;
      } else if (!write_queue_.empty()) {
        failed = !StartFrontWriteLocked();
      }
    }
  }
  done.reset();
  if (failed && bytes_transferred == 0) {
    // A read in flight on a live pipe would never report this one.
    ReportFailure(ChannelFailure::kPeerDisconnected);
  } else if (failed) {
    ReportWriteFailure();
  }
}

void ChannelWin::CloseOnIoThread() {
  // Both a shutdown task and WillDestroyManager lead here; only the first call closes.
  if (!self_reference_)
    return;
  if (observing_io_thread_) {
    if (SequenceManagerImpl* manager = SequenceManagerImpl::GetCurrent())
      manager->RemoveDestructionObserver(this);
    observing_io_thread_ = false;
  }
  {
    base::AutoLock lock(write_lock_);
    // Set before the pipe is closed, so no later Write can use the closed handle.
    writes_refused_ = true;
  }
  ::CancelIo(pipe_);
  if (keep_pipe_open_)
    pipe_ = nullptr;
  else
    base::win::CloseHandleVerified(std::exchange(pipe_, nullptr));
  // May be the last reference.
  ipcz::Ref<ChannelWin> self = std::move(self_reference_);
}

void ChannelWin::WillDestroyManager() {
  // Cleared first, so that CloseOnIoThread does not remove an observer from the manager that is
  // just notifying it.
  observing_io_thread_ = false;
  if (self_reference_)
    CloseOnIoThread();
}

}  // namespace mojo::core
