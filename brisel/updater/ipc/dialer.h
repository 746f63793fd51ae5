// Connects a mojo client to a named server of its scope: activates the
// service's COM class in a local server (which starts the server process),
// then opens the server's pipe and checks who owns it (and in the system
// scope who runs the process that serves it), trying again with growing
// pauses until a deadline. Runs on the thread pool and blocks.
#ifndef BRISEL_UPDATER_IPC_DIALER_H_
#define BRISEL_UPDATER_IPC_DIALER_H_

#include <unknwn.h>
#include <windows.h>
#include <wrl/client.h>

#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/win/sid.h"
#include "brisel/updater/updater_scope.h"
#include "mojo/public/cpp/platform/platform_channel_endpoint.h"

namespace updater {

// A connected endpoint comes only with the activated object, which keeps
// the server process alive; every failure answers with neither.
using ConnectMojoCallback =
    base::OnceCallback<void(std::optional<mojo::PlatformChannelEndpoint>,
                            Microsoft::WRL::ComPtr<IUnknown>)>;

// Posts the first try to the pool. `callback` runs once, on the pool:
// callers bind it to their own sequence.
void ConnectMojo(UpdaterScope scope,
                 bool is_internal,
                 base::Time deadline,
                 ConnectMojoCallback callback);
// The update service's class, with the pipe of `server_name` (the maker's
// link).
void ConnectMojoWithServerName(UpdaterScope scope,
                               base::Time deadline,
                               ConnectMojoCallback callback,
                               const std::wstring& server_name);
// One try; later tries are posted after `tries` x 200 ms.
void ConnectMojoImpl(UpdaterScope scope,
                     bool is_internal,
                     int tries,
                     base::Time deadline,
                     ConnectMojoCallback callback,
                     const std::wstring& server_name);

// Whether the owner of the connected pipe may serve this scope: LocalSystem
// or the Administrators group, and in the user scope also this process's
// own user or its token's default owner. An unreadable or missing owner is
// logged and refused.
bool IsPipeOwnerAccepted(HANDLE pipe, UpdaterScope scope);

// Whether the process that serves the connected pipe runs as `user`. Every
// instance of a pipe carries its first instance's owner, and whoever may
// add instances may serve one, so the system scope asks the server process
// itself. A process or token that cannot be read is logged and refused.
bool IsPipeServerRunningAs(HANDLE pipe, const base::win::SecurityId& user);

// The user that the system scope's servers must run as: LocalSystem, or
// the one a test sets (none restores LocalSystem).
void SetSystemServerUserForTesting(std::optional<base::win::SecurityId> user);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_DIALER_H_
