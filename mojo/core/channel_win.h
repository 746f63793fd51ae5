// The channel over one duplex Windows pipe: overlapped reads one at a time
// into the framing layer, and a FIFO of writes with at most one in flight.
// All I/O runs on the I/O thread whose task runner it is given.
#ifndef MOJO_CORE_CHANNEL_WIN_H_
#define MOJO_CORE_CHANNEL_WIN_H_

#include <windows.h>

#include <deque>
#include <memory>

#include "base/memory/ref_counted.h"
#include "base/message_loop/message_pump_win.h"
#include "base/synchronization/lock.h"
#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/task_runner.h"
#include "base/win/scoped_handle.h"
#include "ipc_core/ref.h"
#include "mojo/core/channel.h"

namespace mojo::core {

class ChannelWin final
    : public Channel,
      public base::IOHandler,
      public base::sequence_manager::SequenceManagerImpl::DestructionObserver {
 public:
  // `pipe` must be valid. Nothing is registered or read before `Start`.
  static ipcz::Ref<ChannelWin> Create(
      ChannelOwner* owner,
      base::win::ScopedHandle pipe,
      base::SharedRef<base::SingleThreadTaskRunner> io_task_runner);

  void Start() override;
  void ShutDownImpl() override;
  void Write(std::unique_ptr<ChannelMessage> message) override;
  // Leaves the pipe open when the channel closes. I/O thread.
  void LeakPipeHandle() override;

  // base::IOHandler:
  void OnIOCompleted(OVERLAPPED* context,
                     DWORD bytes_transferred,
                     DWORD error) override;
  // The I/O thread's loop is going away.
  void WillDestroyManager() override;

  OVERLAPPED* write_context_for_testing() { return &write_context_.overlapped; }

 private:
  ChannelWin(ChannelOwner* owner,
             base::win::ScopedHandle pipe,
             base::SharedRef<base::SingleThreadTaskRunner> io_task_runner);
  ~ChannelWin() override;

  void BeginOnIoThread();
  void CloseOnIoThread();
  void OnWriteFailed(ChannelFailure failure);
  void IssueRead(size_t hint);
  // Issues the write of the queue's front message; false when WriteFile
  // failed at once (`writes_refused_` is then set).
  bool StartFrontWriteLocked();
  void HandleWriteCompleted(DWORD bytes_transferred);
  // A write failure, reported unless a read in flight will report it.
  void ReportWriteFailure();

  HANDLE pipe_;
  base::SharedRef<base::SingleThreadTaskRunner> io_task_runner_;
  ipcz::Ref<ChannelWin> self_reference_;
  bool observing_io_thread_ = false;

  // I/O thread only.
  base::IOContext read_context_;
  bool read_in_flight_ = false;
  bool keep_pipe_open_ = false;

  base::Lock write_lock_;
  std::deque<std::unique_ptr<ChannelMessage>> write_queue_;
  base::IOContext write_context_;
  bool writes_deferred_ = true;
  bool writes_refused_ = false;
  bool write_in_flight_ = false;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_CHANNEL_WIN_H_
