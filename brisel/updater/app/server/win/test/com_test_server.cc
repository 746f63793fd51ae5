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
// A server that fails its client at one point (the clients' time-outs):
// --stall=POINT holds the call there until the server is told to quit, and
// --die=POINT ends the process there, once the case's die event is set.
// The points: "activation" (no class object is registered), "hello" and
// "report" (Install after its first report). (The class answers GetVersion
// itself: the in-process proxy/stubs' test server stalls or dies there.)
// --prepare-ms=N makes Install prepare for N ms before its first report,
// then install unless CancelInstalls named the application meanwhile,
// reporting a download --reports=K times (at most 9) --report-every-ms=M
// apart. It appends what it was asked and did ("install ID", "cancel ID",
// "canceled ID", "installed ID", and "hello" for the internal service) to
// the case's record.
// --case=KEY names the case's events and record, so that the command line
// stays short (Wine reads at most MAX_PATH characters of a class's
// LocalServer32): the server quits when the event "ComTestServer-KEY-quit"
// is set, dies at its point once "ComTestServer-KEY-die" is set (at once
// without a case), and records in "ComTestServer-KEY.txt" of the temp
// directory. A case's server serves until that quit event, also once its
// count falls to 0: a client that gave up a call while COM still waited
// for a server to serve (the program tests' short limits) has that
// activation go on, and it may take the next server of the class, and
// make and release an object, just while another client activates it;
// a server that ended then would fail the live client's activation.
// The scripted service answers so that the client can see what reached it:
// each state report and result carries the call's arguments. Applications
// whose id starts with "legacy-" are for the polling clients of the legacy
// objects: each operation sends its first state and then waits until
// CancelInstalls names the application, so that the client sees every
// state in turn.
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/path_registry.h"
#include "base/functional/bind.h"
#include "base/json/json_writer.h"
#include "base/logging.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/threading/platform_thread_for_testing.h"
#include "base/time/time.h"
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

// The switch's value, empty when absent.
std::string Switch(const char* name) {
  return base::CommandLine::Current()->GetSwitchValueASCII(name);
}

int IntSwitch(const char* name) {
  int value = 0;
  return base::StringToInt(Switch(name), &value) ? value : 0;
}

bool StallsAt(std::string_view point) {
  return Switch("stall") == point;
}

// The name of the case's `what`, empty without a case.
std::wstring CaseName(const wchar_t* what) {
  const std::wstring key =
      base::CommandLine::Current()->GetSwitchValueWide("case");
  return key.empty() ? key : L"ComTestServer-" + key + what;
}

// Ends the process at `point` when asked to die there.
void MaybeDieAt(std::string_view point) {
  if (Switch("die") != point) {
    return;
  }
  const std::wstring event = CaseName(L"-die");
  if (!event.empty()) {
    HANDLE handle = ::OpenEventW(SYNCHRONIZE, FALSE, event.c_str());
    // Bounded: a test that failed never leaves the server waiting.
    if (handle) {
      ::WaitForSingleObject(handle, 60 * 1000);
    }
  }
  // A process that dies takes its class objects with it on Windows; Wine
  // keeps them, and refuses every later activation of the classes. So they
  // are revoked first: the calls and references in flight die as they would.
  UnregisterClassObjects();
  ::TerminateProcess(::GetCurrentProcess(), 7);
}

void RecordCase(const std::string& line) {
  const std::wstring name = CaseName(L".txt");
  base::FilePath temp;
  if (name.empty() || !base::PathRegistry::Get(base::TempDirectory, &temp)) {
    return;
  }
  const std::string text = line + "\n";
  base::File file(temp.Append(name),
                  base::File::kOpenAlways | base::File::kAppend);
  CHECK(file.IsValid());
  CHECK_EQ(file.WriteAtCurrentPos(text.data(), static_cast<int>(text.size())),
           static_cast<int>(text.size()));
}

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
    if (Switch("die") == "report" || StallsAt("report") ||
        base::CommandLine::Current()->HasSwitch("prepare-ms")) {
      InstallAsScripted(registration.app_id, std::move(state_update),
                        std::move(callback));
      return;
    }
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
    canceled_.push_back(app_id);
    RecordCase("cancel " + app_id);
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

  // The install of the failure switches: a report, then the failure; or a
  // preparation, then the install unless it was canceled.
  void InstallAsScripted(const std::string& app_id,
                         StateChangeCallback state_update,
                         Callback callback) {
    RecordCase("install " + app_id);
    if (Switch("die") == "report" || StallsAt("report")) {
      state_update.Run(
          MakeState(app_id, State::kCheckingForUpdates, -1, -1, "checking"));
      base::CurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce([] { MaybeDieAt("report"); }));
      stalled_.push_back(base::BindOnce([](StateChangeCallback, Callback) {},
                                        std::move(state_update),
                                        std::move(callback)));
      return;
    }
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE,
        base::BindOnce(&ScriptedUpdateService::Prepared,
                       base::SharedRef<ScriptedUpdateService>(this), app_id,
                       std::move(state_update), std::move(callback),
                       IntSwitch("reports")),
        base::Milliseconds(IntSwitch("prepare-ms")));
  }

  void Prepared(const std::string& app_id,
                StateChangeCallback state_update,
                Callback callback,
                int reports_left) {
    if (std::find(canceled_.begin(), canceled_.end(), app_id) !=
        canceled_.end()) {
      RecordCase("canceled " + app_id);
      std::move(callback).Run(Result::kUpdateCanceled);
      return;
    }
    if (reports_left > 0) {
      // Each at a new percentage (of at most 9 reports), as the server
      // passes on only changes.
      state_update.Run(MakeState(app_id, State::kDownloading,
                                 100 - 10 * reports_left, 100, ""));
      base::CurrentSequencedTaskRunner()->PostDelayedTask(
          FROM_HERE,
          base::BindOnce(&ScriptedUpdateService::Prepared,
                         base::SharedRef<ScriptedUpdateService>(this), app_id,
                         std::move(state_update), std::move(callback),
                         reports_left - 1),
          base::Milliseconds(IntSwitch("report-every-ms")));
      return;
    }
    RecordCase("installed " + app_id);
    state_update.Run(MakeState(app_id, State::kUpdated, -1, -1, "installed"));
    std::move(callback).Run(Result::kSuccess);
  }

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
  std::vector<std::string> canceled_;
  std::map<std::string, base::OnceClosure> held_;
  // The callbacks of the calls stalled on purpose, never run.
  std::vector<base::OnceClosure> stalled_;
};

class ScriptedInternalService : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { std::move(callback).Run(); }
  void Hello(base::OnceClosure callback) override {
    RecordCase("hello");
    MaybeDieAt("hello");
    if (StallsAt("hello")) {
      stalled_.push_back(std::move(callback));
      return;
    }
    std::move(callback).Run();
  }

 private:
  ~ScriptedInternalService() override = default;

  std::vector<base::OnceClosure> stalled_;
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
  // Nobody joins the watcher: it ends with the process.
  base::PlatformThreadHandle watcher;
  CHECK(base::test::StartThread(
      [handles, main, quit] {
        ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                 handles.data(), FALSE, INFINITE);
        main->PostTask(FROM_HERE, quit);
      },
      &watcher));
  base::PlatformThread::Detach(watcher);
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
    // The release hook: stop when no object, task or lock remains, unless
    // the server lives as long as its case.
    auto main = executor.task_runner();
    const bool until_quit = command_line.HasSwitch("case");
    ComServerModule::Get().SetReleaseHook(base::BindRepeating(
        [](base::SharedRef<base::SingleThreadTaskRunner> main,
           base::RepeatingClosure quit, bool until_quit) {
          if (until_quit) {
            return;
          }
          VLOG(2) << "Stop"
                  << ": COM server is shutting down.";
          const HRESULT hr = UnregisterClassObjects();
          if (FAILED(hr)) {
            LOG(ERROR) << "UnregisterObjects failed; hr: " << std::hex << hr;
          }
          main->PostTask(FROM_HERE, quit);
        },
        main, run_loop.MakeQuitCallback(), until_quit));
    MaybeDieAt("activation");
    // A server that started but never serves: its clients' activation
    // waits until they give up.
    const HRESULT hr = StallsAt("activation")
                           ? S_OK
                           : RegisterClassObjectGroup(
                                 command_line.GetSwitchValueWide("group"));
    if (FAILED(hr)) {
      return static_cast<int>(hr);
    }
    WatchForQuit(command_line.HasSwitch("case")
                     ? CaseName(L"-quit")
                     : command_line.GetSwitchValueWide("quit-event"),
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
