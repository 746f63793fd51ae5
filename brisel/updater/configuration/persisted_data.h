// The registrations of the applications the updater keeps current, and a
// few updater-wide values, in the preferences of the process under
// "updateclientdata" / "apps" / lower-cased app id. Values that installers
// and the applications read are mirrored into the application's registry
// keys. It is also the update client's persisted data: the update client's
// per-application values go through it.
#ifndef BRISEL_UPDATER_CONFIGURATION_PERSISTED_DATA_H_
#define BRISEL_UPDATER_CONFIGURATION_PERSISTED_DATA_H_

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/updater/policy/policy_persisted_data.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/persisted_data.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace update_client {
class ActivityDataService;
}

namespace updater {

struct RegistrationRequest;

class PersistedData : public base::ThreadSafeRefCounted<PersistedData>,
                      public update_client::UpdateClientPersistedData,
                      public PolicyPersistedData {
 public:
  // `pref_service` outlives this object; the activity service may be null.
  PersistedData(UpdaterScope scope,
                prefs::PrefService* pref_service,
                update_client::ActivityDataService* activity_data_service);
  PersistedData(const PersistedData&) = delete;
  PersistedData& operator=(const PersistedData&) = delete;

  // The updater-wide preferences.
  static void RegisterPrefs(prefs::PrefRegistry* registry);

  // update_client::UpdateClientPersistedData.
  void SetLastUpdateCheckError(
      const update_client::CategorizedError& error) override;
  int GetDateLastRollCall(const std::string& id) const override;
  int GetDateLastActive(const std::string& id) const override;
  std::string GetPingFreshness(const std::string& id) const override;
  void SetDateLastData(const std::vector<std::string>& ids,
                       int datenum,
                       base::OnceClosure done) override;
  void SetDateLastActive(const std::string& id, int dla) override;
  void SetDateLastRollCall(const std::string& id, int dlrc) override;
  int GetInstallDate(const std::string& id) const override;
  void SetInstallDate(const std::string& id, int install_date) override;
  std::string GetInstallId(const std::string& id) const override;
  void SetInstallId(const std::string& id,
                    const std::string& install_id) override;
  std::string GetCohort(const std::string& id) const override;
  std::string GetCohortHint(const std::string& id) const override;
  std::string GetCohortName(const std::string& id) const override;
  void SetCohort(const std::string& id, const std::string& cohort) override;
  void SetCohortHint(const std::string& id,
                     const std::string& cohort_hint) override;
  void SetCohortName(const std::string& id,
                     const std::string& cohort_name) override;
  void GetActiveBits(const std::vector<std::string>& ids,
                     ActiveBitsCallback callback) const override;
  int GetDaysSinceLastRollCall(const std::string& id) const override;
  int GetDaysSinceLastActive(const std::string& id) const override;
  base::Version GetProductVersion(const std::string& id) const override;
  // An invalid version is a programming error; versions from outside go
  // through SetProductVersionFromText.
  void SetProductVersion(const std::string& id,
                         const base::Version& pv) override;
  base::Version GetMaxPreviousProductVersion(
      const std::string& id) const override;
  void SetMaxPreviousProductVersion(const std::string& id,
                                    const base::Version& max_version) override;
  std::string GetFingerprint(const std::string& id) const override;
  void SetFingerprint(const std::string& id,
                      const std::string& fingerprint) override;
  base::Time GetThrottleUpdatesUntil() const override;
  void SetThrottleUpdatesUntil(base::Time time) override;

  // Versions that come from outside (responses, the registry, callers):
  // false and nothing stored when the text is not a valid version.
  bool SetProductVersionFromText(const std::string& id,
                                 const std::string& version);
  bool SetMaxPreviousProductVersionFromText(const std::string& id,
                                            const std::string& version);

  // The stored ids whose "pv" is a valid version, in key order.
  std::vector<std::string> GetAppIds() const;
  bool HasApp(const std::string& id) const;
  void RegisterApp(const RegistrationRequest& request);
  // Deletes the application's ClientState key (and in the system scope its
  // ClientStateMedium key); true when a stored entry was removed.
  bool RemoveApp(const std::string& id);

  // A brand is set once; the registry's brand wins over the stored one.
  std::string GetBrandCode(const std::string& id);
  void SetBrandCode(const std::string& id, const std::string& brand);
  base::FilePath GetBrandPath(const std::string& id) const;
  void SetBrandPath(const std::string& id, const base::FilePath& path);
  // The registry's ap wins over the stored one.
  std::string GetAp(const std::string& id);
  void SetAp(const std::string& id, const std::string& ap);
  base::FilePath GetApPath(const std::string& id) const;
  void SetApPath(const std::string& id, const base::FilePath& path);
  std::string GetApKey(const std::string& id) const;
  base::FilePath GetProductVersionPath(const std::string& id) const;
  void SetProductVersionPath(const std::string& id,
                             const base::FilePath& path);
  std::string GetProductVersionKey(const std::string& id) const;
  base::FilePath GetExistenceCheckerPath(const std::string& id) const;
  void SetExistenceCheckerPath(const std::string& id,
                               const base::FilePath& path);
  // The registry's language (Clients key first) wins and is stored.
  std::string GetLang(const std::string& id);
  void SetLang(const std::string& id, const std::string& lang);

  // PolicyPersistedData: one count for both bases.
  void AddRef() const override {
    base::ThreadSafeRefCounted<PersistedData>::AddRef();
  }
  void Release() const override {
    base::ThreadSafeRefCounted<PersistedData>::Release();
  }
  prefs::PrefService* GetPrefService() const override { return pref_service_; }
  // Whether the target version prefix of `id` has been in force for the
  // expiry period (90 days unless overridden).
  bool CheckTargetVersionPrefixExpiry(
      const std::string& id,
      const std::optional<std::string>& prefix) override;
  void SetTargetVersionPrefixExpiryForTesting(base::TimeDelta period) {
    target_version_prefix_expiry_ = period;
  }

  bool GetHadApps() const;
  void SetHadApps();
  bool GetEulaRequired() const;
  void SetEulaRequired(bool required);
  base::Time GetNextLoggingAttemptTime() const;
  void SetNextLoggingAttemptTime(base::Time time);
  base::Time GetLastChecked() const;
  void SetLastChecked(base::Time time);
  base::Time GetLastStarted() const;
  void SetLastStarted(base::Time time);
  // The running system's version record when it was stored whole.
  std::optional<OSVERSIONINFOEXW> GetLastOSVersion() const;
  void SetLastOSVersion();

  struct Cookie {
    std::string value;
    base::Time expiration;
  };
  std::optional<Cookie> GetRemoteLoggingCookie() const;
  void SetRemoteLoggingCookie(const Cookie& cookie);
  void ClearRemoteLoggingCookie();

 private:
  friend class base::ThreadSafeRefCounted<PersistedData>;
  ~PersistedData() override;

  std::string GetAppString(const std::string& id, const char* key) const;
  void SetAppString(const std::string& id,
                    const char* key,
                    const std::string& value);
  base::FilePath GetAppPath(const std::string& id, const char* key) const;
  void SetAppPath(const std::string& id,
                  const char* key,
                  const base::FilePath& path);

  std::optional<base::TimeDelta> target_version_prefix_expiry_;
  const UpdaterScope scope_;
  prefs::PrefService* const pref_service_;
  const std::unique_ptr<update_client::UpdateClientPersistedData>
      update_client_data_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_PERSISTED_DATA_H_
