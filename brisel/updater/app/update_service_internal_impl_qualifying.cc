/*
 * Finds out whether this updater version works by having it update a qualification application,
 * then records the verdict in the local prefs. Run starts a chain in which each step begins the
 * next from its reply: platform checks, registration, channel setting, update, version comparison.
 * The end event and the caller's callback are moved along the chain, and a failed step goes
 * straight to QualificationDone. The callback carries no verdict; that is found in the prefs.
 */
#include "brisel/updater/app/update_service_internal_impl_qualifying.h"

#include <utility>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/app/check_for_updates_task.h"
#include "brisel/updater/app/update_service_impl.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/updater_version.h"
#include "components/update_client/crx_cache.h"

namespace updater {
namespace {

// What the platform asks of a qualifying version besides the update; on
// Windows nothing.
bool DoPlatformSpecificQualificationChecks(UpdaterScope) {
  return true;
}

}  // namespace

UpdateServiceInternalQualifying::UpdateServiceInternalQualifying(
    base::SharedRef<Configurator> config,
    base::SharedRef<LocalPrefs> local_prefs,
    std::string target_channel)
    : scope_(GetUpdaterScope()),
      config_(std::move(config)),
      local_prefs_(std::move(local_prefs)),
      target_channel_(std::move(target_channel)) {
  // The steps below use both references without a null check, so a missing one stops the process
  // here.
  CHECK(config_);
  CHECK(local_prefs_);
}

UpdateServiceInternalQualifying::~UpdateServiceInternalQualifying() = default;

void UpdateServiceInternalQualifying::Run(base::OnceClosure callback) {
  VLOG(1) << "Run (Qualifying)";
  Qualify(std::move(callback));
}

void UpdateServiceInternalQualifying::Hello(base::OnceClosure callback) {
  VLOG(1) << "Hello (Qualifying)";
  std::move(callback).Run();
}

// Starts the chain at most once per object. A later call is answered immediately, even while the
// first is still under way, so its reply does not mean that a verdict has been stored.
void UpdateServiceInternalQualifying::Qualify(base::OnceClosure callback) {
  if (qualification_started_) {
    std::move(callback).Run();
    return;
  }
  // Set before the checks are posted, so that a call arriving while they are pending does not
  // start a second chain.
  qualification_started_ = true;
  QualifyEndEvent end_event = QualifyStartEvent().WriteStartAndCreateEnd();
  // The checks may block, so they run on the pool. The reference bound into the reply keeps this
  // object alive meanwhile, and the later steps bind one for the same reason.
  base::PostTaskAndReplyWithResultOnPool(
      FROM_HERE, base::TaskAttributes().MayBlock(),
      base::BindOnce(&DoPlatformSpecificQualificationChecks, scope_),
      base::BindOnce(&UpdateServiceInternalQualifying::OnChecksDone,
                     base::SharedRef<UpdateServiceInternalQualifying>(this),
                     std::move(end_event), std::move(callback)));
}

void UpdateServiceInternalQualifying::OnChecksDone(QualifyEndEvent end_event,
                                                   base::OnceClosure callback,
                                                   bool passed) {
  if (!passed) {
    VLOG(1) << "Platfom-specific qualification checks failed.";
    QualificationDone(std::move(end_event), std::move(callback), false);
    return;
  }
  RegistrationRequest registration;
  registration.app_id = kQualificationAppId;
  // The initial version is also the bar that the final comparison must exceed, so an application
  // registered with it qualifies only after a real update. A zero check delay selects the other
  // version instead.
  registration.version = config_->NextCheckDelay().is_zero()
                             ? kQualificationNoCheckVersion
                             : kQualificationInitialVersion;
  UpdateServiceImpl::Create(scope_, config_)
      ->RegisterApp(
          registration,
          base::BindOnce(&UpdateServiceInternalQualifying::OnRegistered,
                         base::SharedRef<UpdateServiceInternalQualifying>(this),
                         std::move(end_event), std::move(callback)));
}

// Zero means success here and in OnChannelSet; another result ends the chain as not qualified.
void UpdateServiceInternalQualifying::OnRegistered(QualifyEndEvent end_event,
                                                   base::OnceClosure callback,
                                                   int result) {
  if (result != 0) {
    VLOG(1) << "Registration failed: " << result;
    QualificationDone(std::move(end_event), std::move(callback), false);
    return;
  }
  // The qualification application is updated on the updater's own channel.
  base::Value::Dict policies;
  // The application id is part of the key: an id of "{12}" would give "targetchannel{12}".
  policies.Set(std::string("targetchannel") + kQualificationAppId,
               target_channel_);
  base::Value::Dict prefs;
  prefs.Set("zel_policies", std::move(policies));
  UpdateServiceImpl::Create(scope_, config_)
      ->FerrowSetPrefs(
          base::Value(std::move(prefs)),
          base::BindOnce(&UpdateServiceInternalQualifying::OnChannelSet,
                         base::SharedRef<UpdateServiceInternalQualifying>(this),
                         std::move(end_event), std::move(callback)));
}

// The update starts only from this reply, so that the channel is set before the update is
// requested.
void UpdateServiceInternalQualifying::OnChannelSet(QualifyEndEvent end_event,
                                                   base::OnceClosure callback,
                                                   int result) {
  if (result != 0) {
    VLOG(1) << "Set pref updater channel failed: " << result;
    QualificationDone(std::move(end_event), std::move(callback), false);
    return;
  }
  const UpdaterScope scope = scope_;
  const base::SharedRef<Configurator> config = config_;
  // The task is handed the update as a closure to run. The lambda captures nothing, as binding
  // requires, so scope and configuration are passed as bound arguments.
  base::MakeSharedRef<CheckForUpdatesTask>(
      config_, "Update(kQualificationAppId)",
      base::BindOnce(
          [](UpdaterScope scope, base::SharedRef<Configurator> config,
             UpdateService::Callback done) {
            // Progress states are ignored, since the verdict comes from the version on record
            // afterwards.
            UpdateServiceImpl::Create(scope, config)
                ->Update(kQualificationAppId, /*install_data_index=*/"",
                         UpdateService::Priority::kBackground,
                         UpdateService::PolicySameVersionUpdate::kNotAllowed,
                         /*language=*/"",
                         base::BindRepeating([](const UpdateState&) {}),
                         std::move(done));
          },
          scope, config))
      ->Run(
          base::BindOnce(&UpdateServiceInternalQualifying::OnUpdateTaskDone,
                         base::SharedRef<UpdateServiceInternalQualifying>(this),
                         std::move(end_event), std::move(callback)));
}

void UpdateServiceInternalQualifying::OnUpdateTaskDone(
    QualifyEndEvent end_event,
    base::OnceClosure callback) {
  // Whatever the task decided: a skipped update leaves the registered
  // version, which qualifies only when registered past the bar.
  const base::Version version =
      config_->GetUpdaterPersistedData()->GetProductVersion(
          kQualificationAppId);
  VLOG(1) << "qualification_app_version: " << version.GetString();
  // Validity is tested first because versions may be compared only when valid; an invalid one
  // means not qualified. The comparison is strict: if the bar were 0.1, then 0.1 would fail and
  // 0.2 would pass.
  QualificationDone(std::move(end_event), std::move(callback),
                    version.IsValid() &&
                        version > base::Version(kQualificationInitialVersion));
}

// Every path of the chain ends here, whether a step failed or the versions were compared. The
// verdict is set and its commit requested before the callback is passed on, so whatever the
// callback sets off comes after that.
void UpdateServiceInternalQualifying::QualificationDone(
    QualifyEndEvent end_event,
    base::OnceClosure callback,
    bool qualified) {
  VLOG(1) << "Qualification complete, qualified = " << qualified;
  // The outcome has to be in the event before it is written.
  end_event.SetQualified(qualified);
  end_event.WriteAsync();
  local_prefs_->SetQualified(qualified);
  PrefsCommitPendingWrites(local_prefs_->GetPrefService());
  if (qualified) {
    LOG(INFO) << "Updater qualification succeeded for version "
              << kUpdaterVersion;
    // On success the callback goes to the cache removal instead of being posted here. The return
    // matters: going on would log a failure and post a callback that has already been moved away.
    config_->GetCrxCache()->RemoveAll(kQualificationAppId, std::move(callback));
    return;
  }
  LOG(ERROR) << "Updater qualification failed for version " << kUpdaterVersion;
  // Posted rather than run, so the caller's code is not entered from within this step.
  base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(callback));
}

}  // namespace updater
