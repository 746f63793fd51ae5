// The COM server of the COM server's tests, started by COM (or by a test)
// as a local server: it registers one class-object group and serves a
// scripted update service and internal service through the real COM
// classes, until its COM server count falls to 0.
//   com_test_server.exe [--system] --group=ActiveSystem
//       [--no-service] [--ready-event=NAME] [--stopped-event=NAME]
//       [--log-file=PATH] [--quit-event=NAME] [--watch-process=PID]
//       [--prefs-dir=PATH] [--maker-record=PATH] [--call-record=PATH]
// --quit-event stops it when the event is set, --watch-process when that
// process ends: the tests' means to end a server that stays up.
// --prefs-dir gives the server a configurator over preferences in PATH, as
// the legacy objects read them (persisted data, policies); its update URL
// leads nowhere.
// --maker-record appends one line of compact JSON to PATH for each maker
// call that reaches the service: what a client sent in several calls can
// then be read back whole.
// --call-record appends a line for each call of an operation that takes an
// application or the maker's values to reach the service: the operation's
// name and the application id (for the maker's calls, their size), so that
// a test can tell that a refused call did nothing.
// The scripted service answers so that the client can see what reached it:
// each state report and result carries the call's arguments. Applications
// whose id starts with "legacy-" are for the polling clients of the legacy
// objects: each operation sends its first state and then waits until
// CancelInstalls names the application, so that the client sees every
// state in turn.
#include <windows.h>

#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/test/com_test_server.h"
#include "brisel/updater/app/server/win/test/test_app_server.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/update_service.h"
#include "brisel/updater/update_service_internal.h"
#include "brisel/updater/updater_scope.h"
#include "url/url.h"

namespace updater::test {
namespace {

UpdateState MakeState(const std::string& app_id,
                      UpdateState::State state,
                      int64_t downloaded,
                      int64_t total,
                      std::string text) {
  UpdateState update_state;
  update_state.app_id = app_id;
  update_state.state = state;
  update_state.downloaded_bytes = downloaded;
  update_state.total_bytes = total;
  update_state.installer_text = std::move(text);
  return update_state;
}

std::string Describe(UpdateService::Priority priority,
                     UpdateService::PolicySameVersionUpdate policy,
                     const std::string& language) {
  return "priority=" + std::to_string(static_cast<int>(priority)) +
         " same_version=" + std::to_string(static_cast<int>(policy)) +
         " language=" + language;
}

class ScriptedUpdateService : public UpdateService {
 public:
  void GetVersion(
      base::OnceCallback<void(const base::Version&)> callback) override {
    std::move(callback).Run(base::Version("1.0"));
  }
  // The reply carries the reason it was given.
  void FetchPolicies(int reason,
                     base::OnceCallback<void(int)> callback) override {
    std::move(callback).Run(reason);
  }
  void RegisterApp(const RegistrationRequest& request,
                   base::OnceCallback<void(int)> callback) override {
    RecordCall("RegisterApp " + request.app_id);
    AppState state;
    state.app_id = request.app_id;
    state.version = request.version;
    state.ap = request.ap;
    state.brand_code = request.brand_code;
    state.brand_path = request.brand_path;
    state.ecp = request.existence_checker_path;
    registered_.push_back(state);
    std::move(callback).Run(0);
  }
  void GetAppStates(base::OnceCallback<void(const std::vector<AppState>&)>
                        callback) override {
    std::move(callback).Run(registered_);
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    std::move(callback).Run();
  }
  // Checking, then a download reported at 10, 10, 10 and 20 percent, an
  // install at 20 percent, then the result.
  void CheckForUpdate(const std::string& app_id,
                      Priority priority,
                      PolicySameVersionUpdate policy,
                      const std::string& language,
                      StateChangeCallback state_update,
                      Callback callback) override {
    RecordCall("CheckForUpdate " + app_id);
    if (app_id.starts_with("legacy-")) {
      // "legacy-none" finds nothing, any other finds version 2.0.1.
      const bool none = app_id == "legacy-none";
      HoldLegacy(app_id, State::kCheckingForUpdates,
                 none ? State::kNoUpdate : State::kUpdateAvailable,
                 std::move(state_update), std::move(callback));
      return;
    }
    const std::string text = app_id == "report-cancels"
                                 ? "canceled=" + last_canceled_
                                 : Describe(priority, policy, language);
    state_update.Run(MakeState(app_id, UpdateState::State::kCheckingForUpdates,
                               -1, -1, text));
    for (const int64_t downloaded : {10, 10, 10, 20}) {
      state_update.Run(MakeState(app_id, UpdateState::State::kDownloading,
                                 downloaded, 100, text));
    }
    state_update.Run(
        MakeState(app_id, UpdateState::State::kInstalling, 20, 100, text));
    std::move(callback).Run(Result::kSuccess);
  }
  void Update(const std::string& app_id,
              const std::string& install_data_index,
              Priority priority,
              PolicySameVersionUpdate policy,
              const std::string& language,
              StateChangeCallback state_update,
              Callback callback) override {
    RecordCall("Update " + app_id);
    if (app_id.starts_with("legacy-")) {
      HoldLegacy(app_id, State::kInstalling, State::kUpdated,
                 std::move(state_update), std::move(callback));
      return;
    }
    state_update.Run(MakeState(
        app_id, UpdateState::State::kUpdated, -1, -1,
        Describe(priority, policy, language) + " index=" + install_data_index));
    std::move(callback).Run(Result::kUpdateCanceled);
  }
  // A state that the COM caller must not see.
  void UpdateAll(StateChangeCallback state_update, Callback callback) override {
    state_update.Run(MakeState("all", UpdateState::State::kUpdated, -1, -1,
                               "not for the observer"));
    std::move(callback).Run(Result::kAppNotFound);
  }
  void Install(const RegistrationRequest& registration,
               const std::string& client_install_data,
               const std::string& install_data_index,
               Priority priority,
               const std::string& language,
               StateChangeCallback state_update,
               Callback callback) override {
    RecordCall("Install " + registration.app_id);
    state_update.Run(MakeState(
        registration.app_id, UpdateState::State::kInstalling, -1, -1,
        Describe(priority, PolicySameVersionUpdate::kNotAllowed, language) +
            " version=" + registration.version +
            " install_id=" + registration.install_id.value_or("<none>") +
            " data=" + client_install_data + " index=" + install_data_index));
    std::move(callback).Run(Result::kInstallFailed);
  }
  void CancelInstalls(const std::string& app_id) override {
    RecordCall("CancelInstalls " + app_id);
    last_canceled_ = app_id;
    if (auto held = held_.extract(app_id)) {
      std::move(held.mapped()).Run();
    }
  }
  void RunInstaller(const std::string& app_id,
                    const base::FilePath& installer_path,
                    const std::string& install_args,
                    const std::string& install_data,
                    const std::string& install_settings,
                    const std::string& language,
                    StateChangeCallback state_update,
                    Callback callback) override {
    RecordCall("RunInstaller " + app_id);
    UpdateState state = MakeState(
        app_id, UpdateState::State::kInstalling, -1, -1,
        "args=" + install_args + " data=" + install_data +
            " settings=" + install_settings + " language=" + language);
    state.installer_cmd_line = base::ConvertWideToUTF8(installer_path.value());
    state.next_version = "2.0.1";
    state_update.Run(state);
    std::move(callback).Run(Result::kSuccess);
  }
  // The maker's calls answer with the size of what reached the service.
  void FerrowSetPrefs(base::Value prefs,
                      base::OnceCallback<void(int)> callback) override {
    RecordCall("FerrowSetPrefs " + std::to_string(prefs.is_dict()
                                                      ? prefs.GetDict().size()
                                                      : size_t{0}));
    Record(prefs);
    std::move(callback).Run(
        prefs.is_dict() ? static_cast<int>(prefs.GetDict().size()) : -2);
  }
  void FerrowSendLogMessages(base::Value messages,
                             base::OnceCallback<void(int)> callback) override {
    RecordCall("FerrowSendLogMessages " +
               std::to_string(messages.is_list() ? messages.GetList().size()
                                                 : size_t{0}));
    Record(messages);
    std::move(callback).Run(
        messages.is_list() ? static_cast<int>(messages.GetList().size()) : -2);
  }
  void GetUpdaterState(
      base::OnceCallback<void(const UpdaterState&)> callback) override {
    std::move(callback).Run(UpdaterState());
  }
  void GetPoliciesJson(
      base::OnceCallback<void(const std::string&)> callback) override {
    std::move(callback).Run("{}");
  }

 private:
  ~ScriptedUpdateService() override = default;

  // Calls arrive one at a time on the main sequence.
  static void AppendLine(const char* record_switch, const std::string& text) {
    const std::wstring path =
        base::CommandLine::Current()->GetSwitchValueWide(record_switch);
    if (path.empty()) {
      return;
    }
    const std::string line = text + "\n";
    base::File file(base::FilePath(path),
                    base::File::kOpenAlways | base::File::kAppend);
    CHECK(file.IsValid());
    CHECK_EQ(file.WriteAtCurrentPos(line.data(), static_cast<int>(line.size())),
             static_cast<int>(line.size()));
  }
  static void Record(const base::Value& value) {
    if (!base::CommandLine::Current()->HasSwitch("maker-record")) {
      return;
    }
    const std::optional<std::string> json = base::WriteJson(value);
    CHECK(json) << "a maker value that cannot be written back";
    AppendLine("maker-record", *json);
  }
  static void RecordCall(const std::string& call) {
    AppendLine("call-record", call);
  }

  using State = UpdateState::State;

  // Reports `first` now; `then` with version 2.0.1 and success when the
  // application's installs are canceled.
  void HoldLegacy(const std::string& app_id,
                  State first,
                  State then,
                  StateChangeCallback state_update,
                  Callback callback) {
    state_update.Run(MakeState(app_id, first, -1, -1, ""));
    held_[app_id] = base::BindOnce(
        [](std::string app_id, State then, StateChangeCallback state_update,
           Callback callback) {
          UpdateState state = MakeState(app_id, then, 100, 100, "done");
          state.next_version = "2.0.1";
          state_update.Run(state);
          std::move(callback).Run(Result::kSuccess);
        },
        app_id, then, std::move(state_update), std::move(callback));
  }

  std::vector<AppState> registered_;
  std::string last_canceled_;
  std::map<std::string, base::OnceClosure> held_;
};

class ScriptedInternalService : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { std::move(callback).Run(); }
  void Hello(base::OnceClosure callback) override { std::move(callback).Run(); }

 private:
  ~ScriptedInternalService() override = default;
};

void SignalEvent(const std::wstring& name) {
  if (name.empty()) {
    return;
  }
  HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event) {
    ::SetEvent(event);
    ::CloseHandle(event);
  }
}

// Quits the main loop when the named event is set or the process ends.
void WatchForQuit(const std::wstring& quit_event,
                  const std::wstring& process_id,
                  base::SharedRef<base::SingleThreadTaskRunner> main,
                  base::RepeatingClosure quit) {
  std::vector<HANDLE> handles;
  if (!quit_event.empty()) {
    if (HANDLE event = ::OpenEventW(SYNCHRONIZE, FALSE, quit_event.c_str())) {
      handles.push_back(event);
    }
  }
  if (!process_id.empty()) {
    const DWORD pid =
        static_cast<DWORD>(std::wcstoul(process_id.c_str(), nullptr, 10));
    if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
      handles.push_back(process);
    }
  }
  if (handles.empty()) {
    return;
  }
  std::thread([handles, main, quit] {
    ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                             FALSE, INFINITE);
    main->PostTask(FROM_HERE, quit);
  }).detach();
}

}  // namespace

int RunComTestServer() {
  base::CommandLine::Init(0, nullptr);
  const base::CommandLine& command_line = *base::CommandLine::Current();
  // COM starts the server without a console: a log file is the only way to
  // see what it did.
  if (command_line.HasSwitch("log-file")) {
    logging::LogSettings settings;
    settings.log_file_path = command_line.GetSwitchValueWide("log-file");
    settings.append_to_log = true;
    logging::InitLogging(settings);
  }
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  base::ThreadPool::Create("ComTestServer");
  base::ThreadPoolStartParams params(4);
  params.worker_environment =
      base::ThreadPoolStartParams::WorkerEnvironment::kComMta;
  base::ThreadPool::Get()->Start(params);
  int exit_code = 0;
  {
    base::SingleThreadTaskExecutor executor;
    base::RunLoop run_loop;
    TestAppServer& server = TestAppServer::Get();
    server.SetMainSequence(executor.task_runner());
    if (command_line.HasSwitch("prefs-dir")) {
      base::SharedRef<UpdaterPrefs> prefs = CreateTestPrefs(
          base::FilePath(command_line.GetSwitchValueWide("prefs-dir")));
      if (!prefs) {
        return 2;
      }
      ExternalConstantsOverrides overrides;
      overrides.update_urls =
          std::vector<url::Url>{url::Url("http://127.0.0.1:9/")};
      server.SetConfigurator(CreateTestConfigurator(
          std::move(prefs), std::move(overrides), GetUpdaterScope()));
    }
    if (!command_line.HasSwitch("no-service")) {
      server.Serve(base::MakeSharedRef<ScriptedUpdateService>(),
                   base::MakeSharedRef<ScriptedInternalService>());
    }
    const std::wstring stopped_event =
        command_line.GetSwitchValueWide("stopped-event");
    // The release hook: stop when no object, task or lock remains.
    auto main = executor.task_runner();
    ComServerModule::Get().SetReleaseHook(base::BindRepeating(
        [](base::SharedRef<base::SingleThreadTaskRunner> main,
           base::RepeatingClosure quit) {
          VLOG(2) << "Stop"
                  << ": COM server is shutting down.";
          const HRESULT hr = UnregisterClassObjects();
          if (FAILED(hr)) {
            LOG(ERROR) << "UnregisterObjects failed; hr: " << std::hex << hr;
          }
          main->PostTask(FROM_HERE, quit);
        },
        main, run_loop.MakeQuitCallback()));
    const HRESULT hr =
        RegisterClassObjectGroup(command_line.GetSwitchValueWide("group"));
    if (FAILED(hr)) {
      return static_cast<int>(hr);
    }
    WatchForQuit(command_line.GetSwitchValueWide("quit-event"),
                 command_line.GetSwitchValueWide("watch-process"), main,
                 run_loop.MakeQuitCallback());
    SignalEvent(command_line.GetSwitchValueWide("ready-event"));
    run_loop.Run();
    // A server asked to quit still holds its class objects.
    UnregisterClassObjects();
    server.Serve(nullptr, nullptr);
    server.SetConfigurator(nullptr);
    SignalEvent(stopped_event);
  }
  base::ThreadPool::Get()->Shutdown();
  return exit_code;
}

}  // namespace updater::test
