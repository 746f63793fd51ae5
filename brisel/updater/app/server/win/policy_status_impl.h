// The legacy policy-status objects: which enterprise policies govern the
// updater and where each comes from, read from the server's policy service
// on the main sequence. IPolicyStatus answers bare values; IPolicyStatus2
// to IPolicyStatus4 answer value objects carrying the effective value, its
// source and any conflicting value.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_POLICY_STATUS_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_POLICY_STATUS_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "brisel/updater/app/server/win/dispatch_impl.h"
#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/policy/policy_status.h"

namespace updater {

// The text of a policy value in a value object. A list of application ids
// is written with ";" between the ids.
std::string PolicyStatusValueText(int value);
// A bool policy is written as a word: a rollback that is not allowed reads "false", not "0".
std::string PolicyStatusValueText(bool value);
std::string PolicyStatusValueText(const std::string& value);
// The three numbers of the window in order: start hour, start minute, duration in minutes. A
// window from 22:00 lasting three hours reads "22, 0, 180", with no padding of the minute.
std::string PolicyStatusValueText(const UpdatesSuppressedTimes& value);
std::string PolicyStatusValueText(const std::vector<std::string>& value);

// Holds finished texts and no link to the policy service, so an object already handed out keeps
// its answers when the policies change later.
class PolicyStatusValueImpl
    : public DualObjectImpl<IPolicyStatusValue,
                            IID_IPolicyStatusValueUser,
                            IID_IPolicyStatusValueSystem> {
 public:
  // The texts come in narrow and are kept wide, ready to be handed out as BSTRs.
  HRESULT RuntimeClassInitialize(const std::string& source,
                                 const std::string& value,
                                 bool has_conflict,
                                 const std::string& conflict_source,
                                 const std::string& conflict_value);

  // A value object of `status`, which has an effective value.
  template <typename T>
  static HRESULT Create(const PolicyStatus<T>& status,
                        IPolicyStatusValue** object) {
    // Dereferenced below without a check, so the caller must have ruled out a policy with no
    // effective value before calling; such a policy is answered with E_FAIL and no object.
    const auto& effective = status.effective_policy();
    const auto& conflict = status.conflict_policy();
    // Only the choice of text overload depends on T; the rest goes through one untemplated
    // function. Without a conflict the flag is false and both conflict texts are empty: the
    // built-in check period becomes "Default", "270", false, "", "".
    return CreateFromTexts(
        effective->source, PolicyStatusValueText(effective->policy),
        conflict.has_value(), conflict ? conflict->source : std::string(),
        conflict ? PolicyStatusValueText(conflict->policy) : std::string(),
        object);
  }

  // By the COM rule for out parameters, the caller owns the returned BSTR and frees it.
  IFACEMETHODIMP get_source(BSTR* source) override;
  IFACEMETHODIMP get_value(BSTR* value) override;
  // Tells "no conflict" apart from a conflicting value whose text is empty.
  IFACEMETHODIMP get_hasConflict(VARIANT_BOOL* has_conflict) override;
  IFACEMETHODIMP get_conflictSource(BSTR* conflict_source) override;
  IFACEMETHODIMP get_conflictValue(BSTR* conflict_value) override;

 private:
  // Private, because the reference count alone ends the object's life.
  ~PolicyStatusValueImpl() override = default;

  static HRESULT CreateFromTexts(const std::string& source,
                                 const std::string& value,
                                 bool has_conflict,
                                 const std::string& conflict_source,
                                 const std::string& conflict_value,
                                 IPolicyStatusValue** object);

  std::wstring source_;
  std::wstring value_;
  VARIANT_BOOL has_conflict_ = VARIANT_FALSE;
  std::wstring conflict_source_;
  std::wstring conflict_value_;
};

// The IPolicyStatus4 face serves IUnknown and IDispatch too; dispatch always
// works on it, so the bare-value members of IPolicyStatus are reachable
// through the vtable only.
class PolicyStatusImpl : public IPolicyStatus4,
                         public IPolicyStatus,
                         public ComObjectBase {
 public:
  // Has to fill iids_ and dispatch_, which are const; anything that can fail belongs in
  // RuntimeClassInitialize, which can return an error.
  PolicyStatusImpl();

  // Fails with E_FAIL when the server has no configurator, and creation then yields no object.
  HRESULT RuntimeClassInitialize();

  // An object of the user scope answers the neutral ids and the User ids and refuses the System
  // ones. IID_IPolicyStatusUser and IID_IPolicyStatus give the same pointer.
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override;
  // One override serves both interface bases, so a reference taken through either face keeps the
  // whole object alive.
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
  // Since ids are those of IPolicyStatus4, a late-bound "lastCheckPeriodMinutes" yields a
  // VT_DISPATCH value object and not a number, even from an IPolicyStatus pointer.
  IFACEMETHODIMP Invoke(DISPID id,
                        REFIID iid,
                        LCID locale,
                        WORD flags,
                        DISPPARAMS* params,
                        VARIANT* result,
                        EXCEPINFO* exception,
                        UINT* argument_error) override;

  // IPolicyStatus.
  IFACEMETHODIMP get_lastCheckPeriodMinutes(ULONG* minutes) override;
  // Needs all its out pointers. The flag is worked out for the moment of the call, while the
  // window is the policy as set.
  IFACEMETHODIMP get_updatesSuppressedTimes(
      ULONG* start_hour,
      ULONG* start_min,
      ULONG* duration_min,
      VARIANT_BOOL* are_updates_suppressed) override;
  // With no policy set this is E_FAIL, not S_OK with an empty string.
  IFACEMETHODIMP get_downloadPreferenceGroupPolicy(BSTR* pref) override;
  IFACEMETHODIMP get_packageCacheSizeLimitMBytes(ULONG* limit) override;
  IFACEMETHODIMP get_packageCacheExpirationTimeDays(ULONG* days) override;
  // Does not check the id: null or "a/b" still gets S_OK and the policy that applies, 1 by
  // default.
  IFACEMETHODIMP get_effectivePolicyForAppInstalls(BSTR app_id,
                                                   ULONG* policy) override;
  // Checks the id, unlike the installs member above: "a/b" is E_INVALIDARG.
  IFACEMETHODIMP get_effectivePolicyForAppUpdates(BSTR app_id,
                                                  ULONG* policy) override;
  IFACEMETHODIMP get_targetVersionPrefix(BSTR app_id, BSTR* prefix) override;
  IFACEMETHODIMP get_isRollbackToTargetVersionAllowed(
      BSTR app_id,
      VARIANT_BOOL* rollback_allowed) override;

  // IPolicyStatus2.
  IFACEMETHODIMP get_updaterVersion(BSTR* version) override;
  // In local time, as a DATE; E_FAIL until a check has been recorded.
  IFACEMETHODIMP get_lastCheckedTime(DATE* last_checked) override;
  // Returns S_OK without waiting for the fetch, and also when there is no update service to do it.
  IFACEMETHODIMP refreshPolicies() override;
  // Shares its name with the IPolicyStatus member; only the type of the out pointer selects
  // between them.
  IFACEMETHODIMP get_lastCheckPeriodMinutes(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_updatesSuppressedTimes(
      IPolicyStatusValue** value,
      VARIANT_BOOL* are_updates_suppressed) override;
  IFACEMETHODIMP get_downloadPreferenceGroupPolicy(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_packageCacheSizeLimitMBytes(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_packageCacheExpirationTimeDays(
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyMode(IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyPacUrl(IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_proxyServer(IPolicyStatusValue** value) override;
  // Refuses a malformed id with E_INVALIDARG, where the bare-value member of the same name accepts
  // it.
  IFACEMETHODIMP get_effectivePolicyForAppInstalls(
      BSTR app_id,
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_effectivePolicyForAppUpdates(
      BSTR app_id,
      IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_targetVersionPrefix(BSTR app_id,
                                         IPolicyStatusValue** value) override;
  IFACEMETHODIMP get_isRollbackToTargetVersionAllowed(
      BSTR app_id,
      IPolicyStatusValue** value) override;
  // A null id is E_INVALIDARG; a valid id without a channel policy is E_FAIL.
  IFACEMETHODIMP get_targetChannel(BSTR app_id,
                                   IPolicyStatusValue** value) override;

  // IPolicyStatus3.
  IFACEMETHODIMP get_forceInstallApps(VARIANT_BOOL is_machine,
                                      IPolicyStatusValue** value) override;

  // IPolicyStatus4.
  IFACEMETHODIMP get_cloudPolicyOverridesPlatformPolicy(
      IPolicyStatusValue** value) override;

 private:
  ~PolicyStatusImpl() override;

  const ScopeIidMap iids_;
  const DispatchImpl dispatch_;
  // Taken when the object is created, so the object goes on with this service if the server's
  // configurator is replaced afterwards.
  base::SharedRef<PolicyService> policy_service_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_POLICY_STATUS_IMPL_H_
