// The COM face of the update service: UpdaterImpl answers IUpdater and
// IUpdater2 in the variant of the process's scope, checks and converts each
// call's arguments on the RPC thread, hands the call to the server's main
// sequence and returns at once; the outcome reaches the client's callback
// or observer later, from a sequence of the call's own, in order. Also the
// objects it hands to clients: state reports, completion statuses and
// registered applications.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <string>

#include "brisel/updater/app/server/win/dispatch_impl.h"
#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/update_service.h"

namespace updater {

// Only IUpdater2 is inherited, yet the IUpdater methods below are overrides too, because they
// reach this class through IUpdater2. One vtable therefore serves clients of either interface, and
// its slot order comes from the interface declarations, not from the order of methods here.
class UpdaterImpl : public IUpdater2, public ComObjectBase {
 public:
  UpdaterImpl();

  // A constructor cannot return an HRESULT, so setup that can fail reports it here. Whoever
  // creates the object has to check the result before giving the pointer to a client.
  HRESULT RuntimeClassInitialize();

  // COM identity requires that asking for IUnknown yields the same pointer every time, and that
  // each successful query adds a reference the caller must release.
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;
  // The pure virtual IUnknown methods arrive through IUpdater2, and a sibling base such as
  // ComObjectBase cannot override them in C++, so this class has to define them itself.
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;

  // IUpdater.
  IFACEMETHODIMP GetVersion(BSTR* version) override;
  IFACEMETHODIMP FetchPolicies(IUpdaterCallback* callback) override;
  IFACEMETHODIMP RegisterApp(LPCWSTR app_id,
                             LPCWSTR brand_code,
                             LPCWSTR brand_path,
                             LPCWSTR tag,
                             LPCWSTR version,
                             LPCWSTR existence_checker_path,
                             IUpdaterCallback* callback) override;
  IFACEMETHODIMP RunPeriodicTasks(IUpdaterCallback* callback) override;
  // The priority and the flag travel as plain LONGs, so their types alone do not stop a client
  // from sending a number that matches no expected value.
  IFACEMETHODIMP CheckForUpdate(LPCWSTR app_id,
                                LONG priority,
                                LONG same_version_update_allowed,
                                IUpdaterObserver* observer) override;
  IFACEMETHODIMP Update(LPCWSTR app_id,
                        LPCWSTR install_data_index,
                        LONG priority,
                        LONG same_version_update_allowed,
                        IUpdaterObserver* observer) override;
  IFACEMETHODIMP UpdateAll(IUpdaterObserver* observer) override;
  // The first six strings are those of RegisterApp in the same order, and the remaining arguments
  // concern the installation itself.
  IFACEMETHODIMP Install(LPCWSTR app_id,
                         LPCWSTR brand_code,
                         LPCWSTR brand_path,
                         LPCWSTR tag,
                         LPCWSTR version,
                         LPCWSTR existence_checker_path,
                         LPCWSTR client_install_data,
                         LPCWSTR install_data_index,
                         LONG priority,
                         IUpdaterObserver* observer) override;
  // With neither a callback nor an observer to report to, the returned HRESULT is all that this
  // call itself can tell the client.
  IFACEMETHODIMP CancelInstalls(LPCWSTR app_id) override;
  IFACEMETHODIMP RunInstaller(LPCWSTR app_id,
                              LPCWSTR installer_path,
                              LPCWSTR install_args,
                              LPCWSTR install_data,
                              LPCWSTR install_settings,
                              IUpdaterObserver* observer) override;
  IFACEMETHODIMP GetAppStates(IUpdaterAppStatesCallback* callback) override;

  // IUpdater2.
  IFACEMETHODIMP RegisterApp2(LPCWSTR app_id,
                              LPCWSTR brand_code,
                              LPCWSTR brand_path,
                              LPCWSTR tag,
                              LPCWSTR version,
                              LPCWSTR existence_checker_path,
                              LPCWSTR install_id,
                              IUpdaterCallback* callback) override;
  // The language needs a method of its own because a COM interface that clients already use cannot
  // change: another parameter on CheckForUpdate would break callers built against the old
  // signature.
  IFACEMETHODIMP CheckForUpdate2(LPCWSTR app_id,
                                 LONG priority,
                                 LONG same_version_update_allowed,
                                 LPCWSTR language,
                                 IUpdaterObserver* observer) override;
  IFACEMETHODIMP Update2(LPCWSTR app_id,
                         LPCWSTR install_data_index,
                         LONG priority,
                         LONG same_version_update_allowed,
                         LPCWSTR language,
                         IUpdaterObserver* observer) override;
  // Two arguments are new compared with Install: install_id, just before priority, and language,
  // just after it. As install_id follows install_data_index and both are LPCWSTR, swapping them
  // still compiles.
  IFACEMETHODIMP Install2(LPCWSTR app_id,
                          LPCWSTR brand_code,
                          LPCWSTR brand_path,
                          LPCWSTR tag,
                          LPCWSTR version,
                          LPCWSTR existence_checker_path,
                          LPCWSTR client_install_data,
                          LPCWSTR install_data_index,
                          LPCWSTR install_id,
                          LONG priority,
                          LPCWSTR language,
                          IUpdaterObserver* observer) override;
  // Six LPCWSTR arguments stand in a row, so the compiler catches no mix-up in their order.
  IFACEMETHODIMP RunInstaller2(LPCWSTR app_id,
                               LPCWSTR installer_path,
                               LPCWSTR install_args,
                               LPCWSTR install_data,
                               LPCWSTR install_settings,
                               LPCWSTR language,
                               IUpdaterObserver* observer) override;

 private:
  // Private, so that outside code can neither delete the object nor place it on the stack; its
  // life ends through the reference count.
  ~UpdaterImpl() override;

  // Fixed once the constructor has run, which matters because RPC threads may call into the object
  // concurrently.
  const ScopeIidMap iids_;
};

// One state report, copied when the service reported it.
class UpdateStateImpl : public DynamicIIDsImpl<IUpdateState,
                                               IID_IUpdateStateUser,
                                               IID_IUpdateStateSystem> {
 public:
  // Each report needs a new object: a client that keeps an earlier one goes on reading the values
  // of that moment, even after the service has moved on.
  explicit UpdateStateImpl(const UpdateState& state);

  IFACEMETHODIMP get_state(LONG* state) override;
  // By COM convention a returned BSTR belongs to the caller, who frees it with SysFreeString, so
  // each call has to hand out a fresh string and never a pointer into state_.
  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  IFACEMETHODIMP get_nextVersion(BSTR* next_version) override;
  // Byte counts need 64 bits: a LONG ends at 2,147,483,647, while a 3 GiB download is
  // 3,221,225,472 bytes.
  IFACEMETHODIMP get_downloadedBytes(LONGLONG* downloaded_bytes) override;
  IFACEMETHODIMP get_totalBytes(LONGLONG* total_bytes) override;
  IFACEMETHODIMP get_installProgress(LONG* install_progress) override;
  IFACEMETHODIMP get_errorCategory(LONG* error_category) override;
  IFACEMETHODIMP get_errorCode(LONG* error_code) override;
  IFACEMETHODIMP get_extraCode1(LONG* extra_code1) override;
  IFACEMETHODIMP get_installerText(BSTR* installer_text) override;
  IFACEMETHODIMP get_installerCommandLine(BSTR* installer_cmd_line) override;

 private:
  ~UpdateStateImpl() override = default;

  const UpdateState state_;
};

// Only the getters are declared here; the IUnknown and IDispatch methods have to come from
// DynamicIIDsImpl. It receives both the user and the system IID, so one class covers either scope.
class CompleteStatusImpl : public DynamicIIDsImpl<ICompleteStatus,
                                                  IID_ICompleteStatusUser,
                                                  IID_ICompleteStatusSystem> {
 public:
  // The message is taken by value, so a caller that no longer needs its string can move it in.
  CompleteStatusImpl(LONG code, std::wstring message);

  IFACEMETHODIMP get_statusCode(LONG* code) override;
  IFACEMETHODIMP get_statusMessage(BSTR* message) override;

 private:
  ~CompleteStatusImpl() override = default;

  const LONG code_;
  const std::wstring message_;
};

// A plain IDispatch, the primary interface of a registered application.
struct PrimaryDispatch : public IDispatch {};

// One registered application as GetAppStates reports it: a plain IDispatch
// and the dual IUpdaterAppState, both over the type description of the
// unscoped IUpdaterAppState.
class UpdaterAppStateImpl : public PrimaryDispatch,
                            public IUpdaterAppState,
                            public ComObjectBase {
 public:
  explicit UpdaterAppStateImpl(const AppState& app_state);

  // IDispatch is a base twice, once through PrimaryDispatch and once through IUpdaterAppState, so
  // a direct cast of this to IDispatch or IUnknown is ambiguous and must name the path. The
  // IUnknown answer has to use the same path every time, or clients comparing pointers would see
  // two objects.
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;
  // This one definition overrides the method in both bases, so references taken through either
  // pointer share a single count.
  IFACEMETHODIMP_(ULONG) AddRef() override;
  IFACEMETHODIMP_(ULONG) Release() override;

  IFACEMETHODIMP GetTypeInfoCount(UINT* count) override;
  IFACEMETHODIMP GetTypeInfo(UINT index,
                             LCID locale,
                             ITypeInfo** type_info) override;
  IFACEMETHODIMP GetIDsOfNames(REFIID iid,
                               LPOLESTR* names,
                               UINT count,
                               LCID locale,
                               DISPID* ids) override;
  // A call driven by a type description goes through vtable slots, so it needs the
  // IUpdaterAppState pointer. The PrimaryDispatch table ends after the seven IUnknown and
  // IDispatch methods and has no getters to call.
  IFACEMETHODIMP Invoke(DISPID id,
                        REFIID iid,
                        LCID locale,
                        WORD flags,
                        DISPPARAMS* params,
                        VARIANT* result,
                        EXCEPINFO* exception,
                        UINT* argument_error) override;

  IFACEMETHODIMP get_appId(BSTR* app_id) override;
  IFACEMETHODIMP get_version(BSTR* version) override;
  IFACEMETHODIMP get_ap(BSTR* ap) override;
  IFACEMETHODIMP get_brandCode(BSTR* brand_code) override;
  IFACEMETHODIMP get_brandPath(BSTR* brand_path) override;
  IFACEMETHODIMP get_ecp(BSTR* ecp) override;

  // Tells the creator whether the type description was loaded, which the constructor cannot
  // return. It should be checked before the object goes to a client.
  HRESULT load_result() const { return dispatch_.load_result(); }

 private:
  ~UpdaterAppStateImpl() override;

  // The strings are held by value, so the object does not depend on the AppState it was built
  // from, which may be gone when a client reads them.
  const std::wstring app_id_;
  const std::wstring version_;
  const std::wstring ap_;
  const std::wstring brand_code_;
  const std::wstring brand_path_;
  const std::wstring ecp_;
  const ScopeIidMap iids_;
  // Members are initialized in declaration order, so this one comes last and is the first to be
  // destroyed.
  const DispatchImpl dispatch_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_UPDATER_IMPL_H_
