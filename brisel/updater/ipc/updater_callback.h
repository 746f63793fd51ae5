// The client-side COM objects that the update service's server calls back:
// UpdaterCallback for a number, UpdaterObserver for progress and a result,
// UpdaterAppStatesCallback for the registered applications. Each turns what
// the server gives into the updater's records and delivers the operation's
// reply when its last reference goes; its callbacks already post to the
// caller's sequence.
#ifndef BRISEL_UPDATER_IPC_UPDATER_CALLBACK_H_
#define BRISEL_UPDATER_IPC_UPDATER_CALLBACK_H_

#include <oaidl.h>
#include <windows.h>
#include <wrl/client.h>

#include <vector>

#include "base/functional/callback.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/ipc/dynamic_iids_impl.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/com_util.h"

namespace updater {

// The code-side identifiers of the three interfaces.
inline constexpr IID kIUpdaterCallbackCodeIid = {
    0x5058cf81,
    0x21cf,
    0x5174,
    {0x96, 0xe0, 0xc2, 0x5c, 0xff, 0xa7, 0x8f, 0xe1}};
inline constexpr IID kIUpdaterAppStatesCallbackCodeIid = {
    0xa5aad627,
    0xca89,
    0x541b,
    {0x98, 0x93, 0x89, 0x2f, 0x37, 0xb2, 0x32, 0x08}};
inline constexpr IID kIUpdaterObserverCodeIid = {
    0x2e061b44,
    0x59a2,
    0x5721,
    {0x91, 0x3d, 0xa4, 0x01, 0xb2, 0x41, 0x47, 0xfb}};

// The server's progress report as an UpdateState, read property by
// property; the first read that fails, or a state or error category out of
// range, ends it with that HRESULT (E_INVALIDARG for a range).
HRESULT QueryUpdateState(IUpdateState* update_state, UpdateState* out);
// The first six fields of a registered application.
HRESULT IUpdaterAppStateToAppState(IUpdaterAppState* app_state, AppState* out);

// Under Wine, the RPC of a process can wait for good when its last stub of
// an interface goes right after a call on it answered, holding the lock
// that every later marshal, activation and release of the process waits
// for: as when a server releases the observer it has just called, or a
// client the state report it has just read. So under Wine one stand-in of
// each callback interface of `scope` (the observer, the callback, the
// application states' callback) stays marshalled table-strong, with
// IUnknown, in the calling thread's apartment (the process's multithreaded
// one) for as long as the apartment lives, and no release is this
// process's last stub of its interface; the apartment itself is not kept
// (see MarshalStandIns); the callback objects keep the server's objects they
// are handed likewise (see UpdaterObserver). Marshals once per scope, before
// the first call that hands the server an object; nothing on Windows.
// The kept marshals, kCallbackStubCount of them (one whose marshal failed
// is empty), or null on Windows.
inline constexpr size_t kCallbackStubCount = 3 * 2;
const ScopedTableStrongMarshal* KeepCallbackStubs(UpdaterScope scope);

class UpdaterCallback : public DynamicIIDsImpl<IUpdaterCallback> {
 public:
  using Reply = base::OnceCallback<void(RpcResult<int>)>;

  UpdaterCallback(UpdaterScope scope, Reply callback);

  // A later result replaces an earlier one.
  IFACEMETHODIMP Run(LONG result) override;
  // Takes the reply out: the caller answers for a call that failed.
  Reply Disconnect();

 private:
  ~UpdaterCallback() override;

  Reply callback_;
  // A server that lets go without Run has not answered: the reply is the
  // IPC failure code, not a result of 0.
  int result_ = kErrorIpcDisconnect;
};

class UpdaterObserver : public DynamicIIDsImpl<IUpdaterObserver> {
 public:
  using Reply = base::OnceCallback<void(RpcResult<UpdateService::Result>)>;

  UpdaterObserver(UpdaterScope scope,
                  UpdateService::StateChangeCallback state_callback,
                  Reply callback);

  IFACEMETHODIMP OnStateChange(IUpdateState* update_state) override;
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override;
  // Takes the reply out and ignores later states.
  Reply Disconnect();

 private:
  ~UpdaterObserver() override;

  UpdateService::StateChangeCallback state_callback_;
  Reply callback_;
  // A server that lets go without OnComplete has not finished the call.
  UpdateService::Result result_ = UpdateService::Result::kIPCConnectionFailed;
  // Under Wine, the last state report until the next one or the observer's
  // end, and the completion until the end: released right after the reads
  // of it, one could be the server's last stub of its interface (see
  // KeepCallbackStubs). The server calls one at a time.
  Microsoft::WRL::ComPtr<IUpdateState> state_;
  Microsoft::WRL::ComPtr<ICompleteStatus> status_;
};

class UpdaterAppStatesCallback
    : public DynamicIIDsImpl<IUpdaterAppStatesCallback> {
 public:
  using Reply = base::OnceCallback<void(RpcResult<std::vector<AppState>>)>;

  UpdaterAppStatesCallback(UpdaterScope scope, Reply callback);

  // Appends the applications of a one-dimensional array of dispatch
  // objects; what came before a failure is kept. The server's answer, even
  // one that fails to convert (an empty list comes as no array).
  IFACEMETHODIMP Run(VARIANT app_states) override;
  Reply Disconnect();

 private:
  ~UpdaterAppStatesCallback() override;

  Reply callback_;
  std::vector<AppState> app_states_;
  // Under Wine, the applications read, until the callback's end (as the
  // observer's state reports).
  std::vector<Microsoft::WRL::ComPtr<IUpdaterAppState>> read_;
  // A server that lets go without Run has dropped the call: the reply is
  // the IPC failure, not an empty list.
  bool ran_ = false;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_IPC_UPDATER_CALLBACK_H_
