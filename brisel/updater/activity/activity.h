// The update client's activity flags: an application marks its user active
// by "dr" = "1" in its ClientState key (or in the low-integrity copy of the
// user's key); the update client asks for and clears these flags. The user
// scope reads HKCU; the system scope reads every user of HKEY_USERS.
#ifndef BRISEL_UPDATER_ACTIVITY_ACTIVITY_H_
#define BRISEL_UPDATER_ACTIVITY_ACTIVITY_H_

#include <set>
#include <string>
#include <vector>

#include "brisel/updater/updater_scope.h"
#include "components/update_client/activity_data_service.h"

namespace updater {

class ActivityDataService : public update_client::ActivityDataService {
 public:
  explicit ActivityDataService(UpdaterScope scope);
  ActivityDataService(const ActivityDataService&) = delete;
  ActivityDataService& operator=(const ActivityDataService&) = delete;
  ~ActivityDataService() override;

  // Both answer on the calling sequence after the registry work ran on the
  // thread pool.
  void GetActiveBits(const std::vector<std::string>& ids,
                     Callback callback) const override;
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             Callback callback) override;

  // Activity is told only by the flags: -2 (unknown) for every id.
  int GetDaysSinceLastActive(const std::string& id) const;
  int GetDaysSinceLastRollCall(const std::string& id) const;

 private:
  const UpdaterScope scope_;
};

// The blocking work of the service, for one application.
bool GetActiveBit(UpdaterScope scope, const std::string& id);
void ClearActiveBit(UpdaterScope scope, const std::string& id);

}  // namespace updater

#endif  // BRISEL_UPDATER_ACTIVITY_ACTIVITY_H_
