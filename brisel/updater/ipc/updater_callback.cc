#include "brisel/updater/ipc/updater_callback.h"

#include <oleauto.h>

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/ipc/proxy_impl_base.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

constexpr DynamicIids kCallbackIds = {
    "IUpdaterCallback", &kIUpdaterCallbackCodeIid, &IID_IUpdaterCallbackUser,
    &IID_IUpdaterCallbackSystem};
constexpr DynamicIids kObserverIds = {
    "IUpdaterObserver", &kIUpdaterObserverCodeIid, &IID_IUpdaterObserverUser,
    &IID_IUpdaterObserverSystem};
constexpr DynamicIids kAppStatesCallbackIds = {
    "IUpdaterAppStatesCallback", &kIUpdaterAppStatesCallbackCodeIid,
    &IID_IUpdaterAppStatesCallbackUser, &IID_IUpdaterAppStatesCallbackSystem};

// The features by which an array records its element type.
constexpr USHORT kElementTypeFeatures =
    FADF_RECORD | FADF_HAVEIID | FADF_HAVEVARTYPE | FADF_BSTR | FADF_UNKNOWN |
    FADF_DISPATCH | FADF_VARIANT;

// Reads a text property; a null text that comes with success is empty.
template <typename Interface>
HRESULT ReadText(Interface* object,
                 HRESULT (STDMETHODCALLTYPE Interface::*getter)(BSTR*),
                 std::wstring* out) {
  // Starts null so that the free below is harmless when the getter fails without writing. The text
  // is freed on both paths, since a getter may hand one over and still return a failure.
  BSTR text = nullptr;
  const HRESULT hr = (object->*getter)(&text);
  // The BSTR's own length is used, so a text with embedded nulls is copied whole. On failure `out`
  // keeps what it had.
  if (SUCCEEDED(hr))
    out->assign(text ? text : L"", text ? ::SysStringLen(text) : 0);
  ::SysFreeString(text);
  return hr;
}

template <typename Interface>
HRESULT ReadUtf8(Interface* object,
                 HRESULT (STDMETHODCALLTYPE Interface::*getter)(BSTR*),
                 std::string* out) {
  std::wstring text;
  // Goes through ReadText for the ownership of the BSTR and its null case; the conversion runs
  // only on success, so a failed read leaves `out` alone.
  const HRESULT hr = ReadText(object, getter, &text);
  if (SUCCEEDED(hr))
    *out = base::ConvertWideToUTF8(text);
  return hr;
}

// The stand-ins of `scope` marshalled, never freed: the stubs stay while
// the apartment does. A stand-in answers nobody: it has no reply.
ScopedTableStrongMarshal* MarshalStandIns(UpdaterScope scope) {
  if (!IsRunningUnderWine()) {
    return nullptr;
  }
  // The apartment is not kept past the program's own use of it: its end
  // releases the stand-ins and every callback object that a stalled or
  // dead server still holds; kept, such an object's reply would keep the
  // install's controller, and the thread pool's end would wait for good.
  auto* const kept = new ScopedTableStrongMarshal[kCallbackStubCount];
  const bool system = scope == UpdaterScope::kSystem;
  // Empty callbacks suffice here: the destructors and OnStateChange check for them before running
  // anything. The order of the entries sets the order of the marshals in the returned array.
  const struct {
    IUnknown* object;
    const DynamicIids& ids;
  } kStandIns[] = {
      {new UpdaterObserver(scope, {}, {}), kObserverIds},
      {new UpdaterCallback(scope, {}), kCallbackIds},
      {new UpdaterAppStatesCallback(scope, {}), kAppStatesCallbackIds},
  };
  ScopedTableStrongMarshal* next = kept;
  for (const auto& stand_in : kStandIns) {
    // A failure leaves its marshal empty.
    (next++)->Marshal(stand_in.object, system ? *stand_in.ids.system_iid
                                              : *stand_in.ids.user_iid);
    (next++)->Marshal(stand_in.object, IID_IUnknown);
    // Gives up the reference from `new`; from here a table-strong marshal that succeeded keeps the
    // object alive.
    stand_in.object->Release();
  }
  return kept;
}

}  // namespace

const ScopedTableStrongMarshal* KeepCallbackStubs(UpdaterScope scope) {
  // One static for each scope, because the scopes marshal under different interface identifiers.
  // Initialization of a local static runs once even when threads race, and the null of a run
  // outside Wine is kept as well.
  if (scope == UpdaterScope::kSystem) {
    static const auto* const system = MarshalStandIns(UpdaterScope::kSystem);
    return system;
  }
  static const auto* const user = MarshalStandIns(UpdaterScope::kUser);
  return user;
}

HRESULT QueryUpdateState(IUpdateState* update_state, UpdateState* out) {
  if (!update_state)
    return E_INVALIDARG;
  // Filled locally and moved out at the end, so a failure halfway leaves `*out` untouched and
  // OnStateChange can simply try again.
  UpdateState state;
  LONG value = 0;
  HRESULT hr = update_state->get_state(&value);
  if (FAILED(hr))
    return hr;
  // Checked before the cast, so that no number outside 0 to kPatching becomes a State.
  if (value < 0 || value > static_cast<LONG>(UpdateState::State::kPatching))
    return E_INVALIDARG;
  state.state = static_cast<UpdateState::State>(value);
  // The chain stops at the first failing getter, and `hr` then holds that getter's code.
  if (FAILED(hr = ReadUtf8(update_state, &IUpdateState::get_appId,
                           &state.app_id)) ||
      FAILED(hr = ReadUtf8(update_state, &IUpdateState::get_nextVersion,
                           &state.next_version))) {
    return hr;
  }
  LONGLONG bytes = 0;
  if (FAILED(hr = update_state->get_downloadedBytes(&bytes)))
    return hr;
  state.downloaded_bytes = bytes;
  if (FAILED(hr = update_state->get_totalBytes(&bytes)))
    return hr;
  state.total_bytes = bytes;
  // No range check here, only a cut to one byte: 300 is 0x12C, whose low byte 0x2C gives 44, and
  // 200 is 0xC8, which reads as -56 when signed.
  if (FAILED(hr = update_state->get_installProgress(&value)))
    return hr;
  // The low byte, as the signed percentage the record holds.
  state.install_progress = static_cast<int8_t>(static_cast<uint8_t>(value));
  if (FAILED(hr = update_state->get_errorCategory(&value)))
    return hr;
  if (value < 0 ||
      value > static_cast<LONG>(UpdateService::ErrorCategory::kInstaller)) {
    return E_INVALIDARG;
  }
  state.error_category = static_cast<UpdateService::ErrorCategory>(value);
  // Error and extra codes are passed on as they come, negative ones included.
  if (FAILED(hr = update_state->get_errorCode(&value)))
    return hr;
  state.error_code = value;
  if (FAILED(hr = update_state->get_extraCode1(&value)))
    return hr;
  state.extra_code1 = value;
  if (FAILED(hr = ReadUtf8(update_state, &IUpdateState::get_installerText,
                           &state.installer_text)) ||
      FAILED(hr =
                 ReadUtf8(update_state, &IUpdateState::get_installerCommandLine,
                          &state.installer_cmd_line))) {
    return hr;
  }
  *out = std::move(state);
  return S_OK;
}

// `app_state` must not be null; Run passes only what a successful QueryInterface returned. As with
// QueryUpdateState, `*out` changes only when each getter has succeeded.
HRESULT IUpdaterAppStateToAppState(IUpdaterAppState* app_state, AppState* out) {
  AppState state;
  std::wstring brand_path;
  std::wstring ecp;
  HRESULT hr = S_OK;
  if (FAILED(hr = ReadUtf8(app_state, &IUpdaterAppState::get_appId,
                           &state.app_id)) ||
      FAILED(hr = ReadUtf8(app_state, &IUpdaterAppState::get_version,
                           &state.version)) ||
      FAILED(hr = ReadUtf8(app_state, &IUpdaterAppState::get_ap, &state.ap)) ||
      FAILED(hr = ReadUtf8(app_state, &IUpdaterAppState::get_brandCode,
                           &state.brand_code)) ||
      FAILED(hr = ReadText(app_state, &IUpdaterAppState::get_brandPath,
                           &brand_path)) ||
      FAILED(hr = ReadText(app_state, &IUpdaterAppState::get_ecp, &ecp))) {
    return hr;
  }
  state.brand_path = base::FilePath(brand_path);
  state.ecp = base::FilePath(ecp);
  *out = std::move(state);
  return S_OK;
}

UpdaterCallback::UpdaterCallback(UpdaterScope scope, Reply callback)
    : DynamicIIDsImpl(scope, kCallbackIds), callback_(std::move(callback)) {}

UpdaterCallback::~UpdaterCallback() {
  if (callback_)
    std::move(callback_).Run(RpcResult<int>(result_));
}

IFACEMETHODIMP UpdaterCallback::Run(LONG result) {
  VLOG(2) << "Run";
  result_ = result;
  return S_OK;
}

UpdaterCallback::Reply UpdaterCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  // Moving the OnceCallback out leaves the member null, which is what keeps the destructor from
  // answering a second time.
  return std::move(callback_);
}

UpdaterObserver::UpdaterObserver(
    UpdaterScope scope,
    UpdateService::StateChangeCallback state_callback,
    Reply callback)
    : DynamicIIDsImpl(scope, kObserverIds),
      state_callback_(std::move(state_callback)),
      callback_(std::move(callback)) {}

UpdaterObserver::~UpdaterObserver() {
  if (callback_)
    std::move(callback_).Run(RpcResult<UpdateService::Result>(result_));
}

IFACEMETHODIMP UpdaterObserver::OnStateChange(IUpdateState* update_state) {
  // Done before the callback check, so a report is held even after Disconnect. The assignment
  // takes a reference to the new report and releases the one before.
  if (IsRunningUnderWine()) {
    state_ = update_state;
  }
  if (!state_callback_) {
    VLOG(2) << "Skipping posting: no update state callback.";
    return S_OK;
  }
  UpdateState state;
  // A failed read is tried once more, and a report is posted at most once. When both tries fail it
  // is dropped, and the server still gets S_OK.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const HRESULT hr = QueryUpdateState(update_state, &state);
    if (SUCCEEDED(hr)) {
      state_callback_.Run(state);
      return S_OK;
    }
    VLOG(2) << "QueryUpdateState returned " << hr;
  }
  return S_OK;
}

IFACEMETHODIMP UpdaterObserver::OnComplete(ICompleteStatus* status) {
  LONG code = 0;
  if (IsRunningUnderWine()) {
    status_ = status;
  }
  // A null status takes the same path as an unreadable code: both end as kIPCConnectionFailed.
  const HRESULT hr = status ? status->get_statusCode(&code) : E_INVALIDARG;
  VLOG(2) << "ICompleteStatus::OnComplete: code=" << code
          << ", hr=" << HresultText(hr);
  // The code is cast without a range check, so 42 reaches the caller as Result 42.
  result_ = FAILED(hr) ? UpdateService::Result::kIPCConnectionFailed
                       : static_cast<UpdateService::Result>(code);
  return S_OK;
}

UpdaterObserver::Reply UpdaterObserver::Disconnect() {
  VLOG(2) << "Disconnect";
  // Later reports then find no callback and stop before any getter is called.
  state_callback_.Reset();
  return std::move(callback_);
}

UpdaterAppStatesCallback::UpdaterAppStatesCallback(UpdaterScope scope,
                                                   Reply callback)
    : DynamicIIDsImpl(scope, kAppStatesCallbackIds),
      callback_(std::move(callback)) {}

UpdaterAppStatesCallback::~UpdaterAppStatesCallback() {
  if (!callback_) {
    return;
  }
  std::move(callback_).Run(
      ran_ ? RpcResult<std::vector<AppState>>(std::move(app_states_))
           : RpcResult<std::vector<AppState>>::Error(kErrorIpcDisconnect));
}

IFACEMETHODIMP UpdaterAppStatesCallback::Run(VARIANT app_states) {
  VLOG(2) << "Run";
  // Set before the checks, so an argument refused below still counts as an answer and the
  // destructor delivers a list, perhaps an empty one, instead of the error.
  ran_ = true;
  if (V_VT(&app_states) != (VT_ARRAY | VT_DISPATCH) || !V_ARRAY(&app_states))
    return E_INVALIDARG;
  SAFEARRAY* array = V_ARRAY(&app_states);
  if (::SafeArrayGetDim(array) != 1) {
    return E_INVALIDARG;
  }
  VARTYPE type = VT_EMPTY;
  // All three conditions are needed: an array that records some element type is not reinterpreted,
  // and the size check keeps out larger elements, such as VARIANTs of 24 bytes where a pointer has
  // 8.
  if (FAILED(::SafeArrayGetVartype(array, &type)) &&
      (array->fFeatures & kElementTypeFeatures) == 0 &&
      array->cbElements == sizeof(IDispatch*)) {
    // Wine's marshaller hands the array over without its element type;
    // its elements are then the VARIANT's dispatch pointers.
    type = VT_DISPATCH;
  }
  // VT_UNKNOWN will do as well, since the elements are used only through QueryInterface.
  if (type != VT_DISPATCH && type != VT_UNKNOWN) {
    return E_INVALIDARG;
  }
  LONG lower = 0;
  LONG upper = -1;
  // An array without elements has its upper bound one below its lower, such as 0 and -1, and is
  // refused here.
  if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) ||
      FAILED(::SafeArrayGetUBound(array, 1, &upper)) || upper < lower) {
    return E_INVALIDARG;
  }
  IUnknown** elements = nullptr;
  // Locks the array until SafeArrayUnaccessData, which is why the loop below breaks on failure and
  // does not return.
  if (FAILED(::SafeArrayAccessData(array, reinterpret_cast<void**>(&elements))))
    return E_INVALIDARG;
  const IID& iid = scope() == UpdaterScope::kSystem ? IID_IUpdaterAppStateSystem
                                                    : IID_IUpdaterAppStateUser;
  HRESULT result = S_OK;
  // `i` counts from the start of the data, not from the lower bound: bounds 5 and 7 read elements
  // 0, 1 and 2.
  for (LONG i = 0; i <= upper - lower && SUCCEEDED(result); ++i) {
    if (!elements[i]) {
      result = E_INVALIDARG;
      break;
    }
    IUpdaterAppState* app_state = nullptr;
    result =
        elements[i]->QueryInterface(iid, reinterpret_cast<void**>(&app_state));
    if (FAILED(result))
      break;
    AppState state;
    for (int attempt = 0; attempt < 2; ++attempt) {
      result = IUpdaterAppStateToAppState(app_state, &state);
      if (SUCCEEDED(result))
        break;
      VLOG(2) << "IUpdaterAppStateToAppState returned " << result;
    }
    // The ComPtr takes its own reference before the Release below gives up the one from
    // QueryInterface. An application that failed to convert is held too.
    if (IsRunningUnderWine()) {
      read_.emplace_back(app_state);
    }
    app_state->Release();
    if (SUCCEEDED(result))
      app_states_.push_back(std::move(state));
  }
  ::SafeArrayUnaccessData(array);
  return result;
}

UpdaterAppStatesCallback::Reply UpdaterAppStatesCallback::Disconnect() {
  VLOG(2) << "Disconnect";
  return std::move(callback_);
}

}  // namespace updater
