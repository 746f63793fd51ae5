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
//
// Under Wine, threads of one process that make and drop proxies of the same
// server at once can free one proxy twice (a proxy that its last release is
// freeing is found and taken again by another thread's unmarshal), and the
// process crashes. So there each activation call, and each last release of
// an object kept through KeepActivatedObject, passes a gate of the process
// one at a time. A pass that has not ended within kActivationGateHold (a
// server that never answers) no longer holds the others: the next goes
// ahead and logs so. Windows frees no proxy twice and has no gate.
HRESULT CreateLocalServerInstance(
    const CLSID& clsid,
    UpdaterScope scope,
    Microsoft::WRL::ComPtr<IUnknown>* object,
    base::TimeDelta timeout = kLocalServerStartTimeout);

// How long a pass of the activations' gate holds the next one at most:
// well inside the shortest limit a client gives a call (the install mode's
// tests give 5 s, what ships 120 s), yet many times what an activation of
// a serving server takes under load.
inline constexpr base::TimeDelta kActivationGateHold = base::Seconds(3);

// `object` (an activated object, or null), wrapped under Wine so that its
// last release, on whatever thread, passes the activations' gate; the
// wrapper answers IUnknown only. For a caller that keeps an object to keep
// its server alive. Elsewhere `object` itself.
Microsoft::WRL::ComPtr<IUnknown> KeepActivatedObject(
    Microsoft::WRL::ComPtr<IUnknown> object);

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_LOCAL_SERVER_ACTIVATION_H_
