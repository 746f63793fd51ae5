#include "brisel/updater/app/update_service_impl_impl.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/strings/string_util.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/app/handle_inconsistent_apps_task.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/configurator.h"
#include "brisel/updater/configuration/ferrow_set_prefs_allow_list.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/util.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/scoped_user_pref_update.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace updater {
namespace {

// The status of a log-message list with a malformed entry.
constexpr int kErrorInvalidLogMessages = 74101;
// The status when no telemetry export takes the messages.
constexpr int kErrorNoTelemetryExport = -1;

constexpr char kTargetVersionPrefixPath[] = "zel_policies.targetversionprefix{";

base::Location Here(const char* function) {
  return base::Location(function, __FILE__, __LINE__);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         base::StartsWith(a, b, base::CompareCase::kInsensitiveAscii);
}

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

}  // namespace

UpdateServiceImplImpl::UpdateServiceImplImpl(
    base::SharedRef<Configurator> config)
    : config_(std::move(config)),
      main_task_runner_(base::CurrentSequencedTaskRunner()),
      update_client_(update_client::UpdateClientFactory(config_)) {}

UpdateServiceImplImpl::~UpdateServiceImplImpl() {
  config_->GetPrefService()->FlushLossyWrites();
}

void UpdateServiceImplImpl::GetVersion(
    base::OnceCallback<void(const base::Version&)> callback) {
  VLOG(1) << "GetVersion";
  main_task_runner_->PostTask(
      Here("GetVersion"),
      base::BindOnce(std::move(callback), base::Version(kUpdaterVersion)));
}

void UpdateServiceImplImpl::FetchPolicies(
    int reason,
    base::OnceCallback<void(int)> callback) {
  VLOG(1) << "FetchPolicies";
  if (GetUpdaterScope() == UpdaterScope::kUser) {
    VLOG(2) << "Policy fetch skipped for user updater.";
    std::move(callback).Run(0);
    return;
  }
  // Without the companion registered, the over-the-air install of the
  // companion comes first once it is built; until then the fetch follows
  // directly.
  FetchPoliciesFromPolicyService(reason, std::move(callback));
}

void UpdateServiceImplImpl::FetchPoliciesFromPolicyService(
    int reason,
    base::OnceCallback<void(int)> callback) {
  // The policy service has no cloud-policy fetcher yet, so there is nothing
  // to refresh: the fetch completes, as a fetch with nothing new would.
  VLOG(2) << "No cloud policy fetcher; fetch reason " << reason
          << " has nothing to refresh.";
  main_task_runner_->PostTask(Here("FetchPolicies"),
                              base::BindOnce(std::move(callback), 0));
}

void UpdateServiceImplImpl::RegisterApp(
    const RegistrationRequest& request,
    base::OnceCallback<void(int)> callback) {
  VLOG(1) << "RegisterApp";
  if (!IsValidAppId(request.app_id)) {
    VLOG(1) << "Refusing to register an invalid app ID: " << request.app_id;
    base::CurrentSequencedTaskRunner()->PostTask(
        Here("RegisterApp"), base::BindOnce(std::move(callback), 1));
    return;
  }
  base::SharedRef<PersistedData> persisted_data =
      config_->GetUpdaterPersistedData();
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
  main_task_runner_->PostTask(
      Here("GetAppStatesImpl"),
      base::BindOnce(std::move(callback), std::move(states)));
}

void UpdateServiceImplImpl::RunPeriodicTasks(base::OnceClosure callback) {
  VLOG(1) << "RunPeriodicTasks";
  LOG(WARNING) << "The periodic tasks are not built yet; nothing runs.";
  main_task_runner_->PostTask(Here("RunPeriodicTasks"), std::move(callback));
}

void UpdateServiceImplImpl::RefuseUnbuiltOperation(const char* operation,
                                                   Callback callback) {
  LOG(WARNING) << operation << " is not built yet.";
  main_task_runner_->PostTask(
      Here(operation), base::BindOnce(std::move(callback),
                                      UpdateService::Result::kServiceFailed));
}

void UpdateServiceImplImpl::CheckForUpdate(const std::string&,
                                           Priority,
                                           PolicySameVersionUpdate,
                                           const std::string&,
                                           StateChangeCallback,
                                           Callback callback) {
  VLOG(1) << "CheckForUpdate";
  RefuseUnbuiltOperation("CheckForUpdate", std::move(callback));
}

void UpdateServiceImplImpl::Update(const std::string&,
                                   const std::string&,
                                   Priority,
                                   PolicySameVersionUpdate,
                                   const std::string&,
                                   StateChangeCallback,
                                   Callback callback) {
  VLOG(1) << "Update";
  RefuseUnbuiltOperation("Update", std::move(callback));
}

void UpdateServiceImplImpl::UpdateAll(StateChangeCallback, Callback callback) {
  VLOG(1) << "UpdateAll";
  RefuseUnbuiltOperation("UpdateAll", std::move(callback));
}

void UpdateServiceImplImpl::Install(const RegistrationRequest&,
                                    const std::string&,
                                    const std::string&,
                                    Priority,
                                    const std::string&,
                                    StateChangeCallback,
                                    Callback callback) {
  VLOG(1) << "Install";
  RefuseUnbuiltOperation("Install", std::move(callback));
}

void UpdateServiceImplImpl::CancelInstalls(const std::string& app_id) {
  VLOG(1) << "CancelInstalls: " << app_id;
  const auto it = cancellation_callbacks_.find(app_id);
  if (it == cancellation_callbacks_.end()) {
    return;
  }
  for (const base::RepeatingClosure& cancel : it->second) {
    cancel.Run();
  }
}

void UpdateServiceImplImpl::RunInstaller(const std::string&,
                                         const base::FilePath&,
                                         const std::string&,
                                         const std::string&,
                                         const std::string&,
                                         const std::string&,
                                         StateChangeCallback,
                                         Callback callback) {
  VLOG(1) << "RunInstaller";
  RefuseUnbuiltOperation("RunInstaller", std::move(callback));
}

void UpdateServiceImplImpl::FerrowSetPrefs(
    base::Value prefs,
    base::OnceCallback<void(int)> callback) {
  FERROW_VLOG(1) << "FerrowSetPrefs";
  if (const base::Value::Dict* dict = prefs.GetIfDict()) {
    WalkPrefDictionary(
        *dict, std::nullopt,
        base::BindRepeating(
            [](Configurator* config, const std::string& path,
               const base::Value& value) {
              const std::string lower_path = base::ToLowerAscii(path);
              if (!PathInList(lower_path, FerrowSetPrefsAllowList())) {
                if (!PathInList(lower_path, FerrowSetPrefsUpdatePolicyList())) {
                  FERROW_LOG(WARNING)
                      << "Pref not in allowlist: " << lower_path;
                }
                return;
              }
              // Every allowed path is a dictionary preference and one key.
              const size_t dot = lower_path.find('.');
              const std::string pref_name = lower_path.substr(0, dot);
              const std::string key = lower_path.substr(dot + 1);
              {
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
  if (!list) {
    std::move(callback).Run(kErrorInvalidLogMessages);
    return;
  }
  if (list->empty()) {
    std::move(callback).Run(0);
    return;
  }
  for (const base::Value& entry : *list) {
    if (!IsValidLogMessage(entry)) {
      std::move(callback).Run(kErrorInvalidLogMessages);
      return;
    }
  }
  UpdaterHelper* helper = GetUpdaterHelper();
  std::move(callback).Run(helper && helper->EmitOtelLogRecords(list->Clone())
                              ? 0
                              : kErrorNoTelemetryExport);
}

void UpdateServiceImplImpl::GetUpdaterState(
    base::OnceCallback<void(const UpdaterState&)> callback) {
  VLOG(1) << "GetUpdaterState";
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
  const bool was_empty = tasks_.empty();
  for (base::OnceClosure& task : tasks) {
    tasks_.push_back(std::move(task));
  }
  if (was_empty && !tasks_.empty()) {
    StartFrontTask();
  }
}

void UpdateServiceImplImpl::StartFrontTask() {
  main_task_runner_->PostDelayedTask(
      Here("TaskStart"), std::move(tasks_.front()), config_->InitialDelay());
}

void UpdateServiceImplImpl::TaskDone() {
  CHECK(!tasks_.empty());
  tasks_.pop_front();
  if (!tasks_.empty()) {
    StartFrontTask();
  }
}

}  // namespace updater
