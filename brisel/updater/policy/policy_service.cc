/*
 * Collects the policy sources into one ordered list and has each getter run the same query over a
 * copy of it, leaving PolicyStatus to settle the value in force. The constructor loads the local
 * sources and then orders them; a successful fetch replaces only the cloud source and orders them
 * again, so the list is derived from the source members and has to be rebuilt when one changes. A
 * fetch first asks on the thread pool whether the device is cloud-managed, then continues on the
 * calling sequence, where the pending callback marks it as running. Both reports draw on one row
 * visitor and so cover the same policies. The free functions at the end turn policy answers and
 * stored tokens into decisions on suppression, cloud management and proxy use.
 */
#include "brisel/updater/policy/policy_service.h"

#include <stdio.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/system/sys_info.h"
#include "base/task/thread_pool.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/default_values_policy_manager.h"
#include "brisel/updater/policy/dm_policy_manager.h"
#include "brisel/updater/policy/group_policy_manager.h"
#include "brisel/updater/policy/policy_manager.h"
#include "brisel/updater/updater_scope.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"

namespace updater {
namespace {

using Sources = std::vector<base::SharedRef<PolicyManagerInterface>>;

// Stands for an absent prefix in the log lines and also in the lookup of the ignore list, so
// changing this text changes which list entries can match.
constexpr char kEmptyPrefix[] = "<empty>";

// The error category of a failed refresh in its LOAD_POLICY record.
constexpr int32_t kPolicyFetchErrorCategory = 4;
// Used when there are no external constants to ask.
constexpr base::TimeDelta kDefaultPolicyFetchTimeout = base::Seconds(30);

// The key is allocated on the first call and kept in a function-local static, so later fetches
// only overwrite its value.
void SetCloudManagedCrashKey(bool managed) {
  static base::debug::CrashKeyString* const key =
      base::debug::AllocateCrashKey("velcam", base::debug::Size32);
  base::debug::SetCrashKey(key, managed ? "true" : "false");
}

// A filter for QueryPolicy. A rejected value counts as no answer from that source, so a lower
// source can still supply one. An accepted value keeps its own spelling: "Cacheable" comes back as
// "Cacheable".
std::optional<std::string> OnlyCacheable(std::optional<std::string> value) {
  if (value && base::ToLowerAscii(*value) == "cacheable") {
    return value;
  }
  return std::nullopt;
}

// A filter for QueryPolicy that turns an unknown mode into no answer. If the first source says
// "other" and the next says "direct", the status only ever sees "direct".
std::optional<std::string> OnlyProxyModes(std::optional<std::string> value) {
  if (!value) {
    return std::nullopt;
  }
  const std::string lower = base::ToLowerAscii(*value);
  for (const char* mode :
       {"direct", "system", "fixed_servers", "pac_script", "auto_detect"}) {
    if (lower == mode) {
      return value;
    }
  }
  return std::nullopt;
}

// The division truncates, so 90 seconds give 1 and 59 seconds give 0. The clamp runs on 64 bits
// before the narrowing cast: a period of 5,000,000,000 minutes gives 2,147,483,647 instead of a
// wrapped number.
std::optional<int> SaturatedMinutes(std::optional<base::TimeDelta> period) {
  if (!period) {
    return std::nullopt;
  }
  const int64_t minutes = period->InMicroseconds() / 60'000'000;
  return static_cast<int>(
      std::clamp<int64_t>(minutes, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max()));
}

// A status without an effective value adds no key at all. GetAllPolicies relies on this to
// recognise an application with nothing to report.
template <typename T>
void AddRow(base::Value::Dict& rows,
            const char* name,
            const PolicyStatus<T>& status) {
  if (status.effective_policy()) {
    rows.Set(name, PolicyStatusToDict(status));
  }
}

// Writes "name = value (source)" for the value in force only; conflicting values show up in the
// dictionary form made by AddRow, not here.
template <typename T>
void AddTextRow(std::vector<std::string>& lines,
                const char* name,
                const PolicyStatus<T>& status) {
  if (!status.effective_policy()) {
    return;
  }
  lines.push_back(std::string(name) + " = " +
                  PolicyValueToText(status.effective_policy()->policy) + " (" +
                  status.effective_policy()->source + ")");
}

// The device rows then each application's, in the reports' order; `add`
// takes (application id or null, row name, status).
template <typename Adder>
void VisitReportRows(const PolicyService& service, Adder&& add) {
  // Applications are visited before the device rows, and all rows of one application come in one
  // run. GetAllPoliciesAsString depends on that run to group its lines, so keep the calls for an
  // application together.
  for (const std::string& app_id : service.GetAppsWithPolicy()) {
    add(&app_id, "Install", service.GetInstallPolicy(app_id));
    add(&app_id, "Update", service.GetUpdatePolicy(app_id));
    add(&app_id, "TargetChannel", service.GetTargetChannel(app_id));
    // This row is not a plain read: with persisted data present it runs the expiry check, which
    // can record a first sighting. Building a report, even the one in the constructor, therefore
    // has that effect.
    add(&app_id, "TargetVersionPrefix",
        service.GetTargetVersionPrefix(app_id));
    add(&app_id, "RollbackToTargetVersionAllowed",
        service.GetRollbackToTargetVersionAllowed(app_id));
    add(&app_id, "ZelDelay", service.GetZelDelay(app_id));
  }
  const std::string* device = nullptr;
  add(device, "CloudPolicyOverridesPlatformPolicy",
      service.GetCloudPolicyOverridesPlatformPolicy());
  add(device, "LastCheckPeriod", service.GetLastCheckPeriod());
  add(device, "UpdatesSuppressed", service.GetUpdatesSuppressedTimes());
  add(device, "DownloadPreference", service.GetDownloadPreference());
  add(device, "PackageCacheSizeLimit", service.GetPackageCacheSizeLimit());
  add(device, "PackageCacheExpires", service.GetPackageCacheExpires());
  add(device, "ProxyMode", service.GetProxyMode());
  add(device, "ProxyPacURL", service.GetProxyPacUrl());
  add(device, "ProxyServer", service.GetProxyServer());
}

}  // namespace

PolicyService::PolicyService(
    base::SharedRef<ExternalConstants> external_constants,
    base::SharedRef<PolicyPersistedData> persisted_data,
    base::SharedRef<PolicyManagerInterface> injected_source,
    bool skip_group_policy,
    PolicyFetcherFactory fetcher_factory,
    base::SharedRef<PolicyManagerInterface> pulled_source)
    : injected_source_(std::move(injected_source)),
      pulled_source_(std::move(pulled_source)),
      skip_group_policy_(skip_group_policy),
      external_constants_(std::move(external_constants)),
      persisted_data_(std::move(persisted_data)),
      fetcher_factory_(std::move(fetcher_factory)) {
  // The start record is written before any source is loaded, so the pair of records spans the
  // whole load and the end record carries its outcome.
  LoadPolicyEvent end = LoadPolicyStartEvent().WriteStartAndCreateEnd();
  // The order of these steps matters: ordering reads the source members that loading fills, and
  // the reports below query the ordered list.
  ResetPolicyManagers();
  InitializeManagersVector();
  end.SetPolicySet(GetAllPolicies()).WriteAsync();
  VLOG(1) << "Current effective policies:\n" << GetAllPoliciesAsString();
}

PolicyService::~PolicyService() = default;

// IsCloudManaged blocks, so it runs on the pool and only its answer comes back to this sequence.
// The bound reference keeps the service alive until then. Since even the unmanaged case goes
// through the reply, `callback` cannot run inside this call.
void PolicyService::FetchPolicies(int reason,
                                  base::OnceCallback<void(int)> callback) {
  base::PostTaskAndReplyWithResultOnPool(
      base::Location("FetchPolicies", __FILE__, __LINE__),
      base::TaskAttributes().MayBlock(), base::BindOnce(&IsCloudManaged),
      base::BindOnce(&PolicyService::DoFetchPolicies,
                     base::SharedRef<PolicyService>(this), reason,
                     std::move(callback)));
}

// Second half of FetchPolicies. Whether a fetch is already running is decided here and not when
// the request is made, so two requests made back to back still share one fetch if the first is
// under way when the second gets here.
void PolicyService::DoFetchPolicies(int reason,
                                    base::OnceCallback<void(int)> callback,
                                    bool is_cloud_managed) {
  SetCloudManagedCrashKey(is_cloud_managed);
  // A non-empty pending callback means a fetch is running. The newcomer is chained behind it:
  // requests a, b and c become ((a, b), c) and run in that order with one result. The newcomer's
  // own reason is dropped, and its answer about cloud management only reaches the crash key.
  if (pending_fetch_callback_) {
    pending_fetch_callback_ = base::BindOnce(
        [](base::OnceCallback<void(int)> first,
           base::OnceCallback<void(int)> second, int result) {
          std::move(first).Run(result);
          std::move(second).Run(result);
        },
        std::move(pending_fetch_callback_), std::move(callback));
    return;
  }
  pending_fetch_callback_ = std::move(callback);
  if (!is_cloud_managed) {
    VLOG(2) << "Device is not VELCAM managed, skipped policy fetch.";
    // Running the callback through std::move empties the member, so the next request starts
    // afresh. The sources are left alone: a cloud source loaded by the constructor stays in the
    // list.
    std::move(pending_fetch_callback_).Run(0);
    return;
  }
  // The end record travels with the fetch and is written in FetchPoliciesDone, on the failure path
  // below as well as after a real answer.
  LoadPolicyEvent end_event = LoadPolicyStartEvent().WriteStartAndCreateEnd();
  const std::optional<bool> override_is_managed_device =
      external_constants_ ? external_constants_->IsMachineManaged()
                          : std::nullopt;
  const base::TimeDelta timeout =
      external_constants_ ? external_constants_->PolicyFetchTimeout()
                          : kDefaultPolicyFetchTimeout;
  base::SharedRef<PolicyFetcher> fetcher;
  // The factory may be empty or may return nothing; both leave `fetcher` null and end in the same
  // error.
  if (fetcher_factory_) {
    fetcher = fetcher_factory_.Run(persisted_data_, override_is_managed_device,
                                   timeout);
  }
  if (!fetcher) {
    VLOG(1) << "No policy fetcher: the enterprise companion cannot be reached.";
    // Called directly so that this failure, too, writes its end record and releases the pending
    // callback. Returning without it would leave every later request waiting on a fetch that never
    // started.
    FetchPoliciesDone(nullptr, std::move(end_event),
                      kErrorPolicyFetchNoConnection, nullptr);
    return;
  }
  // The callback holds the fetcher as well as the service, because the local reference ends with
  // this function while the fetch may still be running.
  fetcher->FetchPolicies(
      reason, base::BindOnce(&PolicyService::FetchPoliciesDone,
                             base::SharedRef<PolicyService>(this), fetcher,
                             std::move(end_event)));
}

// Ends a fetch on every path that began a load record. On failure the previous cloud source and
// the order stay in force, and the end record then lists those older policies beside the error.
void PolicyService::FetchPoliciesDone(
    base::SharedRef<PolicyFetcher> fetcher,
    LoadPolicyEvent end_event,
    int result,
    base::SharedRef<PolicyManagerInterface> dm_source) {
  VLOG(1) << "FetchPoliciesDone"
          << ": " << result;
  if (result != 0) {
    end_event.AddError({kPolicyFetchErrorCategory, result, 0});
    VLOG(1) << "Failed to refresh policies: " << result;
  } else {
    // The new source replaces the old one outright. If a success brings no source, the old one is
    // still dropped and the reordering leaves the cloud out of the list.
    dm_source_ = std::move(dm_source);
    InitializeManagersVector();
    VLOG(1) << "Policies after refresh:\n" << GetAllPoliciesAsString();
  }
  end_event.SetPolicySet(GetAllPolicies()).WriteAsync();
  // The member is emptied before the callback runs. If it stayed set, later requests would join a
  // fetch that is already over and never be answered.
  base::OnceCallback<void(int)> callback = std::move(pending_fetch_callback_);
  if (callback) {
    std::move(callback).Run(result);
  }
}

// Fills the source members but not the ordered list, so InitializeManagersVector has to follow.
// The default source comes before the early return because the list needs it even without external
// constants.
void PolicyService::ResetPolicyManagers() {
  default_source_ = CreateDefaultValuesPolicyManager();
  if (!external_constants_) {
    return;
  }
  // This cloud source serves until the first successful refresh replaces it.
  dm_source_ = CreateDMPolicyManager(external_constants_->IsMachineManaged());
  dict_source_ =
      CreateDictPolicyManager(external_constants_->DictionaryPolicies());
  // Loaded even when the skip flag is set, since only the values themselves tell whether the flag
  // may be honoured.
  base::Value::Dict group_policies =
      LoadGroupPolicies(base::IsDomainOrMdmEnrolled());
  if (skip_group_policy_) {
    // The flag may spare a machine the policy read, never drop what an
    // administrator set.
    if (group_policies.empty()) {
      VLOG(1) << "Group policy skipped: its key holds no value.";
      // Leaves the group policy source empty, which the ordering step treats as having no such
      // source.
      return;
    }
    LOG(WARNING) << "Group policy is in force: the flag to skip it is "
                    "refused.";
  }
  // An explicit answer from the external constants wins, even when it is false; the machine itself
  // is asked only when they give none.
  const std::optional<bool> managed = external_constants_->IsMachineManaged();
  group_policy_source_ = base::SharedRef<PolicyManagerInterface>(
      new GroupPolicyManager(std::move(group_policies), GetUpdaterScope(),
                             managed ? *managed : base::IsManagedDevice()));
}

// Rebuilds the list from the members. With every source present it becomes dictionary, group
// policy, pulled, injected, cloud, default; if cloud policy overrides, group policy moves to just
// before default. The final sort then lifts the sources with active device policies to the front.
void PolicyService::InitializeManagersVector() {
  ordered_sources_.clear();
  if (pulled_source_) {
    ordered_sources_.push_back(pulled_source_);
  }
  if (injected_source_) {
    ordered_sources_.push_back(injected_source_);
  }
  if (dm_source_) {
    ordered_sources_.push_back(dm_source_);
  }
  if (group_policy_source_) {
    // The first source with an answer decides, whether true or false: a false from the cloud
    // source ends the search even if group policy says true. The pulled source is not asked, so it
    // has no say in how group policy and cloud policy rank.
    bool cloud_overrides = false;
    for (const base::SharedRef<PolicyManagerInterface>& source :
         {injected_source_, dm_source_, group_policy_source_, dict_source_}) {
      if (!source) {
        continue;
      }
      if (const std::optional<bool> answer =
              source->GetCloudPolicyOverridesPlatformPolicy()) {
        cloud_overrides = *answer;
        break;
      }
    }
    if (cloud_overrides) {
      VLOG(1) << "InitializeManagersVector"
              << ": CloudPolicyOverridesPlatformPolicy=1";
      ordered_sources_.push_back(group_policy_source_);
    } else {
      ordered_sources_.insert(ordered_sources_.begin(), group_policy_source_);
    }
  }
  // Inserted after group policy has been placed, so that it lands in front of it.
  if (dict_source_) {
    ordered_sources_.insert(ordered_sources_.begin(), dict_source_);
  }
  // Needs no null check, because ResetPolicyManagers creates this source before any return.
  ordered_sources_.push_back(default_source_);
  // The sort must be stable to keep the order built above within each half. If only group policy
  // and cloud are active, dictionary, group policy, pulled, injected, cloud, default becomes group
  // policy, cloud, dictionary, pulled, injected, default.
  std::stable_sort(ordered_sources_.begin(), ordered_sources_.end(),
                   [](const base::SharedRef<PolicyManagerInterface>& a,
                      const base::SharedRef<PolicyManagerInterface>& b) {
                     return a->HasActiveDevicePolicies() &&
                            !b->HasActiveDevicePolicies();
                   });
}

// Works in two passes, because the pulled source can rank ahead of an administrator's and can be
// judged only once all have answered. With pulled "1.2" followed by cloud "1.1", the first pass
// notes the administrator and the second hands only "1.1" to the status.
template <typename T, typename Query, typename Filter>
PolicyStatus<T> PolicyService::QueryPolicy(Query query,
                                           Filter filter,
                                           bool* administrator_answered) const {
  // A snapshot, so that every source lives through the whole query.
  const Sources snapshot = ordered_sources_;
  std::vector<std::optional<T>> answers;
  answers.reserve(snapshot.size());
  bool administrator = false;
  for (const base::SharedRef<PolicyManagerInterface>& source : snapshot) {
    // The filter runs before the administrator test, so a group or cloud value that the filter
    // rejects does not silence the pulled source.
    answers.push_back(filter(query(*source)));
    administrator |= answers.back() && IsAdministratorSource(*source);
  }
  PolicyStatus<T> status;
  for (size_t i = 0; i < snapshot.size(); ++i) {
    // A pulled value yields to the administrator's, wherever it ranks.
    if (!answers[i] || (administrator && snapshot[i] == pulled_source_)) {
      continue;
    }
    // Values are offered highest precedence first, each with its source's active state and name;
    // the status takes it from there, so the order of this loop matters.
    status.AddPolicyIfNeeded(snapshot[i]->HasActiveDevicePolicies(),
                             snapshot[i]->source(), *answers[i]);
  }
  if (administrator_answered) {
    *administrator_answered = administrator;
  }
  return status;
}

// Compares by address, not by name, so a source that merely carries the same name does not count.
// Dictionary and injected sources are not administrators here. An empty member matches nothing, as
// `source` is a real object.
bool PolicyService::IsAdministratorSource(
    const PolicyManagerInterface& source) const {
  return &source == group_policy_source_.get() || &source == dm_source_.get();
}

// For policies that need no check or conversion: the filter passes each answer through unchanged.
template <typename T, typename Query>
PolicyStatus<T> PolicyService::QueryPolicy(Query query) const {
  return QueryPolicy<T>(query,
                        [](std::optional<T> value) { return value; });
}

PolicyStatus<bool> PolicyService::GetCloudPolicyOverridesPlatformPolicy()
    const {
  return QueryPolicy<bool>([](const PolicyManagerInterface& source) {
    return source.GetCloudPolicyOverridesPlatformPolicy();
  });
}

PolicyStatus<base::TimeDelta> PolicyService::GetLastCheckPeriod() const {
  return QueryPolicy<base::TimeDelta>([](const PolicyManagerInterface& source) {
    return source.GetLastCheckPeriod();
  });
}

// The conversion sits in the filter, so the status is built from minutes throughout and not from
// periods converted afterwards.
PolicyStatus<int> PolicyService::GetLastCheckPeriodMinutes() const {
  return QueryPolicy<int>(
      [](const PolicyManagerInterface& source) {
        return source.GetLastCheckPeriod();
      },
      &SaturatedMinutes);
}

PolicyStatus<UpdatesSuppressedTimes> PolicyService::GetUpdatesSuppressedTimes()
    const {
  return QueryPolicy<UpdatesSuppressedTimes>(
      [](const PolicyManagerInterface& source) {
        return source.GetUpdatesSuppressedTimes();
      });
}

PolicyStatus<std::string> PolicyService::GetDownloadPreference() const {
  return QueryPolicy<std::string>(
      [](const PolicyManagerInterface& source) {
        return source.GetDownloadPreference();
      },
      &OnlyCacheable);
}

PolicyStatus<int> PolicyService::GetPackageCacheSizeLimit() const {
  return QueryPolicy<int>([](const PolicyManagerInterface& source) {
    return source.GetPackageCacheSizeLimit();
  });
}

PolicyStatus<int> PolicyService::GetPackageCacheExpires() const {
  return QueryPolicy<int>([](const PolicyManagerInterface& source) {
    return source.GetPackageCacheExpires();
  });
}

PolicyStatus<int> PolicyService::GetInstallPolicy(
    const std::string& app_id) const {
  return QueryPolicy<int>([&app_id](const PolicyManagerInterface& source) {
    return source.GetInstallPolicy(app_id);
  });
}

PolicyStatus<int> PolicyService::GetUpdatePolicy(
    const std::string& app_id) const {
  return QueryPolicy<int>([&app_id](const PolicyManagerInterface& source) {
    return source.GetUpdatePolicy(app_id);
  });
}

// Three steps in a fixed order: the ordinary query, the expiry check, then the ignore list. Expiry
// applies to an administrator's prefix too, while the ignore list does not. Despite being const,
// the call can change the persisted data.
PolicyStatus<std::string> PolicyService::GetTargetVersionPrefix(
    const std::string& app_id) const {
  bool administrator_answered = false;
  PolicyStatus<std::string> status = QueryPolicy<std::string>(
      [&app_id](const PolicyManagerInterface& source) {
        return source.GetTargetVersionPrefix(app_id);
      },
      [](std::optional<std::string> value) { return value; },
      &administrator_answered);
  if (!persisted_data_) {
    FERROW_VLOG(1)
        << "Persisted data is not available, skipping expiration check.";
    return status;
  }
  // Stays unset when no source gives a prefix, and is still passed to the check below, which then
  // forgets the earlier sighting. Returning early here would leave a stale record behind.
  std::optional<std::string> prefix;
  if (status.effective_policy()) {
    prefix = status.effective_policy()->policy;
  }
  const std::string shown = prefix.value_or(kEmptyPrefix);
  if (persisted_data_->CheckTargetVersionPrefixExpiry(app_id, prefix)) {
    FERROW_LOG(INFO) << "TargetVersionPrefix is expired for app: " << app_id
                     << ", target version prefix: " << shown;
    // Clears the whole status, including any conflicting values, so a lower source's prefix does
    // not take the place of the expired one.
    return {};
  }
  FERROW_VLOG(1) << "TargetVersionPrefix is not expired for app: " << app_id
                 << ", target version prefix: " << shown;
  prefs::PrefService* const prefs = persisted_data_->GetPrefService();
  if (!prefs) {
    FERROW_VLOG(1) << "Persisted data pref service is not available, "
                      "skipping ignored versions check.";
    return status;
  }
  // The test is whether group policy or cloud gave a prefix, not whether theirs is in force. If
  // the dictionary source says "1.2" and outranks a group policy "1.3", the ignore list is still
  // not consulted.
  if (administrator_answered) {
    // The ignore list is the maker's flag: it never unpins an administrator.
    FERROW_VLOG(1) << "TargetVersionPrefix is set by group or cloud policy "
                      "for app: "
                   << app_id << ", target version prefix: " << shown;
    return status;
  }
  // The flag maps an application id to a list of prefixes. An application without an entry, or
  // whose entry is not a list, has nothing ignored.
  const base::Value::Dict ignored = ferrow::GetDictFeatureFlag(
      prefs, ferrow::kIgnoredTargetVersionPrefixesFlag);
  const base::Value::List* prefixes = ignored.FindList(app_id);
  // Looks up the shown text, so an application without a prefix is searched for as "<empty>".
  if (prefixes && prefixes->ContainsString(shown)) {
    FERROW_LOG(INFO) << "TargetVersionPrefix is ignored for app: " << app_id
                     << ", target version prefix: " << shown;
    return {};
  }
  return status;
}

PolicyStatus<bool> PolicyService::GetRollbackToTargetVersionAllowed(
    const std::string& app_id) const {
  return QueryPolicy<bool>([&app_id](const PolicyManagerInterface& source) {
    return source.GetRollbackToTargetVersionAllowed(app_id);
  });
}

PolicyStatus<std::string> PolicyService::GetZelDelay(
    const std::string& app_id) const {
  return QueryPolicy<std::string>(
      [&app_id](const PolicyManagerInterface& source) {
        return source.GetZelDelay(app_id);
      });
}

// Not among the report rows, and neither are the minor rollout and the forced installs; a change
// in these values does not show in the logs or the load records.
PolicyStatus<int> PolicyService::GetMajorVersionRollout(
    const std::string& app_id) const {
  return QueryPolicy<int>([&app_id](const PolicyManagerInterface& source) {
    return source.GetMajorVersionRollout(app_id);
  });
}

PolicyStatus<int> PolicyService::GetMinorVersionRollout(
    const std::string& app_id) const {
  return QueryPolicy<int>([&app_id](const PolicyManagerInterface& source) {
    return source.GetMinorVersionRollout(app_id);
  });
}

PolicyStatus<std::string> PolicyService::GetProxyMode() const {
  return QueryPolicy<std::string>(
      [](const PolicyManagerInterface& source) { return source.GetProxyMode(); },
      &OnlyProxyModes);
}

PolicyStatus<std::string> PolicyService::GetProxyPacUrl() const {
  return QueryPolicy<std::string>([](const PolicyManagerInterface& source) {
    return source.GetProxyPacUrl();
  });
}

PolicyStatus<std::string> PolicyService::GetProxyServer() const {
  return QueryPolicy<std::string>([](const PolicyManagerInterface& source) {
    return source.GetProxyServer();
  });
}

PolicyStatus<std::string> PolicyService::GetTargetChannel(
    const std::string& app_id) const {
  return QueryPolicy<std::string>(
      [&app_id](const PolicyManagerInterface& source) {
        return source.GetTargetChannel(app_id);
      });
}

PolicyStatus<std::vector<std::string>> PolicyService::GetForceInstallApps()
    const {
  return QueryPolicy<std::vector<std::string>>(
      [](const PolicyManagerInterface& source) {
        return source.GetForceInstallApps();
      });
}

// The set removes duplicates and sorts. An id can appear here though no query for it ends in a
// value, for instance when its only policy is an expired prefix.
std::vector<std::string> PolicyService::GetAppsWithPolicy() const {
  const Sources snapshot = ordered_sources_;
  std::set<std::string> apps;
  for (const base::SharedRef<PolicyManagerInterface>& source : snapshot) {
    if (const std::optional<std::vector<std::string>> ids =
            source->GetAppsWithPolicy()) {
      apps.insert(ids->begin(), ids->end());
    }
  }
  return std::vector<std::string>(apps.begin(), apps.end());
}

// Rows are first gathered for every visited application and the empty ones removed afterwards,
// since only the last row tells whether an application has any value.
base::Value::Dict PolicyService::GetAllPolicies() const {
  base::Value::Dict by_name;
  base::Value::Dict by_app_id;
  VisitReportRows(*this, [&](const std::string* app_id, const char* name,
                             const auto& status) {
    if (!app_id) {
      AddRow(by_name, name, status);
      return;
    }
    // Looked up again for each row, so no pointer into the dictionary is kept while other
    // applications are added.
    base::Value::Dict* rows = by_app_id.FindDict(*app_id);
    if (!rows) {
      rows = &by_app_id.Set(*app_id, base::Value::Dict())->GetDict();
    }
    AddRow(*rows, name, status);
  });
  // An application none of whose rows has a value is left out.
  base::Value::Dict apps;
  // Iteration yields pairs of references, so the bindings still reach the stored rows although
  // they are taken by value. The move empties by_app_id, which is not used again.
  for (auto [app_id, rows] : by_app_id) {
    if (!rows.GetDict().empty()) {
      apps.Set(app_id, std::move(rows.GetDict()));
    }
  }
  base::Value::Dict policies;
  policies.Set("policiesByName", std::move(by_name));
  policies.Set("policiesByAppId", std::move(apps));
  return policies;
}

// Collects device lines and application blocks apart, then prints the device lines first although
// they are visited last. Unlike the dictionary form, an application without any value still gets a
// block, with a blank line inside.
std::string PolicyService::GetAllPoliciesAsString() const {
  std::vector<std::string> device_lines;
  std::vector<std::pair<std::string, std::vector<std::string>>> app_blocks;
  VisitReportRows(*this, [&](const std::string* app_id, const char* name,
                             const auto& status) {
    if (!app_id) {
      AddTextRow(device_lines, name, status);
      return;
    }
    // Comparing with the last block is enough because the visitor gives all rows of an application
    // in one run.
    if (app_blocks.empty() || app_blocks.back().first != *app_id) {
      app_blocks.emplace_back(*app_id, std::vector<std::string>());
    }
    AddTextRow(app_blocks.back().second, name, status);
  });
  std::vector<std::string> lines = std::move(device_lines);
  for (const auto& [app_id, app_lines] : app_blocks) {
    lines.push_back("\"" + app_id + "\": {\n    " +
                    base::JoinStrings(app_lines, "\n    ") + "\n  }");
  }
  return "{\n  " + base::JoinStrings(lines, "\n  ") + "\n}\n";
}

// Only the window in force counts; windows from other sources are not merged into it.
bool PolicyService::AreUpdatesSuppressedNow(base::Time now) const {
  const PolicyStatus<UpdatesSuppressedTimes> status =
      GetUpdatesSuppressedTimes();
  if (!status.effective_policy()) {
    return false;
  }
  return AreUpdatesSuppressed(status.effective_policy()->policy, now);
}

std::vector<std::string> PolicyService::GetSourceNamesForTesting() const {
  std::vector<std::string> names;
  for (const base::SharedRef<PolicyManagerInterface>& source :
       ordered_sources_) {
    names.push_back(source->source());
  }
  return names;
}

// An invalid window never suppresses. The test uses the local wall clock to the minute: 23:15:59
// is checked as 23:15.
bool AreUpdatesSuppressed(const UpdatesSuppressedTimes& times,
                          base::Time now) {
  if (!times.IsValid()) {
    return false;
  }
  base::Time::Exploded local = {};
  now.LocalExplode(&local);
  const bool suppressed = times.Contains(local.hour, local.minute);
  VLOG(0) << "AreUpdatesSuppressed" << ": Updates are "
            << (suppressed ? "" : "not ") << "suppressed: time=" << now
            << ": UpdatesSuppressedTimes: start_hour_:" << times.start_hour_
            << ": start_minute_:" << times.start_minute_
            << ": duration_minute_:" << times.duration_minute_;
  return suppressed;
}

bool IsCloudManaged() {
  const base::SharedRef<device_management_storage::DMStorage> storage =
      device_management_storage::GetDefaultDMStorage();
  // Without storage the device counts as unmanaged, so a fetch then ends with 0 and not with an
  // error.
  if (!storage) {
    return false;
  }
  // A valid token settles the matter alone; deregistration is looked at only when there is just an
  // enrollment token.
  if (storage->IsValidDMToken()) {
    return true;
  }
  if (!storage->GetEnrollmentToken().empty()) {
    return !storage->IsDeviceDeregistered();
  }
  return false;
}

// Needs a non-null service. No value and a value both queried afresh on each call, so a later
// refresh is not reflected in a record already returned.
std::optional<PolicyProxyConfiguration> GetProxyConfiguration(
    base::SharedRef<PolicyService> policy_service) {
  const PolicyStatus<std::string> mode = policy_service->GetProxyMode();
  if (!mode.effective_policy() || mode.effective_policy()->policy == "system") {
    return std::nullopt;
  }
  const std::string& proxy_mode = mode.effective_policy()->policy;
  VLOG(2) << "Using policy proxy " << proxy_mode;
  PolicyProxyConfiguration configuration;
  // Set before the mode is examined, so the record for "direct" names its source too, while its
  // other members keep their defaults.
  configuration.source = mode.effective_policy()->source;
  bool valid = true;
  if (proxy_mode == "fixed_servers") {
    // A separate query, so the server may come from a different source than the mode; `source`
    // still names the one that gave the mode. The PAC URL below works the same way.
    const PolicyStatus<std::string> server = policy_service->GetProxyServer();
    if (server.effective_policy()) {
      configuration.proxy_url = server.effective_policy()->policy;
    } else {
      VLOG(1) << "Fixed server mode proxy has no URL specified.";
      valid = false;
    }
  } else if (proxy_mode == "pac_script") {
    const PolicyStatus<std::string> pac = policy_service->GetProxyPacUrl();
    if (pac.effective_policy()) {
      configuration.proxy_pac_url = pac.effective_policy()->policy;
    } else {
      VLOG(1) << "PAC proxy policy has no PAC URL specified.";
      valid = false;
    }
  } else if (proxy_mode == "auto_detect") {
    configuration.proxy_auto_detect = true;
  } else if (proxy_mode != "direct") {
    valid = false;
  }
  // A mode lacking its required value discards the whole record, so the caller gets the same
  // answer as when no proxy policy is set.
  if (!valid) {
    VLOG(1) << "Configuration set by policy was invalid.";
    return std::nullopt;
  }
  return configuration;
}

}  // namespace updater
