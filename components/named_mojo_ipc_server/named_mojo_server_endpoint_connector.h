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
#include "base/task/task_runner.h"
#include "base/timer/timer.h"
#include "base/win/object_watcher.h"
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

class NamedMojoServerEndpointConnector
    : public base::win::ObjectWatcher::Delegate {
 public:
  NamedMojoServerEndpointConnector(const ServerEndpointOptions& options,
                                   ConnectorDelegate delegate);
  NamedMojoServerEndpointConnector(const NamedMojoServerEndpointConnector&) =
      delete;
  NamedMojoServerEndpointConnector& operator=(
      const NamedMojoServerEndpointConnector&) = delete;
  // Cancels a pending wait and waits for the cancellation to finish.
  ~NamedMojoServerEndpointConnector() override;

  // Listens; retried after 3 seconds when listening cannot start.
  void Start();

  // Connectors alive in the process.
  static int live_count_for_testing();
  // Runs on the connector's sequence after a pipe instance is made and
  // before it waits for a caller.
  static void SetBeforeConnectHookForTesting(std::function<void()> hook);

 private:
  bool StartListening();
  // Makes the first instance of the name: none of ours is open.
  void Connect();
  // Waits for a caller on `instance`.
  void ListenOn(mojo::PlatformChannelServerEndpoint instance);
  void OnReady();
  void OnError();
  // The caller's token into `info`; false when it cannot be read.
  bool IdentifyPeer(PeerInfo& info);
  mojo::PlatformChannelServerEndpoint CreateInstance(bool first_instance);

  // base::win::ObjectWatcher::Delegate:
  void ObjectSignaled(HANDLE object) override;

  const ServerEndpointOptions options_;
  ConnectorDelegate delegate_;
  base::win::ScopedHandle pending_pipe_;
  base::win::ScopedHandle event_;
  OVERLAPPED overlapped_ = {};
  base::win::ObjectWatcher watcher_;
  base::OneShotTimer retry_timer_;
  base::WeakRefFactory<NamedMojoServerEndpointConnector> weak_factory_{this};
};

}  // namespace named_mojo_ipc_server

#endif  // COMPONENTS_NAMED_MOJO_IPC_SERVER_NAMED_MOJO_SERVER_ENDPOINT_CONNECTOR_H_
