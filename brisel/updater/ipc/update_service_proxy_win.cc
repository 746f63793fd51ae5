/*
 * Carries update-service operations to a COM server and brings the answers back to the sequence
 * that asked. A public method wraps its callbacks for the current sequence, then posts a task that
 * binds copies of the arguments and a reference to the client, not the proxy itself. On the
 * client's sequence the task connects, converts texts to wide strings and makes the COM call, on
 * IUpdater2 if the server gave one and the operation has a variant there, else on IUpdater.
 * Asynchronous answers arrive through a callback or observer object that owns the reply until it
 * is run or taken back. Log messages take a longer path: they are split into batches, and the
 * answer to one batch triggers the next.
 */
#include "brisel/updater/ipc/update_service_proxy_win.h"

#include <oleauto.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/ipc/ferrow_com_json.h"
#include "brisel/updater/ipc/updater_callback.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

// The entries are positional, user before system. Both ids of a pair have the same type, so
// swapping them would still compile.
constexpr ComClientIds kUpdaterIds = {"IUpdater", &CLSID_UpdaterUserClass,
                                      &CLSID_UpdaterSystemClass,
                                      &IID_IUpdaterUser, &IID_IUpdaterSystem};
constexpr ComClientIds kFerrowIds = {
    "IFerrowUpdater", &CLSID_FerrowUpdaterUserClass,
    &CLSID_FerrowUpdaterSystemClass, &IID_IFerrowUpdaterUser,
    &IID_IFerrowUpdaterSystem};

// Must be called on the caller's sequence, before the task is posted: it captures the sequence
// that is current now. Called inside the posted task it would capture the client's sequence, and
// the reply would run there.
template <typename T>
base::OnceCallback<void(RpcResult<T>)> ToCaller(
    base::OnceCallback<void(RpcResult<T>)> callback) {
  return BindPostTask(base::CurrentSequencedTaskRunner(), std::move(callback));
}

// Strict: a text that is not UTF-8 fails.
bool ToWide(const std::string& text, std::wstring* out) {
  return base::ConvertUTF8ToWide(text.data(), text.size(), out);
}

// Any value other than kAllowed is sent as 0, so a value added to the enum reads as "not allowed"
// until it is handled here.
LONG SameVersionFlag(UpdateService::PolicySameVersionUpdate policy) {
  return policy == UpdateService::PolicySameVersionUpdate::kAllowed ? 1 : 0;
}

// The texts of a registration as COM passes them; the install id is empty
// when the request has none.
struct RegistrationTexts {
  // The COM calls get c_str() pointers into these strings, so the struct has to stay alive and
  // unchanged until the call returns.
  std::wstring app_id;
  std::wstring brand_code;
  std::wstring brand_path;
  // Filled from the `ap` field of the request.
  std::wstring tag;
  std::wstring version;
  std::wstring existence_checker_path;
  // An id that is present but empty looks the same to the server as one that is absent.
  std::wstring install_id;
};

// On false, `out` is only partly filled, since the conversions stop at the first failure: with a
// bad brand code both paths and the app id are set while the version is still empty. Callers must
// answer the failure and not use the texts.
bool ConvertRegistration(const RegistrationRequest& request,
                         RegistrationTexts* out) {
  // File paths are wide strings on Windows already, so these two need no conversion and cannot
  // fail.
  out->brand_path = request.brand_path.value();
  out->existence_checker_path = request.existence_checker_path.value();
  return ToWide(request.app_id, &out->app_id) &&
         ToWide(request.brand_code, &out->brand_code) &&
         ToWide(request.ap, &out->tag) &&
         ToWide(request.version, &out->version) &&
         (!request.install_id || ToWide(*request.install_id, &out->install_id));
}

// After the call that carried `object`: a failure takes its reply back and
// answers the HRESULT; then the step lets the object go, so that a
// successful call is answered when the server lets go too.
template <typename Object, typename T>
void AfterCall(Object* object, HRESULT hr, const char* failure) {
  // When the call succeeded nothing is answered here: the object keeps the reply and the server's
  // use of it decides the answer.
  if (FAILED(hr)) {
    VLOG(2) << failure << HresultText(hr);
    // The object may have given its reply away already, and running a null callback would crash,
    // so the result is tested. Taking the reply out also makes sure it is not run a second time
    // through the object.
    if (auto reply = object->Disconnect())
      std::move(reply).Run(RpcResult<T>::Error(hr));
  }
  // Gives up the reference held since `new`. It has to come last, because the object may be
  // destroyed here if the server kept no reference; callers must not touch it afterwards.
  object->Release();
}

void AfterObserverCall(UpdaterObserver* observer,
                       HRESULT hr,
                       const char* failure) {
  // The result type cannot be deduced from the arguments, so it is spelled out. It has to match
  // the type of the reply that Disconnect() returns.
  AfterCall<UpdaterObserver, Result>(observer, hr, failure);
}

void AfterCallbackCall(UpdaterCallback* callback,
                       HRESULT hr,
                       const char* failure) {
  AfterCall<UpdaterCallback, int>(callback, hr, failure);
}

// Connects and re-queries IUpdater2; a failure answers the HRESULT.
template <typename T>
bool Connected(UpdaterComClient& client,
               base::OnceCallback<void(RpcResult<T>)>& reply) {
  // `reply` is taken by reference because its ownership depends on the outcome: after false it has
  // been consumed and the task must just return, after true it is untouched and the task still has
  // to answer it.
  const HRESULT hr = client.Connect();
  if (SUCCEEDED(hr))
    return true;
  std::move(reply).Run(RpcResult<T>::Error(hr));
  return false;
}

}  // namespace

std::optional<std::wstring> FerrowComText(const base::Value& value) {
  // The server takes ASCII only: every other character travels as an
  // escape, which its JSON reader turns back.
  const std::optional<std::string> json = WriteAsciiJson(value);
  std::wstring wide;
  if (!json || !ToWide(*json, &wide))
    return std::nullopt;
  return wide;
}

UpdaterComClient::UpdaterComClient(UpdaterScope scope)
    : ProxyImplBase(scope, kUpdaterIds) {}

// Run at the start of a task, before server() or updater2() is used. S_OK promises a usable
// server() but says nothing about updater2(), which may be null.
HRESULT UpdaterComClient::Connect() {
  KeepCallbackStubs(scope());
  const HRESULT hr = ConnectToServer();
  if (FAILED(hr))
    return hr;
  // A pointer from an earlier connection must not outlive it. The reset is also needed for the
  // query below: GetAddressOf() does not release what the ComPtr holds, so the old reference would
  // be overwritten and leaked.
  updater2_.Reset();
  const IID& iid = scope() == UpdaterScope::kSystem ? IID_IUpdater2System
                                                    : IID_IUpdater2User;
  const HRESULT query = server()->QueryInterface(
      iid, reinterpret_cast<void**>(updater2_.GetAddressOf()));
  // Not an error for the caller. With updater2_ null, the operations fall back to their IUpdater
  // variants.
  if (FAILED(query)) {
    VLOG(1) << "Failed to query IUpdater2: " << HresultText(query);
    updater2_.Reset();
  }
  return S_OK;
}

FerrowComClient::FerrowComClient(UpdaterScope scope)
    : ProxyImplBase(scope, kFerrowIds) {}

UpdateServiceProxyWinImpl::UpdateServiceProxyWinImpl(UpdaterScope scope)
    : updater_client_(base::MakeSharedRef<UpdaterComClient>(scope)),
      ferrow_client_(base::MakeSharedRef<FerrowComClient>(scope)) {}

UpdateServiceProxyWinImpl::~UpdateServiceProxyWinImpl() {
  VLOG(1) << "~UpdateServiceProxyWinImpl";
  // Tasks already posted hold their own reference to the client and do not use this object, so
  // they do not depend on the proxy being alive.
  UpdaterComClient::Destroy(updater_client_);
  FerrowComClient::Destroy(ferrow_client_);
}

void UpdateServiceProxyWinImpl::GetVersion(Reply<base::Version> callback) {
  VLOG(1) << "GetVersion";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, Reply<base::Version> reply) {
        if (!Connected(*client, reply))
          return;
        // Starts as null so that the failure path can free it without a check: SysFreeString
        // accepts null. The text is returned directly by the call, so this operation needs no
        // callback object.
        BSTR version = nullptr;
        // A returned BSTR belongs to the caller, which is why both paths below free it. On success
        // it is freed after the text has been copied into a UTF-8 string.
        const HRESULT hr = client->server()->GetVersion(&version);
        if (FAILED(hr)) {
          VLOG(2) << "IUpdater::GetVersion failed: " << HresultText(hr);
          ::SysFreeString(version);
          std::move(reply).Run(RpcResult<base::Version>::Error(hr));
          return;
        }
        // No text at all reads as an empty one: an invalid version.
        const std::string text = base::ConvertWideToUTF8(
            version ? std::wstring_view(version, ::SysStringLen(version))
                    : std::wstring_view());
        ::SysFreeString(version);
        std::move(reply).Run(RpcResult<base::Version>(base::Version(text)));
      },
      updater_client_, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::FetchPolicies(int reason, Reply<int> callback) {
  VLOG(1) << "FetchPolicies";
  // COM carries no reason.
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, Reply<int> reply) {
        if (!Connected(*client, reply))
          return;
        // The callback object owns the reply from here on. A failure of the call can no longer use
        // `reply` and has to get it back through Disconnect(), as AfterCallbackCall does.
        auto* callback = new UpdaterCallback(client->scope(), std::move(reply));
        // The COM call is an argument, so it has finished before AfterCallbackCall starts and
        // drops the reference. The object is therefore alive for the whole call.
        AfterCallbackCall(callback, client->server()->FetchPolicies(callback),
                          "Failed to call IUpdater::FetchPolicies: ");
      },
      updater_client_, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::RegisterApp(const RegistrationRequest& request,
                                            Reply<int> callback) {
  VLOG(1) << "RegisterApp";
  // The bind stores a copy of `request`. The reference parameter of the lambda refers to that
  // copy, so the caller's object may be gone by the time the task runs.
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client,
         const RegistrationRequest& request, Reply<int> reply) {
        if (!Connected(*client, reply))
          return;
        RegistrationTexts texts;
        // A text that cannot be converted is answered as a value, not as an error: has_value() is
        // true and the value is E_INVALIDARG as an int, -2147024809. A failed connection or call
        // gives RpcResult::Error instead. The conversion comes before the callback object is made,
        // so `reply` is still at hand.
        if (!ConvertRegistration(request, &texts)) {
          std::move(reply).Run(RpcResult<int>(static_cast<int>(E_INVALIDARG)));
          return;
        }
        auto* callback = new UpdaterCallback(client->scope(), std::move(reply));
        // Null when the last Connect() found no IUpdater2. The pointer is borrowed from the
        // client, which refreshes it on its own sequence, so it should not be kept beyond this
        // task.
        if (IUpdater2* updater2 = client->updater2()) {
          AfterCallbackCall(
              callback,
              updater2->RegisterApp2(
                  texts.app_id.c_str(), texts.brand_code.c_str(),
                  texts.brand_path.c_str(), texts.tag.c_str(),
                  texts.version.c_str(), texts.existence_checker_path.c_str(),
                  texts.install_id.c_str(), callback),
              "Failed to call IUpdater2::RegisterApp2: ");
          return;
        }
        // IUpdater has no parameter for the install id, so with such a server the id is dropped
        // without an error.
        AfterCallbackCall(callback,
                          client->server()->RegisterApp(
                              texts.app_id.c_str(), texts.brand_code.c_str(),
                              texts.brand_path.c_str(), texts.tag.c_str(),
                              texts.version.c_str(),
                              texts.existence_checker_path.c_str(), callback),
                          "Failed to call IUpdater::RegisterApp: ");
      },
      updater_client_, request, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::GetAppStates(
    Reply<std::vector<AppState>> callback) {
  VLOG(1) << "GetAppStates";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client,
         Reply<std::vector<AppState>> reply) {
        if (!Connected(*client, reply))
          return;
        // A different callback type from the other operations, because the answer is a list of
        // states and not an int.
        auto* callback =
            new UpdaterAppStatesCallback(client->scope(), std::move(reply));
        AfterCall<UpdaterAppStatesCallback, std::vector<AppState>>(
            callback, client->server()->GetAppStates(callback),
            "Failed to call IUpdater::GetAppStates: ");
      },
      updater_client_, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::RunPeriodicTasks(Reply<int> callback) {
  VLOG(1) << "RunPeriodicTasks";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, Reply<int> reply) {
        if (!Connected(*client, reply))
          return;
        auto* callback = new UpdaterCallback(client->scope(), std::move(reply));
        AfterCallbackCall(callback,
                          client->server()->RunPeriodicTasks(callback),
                          "Failed to call IUpdater::RunPeriodicTasks ");
      },
      updater_client_, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "CheckForUpdate";
  // Both callbacks are wrapped while the arguments of this bind are evaluated, which is still on
  // the caller's sequence. State changes and the final result thus go to the same sequence.
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, const std::string& app_id,
         Priority priority, PolicySameVersionUpdate policy,
         const std::string& language, StateChangeCallback states,
         Reply<Result> reply) {
        if (!Connected(*client, reply))
          return;
        std::wstring app_id_w;
        std::wstring language_w;
        // Checked before the observer exists. The caller gets kServiceFailed as an ordinary
        // result, so it looks like an answer of the service and not like a transport error.
        if (!ToWide(app_id, &app_id_w) || !ToWide(language, &language_w)) {
          std::move(reply).Run(RpcResult<Result>(Result::kServiceFailed));
          return;
        }
        // Takes both callbacks: the observer passes on states while the operation runs and holds
        // the reply for its end.
        auto* observer = new UpdaterObserver(client->scope(), std::move(states),
                                             std::move(reply));
        if (IUpdater2* updater2 = client->updater2()) {
          AfterObserverCall(
              observer,
              updater2->CheckForUpdate2(
                  app_id_w.c_str(), static_cast<LONG>(priority),
                  SameVersionFlag(policy), language_w.c_str(), observer),
              "Failed to call IUpdater2::CheckForUpdate2: ");
          return;
        }
        // The older call has no language parameter; the language is converted above all the same,
        // so a bad one fails the request with either interface.
        AfterObserverCall(observer,
                          client->server()->CheckForUpdate(
                              app_id_w.c_str(), static_cast<LONG>(priority),
                              SameVersionFlag(policy), observer),
                          "Failed to call IUpdater::CheckForUpdate: ");
      },
      updater_client_, app_id, priority, policy_same_version_update, language,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(state_update)),
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "Update";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, const std::string& app_id,
         const std::string& install_data_index, Priority priority,
         PolicySameVersionUpdate policy, const std::string& language,
         StateChangeCallback states, Reply<Result> reply) {
        if (!Connected(*client, reply))
          return;
        std::wstring app_id_w;
        std::wstring index_w;
        std::wstring language_w;
        // The three conversions are tried in order and the first bad text ends the request before
        // any call is made.
        if (!ToWide(app_id, &app_id_w) ||
            !ToWide(install_data_index, &index_w) ||
            !ToWide(language, &language_w)) {
          std::move(reply).Run(RpcResult<Result>(Result::kServiceFailed));
          return;
        }
        auto* observer = new UpdaterObserver(client->scope(), std::move(states),
                                             std::move(reply));
        if (IUpdater2* updater2 = client->updater2()) {
          AfterObserverCall(observer,
                            updater2->Update2(app_id_w.c_str(), index_w.c_str(),
                                              static_cast<LONG>(priority),
                                              SameVersionFlag(policy),
                                              language_w.c_str(), observer),
                            "Failed to call IUpdater2::Update2: ");
          return;
        }
        // The language is left out here, while the install data index is carried by both variants.
        AfterObserverCall(
            observer,
            client->server()->Update(app_id_w.c_str(), index_w.c_str(),
                                     static_cast<LONG>(priority),
                                     SameVersionFlag(policy), observer),
            "Failed to call IUpdater::Update: ");
      },
      updater_client_, app_id, install_data_index, priority,
      policy_same_version_update, language,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(state_update)),
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::UpdateAll(StateChangeCallback state_update,
                                          Reply<Result> callback) {
  VLOG(1) << "UpdateAll";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, StateChangeCallback states,
         Reply<Result> reply) {
        if (!Connected(*client, reply))
          return;
        auto* observer = new UpdaterObserver(client->scope(), std::move(states),
                                             std::move(reply));
        // There are no texts to convert, and this operation uses IUpdater even when IUpdater2 is
        // available.
        AfterObserverCall(observer, client->server()->UpdateAll(observer),
                          "Failed to call IUpdater::UpdateAll: ");
      },
      updater_client_,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(state_update)),
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::Install(const RegistrationRequest& registration,
                                        const std::string& client_install_data,
                                        const std::string& install_data_index,
                                        Priority priority,
                                        const std::string& language,
                                        StateChangeCallback state_update,
                                        Reply<Result> callback) {
  VLOG(1) << "Install";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client,
         const RegistrationRequest& registration,
         const std::string& client_install_data,
         const std::string& install_data_index, Priority priority,
         const std::string& language, StateChangeCallback states,
         Reply<Result> reply) {
        if (!Connected(*client, reply))
          return;
        RegistrationTexts texts;
        std::wstring data_w;
        std::wstring index_w;
        std::wstring language_w;
        // Registration texts come first, then the install's own. One bad text is enough to refuse
        // the whole install, so the server does not see a partly converted request.
        if (!ConvertRegistration(registration, &texts) ||
            !ToWide(client_install_data, &data_w) ||
            !ToWide(install_data_index, &index_w) ||
            !ToWide(language, &language_w)) {
          std::move(reply).Run(RpcResult<Result>(Result::kServiceFailed));
          return;
        }
        auto* observer = new UpdaterObserver(client->scope(), std::move(states),
                                             std::move(reply));
        if (IUpdater2* updater2 = client->updater2()) {
          AfterObserverCall(
              observer,
              updater2->Install2(
                  texts.app_id.c_str(), texts.brand_code.c_str(),
                  texts.brand_path.c_str(), texts.tag.c_str(),
                  texts.version.c_str(), texts.existence_checker_path.c_str(),
                  data_w.c_str(), index_w.c_str(), texts.install_id.c_str(),
                  static_cast<LONG>(priority), language_w.c_str(), observer),
              "Failed to call IUpdater2::Install2: ");
          return;
        }
        // Two things are lost with the older interface: the install id and the language. The other
        // arguments are the same as for Install2.
        AfterObserverCall(
            observer,
            client->server()->Install(
                texts.app_id.c_str(), texts.brand_code.c_str(),
                texts.brand_path.c_str(), texts.tag.c_str(),
                texts.version.c_str(), texts.existence_checker_path.c_str(),
                data_w.c_str(), index_w.c_str(), static_cast<LONG>(priority),
                observer),
            "Failed to call IUpdater::Install: ");
      },
      updater_client_, registration, client_install_data, install_data_index,
      priority, language,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(state_update)),
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, const std::string& app_id) {
        // Uses Connect() directly because there is no reply to answer. A failed connection ends
        // the task quietly and the caller does not learn of it.
        if (FAILED(client->Connect()))
          return;
        // Lenient: a bad sequence becomes U+FFFD.
        const std::wstring app_id_w = base::ConvertUTF8ToWide(app_id);
        // Synchronous and without a callback object; the HRESULT is used for the log alone.
        const HRESULT hr = client->server()->CancelInstalls(app_id_w.c_str());
        if (FAILED(hr)) {
          VLOG(2) << "Failed to call IUpdater::CancelInstalls: "
                  << HresultText(hr);
        }
      },
      updater_client_, app_id));
}

void UpdateServiceProxyWinImpl::RunInstaller(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::string& language,
    StateChangeCallback state_update,
    Reply<Result> callback) {
  VLOG(1) << "RunInstaller";
  updater_client_->PostRPCTask(base::BindOnce(
      [](base::SharedRef<UpdaterComClient> client, const std::string& app_id,
         const base::FilePath& installer_path, const std::string& install_args,
         const std::string& install_data, const std::string& install_settings,
         const std::string& language, StateChangeCallback states,
         Reply<Result> reply) {
        VLOG(1) << "RunInstallerOnTaskRunner";
        if (!Connected(*client, reply))
          return;
        std::wstring app_id_w;
        std::wstring args_w;
        std::wstring data_w;
        std::wstring settings_w;
        std::wstring language_w;
        // The installer path is missing from this check because it is a wide string already.
        if (!ToWide(app_id, &app_id_w) || !ToWide(install_args, &args_w) ||
            !ToWide(install_data, &data_w) ||
            !ToWide(install_settings, &settings_w) ||
            !ToWide(language, &language_w)) {
          std::move(reply).Run(RpcResult<Result>(Result::kServiceFailed));
          return;
        }
        auto* observer = new UpdaterObserver(client->scope(), std::move(states),
                                             std::move(reply));
        if (IUpdater2* updater2 = client->updater2()) {
          // The HRESULT is kept in a variable because the log line needs it as well as
          // AfterObserverCall. Success means that the call went through; the Result itself reaches
          // the caller through the observer.
          const HRESULT hr = updater2->RunInstaller2(
              app_id_w.c_str(), installer_path.value().c_str(), args_w.c_str(),
              data_w.c_str(), settings_w.c_str(), language_w.c_str(), observer);
          if (SUCCEEDED(hr))
            VLOG(2) << "IUpdater2 offline install completed successfully.";
          AfterObserverCall(observer, hr,
                            "Failed to call IUpdater2::RunInstaller2: ");
          return;
        }
        // The same call without the language, which IUpdater does not take.
        const HRESULT hr = client->server()->RunInstaller(
            app_id_w.c_str(), installer_path.value().c_str(), args_w.c_str(),
            data_w.c_str(), settings_w.c_str(), observer);
        if (SUCCEEDED(hr))
          VLOG(2) << "IUpdater offline install completed successfully.";
        AfterObserverCall(observer, hr,
                          "Failed to call IUpdater::RunInstaller: ");
      },
      updater_client_, app_id, installer_path, install_args, install_data,
      install_settings, language,
      BindPostTask(base::CurrentSequencedTaskRunner(), std::move(state_update)),
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::GetUpdaterState(Reply<UpdaterState> callback) {
  VLOG(1) << "GetUpdaterState";
  // Binds no client and connects to nothing. The refusal still goes through a task and the wrapped
  // reply, so the callback does not run inside this call, just as for the operations that do reach
  // the server.
  updater_client_->PostRPCTask(base::BindOnce(
      [](Reply<UpdaterState> reply) {
        VLOG(2) << "GetUpdaterStateOnTaskRunner"
                << ": This method is only implemented in mojo";
        std::move(reply).Run(RpcResult<UpdaterState>::Error(E_NOTIMPL));
      },
      ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::GetPoliciesJson(Reply<std::string> callback) {
  VLOG(1) << "GetPoliciesJson";
  // Answered in the same way as GetUpdaterState, without starting or contacting a server.
  updater_client_->PostRPCTask(base::BindOnce(
      [](Reply<std::string> reply) {
        VLOG(2) << "GetPoliciesJsonOnTaskRunner"
                << ": This method is only implemented in mojo";
        std::move(reply).Run(RpcResult<std::string>::Error(E_NOTIMPL));
      },
      ToCaller(std::move(callback))));
}

namespace {

// The two maker steps: the value's text (none when it cannot be written
// as JSON), then the call.
void FerrowStep(base::SharedRef<FerrowComClient> client,
                std::optional<std::wstring> text,
                bool send_log_messages,
                UpdaterCallback::Reply reply) {
  KeepCallbackStubs(client->scope());
  // The connection is tried before the text is looked at, so when both are bad the caller gets the
  // connection's HRESULT and not E_INVALIDARG.
  if (const HRESULT hr = client->ConnectToServer(); FAILED(hr)) {
    std::move(reply).Run(RpcResult<int>::Error(hr));
    return;
  }
  if (!text) {
    std::move(reply).Run(RpcResult<int>::Error(E_INVALIDARG));
    return;
  }
  // Takes the reply over, as in the IUpdater steps; the code after the call follows AfterCall but
  // logs through FERROW_VLOG.
  auto* callback = new UpdaterCallback(client->scope(), std::move(reply));
  const HRESULT hr =
      send_log_messages
          ? client->server()->SendLogMessages(text->c_str(), callback)
          : client->server()->SetPrefs(text->c_str(), callback);
  if (FAILED(hr)) {
    FERROW_VLOG(2) << (send_log_messages
                           ? "Failed to call IFerrowUpdater::SendLogMessages"
                           : "Failed to call IFerrowUpdater::SetPrefs")
                   << ": " << HresultText(hr);
    if (auto answer = callback->Disconnect())
      std::move(answer).Run(RpcResult<int>::Error(hr));
  }
  // Ends this step's own reference, on success and on failure. Nothing may use the object after
  // it.
  callback->Release();
}

// The batches of one FerrowSendLogMessages, sent one after the other.
struct FerrowBatches {
  std::vector<FerrowLogMessageText> batches;
  // Index of the batch to send or, while an answer is awaited, of the one in flight. It moves on
  // after the answer has been handled.
  size_t next = 0;
  // The first result other than 0, else 0.
  int result = 0;
  // Null when the caller wants no progress reports.
  UpdateServiceProxyImpl::DeliveredCallback delivered;
  UpdaterCallback::Reply reply;
};

// Sends the next batch once the server has answered the one before; a
// transport failure ends the sending and is the answer, and what was
// answered before it has been reported as delivered.
void SendNextFerrowBatch(base::SharedRef<FerrowComClient> client,
                         std::unique_ptr<FerrowBatches> batches) {
  // Reached after the last batch was answered. FerrowLogMessageTexts gives at least one batch, so
  // the reply here follows at least one answer from the server.
  if (batches->next == batches->batches.size()) {
    std::move(batches->reply).Run(RpcResult<int>(batches->result));
    return;
  }
  // Taken out in a statement of its own: the call below moves `batches` into the callback within
  // the same argument list, and the order in which arguments are evaluated is not fixed. Only the
  // text leaves; the element stays, because its entry count is read when the answer comes.
  std::wstring text = std::move(batches->batches[batches->next].text);
  FerrowStep(
      client, std::move(text), /*send_log_messages=*/true,
      base::BindOnce(
          [](base::SharedRef<FerrowComClient> client,
             std::unique_ptr<FerrowBatches> batches, RpcResult<int> answer) {
            // Covers a failed connection and a failed call alike, since FerrowStep reports both
            // through this callback. The error replaces any result collected so far, and the
            // remaining batches are not sent.
            if (!answer.has_value()) {
              std::move(batches->reply).Run(std::move(answer));
              return;
            }
            // A result other than 0 is remembered but does not stop the sending. With answers 0, 5
            // and 7 the caller finally gets 5.
            if (batches->result == 0) {
              batches->result = answer.value();
            }
            if (batches->delivered) {
              // Must come before the increment below, because `next` still names the batch just
              // answered. It runs whatever the value was, so the receiver has to look at the value
              // to tell success from refusal.
              batches->delivered.Run(batches->batches[batches->next].entries,
                                     answer.value());
            }
            // `batches` has one owner at a time, handed from task to callback and back. That is
            // why its fields need no lock although more than one thread touches them.
            ++batches->next;
            // The answer comes on a COM thread; the next call goes
            // out from the client's sequence.
            client->PostRPCTask(base::BindOnce(&SendNextFerrowBatch, client,
                                               std::move(batches)));
          },
          client, std::move(batches)));
}

}  // namespace

std::vector<FerrowLogMessageText> FerrowLogMessageTexts(
    const base::Value::List& messages) {
  size_t dropped = 0;
  // The splitter reports in `dropped` how many messages it had to leave out. The number goes to
  // the log and not to the caller.
  std::vector<LogMessageBatch> batches =
      SplitLogMessagesForCom(messages, kMaxFerrowComJsonLength, &dropped);
  if (dropped) {
    FERROW_LOG(WARNING) << "Log messages that cannot travel over COM: "
                        << dropped;
  }
  // An empty list still makes the call, whose answer the caller waits for.
  if (batches.empty()) {
    // The count is that of all messages passed in. If three came in and no batch came out, the
    // "[]" call stands for three entries, so the progress report still accounts for them.
    batches.push_back({"[]", messages.size()});
  }
  std::vector<FerrowLogMessageText> texts;
  texts.reserve(batches.size());
  for (const LogMessageBatch& batch : batches) {
    // ASCII, so each byte is one UTF-16 unit.
    texts.push_back(
        {std::wstring(batch.json.begin(), batch.json.end()), batch.entries});
  }
  return texts;
}

void UpdateServiceProxyWinImpl::FerrowSetPrefs(base::Value::Dict prefs,
                                               Reply<int> callback) {
  FERROW_VLOG(1) << "FerrowSetPrefs";
  // The prefs are turned into text here, on the caller's sequence, before posting. The `false`
  // selects SetPrefs in FerrowStep.
  ferrow_client_->PostRPCTask(base::BindOnce(
      &FerrowStep, ferrow_client_, FerrowComText(base::Value(std::move(prefs))),
      false, ToCaller(std::move(callback))));
}

void UpdateServiceProxyWinImpl::FerrowSendLogMessages(
    base::Value::List messages,
    Reply<int> callback) {
  // The null callback marks that no progress is wanted.
  FerrowSendLogMessages(std::move(messages), DeliveredCallback(),
                        std::move(callback));
}

void UpdateServiceProxyWinImpl::FerrowSendLogMessages(
    base::Value::List messages,
    DeliveredCallback delivered,
    Reply<int> callback) {
  FERROW_VLOG(1) << "FerrowSendLogMessages";
  // The server takes texts below 16384 units only: the entries travel in
  // consecutive batches that each fit.
  auto batches = std::make_unique<FerrowBatches>();
  // Splitting is done on the caller's sequence, so a long list costs its time before this method
  // returns.
  batches->batches = FerrowLogMessageTexts(messages);
  // Wrapped only when set, so that the null test made after an answer keeps its meaning.
  if (delivered) {
    batches->delivered =
        BindPostTask(base::CurrentSequencedTaskRunner(), std::move(delivered));
  }
  // Goes to the same sequence as the progress reports. The last report is posted before the final
  // reply, so the caller has heard of all answered batches when the reply runs.
  batches->reply = ToCaller(std::move(callback));
  ferrow_client_->PostRPCTask(
      base::BindOnce(&SendNextFerrowBatch, ferrow_client_, std::move(batches)));
}

}  // namespace updater
