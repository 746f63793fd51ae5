/*
 * Stores the update client's memory in a preference service: a few flat preferences for the client
 * as a whole, and one dictionary that maps "apps" to application id to key to value. The service
 * is fetched anew for each access, because it can go away; reads then give a fallback and writes
 * are dropped. Reading never creates an application's entry, while a write of application data
 * creates a missing one. A roll call may first wait for the activity data service and then updates
 * all its applications in one go. The preferences must be registered before an object is created
 * on a live service.
 */
#include "components/update_client/persisted_data.h"

#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/weak_ref.h"
#include "base/strings/string_util.h"
#include "base/task/current_task_runner.h"
#include "base/uuid.h"
#include "base/values.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "components/update_client/activity_data_service.h"

namespace update_client {
namespace {

// These names are the storage keys, so renaming one makes the data already stored under the old
// name unreachable.
constexpr char kPersistedDataPreference[] = "updateclientdata";
constexpr char kThrottleUpdatesUntilPref[] = "updateclientthrottleuntil";
constexpr char kLastUpdateCheckErrorPreference[] =
    "updateclientlastupdatecheckerror";
constexpr char kLastUpdateCheckErrorCategoryPreference[] =
    "updateclientlastupdatecheckerrorcategory";
constexpr char kLastUpdateCheckErrorExtraCode1Preference[] =
    "updateclientlastupdatecheckerrorextracode1";
constexpr char kApps[] = "apps";

// Day numbers read as this when nothing (or something else) is stored.
constexpr int kDateUnknown = -2;
// An install date still to be set at the next roll call.
constexpr int kDateFirstTime = -1;

class PersistedDataImpl : public UpdateClientPersistedData {
 public:
  PersistedDataImpl(PrefServiceProvider pref_service_provider,
                    ActivityDataService* activity_data_service)
      : pref_service_provider_(std::move(pref_service_provider)),
        activity_data_service_(activity_data_service) {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    // Stops at construction if registration was forgotten, not at some later read. A null service
    // is accepted here, as it is everywhere else.
    CHECK(!pref_service ||
          pref_service->FindPreference(kPersistedDataPreference));
  }

  void SetLastUpdateCheckError(const CategorizedError& error) override {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    if (!pref_service) {
      return;
    }
    pref_service->SetInteger(kLastUpdateCheckErrorPreference, error.code);
    pref_service->SetInteger(kLastUpdateCheckErrorCategoryPreference,
                             static_cast<int>(error.category));
    pref_service->SetInteger(kLastUpdateCheckErrorExtraCode1Preference,
                             error.extra);
  }

  int GetDateLastRollCall(const std::string& id) const override {
    // The fallback covers each way a day can be absent: no service, no entry for the application,
    // no such key, or a value that is not an integer.
    return GetInt(id, "dlrc", kDateUnknown);
  }

  int GetDateLastActive(const std::string& id) const override {
    return GetInt(id, "dla", kDateUnknown);
  }

  std::string GetPingFreshness(const std::string& id) const override {
    const std::string freshness = GetString(id, "pf");
    // The token is stored bare and gets its braces on reading: "ab" is returned as "{ab}". The
    // empty case is kept apart so that a missing token does not come out as "{}".
    return freshness.empty() ? std::string()
                             : base::ConcatStrings({"{", freshness, "}"});
  }

  void SetDateLastData(const std::vector<std::string>& ids,
                       int datenum,
                       base::OnceClosure done) override {
    // Negative days are refused because -1 and -2 are markers here, not dates. `done` still runs,
    // from a posted task, so the caller is told even though nothing was written.
    if (datenum < 0 || !pref_service_provider_.Run()) {
      base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(done));
      return;
    }
    // The activity data service may answer after this object is destroyed. The weak reference then
    // drops the call, and `done` goes with it unrun.
    auto write = base::BindOnce(&PersistedDataImpl::WriteDateLastData,
                                weak_factory_.GetWeakRef(), ids, datenum,
                                std::move(done));
    if (!activity_data_service_) {
      // With no service to ask, no application counts as active and the write happens at once, so
      // `done` runs before this method returns.
      std::move(write).Run(std::set<std::string>());
      return;
    }
    activity_data_service_->GetAndClearActiveBits(ids, std::move(write));
  }

  void SetDateLastActive(const std::string& id, int dla) override {
    SetInt(id, "dla", dla);
  }

  void SetDateLastRollCall(const std::string& id, int dlrc) override {
    SetInt(id, "dlrc", dlrc);
  }

  int GetInstallDate(const std::string& id) const override {
    return GetInt(id, "installdate", kDateUnknown);
  }

  void SetInstallDate(const std::string& id, int install_date) override {
    SetInt(id, "installdate", install_date);
  }

  std::string GetInstallId(const std::string& id) const override {
    return GetString(id, "iid");
  }

  void SetInstallId(const std::string& id,
                    const std::string& install_id) override {
    SetString(id, "iid", install_id);
  }

  std::string GetCohort(const std::string& id) const override {
    return GetString(id, "cohort");
  }

  std::string GetCohortHint(const std::string& id) const override {
    return GetString(id, "cohorthint");
  }

  std::string GetCohortName(const std::string& id) const override {
    return GetString(id, "cohortname");
  }

  void SetCohort(const std::string& id, const std::string& cohort) override {
    SetString(id, "cohort", cohort);
  }

  void SetCohortHint(const std::string& id,
                     const std::string& cohort_hint) override {
    SetString(id, "cohorthint", cohort_hint);
  }

  void SetCohortName(const std::string& id,
                     const std::string& cohort_name) override {
    SetString(id, "cohortname", cohort_name);
  }

  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override {
    if (activity_data_service_) {
      activity_data_service_->GetActiveBits(ids, std::move(callback));
      return;
    }
    // Posted, so the callback does not run inside the caller's own call.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE,
        base::BindOnce(std::move(callback), std::set<std::string>()));
  }

  int GetDaysSinceLastRollCall(const std::string& id) const override {
    return kDateUnknown;
  }

  int GetDaysSinceLastActive(const std::string& id) const override {
    return kDateUnknown;
  }

  base::Version GetProductVersion(const std::string& id) const override {
    // With nothing stored the text is empty and gives an invalid version, so callers must check
    // `IsValid()` before comparing.
    return base::Version(GetString(id, "pv"));
  }

  void SetProductVersion(const std::string& id,
                         const base::Version& pv) override {
    // An invalid version would be stored as text that cannot be read back as a version, so it ends
    // the process here.
    CHECK_EQ(pv.IsValid(), true) << "a product version must be valid";
    FERROW_LOG_THROTTLED(WARNING, id + pv.GetString())
        << "Setting product version for " << id << " to " << pv.GetString();
    SetString(id, "pv", pv.GetString());
  }

  base::Version GetMaxPreviousProductVersion(
      const std::string& id) const override {
    return base::Version(GetString(id, "max_pv"));
  }

  void SetMaxPreviousProductVersion(const std::string& id,
                                    const base::Version& max_version) override {
    CHECK_EQ(max_version.IsValid(), true) << "a product version must be valid";
    const base::Version stored = GetMaxPreviousProductVersion(id);
    // The validity test must come first, since an unset maximum reads as an invalid version, which
    // cannot be compared. With 1.9 stored, 1.8 and 1.9 change nothing, while 1.10 replaces it
    // because versions compare number by number.
    if (!stored.IsValid() || max_version > stored) {
      SetString(id, "max_pv", max_version.GetString());
    }
  }

  std::string GetFingerprint(const std::string& id) const override {
    return GetString(id, "fp");
  }

  void SetFingerprint(const std::string& id,
                      const std::string& fingerprint) override {
    SetString(id, "fp", fingerprint);
  }

  base::Time GetThrottleUpdatesUntil() const override {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    return pref_service ? pref_service->GetTime(kThrottleUpdatesUntilPref)
                        : base::Time();
  }

  void SetThrottleUpdatesUntil(base::Time time) override {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    if (pref_service) {
      pref_service->SetTime(kThrottleUpdatesUntilPref, time);
    }
  }

 private:
  // The application's dictionary, or null when none is stored. The id is
  // one key, never a dotted path, whatever characters it holds.
  const base::Value::Dict* GetAppDict(const std::string& id) const {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    if (!pref_service) {
      return nullptr;
    }
    const base::Value::Dict& data =
        pref_service->GetDict(kPersistedDataPreference);
    // The returned pointer leads into the preference's own data and holds only until that data
    // changes. `GetInt` and `GetString` copy the value out before they return, so no caller of the
    // public methods sees it.
    const base::Value::Dict* apps = data.FindDict(kApps);
    // The id is folded exactly as `EnsureAppDict` folds it; otherwise an entry written for "ABC"
    // would not be found again.
    return apps ? apps->FindDict(base::ToLowerAscii(id)) : nullptr;
  }

  int GetInt(const std::string& id, const char* key, int fallback) const {
    const base::Value::Dict* app = GetAppDict(id);
    return app ? app->FindInt(key).value_or(fallback) : fallback;
  }

  std::string GetString(const std::string& id, const char* key) const {
    const base::Value::Dict* app = GetAppDict(id);
    const std::string* value = app ? app->FindString(key) : nullptr;
    return value ? *value : std::string();
  }

  // The application's dictionary inside an open update, made with a pending
  // install date when missing (or when something else sits there).
  static base::Value::Dict& EnsureAppDict(base::Value::Dict& data,
                                          const std::string& id) {
    base::Value::Dict* apps = data.FindDict(kApps);
    if (!apps) {
      // `Set` returns the stored value, so no second lookup is needed, and since a dictionary was
      // just put there `GetIfDict` cannot give null.
      apps = data.Set(kApps, base::Value::Dict())->GetIfDict();
    }
    const std::string key = base::ToLowerAscii(id);
    base::Value::Dict* app = apps->FindDict(key);
    if (!app) {
      // The pending date makes the next roll call fill in the install date. It is set whichever
      // setter touches the application first, so storing just a cohort also creates it.
      base::Value::Dict fresh;
      fresh.Set("installdate", kDateFirstTime);
      app = apps->Set(key, std::move(fresh))->GetIfDict();
    }
    // The reference points into `data`, so it must not be kept beyond the open update.
    return *app;
  }

  template <typename T>
  void SetValue(const std::string& id, const char* key, T value) {
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    if (!pref_service) {
      return;
    }
    // The preference change is reported when `update` goes out of scope, after the value has been
    // set.
    prefs::ScopedDictPrefUpdate update(pref_service, kPersistedDataPreference);
    EnsureAppDict(*update, id).Set(key, std::move(value));
  }

  void SetInt(const std::string& id, const char* key, int value) {
    SetValue(id, key, value);
  }

  void SetString(const std::string& id,
                 const char* key,
                 const std::string& value) {
    // The template takes its value by copy, so the caller's string is left untouched.
    SetValue(id, key, value);
  }

  void WriteDateLastData(const std::vector<std::string>& ids,
                         int datenum,
                         base::OnceClosure done,
                         const std::set<std::string>& active_ids) {
    // The activity data service may answer later; the preferences may have
    // gone meanwhile.
    prefs::PrefService* pref_service = pref_service_provider_.Run();
    if (pref_service) {
      // One update spans all the ids, so observers hear of one change per roll call. Its scope
      // closes before `done` runs, so `done` finds the change complete.
      prefs::ScopedDictPrefUpdate update(pref_service,
                                         kPersistedDataPreference);
      for (const std::string& id : ids) {
        base::Value::Dict& app = EnsureAppDict(*update, id);
        app.Set("dlrc", datenum);
        // Drawn anew for each application and each roll call, so two applications never share a
        // token.
        app.Set("pf", base::GenerateRandomUuidString());
        // Only the pending marker is replaced. An application first seen on day 6500 gets -1 from
        // `EnsureAppDict` and 6500 here; a roll call on day 6501 leaves 6500 alone. An entry with
        // no install date at all does not match and stays without one.
        if (app.FindInt("installdate") == kDateFirstTime) {
          app.Set("installdate", datenum);
        }
        // The id is looked up as the caller spelled it, not in lower case, because the activity
        // data service was asked with the same spelling.
        if (active_ids.contains(id)) {
          app.Set("dla", datenum);
          // The install id lasts only until the first roll call that finds the application active.
          app.Remove("iid");
        }
      }
    }
    // Reached even when the preferences have gone, so the caller can always continue.
    std::move(done).Run();
  }

  PrefServiceProvider pref_service_provider_;
  // Not owned, and may be null; each use tests it first.
  ActivityDataService* const activity_data_service_;
  // Declared last so that it is destroyed first, which cuts off pending callbacks before the other
  // members go.
  base::WeakRefFactory<PersistedDataImpl> weak_factory_{this};
};

}  // namespace

void RegisterUpdateClientPrefs(prefs::PrefRegistry* registry) {
  registry->RegisterDictionaryPref(kPersistedDataPreference);
  // The null time as default is what makes an unset throttle read as none. The three error
  // preferences default to 0 in the same way.
  registry->RegisterTimePref(kThrottleUpdatesUntilPref, base::Time());
  registry->RegisterIntegerPref(kLastUpdateCheckErrorPreference, 0);
  registry->RegisterIntegerPref(kLastUpdateCheckErrorCategoryPreference, 0);
  registry->RegisterIntegerPref(kLastUpdateCheckErrorExtraCode1Preference, 0);
}

std::unique_ptr<UpdateClientPersistedData> CreateUpdateClientPersistedData(
    PrefServiceProvider pref_service_provider,
    ActivityDataService* activity_data_service) {
  return std::make_unique<PersistedDataImpl>(std::move(pref_service_provider),
                                             activity_data_service);
}

}  // namespace update_client
