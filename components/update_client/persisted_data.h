// What the update client remembers between runs, per application (roll-call
// and activity day numbers, install date and id, ping freshness, cohorts,
// versions, fingerprint) and for the whole client (the throttle time and the
// last update-check error). Application ids are folded to ASCII lower case;
// day numbers are the server's, with -2 for unknown.
#ifndef COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_
#define COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/time/time.h"
#include "base/version.h"
#include "components/update_client/update_client_errors.h"

namespace prefs {
class PrefRegistry;
class PrefService;
}  // namespace prefs

namespace update_client {

class ActivityDataService;

class UpdateClientPersistedData {
 public:
  using ActiveBitsCallback =
      base::OnceCallback<void(const std::set<std::string>&)>;

  virtual ~UpdateClientPersistedData() = default;

  virtual void SetLastUpdateCheckError(const CategorizedError& error) = 0;

  virtual int GetDateLastRollCall(const std::string& id) const = 0;
  virtual int GetDateLastActive(const std::string& id) const = 0;
  // The stored token between "{" and "}", or empty when there is none.
  virtual std::string GetPingFreshness(const std::string& id) const = 0;

  // The roll call of `ids` on day `datenum`: renews their ping freshness,
  // fills in a pending install date and, for active applications, the
  // activity day. `done` runs on the calling sequence.
  virtual void SetDateLastData(const std::vector<std::string>& ids,
                               int datenum,
                               base::OnceClosure done) = 0;
  virtual void SetDateLastActive(const std::string& id, int dla) = 0;
  virtual void SetDateLastRollCall(const std::string& id, int dlrc) = 0;

  // -1: to be set at the next roll call.
  virtual int GetInstallDate(const std::string& id) const = 0;
  virtual void SetInstallDate(const std::string& id, int install_date) = 0;

  virtual std::string GetInstallId(const std::string& id) const = 0;
  virtual void SetInstallId(const std::string& id,
                            const std::string& install_id) = 0;

  virtual std::string GetCohort(const std::string& id) const = 0;
  virtual std::string GetCohortHint(const std::string& id) const = 0;
  virtual std::string GetCohortName(const std::string& id) const = 0;
  virtual void SetCohort(const std::string& id, const std::string& cohort) = 0;
  virtual void SetCohortHint(const std::string& id,
                             const std::string& cohort_hint) = 0;
  virtual void SetCohortName(const std::string& id,
                             const std::string& cohort_name) = 0;

  // The ids whose active bit is set; `callback` runs on the calling
  // sequence.
  virtual void GetActiveBits(const std::vector<std::string>& ids,
                             ActiveBitsCallback callback) const = 0;

  virtual int GetDaysSinceLastRollCall(const std::string& id) const = 0;
  virtual int GetDaysSinceLastActive(const std::string& id) const = 0;

  virtual base::Version GetProductVersion(const std::string& id) const = 0;
  virtual void SetProductVersion(const std::string& id,
                                 const base::Version& pv) = 0;

  virtual base::Version GetMaxPreviousProductVersion(
      const std::string& id) const = 0;
  // Raises the stored version only.
  virtual void SetMaxPreviousProductVersion(
      const std::string& id,
      const base::Version& max_version) = 0;

  virtual std::string GetFingerprint(const std::string& id) const = 0;
  virtual void SetFingerprint(const std::string& id,
                              const std::string& fingerprint) = 0;

  // The null time when nothing is stored or no preferences are reachable.
  virtual base::Time GetThrottleUpdatesUntil() const = 0;
  virtual void SetThrottleUpdatesUntil(base::Time time) = 0;
};

// Reaches the preference service; may answer null once it has gone.
using PrefServiceProvider = base::RepeatingCallback<prefs::PrefService*()>;

// Registers "updateclientdata", "updateclientthrottleuntil" and the three
// "updateclientlastupdatecheckerror..." preferences.
void RegisterUpdateClientPrefs(prefs::PrefRegistry* registry);

// The persisted data kept in the preferences the provider reaches, which
// must have the update client's preferences registered. The activity data
// service, when given, outlives the result.
std::unique_ptr<UpdateClientPersistedData> CreateUpdateClientPersistedData(
    PrefServiceProvider pref_service_provider,
    ActivityDataService* activity_data_service);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PERSISTED_DATA_H_
