// Activation of a class served by a local server of the client's scope: the
// one road by which the COM clients and the mojo dialer start a server.
// Where the platform's activation cannot start a correctly registered
// server as Windows does (Wine: per-user classes are not found, and a
// class's service is started without its parameters), the server is
// started here as COM starts it.
#ifndef BRISEL_UPDATER_IPC_LOCAL_SERVER_ACTIVATION_H_
#define BRISEL_UPDATER_IPC_LOCAL_SERVER_ACTIVATION_H_

#include <unknwn.h>
#include <windows.h>
#include <wrl/client.h>

#include "base/time/time.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

// How long a server started here has to register its class objects: COM's
// own wait for a server it starts.
inline constexpr base::TimeDelta kLocalServerStartTimeout = base::Seconds(30);

// `CoCreateInstance` (no outer object, `CLSCTX_LOCAL_SERVER`, `IUnknown`),
// with the server started as COM starts it where Wine does not:
// - user scope, REGDB_E_CLASSNOTREG with a `LocalServer32` command line
//   under `HKCU\Software\Classes\CLSID\{clsid}`: a process that is not
//   elevated starts that command line with " -Embedding";
// - system scope, the class's AppID names a `LocalService` with
//   `ServiceParameters`: a stopped service is started through the Service
//   Control Manager with those parameters as its arguments, and the class
//   is activated while the service runs;
// in either case it activates until the server's class objects serve, the
// started server ends or `timeout` passes (CO_E_SERVER_EXEC_FAILURE). Every
// other outcome is the platform's own. Blocks; COM must be initialised.
HRESULT CreateLocalServerInstance(
    const CLSID& clsid,
    UpdaterScope scope,
    Microsoft::WRL::ComPtr<IUnknown>* object,
    base::TimeDelta timeout = kLocalServerStartTimeout);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_LOCAL_SERVER_ACTIVATION_H_
