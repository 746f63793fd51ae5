// The one reader and writer of a message pipe end. It reads as messages
// arrive, one per task, checks each header and hands the message to its
// incoming receiver; it writes what its owner gives it; and it turns every
// failure of the pipe into exactly one run of its error handler.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_CONNECTOR_H_
#define MOJO_PUBLIC_CPP_BINDINGS_CONNECTOR_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/lock.h"
#include "base/task/task_runner.h"
#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/connection_group.h"
#include "mojo/public/cpp/bindings/message_receiver.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {

class HandleSignalTracker;
class SimpleWatcher;
class SyncPipeWatcher;

class Connector : public MessageSink {
 public:
  enum class SendMode : uint32_t {
    // Writes only on the owning sequence.
    kSingleThreadedSend = 0,
    // Writes from any thread, under the send lock.
    kMultiThreadedSend = 1,
  };

  class ActiveDispatchRecord;
  class DispatchNestingObserver;

  // Takes the pipe; reading starts with StartReceiving.
  Connector(MojoHandle message_pipe,
            SendMode send_mode,
            const char* interface_name = nullptr);
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;
  ~Connector() override;

  void SetIncomingReceiver(MessageSink* receiver) {
    incoming_receiver_ = receiver;
  }
  void SetErrorHandler(base::OnceClosure handler) {
    error_handler_ = std::move(handler);
  }
  // May be called on any sequence: it then posts.
  void StartReceiving(base::SharedRef<base::SequenceTaskRunner> task_runner,
                      bool allow_sync_wakeups = false);

  // Writes one message. True also when the peer has closed (the message
  // is dropped) and after CloseMessagePipe; false after an error or when
  // the core refused this one message.
  bool Accept(Message* message) override;
  bool PrefersSerialized() override;

  void PauseIncoming();
  void ResumeIncoming();
  // Blocks until one message is read and dispatched.
  bool WaitForIncomingMessage();
  // Reports a connection error on a later task, never inside the call.
  void RaiseError();
  // Stops watching and closes the pipe; no error is reported.
  void CloseMessagePipe();
  void SetConnectionGroup(ConnectionGroupRef group);

  bool InSyncWatchCallback() const { return sync_watch_callback_depth_ > 0; }
  bool encountered_error() const { return error_.load(); }
  bool is_receiving() const { return receiving_; }
  bool paused() const { return paused_; }
  MojoHandle handle() const { return message_pipe_; }
  const base::SharedRef<base::SequenceTaskRunner>& task_runner() const {
    return task_runner_;
  }

  // The interface name given at construction, or null.
  const char* interface_name() const { return interface_name_; }

 private:
  void WaitToReadMore();
  void OnPipeReady(MojoResult result);
  void OnSyncPipeReady(MojoResult result);
  void ReadAvailableMessages();
  void DispatchNextFromPipe();
  void PostDispatchNextFromPipe();
  bool DispatchMessage(MojoMessageHandle handle);
  void HandleError(bool force_pipe_reset, bool force_async_handler);
  void CancelWait();

  base::OnceClosure error_handler_;
  MojoHandle message_pipe_;
  MessageSink* incoming_receiver_ = nullptr;
  base::SharedRef<base::SequenceTaskRunner> task_runner_;
  std::unique_ptr<SimpleWatcher> watcher_;
  std::unique_ptr<HandleSignalTracker> peer_remoteness_tracker_;
  std::atomic<bool> error_{false};
  bool drop_writes_ = false;
  bool paused_ = false;
  std::optional<base::Lock> send_lock_;
  std::unique_ptr<SyncPipeWatcher> sync_watcher_;
  bool allow_sync_wakeups_ = false;
  unsigned sync_watch_callback_depth_ = 0;
  bool receiving_ = false;
  const char* const interface_name_;
  DispatchNestingObserver* nesting_observer_ = nullptr;
  bool is_dispatching_ = false;
  unsigned pending_dispatch_tasks_ = 0;
  MessageHeaderValidator header_validator_;
  ConnectionGroupRef connection_group_;
  base::WeakRef<Connector> weak_self_;
  base::WeakRefFactory<Connector> weak_factory_{this};
};

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_CONNECTOR_H_
