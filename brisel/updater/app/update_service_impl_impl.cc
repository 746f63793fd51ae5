/*
 * Carries out the update service's calls on top of stored registrations, policies and the update
 * client. A check, update or install of one application has its id validated, then passes through
 * PrepareThen, which reconciles registrations and fetches policies, then a policy check, and ends
 * in the update client or in an offline installer on the pool. Wrapped callbacks bring results
 * back: they translate states and errors, tidy registrations and complete history records. The
 * calls share the configurator, the update client, a multimap of pending cancellations and a queue
 * that runs the periodic tasks one at a time.
 */
#include "brisel/updater/app/update_service_impl_impl.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/string_util.h"
#include "base/synchronization/lock.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/app/auto_run_on_os_upgrade_task.h"
#include "brisel/updater/app/check_for_updates_task.h"
#include "brisel/updater/app/cleanup_task.h"
#include "brisel/updater/app/error_to_text.h"
#include "brisel/updater/app/get_components.h"
#include "brisel/updater/app/handle_inconsistent_apps_task.h"
#include "brisel/updater/app/installer.h"
#include "brisel/updater/app/maker_service_hooks.h"
#include "brisel/updater/app/offline_crx_xz_installer.h"
#include "brisel/updater/app/periodic_task.h"
#include "brisel/updater/app/remove_uninstalled_apps_task.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/ferrow_set_prefs_allow_list.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/policy/policy_manager_interface.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/usage_stats_permissions.h"
#include "brisel/updater/util/small_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/installer_api.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"
#include "components/update_client/update_client_errors.h"

namespace updater {
namespace {

// The status of a log-message list with a malformed entry.
constexpr int kErrorInvalidLogMessages = 74101;
// The status when no telemetry export takes the messages.
constexpr int kErrorNoTelemetryExport = -1;

// FerrowSetPrefs compares this with a lowered path, so it must stay lower case. The opening brace
// belongs to the match because the argument for GetTargetVersionPrefix is cut from the path
// starting at that brace.
constexpr char kTargetVersionPrefixPath[] = "zel_policies.targetversionprefix{";

// __LINE__ expands here, so the locations made through this helper share one line number. The
// function string is what tells the posting sites apart, so a new caller should pass a name that
// can be recognised.
base::Location Here(const char* function) {
  return base::Location(function, __FILE__, __LINE__);
}

// The size test turns the prefix test into equality: "ab" against "ABC" fails on size, while "abc"
// against "ABC" passes. Only ASCII letters are folded.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         base::StartsWith(a, b, base::CompareCase::kInsensitiveAscii);
}

// A linear search that ignores ASCII case on both sides, so list entries may be written in mixed
// case. An empty list matches nothing, which in FerrowSetPrefs means that the preference is
// refused.
bool PathInList(const std::string& path, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    if (EqualsIgnoringAsciiCase(path, entry)) {
      return true;
    }
  }
  return false;
}

// The checks every log message must pass before any is sent.
bool IsValidLogMessage(const base::Value& entry) {
  const base::Value::Dict* dict = entry.GetIfDict();
  if (!dict) {
    return false;
  }
  // message_start is an offset that must lie within str, its end included: for "abc" the values 0
  // to 3 pass, while -1 and 4 fail. The sign is tested before the cast, so the unsigned comparison
  // sees no negative number.
  const std::optional<int> message_start = dict->FindInt("message_start");
  const std::string* str = dict->FindString("str");
  return dict->FindInt("severity") && dict->FindString("file") &&
         dict->FindInt("line") && message_start && str && *message_start >= 0 &&
         static_cast<size_t>(*message_start) <= str->size();
}

std::vector<std::string> InstalledVersions(UpdaterScope scope) {
  std::vector<std::string> versions;
  for (const base::FilePath& exe : GetVersionExecutablePaths(scope)) {
    versions.push_back(exe.DirName().BaseName().ToUTF8());
  }
  return versions;
}

constexpr char kLastSessionIdPref[] = "zel_last_session_id";

// The temporary directory of an offline install could not be made.
constexpr int32_t kErrorCreatingTempDir = 75060;
// The limit handed to RunApplicationInstaller for an offline install: 900 seconds, or 15 minutes.
// The preparation before it and the unpacking of a package are not counted in it.
constexpr base::TimeDelta kOfflineInstallerTimeout = base::Seconds(900);

// Read afresh for each text instead of being captured with the callbacks, so an error text quotes
// the id stored when the failure is reported, not the one stored when the operation began.
std::string LastSessionId(const Configurator& config) {
  return config.GetPrefService()->GetString(kLastSessionIdPref);
}

// The state-change callback below treats kUpdated, kNoUpdate and kUpdateError as final and tidies
// registrations on them, so a change in this mapping also changes when that happens. There is no
// default label, which lets a compiler warn about a state that is not handled; kRun and values
// outside the enum end as kUnknown.
UpdateState::State ToUpdateStateState(update_client::ComponentState state) {
  using S = UpdateState::State;
  switch (state) {
    case update_client::ComponentState::kNew:
      return S::kNotStarted;
    case update_client::ComponentState::kChecking:
      return S::kCheckingForUpdates;
    case update_client::ComponentState::kCanUpdate:
      return S::kUpdateAvailable;
    case update_client::ComponentState::kDownloading:
      return S::kDownloading;
    case update_client::ComponentState::kDecompressing:
      return S::kDecompressing;
    case update_client::ComponentState::kPatching:
      return S::kPatching;
    case update_client::ComponentState::kUpdating:
      return S::kInstalling;
    case update_client::ComponentState::kUpdated:
      return S::kUpdated;
    case update_client::ComponentState::kUpToDate:
      return S::kNoUpdate;
    case update_client::ComponentState::kUpdateError:
      return S::kUpdateError;
    case update_client::ComponentState::kRun:
      break;
  }
  return S::kUnknown;
}

// The end record of one UPDATE pair, shared by the wrapped state and
// completion callbacks of the operation.
class UpdateRecord : public base::RefCounted<UpdateRecord> {
 public:
  explicit UpdateRecord(UpdateEndEvent end) : end_(std::move(end)) {}

  // Called for each state report of the operation. A report without a next version is skipped, so
  // that it cannot blank out the version an earlier report supplied; errors are added, not
  // replaced.
  void AddState(const UpdateState& state) {
    if (state.error_category != UpdateService::ErrorCategory::kNone) {
      end_.AddError({static_cast<int32_t>(state.error_category),
                     state.error_code, state.extra_code1});
    }
    if (!state.next_version.empty())
      end_.SetNextVersion(state.next_version);
    end_.AddUpdateState(state.state);
  }

  // The result is set before the asynchronous write starts, so that the written event contains it.
  // The wrapped completion callback calls this once, when no further states are expected.
  void Finish(UpdateService::Result result) {
    end_.SetResult(result);
    end_.WriteAsync();
  }

 private:
  friend class base::RefCounted<UpdateRecord>;
  ~UpdateRecord() = default;

  UpdateEndEvent end_;
};

base::SharedRef<UpdateRecord> StartUpdateRecord(
    const std::string& app_id,
    UpdateService::Priority priority) {
  // The start event is written at once and the matching end event is kept for later. Start a
  // record only for an operation that is really taken on: Update does it after the id check, so a
  // refused id leaves no start without an end.
  UpdateStartEvent start;
  start.SetAppId(app_id).SetPriority(priority);
  return base::MakeSharedRef<UpdateRecord>(start.WriteStartAndCreateEnd());
}

// The end record of one INSTALL pair.
class InstallRecord : public base::RefCounted<InstallRecord> {
 public:
  explicit InstallRecord(InstallEndEvent end) : end_(std::move(end)) {}

  // Only errors are collected here. Progress and next versions are not, because Finish takes the
  // version that the registration holds when the install is over.
  void AddState(const UpdateState& state) {
    if (state.error_category != UpdateService::ErrorCategory::kNone) {
      end_.AddError({static_cast<int32_t>(state.error_category),
                     state.error_code, state.extra_code1});
    }
  }

  // The version is plain text because there may be none: Install passes "invalid" when the
  // application has no valid registered version at the end, as after a failed first install whose
  // registration was removed.
  void Finish(const std::string& version) {
    end_.SetVersion(version);
    end_.WriteAsync();
  }

 private:
  friend class base::RefCounted<InstallRecord>;
  ~InstallRecord() = default;

  InstallEndEvent end_;
};

// Collects the results of a set of installs and answers the first failure
// among them, or success, once all have answered.
class ResultBarrier : public base::ThreadSafeRefCounted<ResultBarrier> {
 public:
  // The count must equal the number of Answer calls to come, and be at least 1. With 0 there would
  // be no Answer call and the callback would not run, which is why ForceInstall answers an empty
  // list itself.
  ResultBarrier(size_t count, UpdateService::Callback callback)
      : remaining_(count), callback_(std::move(callback)) {}

  void Answer(UpdateService::Result result) {
    // These two live outside the locked block so that the callback runs after the lock is
    // released. A callback run under the lock would block other answering threads, and itself if
    // it came back to this barrier.
    UpdateService::Callback done;
    UpdateService::Result outcome = UpdateService::Result::kSuccess;
    {
      base::AutoLock lock(lock_);
      results_.push_back(result);
      if (--remaining_ != 0)
        return;
      // Results are kept in order of arrival, so the failure reported is the first to arrive and
      // not that of the first application listed. With success, then kInstallFailed, then
      // kUpdateCanceled, the outcome is kInstallFailed.
      for (const UpdateService::Result r : results_) {
        if (r != UpdateService::Result::kSuccess) {
          outcome = r;
          break;
        }
      }
      done = std::move(callback_);
    }
    std::move(done).Run(outcome);
  }

 private:
  friend class base::ThreadSafeRefCounted<ResultBarrier>;
  ~ResultBarrier() = default;

  base::Lock lock_;
  size_t remaining_;
  std::vector<UpdateService::Result> results_;
  UpdateService::Callback callback_;
};

// The pool task of RunInstaller: the installer runs in a private temporary
// directory that holds its install-data file and goes when it ends.
InstallerRunResult RunOfflineInstaller(
    const AppInfo& app_info,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    UpdateService::StateChangeCallback state_update) {
  // Without the directory the installer is not started at all. The last system error goes into the
  // extra code and has to be read right here, before another system call can replace it.
  const std::optional<base::FilePath> temp_dir = CreateInstallTempDir();
  if (!temp_dir) {
    return {UpdateService::ErrorCategory::kInstall, kErrorCreatingTempDir,
            HResultFromLastError(), "", ""};
  }
  const std::string app_id = app_info.app_id;
  // The reports are made from within the pool task, and nothing here posts them to the main
  // sequence, so state_update must accept being run there. The progress field is an int8_t, which
  // holds a percentage but nothing above 127.
  const InstallerProgressCallback progress = base::BindRepeating(
      [](const std::string& app_id,
         UpdateService::StateChangeCallback state_update, int progress) {
        VLOG(4) << "Install progress: " << progress;
        UpdateState state;
        state.app_id = app_id;
        state.state = UpdateState::State::kInstalling;
        state.install_progress = static_cast<int8_t>(progress);
        state_update.Run(state);
      },
      app_id, state_update);
  // The usage-stats permission is looked up only for the updater and its companion; the installer
  // of another application gets false whatever its users allowed.
  const bool usage_stats = IsUpdaterOrCompanionApp(app_id) &&
                           AnyAppUsageStatsAllowed(app_info.scope);
  // Empty install data makes no file, and the installer is told so by nullopt instead of being
  // given an empty file. The file is placed in the temporary directory, so the deletion below also
  // takes the data away.
  const std::optional<base::FilePath> data_file =
      install_data.empty()
          ? std::nullopt
          : WriteInstallerDataToTempFile(*temp_dir, install_data);
  InstallerRunResult result = RunApplicationInstaller(
      app_info.scope, app_id, installer_path, install_args, data_file,
      usage_stats, kOfflineInstallerTimeout, progress);
  // Must come after the installer has returned, since the data file it may still read lies in
  // here. A failed deletion does not change the result of the install.
  base::DeletePathRecursively(*temp_dir);
  return result;
}

// The end of an install cancelled before it started: its item's error, as
// the update client reports a cancelled install, and the cancel's result.
void EndCancelledInstall(const std::string& app_id,
                         const UpdateService::StateChangeCallback& state_update,
                         UpdateService::Callback callback) {
  VLOG(1) << "The install of " << app_id << " was cancelled before it started.";
  UpdateState state;
  state.app_id = app_id;
  state.state = UpdateState::State::kUpdateError;
  state.error_category = UpdateService::ErrorCategory::kService;
  state.error_code =
      static_cast<int32_t>(update_client::ServiceError::CANCELLED);
  // Both callbacks run directly and in this order, so a caller that stops listening at the
  // completion has already received the error state.
  state_update.Run(state);
  std::move(callback).Run(UpdateService::Result::kUpdateCanceled);
}

}  // namespace

InstallSettings ParseInstallSettings(const std::string& install_settings) {
  InstallSettings settings;
  const std::optional<base::Value::Dict> dict = base::JsonReader::ReadDict(
      install_settings,
      base::kJsonAllowTrailingCommas | base::kJsonReplaceInvalidCharacters |
          base::kJsonAllowComments | base::kJsonAllowVerticalTabEscape |
          base::kJsonAllowHexEscapes | base::kJsonAllowNewlinesInStrings,
      base::kJsonMaxDepth);
  if (!dict)
    return settings;
  // A string that is no version gives an invalid base::Version here, not an error.
  // OnOfflineInstallerDone tests IsValid before it stores the version.
  if (const std::string* version = dict->FindString("installer_version"))
    settings.installer_version = base::Version(*version);
  if (const std::string* source = dict->FindString("installsource"))
    settings.install_source = *source;
  return settings;
}

std::vector<std::string> AppIdsToForceInstall(
    std::vector<std::string> force_install,
    std::vector<std::string> registered) {
  // std::set_difference needs both ranges sorted, which is why the lists are taken by value and
  // sorted here. Forced ids c, a, b with b registered give a, c. The ids are compared exactly,
  // case included.
  std::sort(force_install.begin(), force_install.end());
  std::sort(registered.begin(), registered.end());
  std::vector<std::string> missing;
  std::set_difference(force_install.begin(), force_install.end(),
                      registered.begin(), registered.end(),
                      std::back_inserter(missing));
  return missing;
}

UpdateService::Result ToUpdateServiceResult(
    update_client::UpdateClientError error) {
  // The values 0 to 6 have the same numbers in both enums and are cast straight across, so
  // renumbering either enum would silently change the answers. For example 5 stays 5, 7 becomes
  // kInvalidArgument, and 42 or -1 becomes kServiceFailed.
  const int32_t value = static_cast<int32_t>(error);
  if (value >= 0 && value <= 6)
    return static_cast<UpdateService::Result>(value);
  if (value == 7 || value == 8)
    return UpdateService::Result::kInvalidArgument;
  // The update client has no other errors; an unknown one is no success.
  return UpdateService::Result::kServiceFailed;
}

base::OnceCallback<void(update_client::UpdateClientError)>
MakeUpdateClientCallback(UpdateService::Callback callback) {
  return base::BindOnce(
      [](UpdateService::Callback callback,
         update_client::UpdateClientError error) {
        std::move(callback).Run(ToUpdateServiceResult(error));
      },
      std::move(callback));
}

base::RepeatingCallback<void(const update_client::CrxUpdateItem&)>
MakeUpdateClientCrxStateChangeCallback(
    base::SharedRef<Configurator> config,
    base::SharedRef<PersistedData> persisted_data,
    bool new_install,
    const std::string& language,
    UpdateService::StateChangeCallback callback) {
  // For each item event the callback fills a service state, supplies an error text where one is
  // missing, tidies and saves the registrations if the state is final, and only then runs the
  // caller's listener. The listener can therefore read persisted data that is already settled.
  return base::BindRepeating(
      [](base::SharedRef<Configurator> config,
         base::SharedRef<PersistedData> persisted_data, bool new_install,
         const std::string& language,
         UpdateService::StateChangeCallback callback,
         const update_client::CrxUpdateItem& item) {
        UpdateState state;
        state.app_id = item.id;
        state.state = ToUpdateStateState(item.state);
        state.next_version =
            item.next_version.IsValid() ? item.next_version.GetString() : "";
        state.downloaded_bytes = item.downloaded_bytes;
        state.total_bytes = item.total_bytes;
        state.install_progress = static_cast<int8_t>(item.install_progress);
        // The update client's categories are the service's numbers.
        state.error_category =
            static_cast<UpdateService::ErrorCategory>(item.error_category);
        state.error_code = item.error_code;
        state.extra_code1 = item.extra_code1;
        // The installer's own text and command line take precedence. If it gave no text, one is
        // made for the installer category, and the final-state branch below then finds the text
        // filled and does not replace it with one for the item's category.
        if (item.installer_result) {
          state.installer_text = item.installer_result->installer_text;
          state.installer_cmd_line = item.installer_result->installer_cmd_line;
          if (state.installer_text.empty()) {
            state.installer_text = ErrorToText(
                static_cast<int>(UpdateService::ErrorCategory::kInstaller),
                state.error_code, state.extra_code1, language,
                LastSessionId(*config));
          }
        }
        using S = UpdateState::State;
        // These three states end an item. The text is filled for successes as well, since
        // ErrorToText receives the category and code whatever they are.
        if (state.state == S::kUpdated || state.state == S::kNoUpdate ||
            state.state == S::kUpdateError) {
          if (state.installer_text.empty()) {
            state.installer_text = ErrorToText(
                static_cast<int>(state.error_category), state.error_code,
                state.extra_code1, language, LastSessionId(*config));
          }
          // A new install was registered before its download began, so ending without an update
          // must take that registration back, or an application that was never installed would
          // stay listed. Updates, forced installs and the companion install pass false and keep
          // their registrations when they fail.
          if (new_install &&
              (state.state == S::kNoUpdate || state.state == S::kUpdateError)) {
            persisted_data->RemoveApp(state.app_id);
          }
          // Follows the possible removal above, so that the write includes it and a process ended
          // soon after does not lose the outcome.
          config->GetPrefService()->CommitPendingWrite();
          if (state.state == S::kUpdated) {
            LOG(INFO) << state.app_id << " successfully updated to version "
                      << state.next_version;
          } else if (state.state == S::kUpdateError) {
            LOG(ERROR) << state.app_id << " failed to update to version "
                       << state.next_version << ", error: " << state.error_code;
          }
        }
        callback.Run(state);
      },
      std::move(config), std::move(persisted_data), new_install, language,
      std::move(callback));
}

// The object takes the current sequence as its main one, so it has to be created on the sequence
// that is to serve it. The factory reads the member config_ because the parameter has been moved
// from by then; config_ must therefore be declared before update_client_.
UpdateServiceImplImpl::UpdateServiceImplImpl(
    base::SharedRef<Configurator> config)
    : config_(std::move(config)),
      main_task_runner_(base::CurrentSequencedTaskRunner()),
      update_client_(update_client::UpdateClientFactory(config_)) {}

UpdateServiceImplImpl::~UpdateServiceImplImpl() {
  // Preference writes that were allowed to wait are flushed here, as this object will make no
  // later write that could carry them along.
  config_->GetPrefService()->FlushLossyWrites();
}

void UpdateServiceImplImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  VLOG(1) << "GetVersion";
  // The answer is posted so that the callback does not run inside the caller's own call. It is the
  // version built into this binary, not the registered one, and the two can differ until
  // RunPeriodicTasks registers the updater again.
  main_task_runner_->PostTask(
      Here("GetVersion"),
      base::BindOnce(std::move(callback), base::Version(kUpdaterVersion)));
}

void UpdateServiceImplImpl::FetchPolicies(
    int reason,
    base::OnceCallback<void(int)> callback) {
  VLOG(1) << "FetchPolicies";
  // In user scope the callback runs before this method returns, with 0, which PrepareThen takes as
  // success. Callers must be ready for an answer that arrives inside the call.
  if (GetUpdaterScope() == UpdaterScope::kUser) {
    VLOG(2) << "Policy fetch skipped for user updater.";
    std::move(callback).Run(0);
    return;
  }
  // The fetch is bound once and run by whichever path is taken: directly when the companion is
  // installed, or after the cloud-management test and a possible companion install. The reference
  // to this object keeps it alive through those steps.
  auto fetch =
      base::BindOnce(&UpdateServiceImplImpl::FetchPoliciesFromPolicyService,
                     base::SharedRef<UpdateServiceImplImpl>(this), reason,
                     std::move(callback));
  // The over-the-air install registers the companion at 0.0.0.0 before it
  // fetches it; only a version above that is an installed companion, so a
  // failed install is tried again on the next fetch.
  const base::Version companion =
      config_->GetUpdaterPersistedData()->GetProductVersion(
          kEnterpriseCompanionAppId);
  if (companion.IsValid() && companion > base::Version("0.0.0.0")) {
    std::move(fetch).Run();
    return;
  }
  // The device-management storage is read from the registry: off the main
  // sequence.
  base::PostTaskAndReplyWithResultOnPool(
      Here("FetchPolicies"), base::TaskAttributes().MayBlock(),
      base::BindOnce(&IsCloudManaged),
      base::BindOnce(
          &UpdateServiceImplImpl::MaybeInstallEnterpriseCompanionAppOTA,
          base::SharedRef<UpdateServiceImplImpl>(this), std::move(fetch)));
}

void UpdateServiceImplImpl::MaybeInstallEnterpriseCompanionAppOTA(
    base::OnceClosure next,
    bool is_cloud_managed) {
  VLOG(1) << "MaybeInstallEnterpriseCompanionAppOTA";
  // The policy fetch waits in next, so every path through this method has to run it. An unmanaged
  // machine gets it posted; a managed one gets it from the completion callback, whatever the
  // install's result, so a failed companion install does not prevent the fetch.
  if (!is_cloud_managed) {
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("MaybeInstallEnterpriseCompanionAppOTA"), std::move(next));
    return;
  }
  VLOG(1) << "Starting an OTA installation of the enterprise companion app.";
  RegistrationRequest registration;
  registration.app_id = kEnterpriseCompanionAppId;
  registration.version = "0.0.0.0";
  auto completion = MakeUpdateClientCallback(base::BindOnce(
      [](base::OnceClosure next, Result result) {
        logging::LogStream name;
        WriteResultName(name, result);
        VLOG(1) << "OTA installation of the enterprise companion app "
                   "completed with result: "
                << name.text();
        std::move(next).Run();
      },
      std::move(next)));
  auto install = base::BindOnce(
      [](base::SharedRef<base::SequenceTaskRunner> main_task_runner,
         base::SharedRef<update_client::UpdateClient> update_client,
         update_client::CrxComponentsProvider components,
         update_client::ItemChangedCallback state_update,
         update_client::UpdateClientCallback completion, int) {
        main_task_runner->PostTask(
            Here("MaybeInstallEnterpriseCompanionAppOTA"),
            base::BindOnce(
                [](base::SharedRef<update_client::UpdateClient> update_client,
                   update_client::CrxComponentsProvider components,
                   update_client::ItemChangedCallback state_update,
                   update_client::UpdateClientCallback completion) {
                  update_client->Install(
                      kEnterpriseCompanionAppId, std::move(components),
                      std::move(state_update), std::move(completion));
                },
                update_client, std::move(components), std::move(state_update),
                std::move(completion)));
      },
      main_task_runner_, update_client_,
      MakeComponentsCallback({}, {}, "policy", Priority::kForeground,
                             /*update_blocked=*/false,
                             PolicySameVersionUpdate::kNotAllowed),
      MakeUpdateClientCrxStateChangeCallback(
          config_, config_->GetUpdaterPersistedData(), /*new_install=*/false,
          std::string(), base::BindRepeating([](const UpdateState&) {})),
      std::move(completion));
  RegisterApp(registration, std::move(install));
}

void UpdateServiceImplImpl::FetchPoliciesFromPolicyService(
    int reason,
    base::OnceCallback<void(int)> callback) {
  // The policy service is asked for when this step runs, after any companion install, and not when
  // the step was bound.
  config_->GetPolicyService()->FetchPolicies(reason, std::move(callback));
}

void UpdateServiceImplImpl::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int)> callback) {
  VLOG(1) << "RegisterApp";
  // The callback receives 1 for an invalid id and 0 in the other cases. The refusal is posted,
  // like the plain success below, so that the caller is not re-entered.
  if (!IsValidAppId(request.app_id)) {
    VLOG(1) << "Refusing to register an invalid app ID: " << request.app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("RegisterApp"), base::BindOnce(std::move(callback), 1));
    return;
  }
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  // Only applications other than the updater and its companion set this mark, since those two are
  // registered for the updater's own needs.
  if (!IsUpdaterOrCompanionApp(request.app_id)) {
    persisted_data->SetHadApps();
  }
  const base::Version request_version(request.version);
  const bool send_install_ping =
      !persisted_data->GetProductVersion(request.app_id).IsValid() &&
      request_version.IsValid() && request_version > base::Version("0.0.0.0") &&
      !persisted_data->GetEulaRequired() &&
      !EqualsIgnoringAsciiCase(request.app_id, kEnterpriseCompanionAppId);
  persisted_data->RegisterApp(request);
  // Written now, not with the preferences' lazy write: a server ended in the
  // seconds after (killed during the install it registered for) would lose
  // the registration, and the next start's clean-up removes the cached
  // packages of applications not registered.
  config_->GetPrefService()->CommitPendingWrite();
  if (!send_install_ping) {
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("RegisterApp"), base::BindOnce(std::move(callback), 0));
    return;
  }
  update_client::CrxComponent component;
  component.app_id = request.app_id;
  component.version = request_version;
  component.ap = request.ap;
  component.brand = request.brand_code;
  component.lang = request.lang.value_or(std::string());
  update_client::PingEventParams ping;
  ping.event_type = 2;  // install
  ping.result = 1;      // success
  // The caller is answered when the ping ends, and with 0 whatever the ping's error, because the
  // registration is already stored and a lost ping does not undo it.
  update_client_->SendPing(
      component, ping,
      base::BindOnce(
          [](base::OnceCallback<void(int)> callback,
             update_client::UpdateClientError) { std::move(callback).Run(0); },
          std::move(callback)));
}

void UpdateServiceImplImpl::GetAppStates(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  VLOG(1) << "GetAppStates";
  // The states follow what is really installed: registrations that only an
  // older updater's registry knows, and over-installed versions, first.
  base::MakeSharedRef<HandleInconsistentAppsTask>(config_, GetUpdaterScope())
      ->Run(base::BindOnce(
          [](base::SharedRef<UpdateServiceImplImpl> self,
             base::OnceCallback<void(const std::vector<AppState>&)> callback) {
            self->GetAppStatesImpl(std::move(callback));
          },
          base::SharedRef<UpdateServiceImplImpl>(this), std::move(callback)));
}

void UpdateServiceImplImpl::GetAppStatesImpl(
    base::OnceCallback<void(const std::vector<AppState>&)> callback) {
  VLOG(1) << "GetAppStatesImpl";
  // A step of its own, so that the registrations are read after the reconciling task has finished;
  // read in GetAppStates they could still show the versions from before it.
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  std::vector<AppState> states;
  for (const std::string& app_id : persisted_data->GetAppIds()) {
    AppState state;
    state.app_id = app_id;
    state.version = persisted_data->GetProductVersion(app_id).GetString();
    state.ap = persisted_data->GetAp(app_id);
    state.ap_path = persisted_data->GetApPath(app_id);
    state.ap_key = persisted_data->GetApKey(app_id);
    state.brand_code = persisted_data->GetBrandCode(app_id);
    state.brand_path = persisted_data->GetBrandPath(app_id);
    state.version_path = persisted_data->GetProductVersionPath(app_id);
    state.version_key = persisted_data->GetProductVersionKey(app_id);
    state.ecp = persisted_data->GetExistenceCheckerPath(app_id);
    state.cohort = persisted_data->GetCohort(app_id);
    states.push_back(std::move(state));
  }
  // The list is moved into the posted closure, which owns it while the callback reads it by
  // reference.
  main_task_runner_->PostTask(
      Here("GetAppStatesImpl"),
      base::BindOnce(std::move(callback), std::move(states)));
}

void UpdateServiceImplImpl::RunPeriodicTasks(base::OnceClosure callback) {
  VLOG(1) << "RunPeriodicTasks";
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  // Set when the run is requested, not when its tasks start. If an earlier run still occupies the
  // queue, the new tasks wait behind it although this time has already moved on.
  persisted_data->SetLastStarted(base::Time::Now());
  VLOG(1) << "last_started updated.";

  const base::Version own_version(kUpdaterVersion);
  const base::Version registered =
      persisted_data->GetProductVersion(kUpdaterAppId);
  // Covers a missing registration and a newer binary taking over: registered 1.0 with own version
  // 1.1 registers again, while an equal or higher registered version is left alone and so is not
  // lowered. UpdateAll depends on this, since it refuses to run when the updater is not
  // registered.
  if (!registered.IsValid() || registered < own_version) {
    RegistrationRequest request;
    request.app_id = kUpdaterAppId;
    request.version = kUpdaterVersion;
    RegisterApp(request, base::BindOnce([](int) {}));
  }

  const UpdaterScope scope = GetUpdaterScope();
  base::SharedRef<UpdateServiceImplImpl> self(this);
  // The order matters: registrations are reconciled and uninstalled applications removed before
  // the policies are fetched, and the update check and the forced installs come after the fetch,
  // so they work with current registrations and policies. Every task has to run its done closure,
  // or the queue stops at it.
  std::vector<PeriodicTask> tasks;
  // The maker's feature-flag pull, handed down through its slot; its
  // outcome is its own bookkeeping's.
  tasks.push_back(base::BindOnce(
      [](base::SharedRef<UpdateServiceImplImpl> self, base::OnceClosure done) {
        // The puller is looked up when the task runs. Without one the task is simply done; with
        // one, the flag it answers is ignored, so a failed pull does not hold up the later tasks.
        const FeatureFlagPuller pull = GetFeatureFlagPuller();
        if (!pull) {
          std::move(done).Run();
          return;
        }
        pull(self->config_,
             base::BindOnce(
                 [](base::SharedRef<UpdateServiceImplImpl>,
                    base::OnceClosure done, bool) { std::move(done).Run(); },
                 self, std::move(done)));
      },
      self));
  tasks.push_back(base::BindOnce(
      &HandleInconsistentAppsTask::Run,
      base::MakeSharedRef<HandleInconsistentAppsTask>(config_, scope)));
  tasks.push_back(base::BindOnce(
      &RemoveUninstalledAppsTask::Run,
      base::MakeSharedRef<RemoveUninstalledAppsTask>(config_, scope)));
  tasks.push_back(MakeEmptyPeriodicTask(persisted_data, scope));
  tasks.push_back(base::BindOnce(
      [](base::SharedRef<UpdateServiceImplImpl> self, base::OnceClosure done) {
        // The fetch status is dropped on purpose: after a failed fetch the later tasks still run,
        // with whatever policies the service holds.
        self->FetchPolicies(kFetchReasonPeriodicTasks,
                            base::BindOnce([](base::OnceClosure done,
                                              int) { std::move(done).Run(); },
                                           std::move(done)));
      },
      self));
  // The task receives UpdateAll as a callback with a listener that ignores the states, as nobody
  // watches a background run. The random source is chosen here, so a test has to set its own
  // before it calls RunPeriodicTasks.
  auto check = base::MakeSharedRef<CheckForUpdatesTask>(
      config_, "UpdateAll",
      base::BindOnce(
          [](base::SharedRef<UpdateServiceImplImpl> self, Callback callback) {
            self->UpdateAll(base::BindRepeating([](const UpdateState&) {}),
                            std::move(callback));
          },
          self),
      check_random_for_testing_ ? check_random_for_testing_
                                : base::BindRepeating(&base::RandomDouble));
  tasks.push_back(base::BindOnce(&CheckForUpdatesTask::Run, check));
  // Placed after the policy task because the list of forced applications comes from the policies.
  // Failure is only logged, and done runs in both cases.
  tasks.push_back(base::BindOnce(
      [](base::SharedRef<UpdateServiceImplImpl> self, base::OnceClosure done) {
        base::CurrentSequencedTaskRunner()->PostTask(
            Here("operator()"),
            base::BindOnce(
                [](base::SharedRef<UpdateServiceImplImpl> self,
                   base::OnceClosure done) {
                  self->ForceInstall(
                      base::BindRepeating([](const UpdateState&) {}),
                      base::BindOnce(
                          [](base::OnceClosure done, Result result) {
                            logging::LogStream name;
                            WriteResultName(name, result);
                            if (result == Result::kSuccess) {
                              FERROW_VLOG(2) << "ForceInstall task complete: "
                                             << name.text();
                            } else {
                              FERROW_LOG(INFO) << "ForceInstall task failed: "
                                               << name.text();
                            }
                            std::move(done).Run();
                          },
                          std::move(done)));
                },
                self, std::move(done)));
      },
      self));
  tasks.push_back(base::BindOnce(
      &AutoRunOnOsUpgradeTask::Run,
      base::MakeSharedRef<AutoRunOnOsUpgradeTask>(scope, persisted_data)));
  tasks.push_back(
      base::BindOnce(&CleanupTask::Run,
                     cleanup_options_for_testing_
                         ? base::MakeSharedRef<CleanupTask>(
                               scope, config_, *cleanup_options_for_testing_)
                         : base::MakeSharedRef<CleanupTask>(scope, config_)));

  // The barrier counts the tasks, so the caller's callback runs once, after the last of them. It
  // must be made after the list is complete, since a later addition would not be counted.
  const base::RepeatingClosure barrier =
      MakeBarrierClosure(tasks.size(), std::move(callback));
  std::vector<base::OnceClosure> queued;
  for (PeriodicTask& task : tasks) {
    queued.push_back(base::BindOnce(
        [](base::SharedRef<UpdateServiceImplImpl> self, PeriodicTask task,
           base::RepeatingClosure barrier) {
          // Each queued closure starts its task and returns; what moves the queue on is the done
          // closure, run whenever the task really ends. The barrier runs before TaskDone, so the
          // caller's callback sees the last task's slot still in the queue: if it asks for another
          // run, QueueTasks only appends, and TaskDone then starts the first of the new tasks.
          std::move(task).Run(base::BindOnce(
              [](base::SharedRef<UpdateServiceImplImpl> self,
                 base::RepeatingClosure barrier) {
                barrier.Run();
                self->TaskDone();
              },
              self, barrier));
        },
        self, std::move(task), barrier));
  }
  QueueTasks(std::move(queued));
}

void UpdateServiceImplImpl::SetCheckRandomSourceForTesting(
    base::RepeatingCallback<double()> random) {
  // The source is read while RunPeriodicTasks builds its tasks, so setting it later does not
  // affect a run that is already queued.
  check_random_for_testing_ = std::move(random);
}

void UpdateServiceImplImpl::SetCleanupOptionsForTesting(
    CleanupTask::Options options) {
  // Copied into the clean-up task when RunPeriodicTasks builds it, so the options must be set
  // before that call.
  cleanup_options_for_testing_ = std::move(options);
}

void UpdateServiceImplImpl::PrepareThen(int fetch_reason,
                                        base::OnceClosure next) {
  // Reconciles the registrations, then fetches policies, then runs next. A failed fetch is logged
  // and next still runs, so an unreachable policy server does not block checks and installs. Since
  // both steps may take a while, what depends on registrations or policies has to be tested inside
  // next, as the Impl methods do.
  base::MakeSharedRef<HandleInconsistentAppsTask>(config_, GetUpdaterScope())
      ->Run(base::BindOnce(
          [](base::SharedRef<UpdateServiceImplImpl> self, int fetch_reason,
             base::OnceClosure next) {
            self->FetchPolicies(
                fetch_reason, base::BindOnce(
                                  [](base::OnceClosure next, int result) {
                                    if (result != 0) {
                                      LOG(ERROR)
                                          << "FetchPolicies failed: " << result;
                                    }
                                    std::move(next).Run();
                                  },
                                  std::move(next)));
          },
          base::SharedRef<UpdateServiceImplImpl>(this), fetch_reason,
          std::move(next)));
}

void UpdateServiceImplImpl::CheckForUpdate(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "CheckForUpdate"
          << ": " << app_id;
  // The id is refused before any preparation, so a bad one costs neither a reconciliation nor a
  // fetch. The answer is posted to keep the callback out of the caller's call.
  if (!IsValidAppId(app_id)) {
    VLOG(1) << "Refusing to check update for an invalid app ID: " << app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("CheckForUpdate"),
        base::BindOnce(std::move(callback), Result::kInvalidArgument));
    return;
  }
  PrepareThen(
      kFetchReasonOnDemand,
      base::BindOnce(&UpdateServiceImplImpl::CheckForUpdateImpl,
                     base::SharedRef<UpdateServiceImplImpl>(this), app_id,
                     priority, policy_same_version_update, language,
                     std::move(state_update), std::move(callback)));
}

void UpdateServiceImplImpl::CheckForUpdateImpl(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "CheckForUpdateImpl"
          << ": " << app_id;
  // Tested after the preparation because the reconciliation can add registrations that only the
  // registry knew; a test in CheckForUpdate would refuse those. The caller gets a result but no
  // state report.
  if (!config_->GetUpdaterPersistedData()
           ->GetProductVersion(app_id)
           .IsValid()) {
    VLOG(1) << "CheckForUpdateImpl"
            << ": App not registered: " << app_id;
    std::move(callback).Run(Result::kInvalidArgument);
    return;
  }
  int policy = 0;
  // Comes after the policy fetch, so the decision rests on the newest policies available. The
  // policy value is passed on because it selects the error code.
  if (IsUpdateDisabledByPolicy(app_id, priority, /*is_install=*/false,
                               policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/false, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  // The continuation lacks one argument, the trailing update_blocked, which RunCallbackWithFalse
  // supplies. It travels through MakeComponentsCallback to GetComponents.
  RunCallbackWithFalse(base::BindOnce(
      &UpdateServiceImplImpl::OnShouldBlockCheckForUpdateForMeteredNetwork,
      base::SharedRef<UpdateServiceImplImpl>(this), app_id, priority,
      policy_same_version_update, language, std::move(state_update),
      std::move(callback)));
}

void UpdateServiceImplImpl::Update(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "Update"
          << ": " << app_id;
  if (!IsValidAppId(app_id)) {
    VLOG(1) << "Refusing to update an invalid app ID: " << app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("Update"),
        base::BindOnce(std::move(callback), Result::kInvalidArgument));
    return;
  }
  // Starts the history record once the id is accepted. From here on the operation must end through
  // the wrapped callbacks, early refusals in UpdateImpl included, because the end event is written
  // only when the wrapped completion runs.
  base::SharedRef<UpdateRecord> record = StartUpdateRecord(app_id, priority);
  StateChangeCallback recorded_state_update = base::BindRepeating(
      [](base::SharedRef<UpdateRecord> record, StateChangeCallback next,
         const UpdateState& state) {
        record->AddState(state);
        next.Run(state);
      },
      record, std::move(state_update));
  // The record is finished before the caller hears the result, so a caller that ends the
  // operation's owner in its callback cannot keep the end event from being started.
  Callback recorded_callback = base::BindOnce(
      [](base::SharedRef<UpdateRecord> record, Callback next, Result result) {
        record->Finish(result);
        std::move(next).Run(result);
      },
      record, std::move(callback));
  PrepareThen(
      kFetchReasonPeriodicTasks,
      base::BindOnce(&UpdateServiceImplImpl::UpdateImpl,
                     base::SharedRef<UpdateServiceImplImpl>(this), app_id,
                     install_data_index, priority, policy_same_version_update,
                     language, std::move(recorded_state_update),
                     std::move(recorded_callback)));
}

void UpdateServiceImplImpl::UpdateImpl(
    const std::string& app_id,
    const std::string& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  VLOG(1) << "UpdateImpl";
  // An update needs an existing registration, and it is looked up here because the preparation may
  // just have added it. The result still passes through the wrapped completion, so the record ends
  // with kInvalidArgument.
  if (!config_->GetUpdaterPersistedData()
           ->GetProductVersion(app_id)
           .IsValid()) {
    std::move(callback).Run(Result::kInvalidArgument);
    return;
  }
  int policy = 0;
  if (IsUpdateDisabledByPolicy(app_id, priority, /*is_install=*/false,
                               policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/false, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  // A list of one application lets Update and UpdateAll share the same continuation. The index is
  // entered under the application's id even when it is empty, whereas UpdateAll passes no index at
  // all.
  RunCallbackWithFalse(base::BindOnce(
      &UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork,
      base::SharedRef<UpdateServiceImplImpl>(this),
      std::vector<std::string>{app_id}, std::map<std::string, std::string>(),
      std::map<std::string, std::string>{{app_id, install_data_index}},
      priority, policy_same_version_update, language, std::move(state_update),
      std::move(callback)));
}

void UpdateServiceImplImpl::UpdateAll(StateChangeCallback state_update,
                                      Callback callback) {
  VLOG(1) << "UpdateAll";
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  std::vector<std::string> app_ids = persisted_data->GetAppIds();
  // A registration under the empty id is no application; the clean-up
  // drops it, and the update client cannot take it.
  std::erase(app_ids, std::string());
  const std::string updater_app_id = base::ToLowerAscii(kUpdaterAppId);
  // Both sides are lowered because an id may have been registered in another letter case. Without
  // the updater among the registrations nothing is updated, and the caller gets kAppNotFound.
  if (std::none_of(app_ids.begin(), app_ids.end(), [&](const std::string& id) {
        return base::ToLowerAscii(id) == updater_app_id;
      })) {
    // Installation registers the updater and each periodic run again, so
    // without it the registrations are not the updater's to update.
    LOG(ERROR) << "UpdateAll: the updater itself is not registered.";
    main_task_runner_->PostTask(
        Here("UpdateAll"),
        base::BindOnce(std::move(callback), Result::kAppNotFound));
    return;
  }

  using Records = std::map<std::string, base::SharedRef<UpdateRecord>>;
  // One record for each application. Both wrappers below hold a copy of the map, but the copies
  // refer to the same records, so the states added through one are present when the other finishes
  // them.
  Records records;
  for (const std::string& id : app_ids)
    records[id] = StartUpdateRecord(id, Priority::kBackground);

  StateChangeCallback recorded_state_update = base::BindRepeating(
      [](const Records& records, StateChangeCallback next,
         const UpdateState& state) {
        // A state for an id that has no record still reaches the caller's listener and is merely
        // not recorded. The lookup is exact, so the client has to report ids in the form it was
        // given.
        const auto it = records.find(state.app_id);
        if (it != records.end())
          it->second->AddState(state);
        next.Run(state);
      },
      records, std::move(state_update));
  Callback recorded_callback = base::BindOnce(
      [](base::SharedRef<PersistedData> persisted_data, const Records& records,
         Callback next, Result result) {
        // Only a successful run moves the time of the last check; after a failure the earlier time
        // stands. The records, on the other hand, are finished in either case, each with the
        // result of the whole run.
        if (result == Result::kSuccess) {
          persisted_data->SetLastChecked(base::Time::Now());
          VLOG(1) << "last_checked updated.";
        }
        // The map is ordered by app id.
        for (const auto& [id, record] : records)
          record->Finish(result);
        std::move(next).Run(result);
      },
      persisted_data, records, std::move(callback));

  // Unlike Update, this neither prepares nor tests policies itself: in a periodic run the
  // reconciling and fetching tasks have gone before, and the policy service is handed to
  // GetComponents with the components callback.
  RunCallbackWithFalse(base::BindOnce(
      &UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork,
      base::SharedRef<UpdateServiceImplImpl>(this), app_ids,
      std::map<std::string, std::string>(),
      std::map<std::string, std::string>(), Priority::kBackground,
      PolicySameVersionUpdate::kNotAllowed, std::string(),
      std::move(recorded_state_update), std::move(recorded_callback)));
}

bool UpdateServiceImplImpl::IsUpdateDisabledByPolicy(const std::string& app_id,
                                                     Priority priority,
                                                     bool is_install,
                                                     int& policy) {
  // The output is 1 when no policy is in effect, and the answer is then false, so callers should
  // use the value only after a true answer.
  policy = 1;
  base::SharedRef<PolicyService> policy_service = config_->GetPolicyService();
  if (is_install) {
    const PolicyStatus<int> status = policy_service->GetInstallPolicy(app_id);
    if (!status.effective_policy())
      return false;
    policy = status.effective_policy()->policy;
    // An install is refused when installs are disabled, or when they are allowed for the machine
    // only and this updater is per user. The priority plays no part for installs.
    return policy == kPolicyDisabled ||
           (policy == kPolicyEnabledMachineOnly && config_->IsPerUserInstall());
  }
  const PolicyStatus<int> status = policy_service->GetUpdatePolicy(app_id);
  if (!status.effective_policy())
    return false;
  policy = status.effective_policy()->policy;
  // The priority decides the two middle policies. Under kPolicyManualUpdatesOnly a foreground
  // update passes and a background one is refused; under kPolicyAutomaticUpdatesOnly it is the
  // other way round. kPolicyDisabled refuses both.
  return policy == kPolicyDisabled ||
         (policy == kPolicyManualUpdatesOnly &&
          priority != Priority::kForeground) ||
         (policy == kPolicyAutomaticUpdatesOnly &&
          priority == Priority::kForeground);
}

void UpdateServiceImplImpl::HandleUpdateDisabledByPolicy(
    const std::string& app_id,
    int policy,
    bool is_install,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback) {
  UpdateState state;
  state.app_id = app_id;
  state.state = UpdateState::State::kUpdateError;
  state.error_category = ErrorCategory::kInstaller;
  // Updates refused under kPolicyAutomaticUpdatesOnly can only be foreground ones, as
  // IsUpdateDisabledByPolicy lets the rest pass, so they get the code for manual updates. Installs
  // have one code whatever the policy value.
  state.error_code = is_install ? kErrorAppInstallDisabledByPolicy
                     : policy == kPolicyAutomaticUpdatesOnly
                         ? kErrorAppUpdateDisabledByPolicyManual
                         : kErrorAppUpdateDisabledByPolicy;
  state.extra_code1 = 0;
  state.installer_text =
      ErrorToText(static_cast<int>(ErrorCategory::kInstaller), state.error_code,
                  0, language, LastSessionId(*config_));
  // Two posts to the same sequence run in order, so the listener gets the error state before the
  // completion. The state is posted by copy, because this frame is gone by the time it is read.
  main_task_runner_->PostTask(Here("HandleUpdateDisabledByPolicy"),
                              base::BindOnce(std::move(state_update), state));
  main_task_runner_->PostTask(
      Here("HandleUpdateDisabledByPolicy"),
      base::BindOnce(std::move(callback), Result::kUpdateCheckFailed));
}

base::OnceCallback<
    void(const std::vector<std::string>&,
         base::OnceCallback<void(
             const std::vector<std::optional<update_client::CrxComponent>>&)>)>
UpdateServiceImplImpl::MakeComponentsCallback(
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    const std::string& install_source,
    Priority priority,
    bool update_blocked,
    PolicySameVersionUpdate policy_same_version_update) {
  // The services and the persisted data are bound now, while the ids and the answering callback
  // are left for the update client to supply. The result can be run once only, so each client call
  // needs its own.
  return base::BindOnce(&GetComponents, config_->GetPolicyService(),
                        config_->GetExternalConstantInt(),
                        config_->GetExternalConstantFor(),
                        config_->GetUpdaterPersistedData(), client_install_data,
                        install_data_index, install_source, priority,
                        update_blocked, policy_same_version_update);
}

void UpdateServiceImplImpl::OnShouldBlockCheckForUpdateForMeteredNetwork(
    const std::string& app_id,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback,
    bool update_blocked) {
  // The install source tells a check the user asked for from a background one: "ondemand" for
  // kForeground, empty for other priorities. The same comparison gives the client its foreground
  // flag below.
  auto components = MakeComponentsCallback(
      {}, {}, priority == Priority::kForeground ? "ondemand" : "", priority,
      update_blocked, policy_same_version_update);
  main_task_runner_->PostTask(
      Here("CheckForUpdate"),
      base::BindOnce(
          &update_client::UpdateClient::CheckForUpdate, update_client_, app_id,
          std::move(components),
          MakeUpdateClientCrxStateChangeCallback(
              config_, config_->GetUpdaterPersistedData(),
              /*new_install=*/false, language, std::move(state_update)),
          priority == Priority::kForeground,
          MakeUpdateClientCallback(std::move(callback))));
}

void UpdateServiceImplImpl::OnShouldBlockUpdateForMeteredNetwork(
    const std::vector<std::string>& app_ids,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    Priority priority,
    PolicySameVersionUpdate policy_same_version_update,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback,
    bool update_blocked) {
  // Serves both Update and UpdateAll; the priority, the data maps and the list of ids are all that
  // differ between them. UpdateAll comes with kBackground, so its source is empty.
  auto components = MakeComponentsCallback(
      client_install_data, install_data_index,
      priority == Priority::kForeground ? "ondemand" : "", priority,
      update_blocked, policy_same_version_update);
  // The client call is posted, so a caller's callback does not run within this step. new_install
  // is false because the applications were registered before, and a failed update must not remove
  // them.
  main_task_runner_->PostTask(
      Here("Update"),
      base::BindOnce(
          &update_client::UpdateClient::Update, update_client_, app_ids,
          std::move(components),
          MakeUpdateClientCrxStateChangeCallback(
              config_, config_->GetUpdaterPersistedData(),
              /*new_install=*/false, language, std::move(state_update)),
          priority == Priority::kForeground,
          MakeUpdateClientCallback(std::move(callback))));
}

void UpdateServiceImplImpl::Install(const RegistrationRequest& registration,
                                    const std::string& client_install_data,
                                    const std::string& install_data_index,
                                    Priority priority,
                                    const std::string& language,
                                    StateChangeCallback state_update,
                                    Callback callback) {
  VLOG(1) << "Install";
  if (!IsValidAppId(registration.app_id)) {
    VLOG(1) << "Refusing to install an invalid app ID: " << registration.app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("Install"),
        base::BindOnce(std::move(callback), Result::kInvalidArgument));
    return;
  }
  // As in Update, the record starts after the id check and ends only through the wrapped
  // completion. This includes a cancelled install and one refused by policy, both of which answer
  // through it.
  InstallStartEvent start;
  start.SetAppId(registration.app_id);
  auto record =
      base::MakeSharedRef<InstallRecord>(start.WriteStartAndCreateEnd());
  StateChangeCallback recorded_state_update = base::BindRepeating(
      [](base::SharedRef<InstallRecord> record, StateChangeCallback next,
         const UpdateState& state) {
        record->AddState(state);
        next.Run(state);
      },
      record, std::move(state_update));
  // The version is read when the install ends, not now, so it shows what the registration became:
  // the new version, the old one if nothing changed, or "invalid" when there is no valid version.
  Callback recorded_callback = base::BindOnce(
      [](base::SharedRef<InstallRecord> record,
         base::SharedRef<PersistedData> persisted_data,
         const std::string& app_id, Callback next, Result result) {
        const base::Version version = persisted_data->GetProductVersion(app_id);
        record->Finish(version.IsValid() ? version.GetString() : "invalid");
        std::move(next).Run(result);
      },
      record, config_->GetUpdaterPersistedData(), registration.app_id,
      std::move(callback));
  PrepareInstallThen(
      registration.app_id,
      base::BindOnce(&UpdateServiceImplImpl::InstallImpl,
                     base::SharedRef<UpdateServiceImplImpl>(this), registration,
                     client_install_data, install_data_index, priority,
                     language, std::move(recorded_state_update),
                     std::move(recorded_callback)));
}

void UpdateServiceImplImpl::PrepareInstallThen(
    const std::string& app_id,
    base::OnceCallback<void(bool)> next) {
  // A caller that waited too long for the preparation (a slow policy fetch)
  // gives up, cancels and tells its user that the install failed: it must
  // not happen after all.
  auto cancelled = std::make_shared<bool>(false);
  // The entry only raises a flag, as there is nothing in the update client to cancel yet. The flag
  // is shared because the continuation reads it after the entry has been erased. Multimap
  // iterators stay valid while other entries come and go, so the iterator can be kept across the
  // asynchronous steps.
  const auto entry = cancellation_callbacks_.emplace(
      app_id,
      base::BindRepeating(
          [](const std::shared_ptr<bool>& cancelled) { *cancelled = true; },
          cancelled));
  PrepareThen(
      kFetchReasonOnDemand,
      base::BindOnce(
          [](base::SharedRef<UpdateServiceImplImpl> self,
             std::multimap<std::string, base::RepeatingClosure>::iterator entry,
             const std::shared_ptr<bool>& cancelled,
             base::OnceCallback<void(bool)> next) {
            // The entry goes first, then next runs at once with the flag. InstallImpl puts its own
            // entry in place during that same call, so on this sequence CancelInstalls cannot fall
            // between the two.
            self->cancellation_callbacks_.erase(entry);
            std::move(next).Run(*cancelled);
          },
          base::SharedRef<UpdateServiceImplImpl>(this), entry, cancelled,
          std::move(next)));
}

void UpdateServiceImplImpl::InstallImpl(const RegistrationRequest& registration,
                                        const std::string& client_install_data,
                                        const std::string& install_data_index,
                                        Priority priority,
                                        const std::string& language,
                                        StateChangeCallback state_update,
                                        Callback callback,
                                        bool cancelled) {
  VLOG(1) << "InstallImpl";
  const std::string& app_id = registration.app_id;
  // The cancelled case comes before the registration below, so an install given up during the
  // preparation leaves no registration behind.
  if (cancelled) {
    EndCancelledInstall(app_id, state_update, std::move(callback));
    return;
  }
  int policy = 0;
  if (IsUpdateDisabledByPolicy(app_id, priority, /*is_install=*/true, policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/true, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  if (!IsUpdaterOrCompanionApp(app_id))
    persisted_data->SetHadApps();
  // The installer's record says whether the app is installed: the updater's
  // own may outlive an uninstall (a failed or killed one leaves the
  // preferences). One that is not installed is asked for as a new install.
  const bool installed =
      ReadRegisteredAppVersion(GetUpdaterScope(), app_id, base::Version())
          .IsValid();
  // New means that either the installer's record or our registration is missing. The flag also
  // lets the state callback remove the registration if the install fails.
  const bool new_install =
      !installed || !persisted_data->GetProductVersion(app_id).IsValid();
  if (new_install) {
    RegistrationRequest request = registration;
    request.lang = language;
    if (!installed) {
      VLOG(1) << app_id << " is not installed: asking for it as new.";
      request.version = "0.0.0.0";
    }
    persisted_data->RegisterApp(request);
  } else {
    // A registered app keeps what it registered; only these may change.
    RegistrationRequest request;
    request.app_id = app_id;
    request.ap = registration.ap;
    request.install_id = registration.install_id;
    request.lang = language;
    persisted_data->RegisterApp(request);
  }

  // The entry is made first, with an empty closure, because the completion below has to hold its
  // iterator before Install can return the real cancellation. That one then replaces the empty
  // closure.
  const auto entry =
      cancellation_callbacks_.emplace(app_id, base::BindRepeating([] {}));
  auto completion = base::BindOnce(
      [](base::SharedRef<UpdateServiceImplImpl> self,
         std::multimap<std::string, base::RepeatingClosure>::iterator entry,
         Callback callback, Result result) {
        // The entry is erased when the install is over, so a later CancelInstalls does not run a
        // cancellation for something already finished. The iterator names this very entry, even if
        // other installs of the same id are in progress.
        std::move(callback).Run(result);
        self->cancellation_callbacks_.erase(entry);
      },
      base::SharedRef<UpdateServiceImplImpl>(this), entry, std::move(callback));
  // The update client never completes inside Install, so the entry is
  // still there to take the cancellation.
  entry->second = update_client_->Install(
      app_id,
      MakeComponentsCallback({{app_id, client_install_data}},
                             {{app_id, install_data_index}}, "taggedmi",
                             priority, /*update_blocked=*/false,
                             PolicySameVersionUpdate::kAllowed),
      MakeUpdateClientCrxStateChangeCallback(config_, persisted_data,
                                             new_install, language,
                                             std::move(state_update)),
      MakeUpdateClientCallback(std::move(completion)));
}

void UpdateServiceImplImpl::ForceInstall(StateChangeCallback state_update,
                                         Callback callback) {
  VLOG(1) << "ForceInstall";
  // Without an effective policy nothing is forced. Otherwise the applications already registered
  // are taken out, so a forced application that is present is left to the normal updates.
  const PolicyStatus<std::vector<std::string>> status =
      config_->GetPolicyService()->GetForceInstallApps();
  const std::vector<std::string> app_ids =
      status.effective_policy()
          ? AppIdsToForceInstall(
                status.effective_policy()->policy,
                config_->GetUpdaterPersistedData()->GetAppIds())
          : std::vector<std::string>();
  // Needed for more than speed: ResultBarrier answers from its last Answer call, and with no
  // applications there would be none, so the periodic task would not end.
  if (app_ids.empty()) {
    main_task_runner_->PostTask(
        Here("ForceInstall"),
        base::BindOnce(std::move(callback), Result::kSuccess));
    return;
  }
  VLOG(1) << "ForceInstall"
          << ": app_ids_to_install: " << base::JoinStrings(app_ids, " ");
  RunCallbackWithFalse(base::BindOnce(
      &UpdateServiceImplImpl::OnShouldBlockForceInstallForMeteredNetwork,
      base::SharedRef<UpdateServiceImplImpl>(this), app_ids,
      std::map<std::string, std::string>(),
      std::map<std::string, std::string>(),
      PolicySameVersionUpdate::kNotAllowed, std::move(state_update),
      std::move(callback)));
}

void UpdateServiceImplImpl::OnShouldBlockForceInstallForMeteredNetwork(
    const std::vector<std::string>& app_ids,
    const std::map<std::string, std::string>& client_install_data,
    const std::map<std::string, std::string>& install_data_index,
    PolicySameVersionUpdate policy_same_version_update,
    StateChangeCallback state_update,
    Callback callback,
    bool update_blocked) {
  // Created with one count for each install posted below. Each completion holds a reference to it,
  // so it lives until the last install has answered.
  auto barrier =
      base::MakeSharedRef<ResultBarrier>(app_ids.size(), std::move(callback));
  for (const std::string& app_id : app_ids) {
    // The cancellation is dropped: forced installs are not the user's to
    // cancel.
    main_task_runner_->PostTask(
        Here("ForceInstall"),
        base::BindOnce(
            [](base::SharedRef<update_client::UpdateClient> update_client,
               const std::string& app_id,
               update_client::CrxComponentsProvider components,
               update_client::ItemChangedCallback state_update,
               update_client::UpdateClientCallback callback) {
              update_client->Install(app_id, std::move(components),
                                     std::move(state_update),
                                     std::move(callback));
            },
            update_client_, app_id,
            MakeComponentsCallback(client_install_data, install_data_index,
                                   "policy", Priority::kBackground,
                                   update_blocked, policy_same_version_update),
            MakeUpdateClientCrxStateChangeCallback(
                config_, config_->GetUpdaterPersistedData(),
                /*new_install=*/false, std::string(), state_update),
            MakeUpdateClientCallback(
                base::BindOnce(&ResultBarrier::Answer, barrier))));
  }
}

void UpdateServiceImplImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls";
  if (!IsValidAppId(app_id)) {
    VLOG(1) << "Refusing to cancel installs for an invalid app ID: " << app_id;
    return;
  }
  // The range holds every entry for the id: flags of installs still in preparation and
  // cancellations of those already with the update client. An id with no entry gives an empty
  // range, and the call does nothing.
  const auto [begin, end] = cancellation_callbacks_.equal_range(app_id);
  // A cancellation may complete its install later, never inside the call,
  // so the range stays as it is while it runs.
  for (auto it = begin; it != end; ++it)
    it->second.Run();
}

void UpdateServiceImplImpl::RunInstaller(const std::string& app_id,
                                         const base::FilePath& installer_path,
                                         const std::string& install_args,
                                         const std::string& install_data,
                                         const std::string& install_settings,
                                         const std::string& language,
                                         StateChangeCallback state_update,
                                         Callback callback) {
  // The install data is the installer's secret: only its size is logged.
  VLOG(1) << "RunInstaller"
          << ": " << app_id << ": " << installer_path << ": " << install_args
          << ": " << install_data.size()
          << " bytes of install data: " << install_settings << ": " << language;
  if (!IsValidAppId(app_id)) {
    VLOG(1) << "Refusing to run installer for an invalid app ID: " << app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("RunInstaller"),
        base::BindOnce(std::move(callback), Result::kInvalidArgument));
    return;
  }
  // A package passes through this method twice: first as the package, then as the raw installer
  // taken out of it. No cancellation entry exists during the first pass, since PrepareInstallThen
  // is reached only by the second.
  if (IsCrxXzFile(installer_path)) {
    UpdateState state;
    state.app_id = app_id;
    state.state = UpdateState::State::kDecompressing;
    state.install_progress = -1;
    state_update.Run(state);
    // The installer for packages comes from a slot that may be empty. The caller has then already
    // seen the decompressing state and gets kInstallFailed as the result.
    const OfflineCrxXzInstaller offline_installer = GetOfflineCrxXzInstaller();
    if (!offline_installer) {
      LOG(ERROR) << "No offline installer for the package " << installer_path;
      main_task_runner_->PostTask(
          Here("RunInstaller"),
          base::BindOnce(std::move(callback), Result::kInstallFailed));
      return;
    }
    const base::SharedRef<ExternalConstants> constants =
        config_->GetExternalConstants();
    // The package's own installer then runs as any offline installer does,
    // with this call's arguments.
    offline_installer(
        installer_path, app_id, config_->GetProdId(),
        constants->PublicKeyHashOverride().value_or(std::vector<uint8_t>()),
        constants->CrxFormatRequirement(), config_->GetUnzipperFactory(),
        config_->GetCrxCache(), std::move(callback),
        base::BindOnce(
            [](base::SharedRef<UpdateServiceImplImpl> self,
               const std::string& app_id, const std::string& install_args,
               const std::string& install_data,
               const std::string& install_settings, const std::string& language,
               StateChangeCallback state_update,
               const base::FilePath& raw_installer,
               OfflineInstallCompletion completion) {
              // The second pass receives the completion of the package installer and not the
              // original callback, which that installer was given above. The caller is thus
              // answered through the package installer, after the raw installer has ended.
              self->RunInstaller(app_id, raw_installer, install_args,
                                 install_data, install_settings, language,
                                 std::move(state_update),
                                 std::move(completion));
            },
            base::SharedRef<UpdateServiceImplImpl>(this), app_id, install_args,
            install_data, install_settings, language, std::move(state_update)));
    return;
  }
  PrepareInstallThen(
      app_id, base::BindOnce(&UpdateServiceImplImpl::RunInstallerImpl,
                             base::SharedRef<UpdateServiceImplImpl>(this),
                             app_id, installer_path, install_args, install_data,
                             install_settings, language,
                             std::move(state_update), std::move(callback)));
}

void UpdateServiceImplImpl::RunInstallerImpl(
    const std::string& app_id,
    const base::FilePath& installer_path,
    const std::string& install_args,
    const std::string& install_data,
    const std::string& install_settings,
    const std::string& language,
    StateChangeCallback state_update,
    Callback callback,
    bool cancelled) {
  VLOG(1) << "RunInstallerImpl"
          << ": " << app_id << ": " << installer_path << ": " << install_args
          << ": " << install_data.size()
          << " bytes of install data: " << install_settings << ": " << language;
  // This is the last point at which a cancellation takes effect: the preparation's entry has been
  // erased and no new one is made, so CancelInstalls does not reach the installer once it has been
  // started.
  if (cancelled) {
    EndCancelledInstall(app_id, state_update, std::move(callback));
    return;
  }
  int policy = 0;
  // An offline install is the user's own act.
  if (IsUpdateDisabledByPolicy(app_id, Priority::kForeground,
                               /*is_install=*/true, policy)) {
    HandleUpdateDisabledByPolicy(app_id, policy, /*is_install=*/true, language,
                                 std::move(state_update), std::move(callback));
    return;
  }
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  if (!IsUpdaterOrCompanionApp(app_id))
    persisted_data->SetHadApps();
  const base::Version registered_version =
      persisted_data->GetProductVersion(app_id);
  // Decided before the installer runs, because its success stores a version.
  // OnOfflineInstallerDone needs to know the state from before, so as to drop only what did not
  // exist earlier.
  const bool new_install = !registered_version.IsValid();
  const std::string registered_language = persisted_data->GetLang(app_id);
  // The persisted values are copied here, on the calling sequence, so that the pool task works
  // from a snapshot. An empty language in the call falls back to the registered one.
  const AppInfo app_info(
      GetUpdaterScope(), app_id, persisted_data->GetAp(app_id),
      language.empty() ? registered_language : language,
      persisted_data->GetBrandCode(app_id), registered_version,
      persisted_data->GetExistenceCheckerPath(app_id));
  const InstallSettings settings = ParseInstallSettings(install_settings);

  // The installer is waited for, possibly for minutes, so it runs on a runner that allows
  // blocking. state_update is copied to the task and to the reply, as both report states, while
  // the callback goes only to the reply, which runs back on this sequence.
  base::CreateSequenceTaskRunner(
      base::TaskAttributes()
          .MayBlock()
          .WithBaseSyncPrimitives()
          .WithShutdownBehaviour(base::TaskShutdownBehaviour::kSkipOnShutdown))
      ->PostTaskAndReplyWithResult(
          Here("RunInstaller"),
          base::BindOnce(&RunOfflineInstaller, app_info, installer_path,
                         install_args, install_data, state_update),
          base::BindOnce(&UpdateServiceImplImpl::OnOfflineInstallerDone,
                         base::SharedRef<UpdateServiceImplImpl>(this), app_info,
                         settings, state_update, language, new_install,
                         std::move(callback)));
}

void UpdateServiceImplImpl::OnOfflineInstallerDone(
    const AppInfo& app_info,
    InstallSettings settings,
    StateChangeCallback state_update,
    const std::string& language,
    bool new_install,
    Callback callback,
    const InstallerRunResult& result) {
  const std::string& app_id = app_info.app_id;
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
  const bool succeeded = result.error_category == ErrorCategory::kNone;
  UpdateState state;
  state.app_id = app_id;
  state.state = succeeded ? UpdateState::State::kUpdated
                          : UpdateState::State::kUpdateError;

  // The default given is an invalid version, so IsValid tells whether the installer registered
  // anything. What it registered outranks the settings: with "1.0" in the settings and 1.1
  // registered, 1.1 is stored and also sent in the ping.
  const base::Version registered_version =
      ReadRegisteredAppVersion(app_info.scope, app_id, base::Version());
  if (registered_version.IsValid()) {
    VLOG(1) << app_id << " registered_version " << registered_version
            << " overrides the original installer_version "
            << settings.installer_version;
    settings.installer_version = registered_version;
  }
  // Success with a known version stores it. If that fails to hold, a new application loses its
  // registration, even after a successful installer that left no version anywhere, while one known
  // before keeps its old version.
  if (succeeded && settings.installer_version.IsValid()) {
    persisted_data->SetProductVersion(app_id, settings.installer_version);
  } else if (new_install) {
    persisted_data->RemoveApp(app_id);
  }
  // Saved before the listener runs, so a caller that acts on the final state, or ends the process,
  // finds the outcome on disk or on its way there.
  config_->GetPrefService()->CommitPendingWrite();

  state.error_category = result.error_category;
  state.error_code = result.error_code;
  state.extra_code1 = result.extra_code1;
  state.installer_text = result.installer_text;
  state.installer_cmd_line = result.installer_cmd_line;
  if (state.installer_text.empty()) {
    state.installer_text =
        ErrorToText(static_cast<int>(state.error_category), state.error_code,
                    state.extra_code1, language, LastSessionId(*config_));
  }
  state_update.Run(state);
  VLOG(1) << app_id << " installation completed: " << state.error_code;

  // No ping is sent while the agreement is still required; the install itself is not affected. The
  // ping's answer is ignored, and the caller's callback below does not wait for it.
  if (!persisted_data->GetEulaRequired()) {
    update_client::CrxComponent component;
    component.app_id = app_id;
    component.ap = app_info.ap;
    component.brand = app_info.brand;
    component.lang = language;
    component.version = settings.installer_version;
    component.install_source =
        settings.install_source.empty() ? "offline" : settings.install_source;
    component.requires_network_encryption = false;
    update_client::PingEventParams ping;
    ping.event_type = 2;  // install
    // 1 for success and 0 for failure. A failed install is reported too, and the error fields are
    // what distinguish one failure from another.
    ping.result = succeeded ? 1 : 0;
    ping.error_category = static_cast<int32_t>(result.error_category);
    ping.error_code = result.error_code;
    ping.extra_code1 = result.extra_code1;
    update_client_->SendPing(
        component, ping,
        base::BindOnce([](update_client::UpdateClientError) {}));
  }
  std::move(callback).Run(succeeded ? Result::kSuccess
                                    : Result::kInstallFailed);
}

void UpdateServiceImplImpl::FerrowSetPrefs(
    base::Value prefs,
    base::OnceCallback<void(int)> callback) {
  FERROW_VLOG(1) << "FerrowSetPrefs";
  // Anything but a dictionary changes nothing, and the answer below is 0 even then, as it is when
  // single preferences are refused. The status therefore does not tell the caller what was
  // applied.
  if (const base::Value::Dict* dict = prefs.GetIfDict()) {
    WalkPrefDictionary(
        *dict, std::nullopt,
        base::BindRepeating(
            [](Configurator* config, const std::string& path,
               const base::Value& value) {
              const std::string lower_path = base::ToLowerAscii(path);
              // Both lists only decide between storing, silence and a warning: a path on the allow
              // list is stored, one on the update-policy list is skipped without a log line, and
              // others are skipped with a warning. The remaining preferences are still handled.
              if (!PathInList(lower_path, FerrowSetPrefsAllowList())) {
                if (!PathInList(lower_path, FerrowSetPrefsUpdatePolicyList())) {
                  FERROW_LOG(WARNING)
                      << "Pref not in allowlist: " << lower_path;
                }
                return;
              }
              // Every allowed path is a dictionary preference and one key.
              const size_t dot = lower_path.find('.');
              // The split is at the first dot: "zel_policies.targetversionprefix{abc}" gives the
              // preference "zel_policies" and the key "targetversionprefix{abc}". A new entry on
              // the allow list has to contain a dot for this to work.
              const std::string pref_name = lower_path.substr(0, dot);
              const std::string key = lower_path.substr(dot + 1);
              {
                // The inner scope ends the update before the policy service is asked below, so
                // that it finds the finished change. A null value removes the key instead of
                // storing a null.
                prefs::ScopedDictPrefUpdate update(config->GetPrefService(),
                                                   pref_name);
                if (value.is_none()) {
                  update->Remove(key);
                } else {
                  update->Set(key, value.Clone());
                }
              }
              if (lower_path.rfind(kTargetVersionPrefixPath, 0) == 0) {
                // Lets the policy service's expiry bookkeeping see the new
                // prefix; the answer itself is not needed.
                config->GetPolicyService()->GetTargetVersionPrefix(
                    lower_path.substr(lower_path.find('{')));
              }
            },
            base::Unretained(config_.get())));
  }
  std::move(callback).Run(0);
}

void UpdateServiceImplImpl::FerrowSendLogMessages(
    base::Value messages,
    base::OnceCallback<void(int)> callback) {
  FERROW_VLOG(1) << "FerrowSendLogMessages";
  const base::Value::List* list =
      messages.is_list() ? &messages.GetList() : nullptr;
  // A value of another type is an error, while an empty list below is a success: there is nothing
  // to send, so it does not matter whether an exporter exists.
  if (!list) {
    std::move(callback).Run(kErrorInvalidLogMessages);
    return;
  }
  if (list->empty()) {
    std::move(callback).Run(0);
    return;
  }
  // The whole list is checked before anything is sent, so one malformed entry rejects all of it
  // and no part goes out. For a caller this means the list can be corrected and sent again without
  // duplicates.
  for (const base::Value& entry : *list) {
    if (!IsValidLogMessage(entry)) {
      std::move(callback).Run(kErrorInvalidLogMessages);
      return;
    }
  }
  UpdaterHelper* helper = GetUpdaterHelper();
  OtelLogRecordSink* exporter =
      helper ? helper->GetOtelLoggerHolder() : nullptr;
  // Either the helper or its exporter may be absent; both cases give the same status. The entries
  // were checked before, so a malformed list is reported as such even where nothing could be
  // exported.
  if (!exporter) {
    std::move(callback).Run(kErrorNoTelemetryExport);
    return;
  }
  exporter->EmitOtelLogRecords(*list);
  std::move(callback).Run(0);
}

void UpdateServiceImplImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  VLOG(1) << "GetUpdaterState";
  // The versions come from paths on disk, so they are collected on a runner that may block. The
  // persisted data is read in the reply, back on the calling sequence, so the times are those at
  // the moment of the answer.
  base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())
      ->PostTaskAndReplyWithResult(
          Here("GetUpdaterState"),
          base::BindOnce(&InstalledVersions, GetUpdaterScope()),
          base::BindOnce(
              [](base::SharedRef<UpdateServiceImplImpl> self,
                 base::OnceCallback<void(const UpdaterState&)> callback,
                 std::vector<std::string> versions) {
                base::SharedRef<PersistedData> persisted_data =
                    self->config_->GetUpdaterPersistedData();
                UpdaterState state;
                state.updater_version = kUpdaterVersion;
                state.installed_versions = std::move(versions);
                state.last_checked = persisted_data->GetLastChecked();
                state.last_started = persisted_data->GetLastStarted();
                std::move(callback).Run(state);
              },
              base::SharedRef<UpdateServiceImplImpl>(this),
              std::move(callback)));
}

void UpdateServiceImplImpl::GetPoliciesJson(
    base::OnceCallback<void(const std::string&)> callback) {
  VLOG(1) << "GetPoliciesJson";
  std::string json;
  // The last argument limits the nesting depth to 200. If writing fails, the string is cleared, so
  // the caller gets an empty text and not a half-written document.
  if (!base::JsonWriter::Write(
          base::Value(config_->GetPolicyService()->GetAllPolicies()),
          base::kJsonPrettyPrint | base::kJsonWriteIntegralDoublesAsIntegers,
          &json, 200)) {
    json.clear();
  }
  main_task_runner_->PostTask(Here("GetPoliciesJson"),
                              base::BindOnce(std::move(callback), json));
}

void UpdateServiceImplImpl::QueueTasks(std::vector<base::OnceClosure> tasks) {
  // Noted before the new tasks are added: a queue that already held something has a task running
  // or scheduled, and starting the front again would run two at once. Only a queue that was idle
  // needs a start here.
  const bool was_empty = tasks_.empty();
  for (base::OnceClosure& task : tasks) {
    tasks_.push_back(std::move(task));
  }
  if (was_empty && !tasks_.empty()) {
    StartFrontTask();
  }
}

void UpdateServiceImplImpl::StartFrontTask() {
  // The closure is moved out, but its slot stays at the front until TaskDone. That emptied slot
  // marks the queue as busy for QueueTasks. The configured delay applies before each task, not
  // just before the first.
  main_task_runner_->PostDelayedTask(
      Here("TaskStart"), std::move(tasks_.front()), config_->InitialDelay());
}

void UpdateServiceImplImpl::TaskDone() {
  // The finished task's slot must still be there, so each task may report its end once only. A
  // second report would remove the slot of a task still waiting or running, or fail this check on
  // an empty queue.
  CHECK(!tasks_.empty());
  tasks_.pop_front();
  if (!tasks_.empty()) {
    StartFrontTask();
  }
}

}  // namespace updater
