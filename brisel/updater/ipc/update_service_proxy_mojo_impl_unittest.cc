#include "brisel/updater/ipc/update_service_proxy_mojo_impl.h"

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/failed_server_start.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/started_processes.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/access_token.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/ipc/dialer.h"
#include "brisel/updater/ipc/local_server_activation.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/connector.h"
#include "mojo/public/cpp/bindings/test/message_mutator.h"
#include "mojo/public/cpp/bindings/test/validation_test_support.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, std::size(text));
  return text;
}

std::wstring ExeDir() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path);
  return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

std::wstring OwnUser() {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  return token ? token->User().ToSddlString().value_or(L"") : L"";
}

const CLSID* const kClasses[] = {
    &CLSID_UpdaterUserClass, &CLSID_UpdaterInternalUserClass,
    &CLSID_UpdaterSystemClass, &CLSID_UpdaterInternalSystemClass};

// The scope's update-service and internal classes registered under HKLM
// (Wine looks for classes there only), served by the test server as each
// case sets; the server is stopped and the classes removed afterwards.
class UpdateServiceProxyMojoImplTest : public testing::Test {
 protected:
  UpdateServiceProxyMojoImplTest() {
    mojo::test::InitIpcForTesting();
    const std::wstring token = std::to_wstring(::GetCurrentProcessId()) + L"." +
                               std::to_wstring(base::RandomUint64());
    quit_name_ = L"UpdateServiceProxyMojoImplTest.quit." + token;
    quit_ = ::CreateEventW(nullptr, TRUE, FALSE, quit_name_.c_str());
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    pid_dir_ = temp;
    pid_prefix_ = L"usp_mojo_test." + token + L".";
  }
  ~UpdateServiceProxyMojoImplTest() override {
    StopServers();
    Unregister();
    ::CloseHandle(quit_);
  }

  void Register(UpdaterScope scope,
                int delay_ms,
                const std::wstring& owner,
                const std::wstring& mode) {
    const bool system = scope == UpdaterScope::kSystem;
    for (const bool internal : {false, true}) {
      const std::wstring command =
          L"\"" + ExeDir() + L"update_service_test_server.exe\" " +
          (system ? L"system " : L"user ") +
          (internal ? L"internal " : L"update ") + L"\"" + pid_dir_ +
          pid_prefix_ + L"\" " + quit_name_ + L" " + std::to_wstring(delay_ms) +
          L" " + owner + L" " + mode;
      const CLSID& clsid = internal ? (system ? CLSID_UpdaterInternalSystemClass
                                              : CLSID_UpdaterInternalUserClass)
                                    : (system ? CLSID_UpdaterSystemClass
                                              : CLSID_UpdaterUserClass);
      const std::wstring key =
          L"Software\\Classes\\CLSID\\" + GuidText(clsid) + L"\\LocalServer32";
      base::win::RegistryKey server;
      ASSERT_EQ(server.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS),
                ERROR_SUCCESS);
      ASSERT_EQ(server.WriteValueString(L"", command), ERROR_SUCCESS);
    }
    // The maker's server in a process of its own, started here: the IPC
    // core keeps one connection between two processes.
    std::wstring maker = L"\"" + ExeDir() +
                         L"update_service_test_server.exe\" " +
                         (system ? L"system " : L"user ") + L"maker \"" +
                         pid_dir_ + pid_prefix_ + L"\" " + quit_name_ + L" " +
                         std::to_wstring(delay_ms) + L" " + owner + L" " + mode;
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(base::test::CreateProcessWithRetry(
        L"update_service_proxy_mojo_impl_unittest", maker, 0, info));
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    // Started here, once: Wine starts a server for each of two concurrent
    // first activations, where Windows starts one for both.
    for (const bool internal : {false, true}) {
      const CLSID& clsid = internal ? (system ? CLSID_UpdaterInternalSystemClass
                                              : CLSID_UpdaterInternalUserClass)
                                    : (system ? CLSID_UpdaterSystemClass
                                              : CLSID_UpdaterUserClass);
      // Through the clients' road, and kept so: these proxies are made and
      // dropped beside the dialer's (see CreateLocalServerInstance).
      Microsoft::WRL::ComPtr<IUnknown> object;
      // No server of this case gets the id of one this client has met.
      base::test::HoldIdsOfStartedProcesses();
      // Its local server was registered above.
      const HRESULT activated = base::test::ActivateOnceMoreAfterAFailedStart(
          internal ? "the internal class" : "the update-service class",
          [&] { return CreateLocalServerInstance(clsid, scope, &object); },
          [] { return true; });
      base::test::HoldIdsOfStartedProcesses();
      ASSERT_HRESULT_SUCCEEDED(activated)
          << "activating the " << (internal ? "internal" : "update-service")
          << " class";
      started_.push_back(KeepActivatedObject(std::move(object)));
    }
  }

  void Unregister() {
    base::win::RegistryKey classes(HKEY_LOCAL_MACHINE,
                                   L"Software\\Classes\\CLSID", KEY_ALL_ACCESS);
    for (const CLSID* clsid : kClasses)
      classes.DeleteKey(GuidText(*clsid).c_str(), true);
  }

  // Ends every server that COM started for this case and waits until they
  // have gone, so that no later case reaches one by its pipes' names.
  void StopServers() {
    // The servers the case's clients started, too, before they go.
    base::test::HoldIdsOfStartedProcesses();
    started_.clear();
    ::SetEvent(quit_);
    WIN32_FIND_DATAW found;
    const std::wstring pattern = pid_dir_ + pid_prefix_ + L"*";
    HANDLE find = ::FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE)
      return;
    std::vector<std::wstring> names;
    do {
      names.push_back(found.cFileName);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    for (const std::wstring& name : names) {
      const DWORD pid =
          static_cast<DWORD>(_wtoi(name.substr(pid_prefix_.size()).c_str()));
      if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        EXPECT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
        ::CloseHandle(process);
      }
      ::DeleteFileW((pid_dir_ + name).c_str());
    }
    ::ResetEvent(quit_);
  }

  // A reply that stores its result and counts towards WaitForReplies.
  template <typename T>
  UpdateServiceProxyImpl::Reply<T> Into(std::optional<RpcResult<T>>* out) {
    ++outstanding_;
    return base::BindOnce(
        [](UpdateServiceProxyMojoImplTest* test,
           std::optional<RpcResult<T>>* out, RpcResult<T> result) {
          EXPECT_FALSE(out->has_value()) << "answered twice";
          out->emplace(std::move(result));
          test->Replied();
        },
        base::Unretained(this), out);
  }
  UpdateServiceInternalProxyImpl::Callback Into(
      std::optional<std::optional<RpcError>>* out) {
    ++outstanding_;
    return base::BindOnce(
        [](UpdateServiceProxyMojoImplTest* test,
           std::optional<std::optional<RpcError>>* out,
           std::optional<RpcError> result) {
          EXPECT_FALSE(out->has_value()) << "answered twice";
          out->emplace(result);
          test->Replied();
        },
        base::Unretained(this), out);
  }
  UpdateService::StateChangeCallback States(std::vector<UpdateState>* out) {
    return base::BindRepeating(
        [](std::vector<UpdateState>* out, const UpdateState& state) {
          out->push_back(state);
        },
        out);
  }

  void Replied() {
    if (--outstanding_ == 0 && loop_)
      loop_->Quit();
  }
  void WaitForReplies() {
    base::RunLoop loop;
    loop_ = &loop;
    if (outstanding_ > 0)
      loop.Run();
    loop_ = nullptr;
  }

  base::SharedRef<UpdateServiceProxyMojoImpl> Client(
      UpdaterScope scope,
      base::TimeDelta timeout = base::Seconds(60)) {
    return base::MakeSharedRef<UpdateServiceProxyMojoImpl>(scope, timeout);
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_{
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta};
  std::wstring quit_name_;
  HANDLE quit_ = nullptr;
  base::win::ComApartmentScope apartment_{
      base::win::ComApartmentScope::Apartment::kMultiThreaded};
  std::vector<Microsoft::WRL::ComPtr<IUnknown>> started_;
  std::wstring pid_dir_;
  std::wstring pid_prefix_;
  int outstanding_ = 0;
  base::RunLoop* loop_ = nullptr;
};

// An internal call the server finished, and one that failed with `error`.
std::optional<std::optional<RpcError>> Finished() {
  return std::optional<std::optional<RpcError>>(std::in_place);
}
std::optional<std::optional<RpcError>> Failed(RpcError error) {
  return std::optional<std::optional<RpcError>>(std::in_place, error);
}

UpdateService::StateChangeCallback NoStates() {
  return base::BindRepeating([](const UpdateState&) {});
}

template <typename T>
bool IsDisconnect(const std::optional<RpcResult<T>>& result) {
  return result && !result->has_value() &&
         result->error() == kErrorIpcDisconnect;
}

RegistrationRequest Registration() {
  RegistrationRequest request;
  request.app_id = "{APP}";
  request.install_id = "id7";
  return request;
}

// Every call made before the server's pipe exists waits in the client's
// pipe and is answered once the dial has fused it, after pauses of 0, 200,
// 400 ms and so on.
TEST_F(UpdateServiceProxyMojoImplTest, CallsQueuedBeforeTheFuseAreAnswered) {
  for (const int delay_ms : {0, 700}) {
    SCOPED_TRACE(delay_ms);
    Register(UpdaterScope::kUser, delay_ms, L"-", L"normal");
    auto client = Client(UpdaterScope::kUser);
    auto internal = base::MakeSharedRef<UpdateServiceInternalProxyMojoImpl>(
        UpdaterScope::kUser);
    std::optional<RpcResult<base::Version>> version;
    std::optional<RpcResult<int>> policies, registered, periodic, prefs, logs;
    std::optional<RpcResult<std::vector<AppState>>> states;
    std::optional<RpcResult<UpdaterState>> updater_state;
    std::optional<RpcResult<std::string>> json;
    std::optional<std::optional<RpcError>> run, hello;
    client->GetVersion(Into(&version));
    client->FetchPolicies(UpdateService::kFetchReasonPeriodicTasks,
                          Into(&policies));
    client->RegisterApp(Registration(), Into(&registered));
    client->GetAppStates(Into(&states));
    client->RunPeriodicTasks(Into(&periodic));
    client->CancelInstalls("{APP}");
    client->GetUpdaterState(Into(&updater_state));
    client->GetPoliciesJson(Into(&json));
    base::Value::Dict dict;
    dict.Set("a", 1);
    dict.Set("b", "x");
    client->FerrowSetPrefs(std::move(dict), Into(&prefs));
    base::Value::List list;
    list.Append(base::Value::Dict());
    client->FerrowSendLogMessages(std::move(list), {}, Into(&logs));
    internal->Run(Into(&run));
    internal->Hello(Into(&hello));
    WaitForReplies();

    ASSERT_TRUE(version && version->has_value());
    EXPECT_EQ(version->value(), base::Version("1.2.3.4"));
    ASSERT_TRUE(policies && policies->has_value());
    EXPECT_EQ(policies->value(), 1018);
    ASSERT_TRUE(registered && registered->has_value());
    EXPECT_EQ(registered->value(), 0);
    ASSERT_TRUE(states && states->has_value());
    ASSERT_EQ(states->value().size(), 2u);
    EXPECT_EQ(states->value()[0].app_id, "{A}");
    EXPECT_EQ(states->value()[0].version, "1.0");
    EXPECT_EQ(states->value()[1].cohort, std::optional<std::string>("c"));
    ASSERT_TRUE(periodic && periodic->has_value());
    EXPECT_EQ(periodic->value(), 0);
    ASSERT_TRUE(updater_state && updater_state->has_value());
    EXPECT_EQ(updater_state->value().updater_version, "9.8.7");
    EXPECT_EQ(updater_state->value().installed_versions,
              (std::vector<std::string>{"9.8.7", "9.8.6"}));
    ASSERT_TRUE(json && json->has_value());
    EXPECT_EQ(json->value(), "{\"p\":1}");
    ASSERT_TRUE(prefs && prefs->has_value());
    EXPECT_EQ(prefs->value(), 2);
    ASSERT_TRUE(logs && logs->has_value());
    EXPECT_EQ(logs->value(), 101);
    EXPECT_EQ(run, Finished());
    EXPECT_EQ(hello, Finished());
    client = nullptr;
    internal = nullptr;
    StopServers();
  }
}

// Each long call sees the server's states, then one completion.
TEST_F(UpdateServiceProxyMojoImplTest, LongCallsReportStatesThenOneResult) {
  Register(UpdaterScope::kUser, 0, L"-", L"normal");
  auto client = Client(UpdaterScope::kUser);
  struct Call {
    std::vector<UpdateState> states;
    std::optional<RpcResult<Result>> result;
  };
  Call update, check, all, install, installer;
  // Sent with the check-only flag clear and the empty language present.
  client->Update("{U}", "index", UpdateService::Priority::kBackground,
                 UpdateService::PolicySameVersionUpdate::kNotAllowed, "",
                 States(&update.states), Into(&update.result));
  client->CheckForUpdate("{C}", UpdateService::Priority::kForeground,
                         UpdateService::PolicySameVersionUpdate::kAllowed, "fr",
                         States(&check.states), Into(&check.result));
  client->UpdateAll(States(&all.states), Into(&all.result));
  client->Install(Registration(), "data", "index",
                  UpdateService::Priority::kForeground, "de",
                  States(&install.states), Into(&install.result));
  client->RunInstaller("{R}", base::FilePath(L"C:\\setup.exe"), "args", "data",
                       "settings", "en", States(&installer.states),
                       Into(&installer.result));
  WaitForReplies();
  // A round trip more, for a second completion to show.
  std::optional<RpcResult<base::Version>> version;
  client->GetVersion(Into(&version));
  WaitForReplies();

  const struct {
    const Call& call;
    const char* app_id;
    Result result;
  } kExpected[] = {
      {update, "{U}", Result::kUpdateCanceled},
      {check, "{C}", Result::kUpdateInProgress},
      {all, "{ALL}", Result::kSuccess},
      {install, "{APP}", Result::kSuccess},
      {installer, "{R}", Result::kInstallFailed},
  };
  for (const auto& expected : kExpected) {
    SCOPED_TRACE(expected.app_id);
    ASSERT_TRUE(expected.call.result && expected.call.result->has_value());
    EXPECT_EQ(expected.call.result->value(), expected.result);
    ASSERT_EQ(expected.call.states.size(), 2u);
    EXPECT_EQ(expected.call.states[0].app_id, expected.app_id);
    EXPECT_EQ(expected.call.states[0].install_progress, 30);
    EXPECT_EQ(expected.call.states[1].install_progress, 60);
    EXPECT_EQ(expected.call.states[1].state, UpdateState::State::kDownloading);
  }
}

// In both scopes a pipe whose owner is neither LocalSystem nor the
// Administrators (nor, in the user scope, this user) is refused, and every
// call answers the disconnection; in the system scope so is a server process
// that does not run as the system's account (LocalSystem, which the test
// server stands in for when its user is made the system's).
TEST_F(UpdateServiceProxyMojoImplTest, PipeOwnersByScope) {
  const struct {
    UpdaterScope scope;
    std::wstring owner;
    bool server_is_system;
    bool served;
  } kCases[] = {
      {UpdaterScope::kUser, OwnUser(), false, true},
      {UpdaterScope::kUser, L"LS", false, false},
      {UpdaterScope::kSystem, L"BA", true, true},
      {UpdaterScope::kSystem, OwnUser(), true, false},
      {UpdaterScope::kSystem, L"BA", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.scope) << " "
                 << std::string(c.owner.begin(), c.owner.end()) << " "
                 << c.server_is_system);
    if (c.server_is_system) {
      std::optional<base::win::AccessToken> token =
          base::win::AccessToken::FromCurrentProcess();
      ASSERT_TRUE(token);
      SetSystemServerUserForTesting(token->User());
    }
    Register(c.scope, 0, c.owner, L"normal");
    auto client = Client(c.scope);
    auto internal =
        base::MakeSharedRef<UpdateServiceInternalProxyMojoImpl>(c.scope);
    std::optional<RpcResult<base::Version>> version;
    std::optional<RpcResult<int>> prefs;
    std::optional<std::optional<RpcError>> hello;
    client->GetVersion(Into(&version));
    client->FerrowSetPrefs(base::Value::Dict(), Into(&prefs));
    internal->Hello(Into(&hello));
    WaitForReplies();
    if (c.served) {
      EXPECT_TRUE(version && version->has_value());
      EXPECT_TRUE(prefs && prefs->has_value());
      EXPECT_EQ(hello, Finished());
    } else {
      EXPECT_TRUE(IsDisconnect(version));
      EXPECT_TRUE(IsDisconnect(prefs));
      EXPECT_EQ(hello, Failed(kErrorIpcDisconnect));
    }
    SetSystemServerUserForTesting(std::nullopt);
    client = nullptr;
    internal = nullptr;
    StopServers();
    Unregister();
  }
}

// A dial that fails answers every call on the link with the disconnection;
// the next call dials again.
TEST_F(UpdateServiceProxyMojoImplTest,
       AFailedDialAnswersAndTheNextCallRedials) {
  auto client = Client(UpdaterScope::kUser);
  auto internal = base::MakeSharedRef<UpdateServiceInternalProxyMojoImpl>(
      UpdaterScope::kUser);
  std::optional<RpcResult<base::Version>> version;
  std::optional<RpcResult<Result>> update;
  std::optional<RpcResult<int>> logs;
  std::optional<std::optional<RpcError>> run;
  client->GetVersion(Into(&version));
  client->UpdateAll(NoStates(), Into(&update));
  client->FerrowSendLogMessages(base::Value::List(), {}, Into(&logs));
  internal->Run(Into(&run));
  WaitForReplies();
  EXPECT_TRUE(IsDisconnect(version));
  EXPECT_TRUE(IsDisconnect(update));
  EXPECT_TRUE(IsDisconnect(logs));
  EXPECT_EQ(run, Failed(kErrorIpcDisconnect));

  Register(UpdaterScope::kUser, 0, L"-", L"bad-version");
  version.reset();
  run.reset();
  client->GetVersion(Into(&version));
  internal->Run(Into(&run));
  WaitForReplies();
  // A text that is no version is still a value.
  ASSERT_TRUE(version && version->has_value());
  EXPECT_FALSE(version->value().IsValid());
  EXPECT_EQ(run, Finished());
}

// A server that leaves GetVersion unanswered loses the update-service link
// after the timeout: every call pending on it answers the disconnection,
// while the maker link goes on.
TEST_F(UpdateServiceProxyMojoImplTest, UnansweredGetVersionDropsOnlyItsLink) {
  Register(UpdaterScope::kUser, 0, L"-", L"hang");
  auto client = Client(UpdaterScope::kUser, base::Seconds(2));
  std::optional<RpcResult<int>> periodic, logs;
  std::optional<RpcResult<base::Version>> version;
  client->RunPeriodicTasks(Into(&periodic));
  // Answered by the server only once the update-service client has gone.
  client->FerrowSendLogMessages(base::Value::List(), {}, Into(&logs));
  client->GetVersion(Into(&version));
  WaitForReplies();
  EXPECT_TRUE(IsDisconnect(version));
  EXPECT_TRUE(IsDisconnect(periodic));
  ASSERT_TRUE(logs && logs->has_value());
  EXPECT_EQ(logs->value(), 200);

  // The next call dials anew.
  std::optional<RpcResult<UpdaterState>> state;
  client->GetUpdaterState(Into(&state));
  WaitForReplies();
  ASSERT_TRUE(state && state->has_value());
  EXPECT_EQ(state->value().updater_version, "9.8.7");
}

// A server that ends during a call: the call and the calls behind it answer
// the disconnection; COM starts a new server for the next call.
TEST_F(UpdateServiceProxyMojoImplTest, AServerThatExitsMidCallAnswers) {
  Register(UpdaterScope::kUser, 0, L"-", L"exit-on-install");
  auto client = Client(UpdaterScope::kUser);
  std::vector<UpdateState> states;
  std::optional<RpcResult<Result>> install;
  std::optional<RpcResult<std::vector<AppState>>> apps;
  client->Install(Registration(), "", "", UpdateService::Priority::kForeground,
                  "", States(&states), Into(&install));
  client->GetAppStates(Into(&apps));
  WaitForReplies();
  EXPECT_TRUE(IsDisconnect(install));
  EXPECT_TRUE(IsDisconnect(apps));
  EXPECT_TRUE(states.empty());

  std::optional<RpcResult<base::Version>> version;
  client->GetVersion(Into(&version));
  WaitForReplies();
  ASSERT_TRUE(version && version->has_value());
  EXPECT_EQ(version->value(), base::Version("1.2.3.4"));
}

// Releasing the client answers what it still had pending.
TEST_F(UpdateServiceProxyMojoImplTest, ReleasingTheClientAnswersPendingCalls) {
  auto client = Client(UpdaterScope::kUser);
  std::optional<RpcResult<std::string>> json;
  std::optional<RpcResult<Result>> check;
  client->GetPoliciesJson(Into(&json));
  client->CheckForUpdate("{C}", UpdateService::Priority::kBackground,
                         UpdateService::PolicySameVersionUpdate::kNotAllowed,
                         "", NoStates(), Into(&check));
  client = nullptr;
  WaitForReplies();
  EXPECT_TRUE(IsDisconnect(json));
  EXPECT_TRUE(IsDisconnect(check));
}

// Sends `bytes` and then a GetVersion probe on a connection of its own to
// the scope's update-service server, and tells what the server did: it
// answered the probe (it went on serving this connection) or it closed the
// connection (it refused the message).
enum class Verdict {
  kServed,
  kRefused,
  kNoConnection,
  kNoVerdict,
  kDialUnanswered
};

std::ostream& operator<<(std::ostream& out, Verdict verdict) {
  switch (verdict) {
    case Verdict::kServed:
      return out << "served";
    case Verdict::kRefused:
      return out << "refused";
    case Verdict::kNoConnection:
      return out << "no connection (the dial failed)";
    case Verdict::kNoVerdict:
      return out << "no verdict (neither answered nor closed)";
    case Verdict::kDialUnanswered:
      return out << "the dial never answered";
  }
  return out << "verdict " << static_cast<int>(verdict);
}

class ProbeSink : public mojo::MessageSink {
 public:
  static constexpr uint64_t kProbeId = 0x5eed5eed;
  explicit ProbeSink(base::OnceClosure answered)
      : answered_(std::move(answered)) {}
  bool PrefersSerialized() override { return true; }
  bool Accept(mojo::Message* message) override {
    if (message->has_flag(mojo::kMessageIsResponse) &&
        message->request_id() == kProbeId && answered_) {
      std::move(answered_).Run();
    }
    return true;
  }

 private:
  base::OnceClosure answered_;
};

Verdict SendOnce(UpdaterScope scope, const std::vector<uint8_t>& bytes) {
  // Outlives this call when the dial answers after the guard below.
  struct Dial {
    bool answered = false;
    std::optional<mojo::PlatformChannelEndpoint> endpoint;
    base::RepeatingClosure quit;
  };
  auto dial = std::make_shared<Dial>();
  base::RunLoop dialed;
  dial->quit = dialed.MakeQuitCallback();
  ConnectMojo(
      scope, /*is_internal=*/false, base::Time::Now() + base::Seconds(60),
      BindPostTask(base::CurrentSequencedTaskRunner(),
                   base::BindOnce(
                       [](std::shared_ptr<Dial> dial,
                          std::optional<mojo::PlatformChannelEndpoint> endpoint,
                          Microsoft::WRL::ComPtr<IUnknown>) {
                         dial->answered = true;
                         dial->endpoint = std::move(endpoint);
                         dial->quit.Run();
                       },
                       dial)));
  // The dial checks its deadline only between tries: a try whose activation
  // blocks is caught here instead, once past that deadline.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, dialed.MakeQuitCallback(), base::Seconds(90));
  dialed.Run();
  if (!dial->answered)
    return Verdict::kDialUnanswered;
  std::optional<mojo::PlatformChannelEndpoint> endpoint =
      std::move(dial->endpoint);
  if (!endpoint)
    return Verdict::kNoConnection;
  mojo::PeerConnection connection;
  const mojo::MojoHandle pipe = connection.Connect(std::move(*endpoint));
  if (!pipe)
    return Verdict::kNoConnection;
  Verdict verdict = Verdict::kNoVerdict;
  base::RunLoop loop;
  ProbeSink sink(base::BindOnce(
      [](Verdict* verdict, base::RunLoop* loop) {
        *verdict = Verdict::kServed;
        loop->Quit();
      },
      &verdict, &loop));
  mojo::Connector connector(pipe,
                            mojo::Connector::SendMode::kSingleThreadedSend);
  connector.SetIncomingReceiver(&sink);
  connector.SetErrorHandler(base::BindOnce(
      [](Verdict* verdict, base::RunLoop* loop) {
        if (*verdict == Verdict::kNoVerdict)
          *verdict = Verdict::kRefused;
        loop->Quit();
      },
      &verdict, &loop));
  connector.StartReceiving(base::CurrentSequencedTaskRunner());
  mojo::Message damaged = mojo::test::MessageFromBytes(bytes);
  connector.Accept(&damaged);
  mojo::Message probe =
      mojom::BuildEmptyRequest(mojom::update_service_ordinals::kGetVersion);
  probe.set_request_id(ProbeSink::kProbeId);
  connector.Accept(&probe);
  // Only a server that neither answers nor closes reaches this guard.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, loop.MakeQuitCallback(), base::Seconds(60));
  loop.Run();
  connector.CloseMessagePipe();
  return verdict;
}

// Seeded damaged copies of valid requests, each sent by this process to the
// named server of a server child: each gets a verdict, and the server goes
// on serving a well-behaved client afterwards.
TEST_F(UpdateServiceProxyMojoImplTest,
       DamagedRequestsGetAVerdictFromTheServer) {
  Register(UpdaterScope::kUser, 0, L"-", L"normal");
  RegistrationRequest registration = Registration();
  registration.brand_path = base::FilePath(L"C:\\b");
  registration.cohort_hint = "h";
  std::vector<mojo::Message> seeds;
  for (const uint32_t ordinal : {mojom::update_service_ordinals::kGetVersion,
                                 mojom::update_service_ordinals::kGetAppStates})
    seeds.push_back(mojom::BuildEmptyRequest(ordinal));
  seeds.push_back(mojom::BuildFetchPoliciesRequest(22));
  seeds.push_back(mojom::BuildRegisterAppRequest(registration));
  seeds.push_back(mojom::BuildCancelInstallsRequest("{A}"));
  seeds.push_back(mojom::BuildCheckForUpdateRequest(
      "{A}", UpdateService::Priority::kForeground,
      UpdateService::PolicySameVersionUpdate::kAllowed, "fr"));
  seeds.push_back(mojom::BuildInstallRequest(
      registration, "d", "i", UpdateService::Priority::kBackground, "de"));
  constexpr int kMutationsPerSeed = 24;
  int served = 0;
  int refused = 0;
  std::mt19937 random(4343);
  // When a send fails, how long it took and how far into the case it began
  // tell a server that stalled from one that merely ran slowly.
  const base::TimeTicks began = base::TimeTicks::Now();
  for (size_t s = 0; s < seeds.size(); ++s) {
    const std::vector<uint8_t> seed(
        seeds[s].data(), seeds[s].data() + seeds[s].data_num_bytes());
    // The undamaged seed is served.
    ASSERT_EQ(SendOnce(UpdaterScope::kUser, seed), Verdict::kServed) << s;
    for (int i = 0; i < kMutationsPerSeed; ++i) {
      SCOPED_TRACE(testing::Message() << "seed " << s << " #" << i);
      const std::vector<uint8_t> damaged = mojo::test::Mutate(seed, random);
      const base::TimeTicks sent = base::TimeTicks::Now();
      const Verdict verdict = SendOnce(UpdaterScope::kUser, damaged);

      ASSERT_TRUE(verdict == Verdict::kServed || verdict == Verdict::kRefused)
          << verdict << " after " << (base::TimeTicks::Now() - sent).InSeconds()
          << " s, sent " << (sent - began).InSeconds() << " s into the case";
      (verdict == Verdict::kServed ? served : refused) += 1;
    }
  }
  EXPECT_GT(served, 0);
  EXPECT_GT(refused, 0);

  auto client = Client(UpdaterScope::kUser);
  std::optional<RpcResult<base::Version>> version;
  client->GetVersion(Into(&version));
  WaitForReplies();
  ASSERT_TRUE(version && version->has_value());
  EXPECT_EQ(version->value(), base::Version("1.2.3.4"));
}

}  // namespace
}  // namespace updater
