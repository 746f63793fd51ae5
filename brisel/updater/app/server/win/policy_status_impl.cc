/*
 * Answers automation clients' questions about the updater's policies, either as plain values or as
 * value objects that also carry the source and a conflicting setting. A policy getter checks its
 * arguments, asks the policy service on the server's main sequence through Get while the calling
 * thread waits, and turns the result into its output type. The service is taken once in
 * RuntimeClassInitialize, which has to succeed before those getters are called. Value objects are
 * filled at creation and read later without going back to the main sequence. Tasks that carry the
 * object itself hold a reference, which they give back.
 */
#include "brisel/updater/app/server/win/policy_status_impl.h"

#include <oleauto.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/time/time.h"
#include "brisel/updater/app/server/win/app_server_access.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/app/server/win/server_task_wait.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"

namespace updater {
namespace {

// Takes the length from the BSTR itself, so characters after an embedded null are kept. A null
// BSTR, which by convention means an empty string, gives empty text.
std::wstring WideFromBstr(BSTR text) {
  return text ? std::wstring(text, ::SysStringLen(text)) : std::wstring();
}

// Asks `getter` of the policy service on the main sequence; nothing when no
// source sets the policy or the main sequence did not answer in time.
template <typename T, typename... Params, typename... Args>
std::optional<PolicyStatus<T>> Get(
    PolicyStatus<T> (PolicyService::*getter)(Params...) const,
    const base::SharedRef<PolicyService>& policy_service,
    Args&&... args) {
  // The service reference and the arguments are bound into the callback, so the task does not
  // reach back into the waiting call's locals, which may be gone if the wait ended first.
  base::OnceCallback<PolicyStatus<T>()> bound =
      base::BindOnce(getter, policy_service, std::forward<Args>(args)...);
  return RunServerTaskAndWait<PolicyStatus<T>>(
      base::BindOnce(
          [](base::OnceCallback<PolicyStatus<T>()> bound)
              -> std::optional<PolicyStatus<T>> {
            // An unset policy becomes an empty result here. A result that holds a status therefore
            // has an effective policy, and the callers read `effective_policy()->policy` without
            // another check.
            PolicyStatus<T> status = std::move(bound).Run();
            if (!status.effective_policy()) {
              return std::nullopt;
            }
            return status;
          },
          std::move(bound)),
      base::Location("Get", __FILE__, __LINE__));
}

// A value-object member: the policy's status, made into a value object.
template <typename T>
HRESULT AnswerValue(const std::optional<PolicyStatus<T>>& status,
                    IPolicyStatusValue** value) {
  // A policy that no source sets and a main sequence that did not answer in time look the same
  // from here: both end as E_FAIL.
  if (!status) {
    return E_FAIL;
  }
  return PolicyStatusValueImpl::Create(*status, value);
}

// A value member without an app id.
template <typename T>
HRESULT AnswerValueOf(IPolicyStatusValue** value,
                      PolicyStatus<T> (PolicyService::*getter)() const,
                      const base::SharedRef<PolicyService>& policy_service) {
  // Tested before the service is asked, so a bad call does not wait for the main sequence.
  if (!value) {
    return E_INVALIDARG;
  }
  return AnswerValue(Get(getter, policy_service), value);
}

// A value member of one application, whose id must be valid.
template <typename T>
HRESULT AnswerAppValueOf(
    BSTR app_id,
    IPolicyStatusValue** value,
    PolicyStatus<T> (PolicyService::*getter)(const std::string&) const,
    const base::SharedRef<PolicyService>& policy_service) {
  // A null output and a refused id give the same E_INVALIDARG, so the client cannot tell which it
  // was. `*id` is read only after the test below has found an id.
  const std::optional<std::string> id = com::ToAppId(app_id);
  if (!value || !id) {
    return E_INVALIDARG;
  }
  return AnswerValue(Get(getter, policy_service, *id), value);
}

// The app id of a policy member that checks it.
std::optional<std::string> CheckedAppId(BSTR app_id) {
  return com::ToAppId(app_id);
}

// Keeps the bits of a negative value: -1 becomes 4294967295, as a ULONG has 32 bits on Windows. A
// client that reads the result as a signed 32-bit number gets -1 back.
ULONG ToUlong(int value) {
  return static_cast<ULONG>(value);
}

}  // namespace

// Keeps the sign, unlike ToUlong: -1 gives "-1" here and 4294967295 there.
std::string PolicyStatusValueText(int value) {
  return std::to_string(value);
}

// A string literal passed to PolicyStatusValueText would land here and give "true", because the
// conversion from pointer to bool ranks above the one to std::string. Text has to be passed as a
// std::string.
std::string PolicyStatusValueText(bool value) {
  return value ? "true" : "false";
}

std::string PolicyStatusValueText(const std::string& value) {
  return value;
}

// The order is hour, minute, duration, and numbers are not padded: a start at 7:05 for 60 minutes
// gives "7, 5, 60".
std::string PolicyStatusValueText(const UpdatesSuppressedTimes& value) {
  return std::to_string(value.start_hour_) + ", " +
         std::to_string(value.start_minute_) + ", " +
         std::to_string(value.duration_minute_);
}

std::string PolicyStatusValueText(const std::vector<std::string>& value) {
  std::string text;
  for (const std::string& app_id : value) {
    // The separator depends on the text so far, not on the position: "a" and "b" give "a;b", an
    // empty list gives empty text, and an empty id at the front leaves no trace, so "" and "b"
    // give "b".
    if (!text.empty()) {
      text += ';';
    }
    text += app_id;
  }
  return text;
}

// Converts the texts once, so that the getters only copy. Nothing here locks the members, so it
// has to run before the object is handed out, as in CreateFromTexts.
HRESULT PolicyStatusValueImpl::RuntimeClassInitialize(
    const std::string& source,
    const std::string& value,
    bool has_conflict,
    const std::string& conflict_source,
    const std::string& conflict_value) {
  VLOG(2) << "RuntimeClassInitialize";
  source_ = base::ConvertUTF8ToWide(source);
  value_ = base::ConvertUTF8ToWide(value);
  // VARIANT_TRUE is -1, so the bool is translated, not assigned: an assignment would store 1,
  // which a client comparing with VARIANT_TRUE would not recognise.
  has_conflict_ = has_conflict ? VARIANT_TRUE : VARIANT_FALSE;
  conflict_source_ = base::ConvertUTF8ToWide(conflict_source);
  conflict_value_ = base::ConvertUTF8ToWide(conflict_value);
  return S_OK;
}

// static
HRESULT PolicyStatusValueImpl::CreateFromTexts(
    const std::string& source,
    const std::string& value,
    bool has_conflict,
    const std::string& conflict_source,
    const std::string& conflict_value,
    IPolicyStatusValue** object) {
  *object = nullptr;
  auto* const created = new (std::nothrow) PolicyStatusValueImpl();
  if (!created) {
    return E_OUTOFMEMORY;
  }
  // The result can be dropped because the initialisation has no failing path; S_OK is its only
  // answer.
  created->RuntimeClassInitialize(source, value, has_conflict, conflict_source,
                                  conflict_value);
  const HRESULT hr = created->QueryInterface(__uuidof(IPolicyStatusValue),
                                             reinterpret_cast<void**>(object));
  // Drops the reference from construction. After a successful query the caller's reference keeps
  // the object alive; after a failed one this destroys it.
  created->Release();
  return hr;
}

// The client gets a new BSTR each time and frees it with SysFreeString; the stored text is not
// shared. If the allocation fails, WriteBstr leaves null in the output and answers E_OUTOFMEMORY.
IFACEMETHODIMP PolicyStatusValueImpl::get_source(BSTR* source) {
  return source ? WriteBstr(source_, source) : E_INVALIDARG;
}

IFACEMETHODIMP PolicyStatusValueImpl::get_value(BSTR* value) {
  return value ? WriteBstr(value_, value) : E_INVALIDARG;
}

IFACEMETHODIMP PolicyStatusValueImpl::get_hasConflict(
    VARIANT_BOOL* has_conflict) {
  // The property getters refuse a null output with E_INVALIDARG, while QueryInterface uses
  // E_POINTER.
  if (!has_conflict) {
    return E_INVALIDARG;
  }
  *has_conflict = has_conflict_;
  return S_OK;
}

IFACEMETHODIMP PolicyStatusValueImpl::get_conflictSource(
    BSTR* conflict_source) {
  // Does not look at has_conflict_: the text stored at creation comes back either way, and an
  // empty one is a BSTR of length zero, not null.
  return conflict_source ? WriteBstr(conflict_source_, conflict_source)
                         : E_INVALIDARG;
}

IFACEMETHODIMP PolicyStatusValueImpl::get_conflictValue(BSTR* conflict_value) {
  return conflict_value ? WriteBstr(conflict_value_, conflict_value)
                        : E_INVALIDARG;
}

// A new interface needs its variant in both lists, since a process uses just one of them, and its
// own test in QueryInterface. The order within a list does not matter, as the map sorts it. The
// type description must be that of the interface which Invoke passes on.
PolicyStatusImpl::PolicyStatusImpl()
    : iids_({{IID_IPolicyStatus4User, __uuidof(IPolicyStatus4)},
             {IID_IPolicyStatus3User, __uuidof(IPolicyStatus3)},
             {IID_IPolicyStatus2User, __uuidof(IPolicyStatus2)},
             {IID_IPolicyStatusUser, __uuidof(IPolicyStatus)}},
            {{IID_IPolicyStatus4System, __uuidof(IPolicyStatus4)},
             {IID_IPolicyStatus3System, __uuidof(IPolicyStatus3)},
             {IID_IPolicyStatus2System, __uuidof(IPolicyStatus2)},
             {IID_IPolicyStatusSystem, __uuidof(IPolicyStatus)}}),
      dispatch_(__uuidof(IPolicyStatus4)) {}

PolicyStatusImpl::~PolicyStatusImpl() = default;

HRESULT PolicyStatusImpl::RuntimeClassInitialize() {
  VLOG(2) << "RuntimeClassInitialize";
  OpenCallerProcess("updater::PolicyStatusImpl::RuntimeClassInitialize");
  const base::SharedRef<Configurator> config =
      GetAppServerWinInstance()->configurator();
  if (!config) {
    return E_FAIL;
  }
  // Kept for the object's life and handed to Get without a null test, which is why a missing
  // service has to fail the initialisation here.
  policy_service_ = config->GetPolicyService();
  return policy_service_ ? S_OK : E_FAIL;
}

IFACEMETHODIMP PolicyStatusImpl::QueryInterface(REFIID requested,
                                                void** object) {
  if (!object) {
    return E_POINTER;
  }
  *object = nullptr;
  const IID& id = iids_.Map(CopyOfIid(requested));
  // IUnknown has to give the same pointer on each query, as COM clients compare it to tell objects
  // apart, so it is tied to the IPolicyStatus4 base. Versions 2 and 3 share that pointer, while
  // IPolicyStatus has its own cast: its members of the same names take other parameters.
  if (::IsEqualIID(id, IID_IUnknown) || ::IsEqualIID(id, IID_IDispatch) ||
      ::IsEqualIID(id, __uuidof(IPolicyStatus4)) ||
      ::IsEqualIID(id, __uuidof(IPolicyStatus3)) ||
      ::IsEqualIID(id, __uuidof(IPolicyStatus2))) {
    *object = static_cast<IPolicyStatus4*>(this);
  } else if (::IsEqualIID(id, __uuidof(IPolicyStatus))) {
    *object = static_cast<IPolicyStatus*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRefImpl();
  return S_OK;
}

IFACEMETHODIMP_(ULONG) PolicyStatusImpl::AddRef() {
  return AddRefImpl();
}

IFACEMETHODIMP_(ULONG) PolicyStatusImpl::Release() {
  return ReleaseImpl();
}

IFACEMETHODIMP PolicyStatusImpl::GetTypeInfoCount(UINT* count) {
  return dispatch_.GetTypeInfoCount(count);
}

IFACEMETHODIMP PolicyStatusImpl::GetTypeInfo(UINT index,
                                             LCID locale,
                                             ITypeInfo** type_info) {
  return dispatch_.GetTypeInfo(index, locale, type_info);
}

IFACEMETHODIMP PolicyStatusImpl::GetIDsOfNames(REFIID iid,
                                               LPOLESTR* names,
                                               UINT count,
                                               LCID locale,
                                               DISPID* ids) {
  return dispatch_.GetIDsOfNames(iid, names, count, locale, ids);
}

IFACEMETHODIMP PolicyStatusImpl::Invoke(DISPID id,
                                        REFIID iid,
                                        LCID locale,
                                        WORD flags,
                                        DISPPARAMS* params,
                                        VARIANT* result,
                                        EXCEPINFO* exception,
                                        UINT* argument_error) {
  // The pointer has to be the IPolicyStatus4 one, matching the description loaded in the
  // constructor: the call goes through that interface's vtable, and another base's pointer would
  // lead to the wrong members.
  return dispatch_.Invoke(static_cast<IPolicyStatus4*>(this), id, iid, locale,
                          flags, params, result, exception, argument_error);
}

// IPolicyStatus.

IFACEMETHODIMP PolicyStatusImpl::get_lastCheckPeriodMinutes(ULONG* minutes) {
  if (!minutes) {
    return E_INVALIDARG;
  }
  const auto status = Get(&PolicyService::GetLastCheckPeriod, policy_service_);
  if (!status) {
    return E_FAIL;
  }
  // The clamp comes before the narrowing to int, which would otherwise keep only the low 32 bits:
  // 4294967296 minutes would come out as 0, but with the clamp gives 2147483647.
  const int64_t whole_minutes = status->effective_policy()->policy.InMinutes();
  *minutes = ToUlong(static_cast<int>(
      std::clamp<int64_t>(whole_minutes, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max())));
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_updatesSuppressedTimes(
    ULONG* start_hour,
    ULONG* start_min,
    ULONG* duration_min,
    VARIANT_BOOL* are_updates_suppressed) {
  // All four outputs are required, even if the client wants only one, and none is written until
  // the policy has been read and found valid.
  if (!start_hour || !start_min || !duration_min || !are_updates_suppressed) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetUpdatesSuppressedTimes, policy_service_);
  if (!status) {
    return E_FAIL;
  }
  // The reference points into `status`, which has to stay in scope until the outputs are written.
  // The suppression flag is worked out from the clock at this call, so it can change between calls
  // while the three numbers stay the same.
  const UpdatesSuppressedTimes& times = status->effective_policy()->policy;
  if (!times.IsValid()) {
    return E_FAIL;
  }
  *start_hour = ToUlong(times.start_hour_);
  *start_min = ToUlong(times.start_minute_);
  *duration_min = ToUlong(times.duration_minute_);
  *are_updates_suppressed = AreUpdatesSuppressed(times, base::Time::Now())
                                ? VARIANT_TRUE
                                : VARIANT_FALSE;
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_downloadPreferenceGroupPolicy(BSTR* pref) {
  if (!pref) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetDownloadPreference, policy_service_);
  if (!status) {
    return E_FAIL;
  }
  // WriteBstr only views the converted text, but copies it before the temporary goes at the end of
  // this statement.
  return WriteBstr(base::ConvertUTF8ToWide(status->effective_policy()->policy),
                   pref);
}

IFACEMETHODIMP PolicyStatusImpl::get_packageCacheSizeLimitMBytes(ULONG* limit) {
  if (!limit) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetPackageCacheSizeLimit, policy_service_);
  if (!status) {
    return E_FAIL;
  }
  *limit = ToUlong(status->effective_policy()->policy);
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_packageCacheExpirationTimeDays(
    ULONG* days) {
  if (!days) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetPackageCacheExpires, policy_service_);
  // An unset policy is an error, not a default number, and `*days` stays as the caller had it.
  if (!status) {
    return E_FAIL;
  }
  *days = ToUlong(status->effective_policy()->policy);
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_effectivePolicyForAppInstalls(
    BSTR app_id,
    ULONG* policy) {
  // Only the output is tested: a null id becomes an empty string and is still put to the policy
  // service.
  if (!policy) {
    return E_INVALIDARG;
  }
  // This one member hands on the id unchecked.
  const auto status = Get(&PolicyService::GetInstallPolicy, policy_service_,
                          base::ConvertWideToUTF8(WideFromBstr(app_id)));
  if (!status) {
    return E_FAIL;
  }
  *policy = ToUlong(status->effective_policy()->policy);
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_effectivePolicyForAppUpdates(
    BSTR app_id,
    ULONG* policy) {
  const std::optional<std::string> id = CheckedAppId(app_id);
  // Both tests come before the call to the service, so `*id` is valid there and a refused id costs
  // no wait.
  if (!policy || !id) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetUpdatePolicy, policy_service_, *id);
  if (!status) {
    return E_FAIL;
  }
  *policy = ToUlong(status->effective_policy()->policy);
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_targetVersionPrefix(BSTR app_id,
                                                         BSTR* prefix) {
  const std::optional<std::string> id = CheckedAppId(app_id);
  if (!prefix || !id) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetTargetVersionPrefix, policy_service_, *id);
  if (!status) {
    return E_FAIL;
  }
  return WriteBstr(base::ConvertUTF8ToWide(status->effective_policy()->policy),
                   prefix);
}

IFACEMETHODIMP PolicyStatusImpl::get_isRollbackToTargetVersionAllowed(
    BSTR app_id,
    VARIANT_BOOL* rollback_allowed) {
  const std::optional<std::string> id = CheckedAppId(app_id);
  if (!rollback_allowed || !id) {
    return E_INVALIDARG;
  }
  const auto status = Get(&PolicyService::GetRollbackToTargetVersionAllowed,
                          policy_service_, *id);
  // A policy that is set but forbids the rollback succeeds with VARIANT_FALSE; an unset one fails,
  // so the client can tell the two apart.
  if (!status) {
    return E_FAIL;
  }
  *rollback_allowed =
      status->effective_policy()->policy ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// IPolicyStatus2.

IFACEMETHODIMP PolicyStatusImpl::get_updaterVersion(BSTR* version) {
  if (!version) {
    return E_INVALIDARG;
  }
  // A constant of this program, so it needs neither the policy service nor the main sequence and
  // is answered even while that sequence is busy.
  return WriteBstr(base::ConvertUTF8ToWide(kUpdaterVersion), version);
}

IFACEMETHODIMP PolicyStatusImpl::get_lastCheckedTime(DATE* last_checked) {
  if (!last_checked) {
    return E_INVALIDARG;
  }
  // Belongs to the task, not to this call: the object stays alive until the task has run, even if
  // the wait ends first and the client lets go.
  AddRef();
  const std::optional<DATE> date = RunServerTaskAndWait<DATE>(
      base::BindOnce(
          [](PolicyStatusImpl* self) -> std::optional<DATE> {
            std::optional<DATE> date;
            // Read inside the task, so on the main sequence; a missing configurator is treated
            // like a check that never happened, through the null time.
            const base::SharedRef<Configurator> config =
                GetAppServerWinInstance()->configurator();
            const base::Time time =
                config ? config->GetUpdaterPersistedData()->GetLastChecked()
                       : base::Time();
            if (!time.is_null()) {
              const FILETIME file_time = time.ToFileTime();
              FILETIME local_time = {};
              SYSTEMTIME system_time = {};
              DATE variant_time = 0;
              // The steps feed each other, so the first failure stops the chain and leaves `date`
              // empty. The result is local time as a DATE, in days since 30 December 1899 with the
              // time of day as the fraction: 2.25 is 1 January 1900, 06:00.
              if (::FileTimeToLocalFileTime(&file_time, &local_time) &&
                  ::FileTimeToSystemTime(&local_time, &system_time) &&
                  ::SystemTimeToVariantTime(&system_time, &variant_time)) {
                date = variant_time;
              }
            }
            // Reached with a null time and after a failed conversion too, so the AddRef before the
            // task is always matched once the task runs.
            self->Release();
            return date;
          },
          this),
      base::Location("get_lastCheckedTime", __FILE__, __LINE__));
  // Never checked, no configurator, a failed conversion and no answer in time all end here.
  if (!date) {
    return E_FAIL;
  }
  *last_checked = *date;
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::refreshPolicies() {
  VLOG(2) << "refreshPolicies";
  // The call returns without waiting, so the client may drop its last reference before the task
  // runs; this one lasts until the task releases it.
  AddRef();
  PostRpcTaskToServer(base::BindOnce(
      [](PolicyStatusImpl* self) {
        const base::SharedRef<UpdateService> service =
            GetAppServerWinInstance()->update_service();
        // Without a service nothing is fetched, but the release below still has to happen.
        if (service) {
          // The fetch's result is not the client's concern.
          service->FetchPolicies(22, base::BindOnce([](int) {}));
        }
        self->Release();
      },
      this));
  // Says only that the task was handed over. Policies read right after this call can still be the
  // old ones, and a failed fetch is not reported.
  return S_OK;
}

IFACEMETHODIMP PolicyStatusImpl::get_lastCheckPeriodMinutes(
    IPolicyStatusValue** value) {
  // Uses another getter than the ULONG overload: there a duration is turned into minutes and
  // clamped, here the status goes straight to the value object with no clamp on the way.
  return AnswerValueOf(value, &PolicyService::GetLastCheckPeriodMinutes,
                       policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_updatesSuppressedTimes(
    IPolicyStatusValue** value,
    VARIANT_BOOL* are_updates_suppressed) {
  if (!value || !are_updates_suppressed) {
    return E_INVALIDARG;
  }
  const auto status =
      Get(&PolicyService::GetUpdatesSuppressedTimes, policy_service_);
  // Does not go through AnswerValueOf, because the times must also be valid and the flag needs
  // them. The `||` order matters: the policy is read only once a status is known to be there.
  if (!status || !status->effective_policy()->policy.IsValid()) {
    return E_FAIL;
  }
  *are_updates_suppressed =
      AreUpdatesSuppressed(status->effective_policy()->policy,
                           base::Time::Now())
          ? VARIANT_TRUE
          : VARIANT_FALSE;
  // The flag is already written at this point, so the client should rely on it only if the whole
  // call succeeds.
  return PolicyStatusValueImpl::Create(*status, value);
}

IFACEMETHODIMP PolicyStatusImpl::get_downloadPreferenceGroupPolicy(
    IPolicyStatusValue** value) {
  return AnswerValueOf(value, &PolicyService::GetDownloadPreference,
                       policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_packageCacheSizeLimitMBytes(
    IPolicyStatusValue** value) {
  return AnswerValueOf(value, &PolicyService::GetPackageCacheSizeLimit,
                       policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_packageCacheExpirationTimeDays(
    IPolicyStatusValue** value) {
  return AnswerValueOf(value, &PolicyService::GetPackageCacheExpires,
                       policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_proxyMode(IPolicyStatusValue** value) {
  // Each member asks the service on its own, so a client that reads the mode, the PAC URL and the
  // server in three calls can get values from before and after a refresh.
  return AnswerValueOf(value, &PolicyService::GetProxyMode, policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_proxyPacUrl(IPolicyStatusValue** value) {
  return AnswerValueOf(value, &PolicyService::GetProxyPacUrl, policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_proxyServer(IPolicyStatusValue** value) {
  return AnswerValueOf(value, &PolicyService::GetProxyServer, policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_effectivePolicyForAppInstalls(
    BSTR app_id,
    IPolicyStatusValue** value) {
  // Stricter than the ULONG overload: an id that ToAppId refuses gives E_INVALIDARG and does not
  // reach the policy service.
  return AnswerAppValueOf(app_id, value, &PolicyService::GetInstallPolicy,
                          policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_effectivePolicyForAppUpdates(
    BSTR app_id,
    IPolicyStatusValue** value) {
  return AnswerAppValueOf(app_id, value, &PolicyService::GetUpdatePolicy,
                          policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_targetVersionPrefix(
    BSTR app_id,
    IPolicyStatusValue** value) {
  return AnswerAppValueOf(app_id, value, &PolicyService::GetTargetVersionPrefix,
                          policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_isRollbackToTargetVersionAllowed(
    BSTR app_id,
    IPolicyStatusValue** value) {
  return AnswerAppValueOf(app_id, value,
                          &PolicyService::GetRollbackToTargetVersionAllowed,
                          policy_service_);
}

IFACEMETHODIMP PolicyStatusImpl::get_targetChannel(BSTR app_id,
                                                   IPolicyStatusValue** value) {
  return AnswerAppValueOf(app_id, value, &PolicyService::GetTargetChannel,
                          policy_service_);
}

// IPolicyStatus3: the list is the same for both scopes.
IFACEMETHODIMP PolicyStatusImpl::get_forceInstallApps(
    VARIANT_BOOL /*is_machine*/,
    IPolicyStatusValue** value) {
  // The flag is ignored, so both of its values give the same answer, and no app id is involved.
  return AnswerValueOf(value, &PolicyService::GetForceInstallApps,
                       policy_service_);
}

// IPolicyStatus4.
IFACEMETHODIMP PolicyStatusImpl::get_cloudPolicyOverridesPlatformPolicy(
    IPolicyStatusValue** value) {
  // The value type is deduced from the getter's signature, so naming the getter is enough. An
  // unset policy gives E_FAIL, not a value object that says false.
  return AnswerValueOf(value,
                       &PolicyService::GetCloudPolicyOverridesPlatformPolicy,
                       policy_service_);
}

}  // namespace updater
