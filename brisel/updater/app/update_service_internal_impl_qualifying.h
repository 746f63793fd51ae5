// The internal service of a version newer than the active one that has not
// qualified yet: its first `Run` registers the qualification application,
// updates it on the updater's own channel and records in the version's
// local preferences whether that worked. A qualified version makes itself
// the active one at its server's next start.
#ifndef BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_
#define BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_

#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"

namespace updater {

class Configurator;
class LocalPrefs;

// The version the qualification application is registered with: the check
// period's zero (updates off) registers it already past the bar.
inline constexpr char kQualificationInitialVersion[] = "0.1";
inline constexpr char kQualificationNoCheckVersion[] = "0.2";

class UpdateServiceInternalQualifying : public UpdateServiceInternal {
 public:
  UpdateServiceInternalQualifying(base::SharedRef<Configurator> config,
                                  base::SharedRef<LocalPrefs> local_prefs,
                                  std::string target_channel);

  // UpdateServiceInternal: only the first `Run` waits for the outcome.
  void Run(base::OnceClosure callback) override;
  void Hello(base::OnceClosure callback) override;

 private:
  ~UpdateServiceInternalQualifying() override;

  void Qualify(base::OnceClosure callback);
  void OnChecksDone(QualifyEndEvent end_event,
                    base::OnceClosure callback,
                    bool passed);
  void OnRegistered(QualifyEndEvent end_event,
                    base::OnceClosure callback,
                    int result);
  void OnChannelSet(QualifyEndEvent end_event,
                    base::OnceClosure callback,
                    int result);
  void OnUpdateTaskDone(QualifyEndEvent end_event, base::OnceClosure callback);
  void QualificationDone(QualifyEndEvent end_event,
                         base::OnceClosure callback,
                         bool qualified);

  const UpdaterScope scope_;
  const base::SharedRef<Configurator> config_;
  const base::SharedRef<LocalPrefs> local_prefs_;
  bool qualification_started_ = false;
  const std::string target_channel_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_UPDATE_SERVICE_INTERNAL_IMPL_QUALIFYING_H_
