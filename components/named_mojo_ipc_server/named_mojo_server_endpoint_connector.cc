/*
 * Waits on a named pipe for callers, one at a time, and tries to keep an instance of the name open
 * throughout. Connect or Resume leads to Listen, which starts an overlapped wait; once a caller is
 * there, OnReady identifies it, makes the next instance, posts the caller's end to the server and
 * listens again. Failures pass through DropCaller or RetryLater, which carry the loop on at once
 * or after a pause. The waits share pending_pipe_, overlapped_ and event_, so the event has to be
 * reset between one wait and the next.
 */
#include "components/named_mojo_ipc_server/named_mojo_server_endpoint_connector.h"

#include <windows.h>

#include <atomic>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/time/time.h"
#include "base/win/access_token.h"
#include "components/named_mojo_ipc_server/named_mojo_message_pipe_server.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace named_mojo_ipc_server {

namespace {

// 3,000,000 microseconds are 3 seconds, a pause that keeps a lasting failure from turning the loop
// into a busy one.
constexpr base::TimeDelta kRetryDelay = base::Microseconds(3000000);

// Atomic because connectors of different servers count themselves on their own sequences while a
// test may read from another.
std::atomic<int> g_live_connectors{0};

// Held in a function so that it is built on first use, not at program start. It is read on the
// connector's sequence without a lock, so it must be set while no connector runs; the same goes
// for the two hooks below.
std::function<void()>& BeforeConnectHook() {
  static std::function<void()> hook;
  return hook;
}

std::function<void(bool)>& InstanceHook() {
  static std::function<void(bool)> hook;
  return hook;
}

std::function<bool(uint32_t)>& UnidentifiablePeerHook() {
  static std::function<bool(uint32_t)> hook;
  return hook;
}

using GetSessionIdFunction = BOOL(WINAPI*)(HANDLE, PULONG);

// Looked up once; absent on systems without the query.
GetSessionIdFunction SessionIdQuery() {
  static const GetSessionIdFunction function = [] {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    return kernel32 ? reinterpret_cast<GetSessionIdFunction>(::GetProcAddress(
                          kernel32, "GetNamedPipeClientSessionId"))
                    : nullptr;
  }();
  return function;
}

}  // namespace

ConnectorDelegate::ConnectorDelegate(
    base::SharedRef<base::SequenceTaskRunner> server_runner,
    base::WeakRef<NamedMojoMessagePipeServer> server)
    : server_runner_(std::move(server_runner)), server_(std::move(server)) {}

ConnectorDelegate::~ConnectorDelegate() = default;

void ConnectorDelegate::OnPeerConnected(mojo::PlatformChannelEndpoint endpoint,
                                        PeerInfo info) {
  // Bound to the weak reference: dropped with what it carries once the
  // server is gone.
  server_runner_->PostTask(
      base::Location("OnReady", __FILE__, __LINE__),
      base::BindOnce(&NamedMojoMessagePipeServer::OnPeerConnected, server_,
                     std::move(endpoint), std::move(info)));
}

void ConnectorDelegate::OnServerPipeCreated() {
  server_runner_->PostTask(
      base::Location("Connect", __FILE__, __LINE__),
      base::BindOnce(&NamedMojoMessagePipeServer::OnServerPipeCreated,
                     server_));
}

NamedMojoServerEndpointConnector::NamedMojoServerEndpointConnector(
    const ServerEndpointOptions& options,
    ConnectorDelegate delegate)
    : options_(options), delegate_(std::move(delegate)) {
  ++g_live_connectors;
}

NamedMojoServerEndpointConnector::~NamedMojoServerEndpointConnector() {
  if (pending_pipe_.IsValid()) {
    // Watching ends first, so that the signal of the cancelled connect does not lead to
    // OnConnectSignaled.
    watcher_.StopWatching();
    // The kernel writes to overlapped_ and signals event_ when the connect ends, so both members
    // must outlive it. With nothing left to cancel the call fails and the wait is skipped.
    if (::CancelIoEx(pending_pipe_.Get(), &overlapped_)) {
      DWORD ignored = 0;
      ::GetOverlappedResult(pending_pipe_.Get(), &overlapped_, &ignored, TRUE);
    }
  }
  retry_timer_.Stop();
  pending_pipe_.Close();
  --g_live_connectors;
}

int NamedMojoServerEndpointConnector::live_count_for_testing() {
  return g_live_connectors.load();
}

void NamedMojoServerEndpointConnector::SetBeforeConnectHookForTesting(
    std::function<void()> hook) {
  BeforeConnectHook() = std::move(hook);
}

void NamedMojoServerEndpointConnector::SetInstanceHookForTesting(
    std::function<void(bool)> hook) {
  InstanceHook() = std::move(hook);
}

void NamedMojoServerEndpointConnector::SetUnidentifiablePeerHookForTesting(
    std::function<bool(uint32_t)> hook) {
  UnidentifiablePeerHook() = std::move(hook);
}

void NamedMojoServerEndpointConnector::Start() {
  if (!StartListening()) {
    retry_timer_.Start(base::Location("Start", __FILE__, __LINE__), kRetryDelay,
                       base::BindOnce(&NamedMojoServerEndpointConnector::Start,
                                      weak_factory_.GetWeakRef()));
  }
}

bool NamedMojoServerEndpointConnector::StartListening() {
  Connect();
  return true;
}

mojo::PlatformChannelServerEndpoint
NamedMojoServerEndpointConnector::CreateInstance(bool first_instance) {
  mojo::NamedChannelOptions options;
  options.server_name = options_.server_name;
  options.security_descriptor = options_.security_descriptor;
  // Only the first instance of the name may be made without one of ours
  // open: a pipe of this name made by anyone else (servers end when idle)
  // would otherwise give its maker's descriptor to our instances.
  options.first_instance = first_instance;
  options.max_instances = 255;
  if (InstanceHook()) {
    InstanceHook()(first_instance);
  }
  mojo::PlatformChannelServerEndpoint instance =
      mojo::NamedPlatformChannel::CreateServer(options).TakeServerEndpoint();
  if (!instance.is_valid()) {
    PLOG(ERROR) << (first_instance
                        ? "Failed to create the first instance of the server "
                          "pipe"
                        : "Failed to create an instance of the server pipe");
  }
  return instance;
}

// Called with no pending instance, from Start or Resume, because a first instance is refused while
// another of the name is open. If another process holds the name, this fails and is tried again 3
// seconds later.
void NamedMojoServerEndpointConnector::Connect() {
  mojo::PlatformChannelServerEndpoint instance = CreateInstance(true);
  if (!instance.is_valid()) {
    RetryLater();
    return;
  }
  pending_pipe_ = instance.TakePlatformHandle().TakeHandle();
  Listen();
}

void NamedMojoServerEndpointConnector::Listen() {
  // Posted on every pass, so an instance kept after a disconnect is announced again when listening
  // resumes.
  delegate_.OnServerPipeCreated();
  // The last wait left its result in the structure, so each wait clears it. It is a member because
  // the kernel still uses it after this method returns.
  overlapped_ = {};
  overlapped_.hEvent = event_.handle();
  if (BeforeConnectHook()) {
    BeforeConnectHook()();
  }
  if (::ConnectNamedPipe(pending_pipe_.Get(), &overlapped_)) {
    PLOG(ERROR) << "Unexpected success while waiting for pipe connection";
    OnError();
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING) {
    watcher_.StartWatching(
        &event_,
        base::BindOnce(&NamedMojoServerEndpointConnector::OnConnectSignaled,
                       weak_factory_.GetWeakRef()));
    return;
  }
  // The caller got in between the making of the instance and the connect call. No completion will
  // signal the event for it, so OnReady is called directly.
  if (error == ERROR_PIPE_CONNECTED) {
    OnReady();
    return;
  }
  if (error == ERROR_NO_DATA) {
    // The caller connected and left before the wait began. Waiting 3
    // seconds for that would let any process keep the server from its
    // callers: the next one is waited for at once.
    DropCaller(/*at_once=*/true);
    return;
  }
  ::SetLastError(error);
  // PLOG prints the thread's last error, which calls made since the connect may have changed,
  // hence the saved code is put back first.
  PLOG(ERROR) << "Unexpected error: " << error;
  OnError();
}

void NamedMojoServerEndpointConnector::DropCaller(bool at_once) {
  watcher_.StopWatching();
  event_.Reset();
  if (!pending_pipe_.IsValid()) {
    RetryLater();
    return;
  }
  mojo::PlatformChannelServerEndpoint next = CreateInstance(false);
  if (next.is_valid()) {
    // Closes the caller's instance only now that the next one is there.
    pending_pipe_ = next.TakePlatformHandle().TakeHandle();
  } else {
    DisconnectPendingCaller();
    // Even a drop that asked to go on at once now waits, as making an instance has just failed.
    // Resume then listens on the disconnected instance or, if that had to be closed, makes the
    // first one again.
    at_once = false;
  }
  if (at_once) {
    Listen();
  } else {
    RetryLater();
  }
}

void NamedMojoServerEndpointConnector::DisconnectPendingCaller() {
  if (!::DisconnectNamedPipe(pending_pipe_.Get())) {
    // This instance is given up; the name is made anew on the retry.
    PLOG(ERROR) << "Failed to disconnect the server pipe";
    pending_pipe_.Close();
  }
}

void NamedMojoServerEndpointConnector::RetryLater() {
  retry_timer_.Start(base::Location("Connect", __FILE__, __LINE__), kRetryDelay,
                     base::BindOnce(&NamedMojoServerEndpointConnector::Resume,
                                    weak_factory_.GetWeakRef()));
}

void NamedMojoServerEndpointConnector::Resume() {
  // A valid pipe here is a new instance or a disconnected old one, ready for another wait. Asking
  // for a first instance while it is open would fail, so Connect is left for the case where none
  // is held.
  if (pending_pipe_.IsValid()) {
    Listen();
  } else {
    Connect();
  }
}

void NamedMojoServerEndpointConnector::OnConnectSignaled(base::WaitableEvent*) {
  OnReady();
}

bool NamedMojoServerEndpointConnector::IdentifyPeer(PeerInfo& info) {
  base::Process process =
      base::Process::Open(static_cast<base::ProcessId>(info.pid),
                          PROCESS_QUERY_LIMITED_INFORMATION);
  if (!process.IsValid()) {
    return false;
  }
  // An identification-level copy, which membership checks need.
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromProcess(process.Handle(),
                                          /*impersonation=*/true);
  if (!token) {
    return false;
  }
  const DWORD level = token->IntegrityLevel();
  // This value means that no level was read. Passed on as a number it would compare above every
  // real level, such as 0x2000 for medium, so the caller counts as unidentifiable.
  if (level == 0xFFFFFFFF) {
    return false;
  }
  info.user = token->User();
  info.integrity_level = level;
  info.is_administrator =
      token->IsMember(base::win::KnownSid::kAdministratorsGroup);
  return true;
}

void NamedMojoServerEndpointConnector::OnReady() {
  PeerInfo info;
  ULONG pid = 0;
  if (!::GetNamedPipeClientProcessId(pending_pipe_.Get(), &pid)) {
    PLOG(ERROR) << "Failed to get peer PID";
    OnError();
    return;
  }
  info.pid = pid;
  // Without the query, session_id keeps its 0xFFFFFFFF default and the caller is not refused for
  // that here.
  if (GetSessionIdFunction query = SessionIdQuery()) {
    ULONG session = 0;
    if (!query(pending_pipe_.Get(), &session)) {
      PLOG(ERROR) << "Failed to get peer session ID";
      OnError();
      return;
    }
    info.session_id = session;
  }
  if (options_.open_peer_process) {
    info.process = base::Process::Open(static_cast<base::ProcessId>(pid),
                                       PROCESS_QUERY_LIMITED_INFORMATION);
    if (!info.process.IsValid()) {
      PLOG(ERROR) << "Failed to open peer process " << pid;
      OnError();
      return;
    }
  }
  // The event is manual-reset and stays signaled after a completed connect. It is cleared ahead of
  // the branches below because each of them can lead to a new wait.
  watcher_.StopWatching();
  event_.Reset();
  const bool unidentifiable =
      UnidentifiablePeerHook() && UnidentifiablePeerHook()(info.pid);
  if (unidentifiable || !IdentifyPeer(info)) {
    // Refused before the server sees it; the next caller is served at once.
    PLOG(ERROR) << "Process " << pid
                << " cannot be identified. Connection refused.";
    DropCaller(/*at_once=*/true);
    return;
  }
  // The next instance is made while this one is still open.
  mojo::PlatformChannelServerEndpoint next = CreateInstance(false);
  if (!next.is_valid()) {
    // No instance would be left for the callers after this one: it is let
    // go, and its instance waits for the next.
    DisconnectPendingCaller();
    RetryLater();
    return;
  }
  // The caller's handle is wrapped before the new instance goes into pending_pipe_; in the other
  // order the server would be handed the instance meant for the next caller.
  mojo::PlatformChannelEndpoint endpoint(
      mojo::PlatformHandle::FromOwnedHandle(pending_pipe_));
  pending_pipe_ = next.TakePlatformHandle().TakeHandle();
  if (!endpoint.is_valid()) {
    LOG(ERROR) << "Endpoint is invalid.";
    RetryLater();
    return;
  }
  // Posted before Listen, so the server's sequence gets this caller ahead of the notice about the
  // next instance.
  delegate_.OnPeerConnected(std::move(endpoint), std::move(info));
  Listen();
}

void NamedMojoServerEndpointConnector::OnError() {
  DropCaller(/*at_once=*/false);
}

}  // namespace named_mojo_ipc_server
