/*
 * Serves the updater's COM interfaces by turning a client's call into a task for the update
 * service and returning before the service has answered. An entry point checks the caller and the
 * pointers, converts the raw arguments into owned values, binds the client's callback to a reply
 * sequence and posts the work with PostRpcTaskToServer. The task then looks up the service being
 * served; without one, a client that waits for a reply still gets an answer. S_OK therefore means
 * that the call was accepted, and its outcome arrives through the callback or observer. Results
 * travel back as small COM objects that hold their own copy of the data.
 */
#include "brisel/updater/app/server/win/updater_impl.h"

#include <oleauto.h>
#include <wrl/client.h>

#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/bind_post_task.h"
#include "base/version.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

// The caller owns the result and frees it with SysFreeString, or passes that duty on to the COM
// client. The length is given explicitly, so embedded null characters survive, and an empty text
// gives an empty BSTR, not a null one. Running out of memory ends the process, so callers need no
// failure path.
BSTR NewBstr(const std::wstring& text) {
  BSTR bstr = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  CHECK(bstr);
  return bstr;
}

// For text the service keeps in UTF-8, since a BSTR holds UTF-16. Ownership passes to the caller
// as with NewBstr.
BSTR NewBstrFromUtf8(const std::string& text) {
  return NewBstr(base::ConvertUTF8ToWide(text));
}

// COM clients pass the flag as a LONG, and whatever is not zero counts as allowed: 1 and
// VARIANT_TRUE (-1) both give kAllowed, only 0 gives kNotAllowed.
UpdateService::PolicySameVersionUpdate ToSameVersionPolicy(LONG allowed) {
  return allowed ? UpdateService::PolicySameVersionUpdate::kAllowed
                 : UpdateService::PolicySameVersionUpdate::kNotAllowed;
}

// The service the server serves now, or none.
base::SharedRef<UpdateService> ServedUpdateService() {
  // The posted tasks call this when they run, not when the client's call arrives, because the
  // service may have gone in between. They hold the returned reference in a local, which keeps the
  // service alive while they call into it, and must test it for null first.
  return GetAppServerWinInstance()->update_service();
}

// The state callback of one observed call: reports each state to the
// client's observer on the call's reply sequence, leaving out a download
// report whose percentage has not changed.
class StateChangeRelay : public base::ThreadSafeRefCounted<StateChangeRelay> {
 public:
  StateChangeRelay(base::SharedRef<base::SequenceTaskRunner> reply_sequence,
                   ComPtr<IUpdaterObserver> observer)
      : reply_sequence_(std::move(reply_sequence)),
        observer_(std::move(observer)) {}

  // On the main sequence.
  void OnStateChange(const UpdateState& state) {
    const int32_t progress =
        ProgressPercent(state.downloaded_bytes, state.total_bytes);
    // Once 40 percent is recorded, another download report at 40 is dropped and one at 41 goes
    // out. Reports of other states pass whatever their percentage, so the client does not miss a
    // change of state.
    if (state.state == UpdateState::State::kDownloading && last_progress_ &&
        *last_progress_ == progress) {
      return;
    }
    last_progress_ = progress;
    // The report copies the state, because the reference passed in need not outlive this method
    // while the posted task runs later.
    UpdateStateImpl* const report = new (std::nothrow) UpdateStateImpl(state);
    CHECK(report);
    // The pointer takes over the creation reference.
    ComPtr<IUpdateState> report_ptr(report);
    // The count goes from 1 to 2 when the ComPtr is built and back to 1 here. Without this call
    // the report would never be deleted.
    report->Release();
    // The call into the client may be slow, so it runs on the reply sequence and does not hold up
    // the main one. The task binds its own reference to the observer and so does not depend on the
    // relay. The HRESULT is only logged: an observer that fails still gets the later reports.
    reply_sequence_->PostTaskAndReplyWithResult(
        FROM_HERE,
        base::BindOnce(
            [](ComPtr<IUpdaterObserver> observer, ComPtr<IUpdateState> report)
                -> HRESULT { return observer->OnStateChange(report.Get()); },
            observer_, std::move(report_ptr)),
        base::BindOnce([](HRESULT hr) {
          VLOG(4) << "IUpdaterObserver::OnStateChange returned " << std::hex
                  << hr;
        }));
  }

 private:
  // Only the reference counting may delete the relay, as copies of the state callback share it.
  friend class base::ThreadSafeRefCounted<StateChangeRelay>;
  ~StateChangeRelay() = default;

  // The same sequence that carries the call's completion, which is what keeps reports and
  // completion in order.
  const base::SharedRef<base::SequenceTaskRunner> reply_sequence_;
  const ComPtr<IUpdaterObserver> observer_;
  // The percentage of the last report sent, empty before the first one. It has no lock because
  // only OnStateChange touches it, on the main sequence.
  std::optional<int32_t> last_progress_;
};

// The parts of an observed call: the state callback for the service and
// the completion, posted to the call's reply sequence.
struct ObservedCall {
  // Can run many times; each copy shares one relay and with it the record of the last percentage.
  UpdateService::StateChangeCallback state_update;
  // Runs once at most. A task that finds no service runs it itself, otherwise it is moved into the
  // service.
  UpdateService::Callback done;
};

// Creates one reply sequence and gives it to both parts, so a completion cannot overtake a state
// that was posted before it. The observer must not be null; the entry points check that first.
// Only the pointer log_prefix is bound, not its text, so it must stay valid until the completion
// has run: the callers pass string literals.
ObservedCall ObserveCall(const char* log_prefix, IUpdaterObserver* observer) {
  const base::SharedRef<base::SequenceTaskRunner> reply_sequence =
      com::CreateReplySequence();
  // COM guarantees the raw pointer only while the client's call lasts. This reference, copied into
  // both parts, keeps the observer alive after the method has returned.
  const ComPtr<IUpdaterObserver> observer_ptr(observer);
  auto relay =
      base::MakeSharedRef<StateChangeRelay>(reply_sequence, observer_ptr);
  ObservedCall call;
  // The bound reference is what keeps the relay alive: it goes when the service drops its last
  // copy of the callback.
  call.state_update = base::BindRepeating(
      [](base::SharedRef<StateChangeRelay> relay, const UpdateState& state) {
        relay->OnStateChange(state);
      },
      relay);
  // Whatever sequence the service finishes on, the wrapped closure posts itself to the reply
  // sequence, so OnComplete is never called from inside the service.
  call.done = base::BindPostTask(
      reply_sequence,
      base::BindOnce(
          [](const char* log_prefix, ComPtr<IUpdaterObserver> observer,
             UpdateService::Result result) {
            // The result goes out as its enum value, so renumbering UpdateService::Result would
            // change what clients read. The message is left empty.
            CompleteStatusImpl* const status = new (std::nothrow)
                CompleteStatusImpl(static_cast<LONG>(result), std::wstring());
            CHECK(status);
            ComPtr<ICompleteStatus> status_ptr(status);
            // Drops the creation reference, as for the state reports. status_ptr then holds the
            // object through OnComplete, and a client that wants it longer must add its own
            // reference.
            status->Release();
            const HRESULT hr = observer->OnComplete(status_ptr.Get());
            VLOG(2) << log_prefix << "IUpdaterObserver::OnComplete returned "
                    << std::hex << hr;
          },
          log_prefix, observer_ptr),
      FROM_HERE);
  return call;
}

// The reply of a call answered by IUpdaterCallback::Run with an integer.
base::OnceCallback<void(int)> CallbackReply(const char* log_prefix,
                                            IUpdaterCallback* callback) {
  // The reply holds its own reference to the callback, which callers have checked for null, and
  // can be run from whichever sequence the service answers on. A failure of Run is logged and not
  // retried. As in ObserveCall, log_prefix has to be a literal or live as long.
  return base::BindPostTask(
      com::CreateReplySequence(),
      base::BindOnce(
          [](const char* log_prefix, ComPtr<IUpdaterCallback> callback,
             int result) {
            const HRESULT hr = callback->Run(result);
            VLOG(2) << log_prefix << "IUpdaterCallback::Run returned "
                    << std::hex << hr;
          },
          log_prefix, ComPtr<IUpdaterCallback>(callback)),
      FROM_HERE);
}

// Runs on the reply sequence and hands the client one VARIANT with an array of IDispatch pointers,
// one for each app. With no apps the variant stays VT_EMPTY, so a client must look at its type
// before it reads an array.
void ReplyWithAppStates(ComPtr<IUpdaterAppStatesCallback> callback,
                        const std::vector<AppState>& app_states) {
  VARIANT variant;
  ::VariantInit(&variant);
  if (!app_states.empty()) {
    // The lower bound is 0, so array and vector share their indexes: three apps fill the elements
    // 0, 1 and 2.
    SAFEARRAY* const array = ::SafeArrayCreateVector(
        VT_DISPATCH, 0, static_cast<ULONG>(app_states.size()));
    CHECK(array);
    for (LONG i = 0; i < static_cast<LONG>(app_states.size()); ++i) {
      UpdaterAppStateImpl* const state =
          new (std::nothrow) UpdaterAppStateImpl(app_states[i]);
      CHECK(state);
      IDispatch* dispatch = nullptr;
      CHECK(SUCCEEDED(state->QueryInterface(
          IID_IDispatch, reinterpret_cast<void**>(&dispatch))));
      // The count is 1 at creation, 2 after QueryInterface, 1 here, 2 when the array has stored
      // the pointer and 1 after the release below. The array is then the only owner.
      state->Release();
      // The array keeps its own reference.
      CHECK(SUCCEEDED(::SafeArrayPutElement(array, &i, dispatch)));
      dispatch->Release();
    }
    // From here on the variant owns the array, and clearing it destroys the array and releases its
    // elements.
    V_VT(&variant) = VT_ARRAY | VT_DISPATCH;
    V_ARRAY(&variant) = array;
  }
  // The variant stays owned by this function and is cleared right after the call, so a client that
  // wants to keep the array or its objects has to copy or reference them before it returns.
  callback->Run(variant);
  ::VariantClear(&variant);
}

}  // namespace

// One list for the user scope and one for the system scope. Each entry pairs a scope's own
// interface id with the common interface that implements it. A new interface needs an entry in
// both lists and a branch in QueryInterface.
UpdaterImpl::UpdaterImpl()
    : iids_({{IID_IUpdaterUser, __uuidof(IUpdater)},
             {IID_IUpdater2User, __uuidof(IUpdater2)}},
            {{IID_IUpdaterSystem, __uuidof(IUpdater)},
             {IID_IUpdater2System, __uuidof(IUpdater2)}}) {}

UpdaterImpl::~UpdaterImpl() = default;

// Answers S_OK once OpenCallerProcess has returned; no result of that call is looked at, so it
// does not decide whether the object can be created.
HRESULT UpdaterImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  OpenCallerProcess("updater::UpdaterImpl::RuntimeClassInitialize");
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::QueryInterface(REFIID requested, void** object) {
  if (!object) {
    return E_POINTER;
  }
  *object = nullptr;
  const IID requested_id = CopyOfIid(requested);
  // The branches below compare common ids only: a request for IID_IUpdater2System, once mapped,
  // arrives as __uuidof(IUpdater2). Ids that are not in the lists are compared too, as IUnknown
  // must be found here.
  const IID& id = iids_.Map(requested_id);
  // IUnknown shares the IUpdater branch because COM compares objects by that pointer: it has to be
  // the same on each request.
  if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, __uuidof(IUpdater))) {
    *object = static_cast<IUpdater*>(this);
  } else if (::IsEqualIID(id, __uuidof(IUpdater2))) {
    *object = static_cast<IUpdater2*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // The reference belongs to the caller. It is added on success only, so a refused query leaves a
  // null pointer and nothing to release.
  AddRefImpl();
  return S_OK;
}

IFACEMETHODIMP_(ULONG) UpdaterImpl::AddRef() {
  return AddRefImpl();
}

IFACEMETHODIMP_(ULONG) UpdaterImpl::Release() {
  return ReleaseImpl();
}

// Answers on the spot from a constant, without a task or the service, so it works even when no
// service is being served. The client frees the string.
IFACEMETHODIMP UpdaterImpl::GetVersion(BSTR* version) {
  VLOG(2) << "GetVersion";
  if (!version) {
    return E_INVALIDARG;
  }
  *version = NewBstrFromUtf8(kUpdaterVersion);
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::FetchPolicies(IUpdaterCallback* callback) {
  VLOG(2) << "FetchPolicies";
  if (!callback) {
    return E_INVALIDARG;
  }
  // The task binds the reply and nothing of this object, so the client may release the updater
  // object before the task runs.
  PostRpcTaskToServer(base::BindOnce(
      [](base::OnceCallback<void(int)> reply) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          // A client waiting for Run would otherwise never hear back. On the normal path the
          // integer comes from the service.
          std::move(reply).Run(-1);
          return;
        }
        service->FetchPolicies(UpdateService::kFetchReasonOnDemand,
                               std::move(reply));
      },
      CallbackReply("IUpdaterImpl::FetchPolicies. ", callback)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RegisterApp(LPCWSTR app_id,
                                        LPCWSTR brand_code,
                                        LPCWSTR brand_path,
                                        LPCWSTR tag,
                                        LPCWSTR version,
                                        LPCWSTR existence_checker_path,
                                        IUpdaterCallback* callback) {
  VLOG(2) << "RegisterApp";
  // The null stands for the install id, which this shorter form cannot receive. RegisterApp2 does
  // the checks for both.
  return RegisterApp2(app_id, brand_code, brand_path, tag, version,
                      existence_checker_path, nullptr, callback);
}

IFACEMETHODIMP UpdaterImpl::RegisterApp2(LPCWSTR app_id,
                                         LPCWSTR brand_code,
                                         LPCWSTR brand_path,
                                         LPCWSTR tag,
                                         LPCWSTR version,
                                         LPCWSTR existence_checker_path,
                                         LPCWSTR install_id,
                                         IUpdaterCallback* callback) {
  VLOG(2) << "RegisterApp2";
  // Asked here and not in the posted task, because COM ties the caller's identity to the call
  // being served. A check that itself fails counts as not an administrator. It comes before the
  // other checks, so such a caller gets E_ACCESSDENIED whatever the arguments are.
  if (FAILED(com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  if (!callback) {
    return E_INVALIDARG;
  }
  // The client's string pointers are valid only during the call, so they are converted into a
  // request that owns its values. One unusable argument leaves it empty and refuses the whole
  // call.
  std::optional<RegistrationRequest> request =
      com::ToRegistrationRequest(app_id, brand_code, brand_path, tag, version,
                                 existence_checker_path, install_id);
  if (!request) {
    return E_INVALIDARG;
  }
  PostRpcTaskToServer(base::BindOnce(
      [](RegistrationRequest request, base::OnceCallback<void(int)> reply) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(reply).Run(-1);
          return;
        }
        // The service answers through the reply, whose integer reaches the client's Run.
        service->RegisterApp(request, std::move(reply));
      },
      std::move(*request), CallbackReply("operator() ", callback)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RunPeriodicTasks(IUpdaterCallback* callback) {
  VLOG(2) << "RunPeriodicTasks";
  if (!callback) {
    return E_INVALIDARG;
  }
  // The closure takes no result, and Run gets 0 on both paths below: it tells the client that the
  // call is over, not how it went.
  base::OnceClosure reply = base::BindPostTask(
      com::CreateReplySequence(),
      base::BindOnce(
          [](ComPtr<IUpdaterCallback> callback) { callback->Run(0); },
          ComPtr<IUpdaterCallback>(callback)),
      FROM_HERE);
  PostRpcTaskToServer(base::BindOnce(
      [](base::OnceClosure reply) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(reply).Run();
          return;
        }
        // The reply moves into the service, which runs it when the tasks are done; the client's
        // callback stays referenced until then.
        service->RunPeriodicTasks(std::move(reply));
      },
      std::move(reply)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::CheckForUpdate(LPCWSTR app_id,
                                           LONG priority,
                                           LONG same_version_update_allowed,
                                           IUpdaterObserver* observer) {
  VLOG(2) << "CheckForUpdate";
  // Differs from CheckForUpdate2 only in the language, which the client cannot give here.
  return CheckForUpdate2(app_id, priority, same_version_update_allowed, L"",
                         observer);
}

IFACEMETHODIMP UpdaterImpl::CheckForUpdate2(LPCWSTR app_id,
                                            LONG priority,
                                            LONG same_version_update_allowed,
                                            LPCWSTR language,
                                            IUpdaterObserver* observer) {
  VLOG(2) << "CheckForUpdate2";
  if (!observer) {
    return E_INVALIDARG;
  }
  std::optional<std::string> app_id_value = com::ToAppId(app_id);
  const std::optional<UpdateService::Priority> priority_value =
      com::ToPriority(priority);
  std::optional<std::string> language_value = com::ToLanguage(language);
  // The conversions all run first and are judged together. A refused call posts nothing and never
  // reaches the observer, so E_INVALIDARG is the client's only answer.
  if (!app_id_value || !priority_value || !language_value) {
    return E_INVALIDARG;
  }
  // Made after the checks, so that a refused call creates no reply sequence and takes no reference
  // to the observer.
  ObservedCall call = ObserveCall("IUpdaterImpl::CheckForUpdate. ", observer);
  // Bound arguments are evaluated now, while the client's call is still being served.
  // CallerPriority therefore runs on this thread, and the task only sees its finished value.
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id, UpdateService::Priority priority,
         UpdateService::PolicySameVersionUpdate policy, std::string language,
         UpdateService::StateChangeCallback state_update,
         UpdateService::Callback done) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          // The observer gets OnComplete with kServiceStopped and no state report before it.
          std::move(done).Run(UpdateService::Result::kServiceStopped);
          return;
        }
        service->CheckForUpdate(app_id, priority, policy, language,
                                std::move(state_update), std::move(done));
      },
      std::move(*app_id_value), com::CallerPriority(*priority_value),
      ToSameVersionPolicy(same_version_update_allowed),
      std::move(*language_value), std::move(call.state_update),
      std::move(call.done)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::Update(LPCWSTR app_id,
                                   LPCWSTR install_data_index,
                                   LONG priority,
                                   LONG same_version_update_allowed,
                                   IUpdaterObserver* observer) {
  VLOG(2) << "Update";
  // Passes on what it was given and adds a language argument; Update2 makes the checks.
  return Update2(app_id, install_data_index, priority,
                 same_version_update_allowed, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::Update2(LPCWSTR app_id,
                                    LPCWSTR install_data_index,
                                    LONG priority,
                                    LONG same_version_update_allowed,
                                    LPCWSTR language,
                                    IUpdaterObserver* observer) {
  VLOG(2) << "Update2";
  if (!observer) {
    return E_INVALIDARG;
  }
  std::optional<std::string> app_id_value = com::ToAppId(app_id);
  std::optional<std::string> index_value =
      com::ToOptionalString(install_data_index);
  const std::optional<UpdateService::Priority> priority_value =
      com::ToPriority(priority);
  std::optional<std::string> language_value = com::ToLanguage(language);
  // Works as in CheckForUpdate2, with the install data index as one more value that can refuse the
  // call.
  if (!app_id_value || !index_value || !priority_value || !language_value) {
    return E_INVALIDARG;
  }
  // From here on the call can no longer be refused: what goes wrong later is told to the observer
  // through OnComplete.
  ObservedCall call = ObserveCall("IUpdaterImpl::Update. ", observer);
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id, std::string install_data_index,
         UpdateService::Priority priority,
         UpdateService::PolicySameVersionUpdate policy, std::string language,
         UpdateService::StateChangeCallback state_update,
         UpdateService::Callback done) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(done).Run(UpdateService::Result::kServiceStopped);
          return;
        }
        service->Update(app_id, install_data_index, priority, policy, language,
                        std::move(state_update), std::move(done));
      },
      std::move(*app_id_value), std::move(*index_value),
      com::CallerPriority(*priority_value),
      ToSameVersionPolicy(same_version_update_allowed),
      std::move(*language_value), std::move(call.state_update),
      std::move(call.done)));
  return S_OK;
}

// Takes no app id, priority or language, so the observer is the only argument to check.
IFACEMETHODIMP UpdaterImpl::UpdateAll(IUpdaterObserver* observer) {
  VLOG(2) << "UpdateAll";
  if (!observer) {
    return E_INVALIDARG;
  }
  // Only the completion is reported.
  ObservedCall call = ObserveCall("IUpdaterImpl::UpdateAll. ", observer);
  // Only the completion is moved into the task. The state callback stays behind in the local and
  // goes with it, and the relay too.
  PostRpcTaskToServer(base::BindOnce(
      [](UpdateService::Callback done) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(done).Run(UpdateService::Result::kServiceStopped);
          return;
        }
        // The service takes a state callback in any case, so it gets one that ignores the states.
        service->UpdateAll(base::BindRepeating([](const UpdateState&) {}),
                           std::move(done));
      },
      std::move(call.done)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::Install(LPCWSTR app_id,
                                    LPCWSTR brand_code,
                                    LPCWSTR brand_path,
                                    LPCWSTR tag,
                                    LPCWSTR version,
                                    LPCWSTR existence_checker_path,
                                    LPCWSTR client_install_data,
                                    LPCWSTR install_data_index,
                                    LONG priority,
                                    IUpdaterObserver* observer) {
  VLOG(2) << "Install";
  // The first added argument is the install id and the second the language. Both are LPCWSTR with
  // the priority between them, so the compiler would not notice if the two were swapped.
  return Install2(app_id, brand_code, brand_path, tag, version,
                  existence_checker_path, client_install_data,
                  install_data_index, L"", priority, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::Install2(LPCWSTR app_id,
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
                                     IUpdaterObserver* observer) {
  VLOG(2) << "Install2";
  // Made on the calling thread and ahead of the argument checks, for the reasons given in
  // RegisterApp2.
  if (FAILED(com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  if (!observer) {
    return E_INVALIDARG;
  }
  // The request covers the registration part of the arguments. The install data, index, priority
  // and language stay separate because the service takes them as parameters of their own.
  std::optional<RegistrationRequest> request =
      com::ToRegistrationRequest(app_id, brand_code, brand_path, tag, version,
                                 existence_checker_path, install_id);
  std::optional<std::string> client_install_data_value =
      com::ToOptionalString(client_install_data);
  std::optional<std::string> index_value =
      com::ToOptionalString(install_data_index);
  const std::optional<UpdateService::Priority> priority_value =
      com::ToPriority(priority);
  std::optional<std::string> language_value = com::ToLanguage(language);
  if (!request || !client_install_data_value || !index_value ||
      !priority_value || !language_value) {
    return E_INVALIDARG;
  }
  ObservedCall call = ObserveCall("IUpdaterImpl::Install. ", observer);
  // The priority goes on as converted, without the CallerPriority step of Update2. Only callers
  // that passed the administrator check get this far.
  PostRpcTaskToServer(base::BindOnce(
      [](RegistrationRequest request, std::string client_install_data,
         std::string install_data_index, UpdateService::Priority priority,
         std::string language, UpdateService::StateChangeCallback state_update,
         UpdateService::Callback done) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(done).Run(UpdateService::Result::kServiceStopped);
          return;
        }
        service->Install(request, client_install_data, install_data_index,
                         priority, language, std::move(state_update),
                         std::move(done));
      },
      std::move(*request), std::move(*client_install_data_value),
      std::move(*index_value), *priority_value, std::move(*language_value),
      std::move(call.state_update), std::move(call.done)));
  return S_OK;
}

// The client passes no callback, so S_OK says only that the request was accepted, not that an
// install was found or stopped.
IFACEMETHODIMP UpdaterImpl::CancelInstalls(LPCWSTR app_id) {
  VLOG(2) << "CancelInstalls";
  // Any user could otherwise end an administrator's install.
  if (FAILED(com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  std::optional<std::string> app_id_value = com::ToAppId(app_id);
  if (!app_id_value) {
    return E_INVALIDARG;
  }
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        // Without a service the request is dropped in silence, as there is no one to answer.
        if (service) {
          service->CancelInstalls(app_id);
        }
      },
      std::move(*app_id_value)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::RunInstaller(LPCWSTR app_id,
                                         LPCWSTR installer_path,
                                         LPCWSTR install_args,
                                         LPCWSTR install_data,
                                         LPCWSTR install_settings,
                                         IUpdaterObserver* observer) {
  VLOG(2) << "RunInstaller";
  // Adds the language argument and leaves the administrator and argument checks to RunInstaller2.
  return RunInstaller2(app_id, installer_path, install_args, install_data,
                       install_settings, L"", observer);
}

IFACEMETHODIMP UpdaterImpl::RunInstaller2(LPCWSTR app_id,
                                          LPCWSTR installer_path,
                                          LPCWSTR install_args,
                                          LPCWSTR install_data,
                                          LPCWSTR install_settings,
                                          LPCWSTR language,
                                          IUpdaterObserver* observer) {
  VLOG(2) << "RunInstaller2";
  // An installer is about to be started for the client, so the administrator check comes before
  // the path is even looked at.
  if (FAILED(com::IsCOMCallerAdmin())) {
    return E_ACCESSDENIED;
  }
  if (!observer) {
    return E_INVALIDARG;
  }
  std::optional<std::string> app_id_value = com::ToAppId(app_id);
  // The path has a converter of its own, for a required file path, while the arguments, data and
  // settings go through ToOptionalString.
  std::optional<base::FilePath> installer_path_value =
      com::ToRequiredFilePath(installer_path);
  std::optional<std::string> install_args_value =
      com::ToOptionalString(install_args);
  std::optional<std::string> install_data_value =
      com::ToOptionalString(install_data);
  std::optional<std::string> install_settings_value =
      com::ToOptionalString(install_settings);
  std::optional<std::string> language_value = com::ToLanguage(language);
  if (!app_id_value || !installer_path_value || !install_args_value ||
      !install_data_value || !install_settings_value || !language_value) {
    return E_INVALIDARG;
  }
  ObservedCall call = ObserveCall("IUpdaterImpl::RunInstaller. ", observer);
  // The bound values are owned strings and a FilePath, moved in, so nothing in the task points
  // back to the client's buffers.
  PostRpcTaskToServer(base::BindOnce(
      [](std::string app_id, base::FilePath installer_path,
         std::string install_args, std::string install_data,
         std::string install_settings, std::string language,
         UpdateService::StateChangeCallback state_update,
         UpdateService::Callback done) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          std::move(done).Run(UpdateService::Result::kServiceStopped);
          return;
        }
        service->RunInstaller(app_id, installer_path, install_args,
                              install_data, install_settings, language,
                              std::move(state_update), std::move(done));
      },
      std::move(*app_id_value), std::move(*installer_path_value),
      std::move(*install_args_value), std::move(*install_data_value),
      std::move(*install_settings_value), std::move(*language_value),
      std::move(call.state_update), std::move(call.done)));
  return S_OK;
}

IFACEMETHODIMP UpdaterImpl::GetAppStates(IUpdaterAppStatesCallback* callback) {
  VLOG(2) << "GetAppStates";
  if (!callback) {
    return E_INVALIDARG;
  }
  // Wrapped so that ReplyWithAppStates, which creates the COM objects and calls the client, runs
  // on the reply sequence and not where the service answers.
  base::OnceCallback<void(const std::vector<AppState>&)> reply =
      base::BindPostTask(
          com::CreateReplySequence(),
          base::BindOnce(&ReplyWithAppStates,
                         ComPtr<IUpdaterAppStatesCallback>(callback)),
          FROM_HERE);
  PostRpcTaskToServer(base::BindOnce(
      [](base::OnceCallback<void(const std::vector<AppState>&)> reply) {
        const base::SharedRef<UpdateService> service = ServedUpdateService();
        if (!service) {
          // An empty list becomes a VT_EMPTY variant, the same answer as from a service that knows
          // no apps.
          std::move(reply).Run({});
          return;
        }
        service->GetAppStates(std::move(reply));
      },
      std::move(reply)));
  return S_OK;
}

// Copies the whole state, so the object is a snapshot: later changes arrive in new objects, and
// the getters need no lock.
UpdateStateImpl::UpdateStateImpl(const UpdateState& state) : state_(state) {}

// The out pointer must not be null here and in the getters below, or CHECK ends the process. The
// state goes out as its enum value, so the numbers of UpdateState::State are part of what clients
// rely on.
IFACEMETHODIMP UpdateStateImpl::get_state(LONG* state) {
  CHECK(state);
  *state = static_cast<LONG>(state_.state);
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_appId(BSTR* app_id) {
  CHECK(app_id);
  *app_id = NewBstrFromUtf8(state_.app_id);
  return S_OK;
}

// A valid version is handed on as the service wrote it, not reformatted: "2.0.1" stays "2.0.1",
// while a text such as "abc" comes out as an empty string.
IFACEMETHODIMP UpdateStateImpl::get_nextVersion(BSTR* next_version) {
  CHECK(next_version);
  // Not known yet, or not a version: empty.
  *next_version = NewBstrFromUtf8(base::Version(state_.next_version).IsValid()
                                      ? state_.next_version
                                      : std::string());
  return S_OK;
}

// The count is 64 bits wide because a LONG ends at 2147483647, just under 2 GB.
IFACEMETHODIMP UpdateStateImpl::get_downloadedBytes(
    LONGLONG* downloaded_bytes) {
  CHECK(downloaded_bytes);
  *downloaded_bytes = state_.downloaded_bytes;
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_totalBytes(LONGLONG* total_bytes) {
  CHECK(total_bytes);
  *total_bytes = state_.total_bytes;
  return S_OK;
}

// The value the service set. The percentage that StateChangeRelay works out from the byte counts
// only filters reports and does not show up here.
IFACEMETHODIMP UpdateStateImpl::get_installProgress(LONG* install_progress) {
  CHECK(install_progress);
  *install_progress = state_.install_progress;
  return S_OK;
}

// The category is sent as its enum value, the two codes below unchanged. All three come from the
// same snapshot, so they describe one moment and can be read together.
IFACEMETHODIMP UpdateStateImpl::get_errorCategory(LONG* error_category) {
  CHECK(error_category);
  *error_category = static_cast<LONG>(state_.error_category);
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_errorCode(LONG* error_code) {
  CHECK(error_code);
  *error_code = state_.error_code;
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_extraCode1(LONG* extra_code1) {
  CHECK(extra_code1);
  *extra_code1 = state_.extra_code1;
  return S_OK;
}

// Each call allocates a new string that the client frees; the snapshot keeps its own.
IFACEMETHODIMP UpdateStateImpl::get_installerText(BSTR* installer_text) {
  CHECK(installer_text);
  *installer_text = NewBstrFromUtf8(state_.installer_text);
  return S_OK;
}

IFACEMETHODIMP UpdateStateImpl::get_installerCommandLine(
    BSTR* installer_cmd_line) {
  CHECK(installer_cmd_line);
  *installer_cmd_line = NewBstrFromUtf8(state_.installer_cmd_line);
  return S_OK;
}

// Holds final values: ObserveCall creates one for each completion, with the service's result as
// the code.
CompleteStatusImpl::CompleteStatusImpl(LONG code, std::wstring message)
    : code_(code), message_(std::move(message)) {}

IFACEMETHODIMP CompleteStatusImpl::get_statusCode(LONG* code) {
  CHECK(code);
  *code = code_;
  return S_OK;
}

// For a status made by ObserveCall the message is empty, and the client gets an empty BSTR that it
// still has to free.
IFACEMETHODIMP CompleteStatusImpl::get_statusMessage(BSTR* message) {
  CHECK(message);
  *message = NewBstr(message_);
  return S_OK;
}

// The texts are converted to wide strings once, here, so that the getters only have to copy them.
// The two paths need no conversion, as a FilePath already holds wide text on Windows. The object
// keeps nothing of app_state, which may go away afterwards.
UpdaterAppStateImpl::UpdaterAppStateImpl(const AppState& app_state)
    : app_id_(base::ConvertUTF8ToWide(app_state.app_id)),
      version_(base::ConvertUTF8ToWide(app_state.version)),
      ap_(base::ConvertUTF8ToWide(app_state.ap)),
      brand_code_(base::ConvertUTF8ToWide(app_state.brand_code)),
      brand_path_(app_state.brand_path.value()),
      ecp_(app_state.ecp.value()),
      iids_({{IID_IUpdaterAppStateUser, __uuidof(IUpdaterAppState)}},
            {{IID_IUpdaterAppStateSystem, __uuidof(IUpdaterAppState)}}),
      dispatch_([] {
        // The lambda lets the log line run inside the initializer list. What dispatch_ gets is the
        // common interface id, not one of the two scoped ones.
        VLOG(2) << "RuntimeClassInitialize";
        return __uuidof(IUpdaterAppState);
      }()) {}

UpdaterAppStateImpl::~UpdaterAppStateImpl() = default;

IFACEMETHODIMP UpdaterAppStateImpl::QueryInterface(REFIID requested,
                                                   void** object) {
  if (!object) {
    return E_POINTER;
  }
  *object = nullptr;
  const IID requested_id = CopyOfIid(requested);
  const IID& id = iids_.Map(requested_id);
  // IUnknown and IDispatch get the same pointer, reached through PrimaryDispatch, so the object
  // keeps one identity. ReplyWithAppStates takes this branch when it asks for the IDispatch to put
  // in its array.
  if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, IID_IDispatch)) {
    *object = static_cast<PrimaryDispatch*>(this);
  } else if (::IsEqualIID(id, __uuidof(IUpdaterAppState))) {
    *object = static_cast<IUpdaterAppState*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // Taken for the caller once the interface is known to be supported, as in UpdaterImpl.
  AddRefImpl();
  return S_OK;
}

IFACEMETHODIMP_(ULONG) UpdaterAppStateImpl::AddRef() {
  return AddRefImpl();
}

IFACEMETHODIMP_(ULONG) UpdaterAppStateImpl::Release() {
  return ReleaseImpl();
}

// This method and the three after it hand the IDispatch work to dispatch_, so a property added to
// the interface needs a getter here but no change to them.
IFACEMETHODIMP UpdaterAppStateImpl::GetTypeInfoCount(UINT* count) {
  return dispatch_.GetTypeInfoCount(count);
}

IFACEMETHODIMP UpdaterAppStateImpl::GetTypeInfo(UINT index,
                                                LCID locale,
                                                ITypeInfo** type_info) {
  return dispatch_.GetTypeInfo(index, locale, type_info);
}

IFACEMETHODIMP UpdaterAppStateImpl::GetIDsOfNames(REFIID iid,
                                                  LPOLESTR* names,
                                                  UINT count,
                                                  LCID locale,
                                                  DISPID* ids) {
  return dispatch_.GetIDsOfNames(iid, names, count, locale, ids);
}

IFACEMETHODIMP UpdaterAppStateImpl::Invoke(DISPID id,
                                           REFIID iid,
                                           LCID locale,
                                           WORD flags,
                                           DISPPARAMS* params,
                                           VARIANT* result,
                                           EXCEPINFO* exception,
                                           UINT* argument_error) {
  // The pointer must be of the very interface that dispatch_ was built for, since members are
  // called through its table of functions. Another base of this object would lead to the wrong
  // ones.
  return dispatch_.Invoke(static_cast<IUpdaterAppState*>(this), id, iid, locale,
                          flags, params, result, exception, argument_error);
}

// This getter and the ones below return new copies of text fixed at construction, so a client can
// read them at any time without going back to the service. The out pointer must not be null.
IFACEMETHODIMP UpdaterAppStateImpl::get_appId(BSTR* app_id) {
  CHECK(app_id);
  *app_id = NewBstr(app_id_);
  return S_OK;
}

IFACEMETHODIMP UpdaterAppStateImpl::get_version(BSTR* version) {
  CHECK(version);
  *version = NewBstr(version_);
  return S_OK;
}

IFACEMETHODIMP UpdaterAppStateImpl::get_ap(BSTR* ap) {
  CHECK(ap);
  *ap = NewBstr(ap_);
  return S_OK;
}

IFACEMETHODIMP UpdaterAppStateImpl::get_brandCode(BSTR* brand_code) {
  CHECK(brand_code);
  *brand_code = NewBstr(brand_code_);
  return S_OK;
}

// The path is handed out as plain text; nothing here looks at whether the file exists.
IFACEMETHODIMP UpdaterAppStateImpl::get_brandPath(BSTR* brand_path) {
  CHECK(brand_path);
  *brand_path = NewBstr(brand_path_);
  return S_OK;
}

IFACEMETHODIMP UpdaterAppStateImpl::get_ecp(BSTR* ecp) {
  CHECK(ecp);
  *ecp = NewBstr(ecp_);
  return S_OK;
}

}  // namespace updater
