// The accept loop of a named server, on a sequence of its own: makes pipe
// instances, waits for a caller with overlapped I/O, learns who it is and
// hands its end to the server's sequence.
#ifndef COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_SERVER_ENDPOINT_CONNECTOR_H_
#define COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_SERVER_ENDPOINT_CONNECTOR_H_

#include <windows.h>

#include <stdint.h>

#include <functional>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/synchronization/waitable_event.h"
#include "base/synchronization/waitable_event_watcher.h"
#include "base/task/task_runner.h"
#include "base/timer/timer.h"
#include "base/win/scoped_handle.h"
#include "components/named_mojo_ipc_server/peer_info.h"
#include "components/named_mojo_ipc_server/server_endpoint_options.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"

namespace named_mojo_ipc_server {

class NamedMojoMessagePipeServer;

// The connector's way to the server: each call is posted to the server's
// sequence and dropped there (closing what it carries) when the server is
// gone.
class ConnectorDelegate {
 public:
  ConnectorDelegate(base::SharedRef<base::SequenceTaskRunner> server_runner,
                    base::WeakRef<NamedMojoMessagePipeServer> server);
  ConnectorDelegate(ConnectorDelegate&&) = default;
  ~ConnectorDelegate();

  void OnPeerConnected(mojo::PlatformChannelEndpoint endpoint, PeerInfo info);
  void OnServerPipeCreated();

 private:
  base::SharedRef<base::SequenceTaskRunner> server_runner_;
  base::WeakRef<NamedMojoMessagePipeServer> server_;
};

class NamedMojoServerEndpointConnector {
 public:
  NamedMojoServerEndpointConnector(const ServerEndpointOptions& options,
                                   ConnectorDelegate delegate);
  NamedMojoServerEndpointConnector(const NamedMojoServerEndpointConnector&) =
      delete;
  NamedMojoServerEndpointConnector& operator=(
      const NamedMojoServerEndpointConnector&) = delete;
  // Cancels a pending wait and waits for the cancellation to finish.
  ~NamedMojoServerEndpointConnector();

  // Listens; retried after 3 seconds when listening cannot start.
  void Start();

  // Connectors alive in the process.
  static int live_count_for_testing();
  // Runs on the connector's sequence after a pipe instance is made and
  // before it waits for a caller.
  static void SetBeforeConnectHookForTesting(std::function<void()> hook);
  // Runs on the connector's sequence before each pipe instance is made,
  // with whether it is made as the name's first instance.
  static void SetInstanceHookForTesting(std::function<void(bool)> hook);
  // Callers whose process id it answers true for count as unidentifiable.
  static void SetUnidentifiablePeerHookForTesting(
      std::function<bool(uint32_t)> hook);

 private:
  bool StartListening();
  // Makes the first instance of the name: none of ours is open.
  void Connect();
  // Waits for a caller on the pending instance.
  void Listen();
  void OnReady();
  // Drops the caller and listens again after the retry delay.
  void OnError();
  // Lets the pending instance's caller go and listens again: on a new
  // instance made while the old one is still open, so that one of ours is
  // there all along (only the server's first instance is made as the
  // name's first, which Windows refuses while any of ours is open, and
  // nobody else can make the name theirs meanwhile); when none can be made,
  // on the old one, disconnected, after the retry delay. `at_once` false
  // waits the retry delay in any case; the new instance takes callers
  // meanwhile.
  void DropCaller(bool at_once);
  // Disconnects the pending instance's caller; the instance is closed when
  // that fails.
  void DisconnectPendingCaller();
  void RetryLater();
  // Listens on the pending instance, or makes the name's first when there
  // is none.
  void Resume();
  // The caller's token into `info`; false when it cannot be read.
  bool IdentifyPeer(PeerInfo& info);
  mojo::PlatformChannelServerEndpoint CreateInstance(bool first_instance);
  // The pending connect completed.
  void OnConnectSignaled(base::WaitableEvent* event);

  const ServerEndpointOptions options_;
  ConnectorDelegate delegate_;
  base::win::ScopedHandle pending_pipe_;
  // The pending connect's completion.
  base::WaitableEvent event_{base::WaitableEvent::ResetPolicy::kManual,
                             base::WaitableEvent::InitialState::kNotSignaled};
  OVERLAPPED overlapped_ = {};
  base::WaitableEventWatcher watcher_;
  base::OneShotTimer retry_timer_;
  base::WeakRefFactory<NamedMojoServerEndpointConnector> weak_factory_{this};
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_SERVER_ENDPOINT_CONNECTOR_H_
