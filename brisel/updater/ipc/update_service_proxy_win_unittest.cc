// The COM clients against the real COM server out of process: COM starts
// the COM server's test program (com_test_server.exe, copied beside this
// test with the updater program's type libraries and the test proxy/stub
// DLL) from HKLM entries, and its classes serve a scripted update service
// whose states and results carry what reached it.
#include "brisel/updater/ipc/update_service_proxy_win.h"

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/ipc/update_service_internal_proxy_win.h"
#include "brisel/updater/ipc/update_service_proxy.h"
#include "brisel/updater/ipc/updater_callback.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;
using Result = UpdateService::Result;

std::wstring TestDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  const std::wstring file(path);
  return file.substr(0, file.find_last_of(L'\\') + 1);
}

// The server also ends with this process, so that none outlives a failed
// test.
std::wstring ServerCommandLine(const std::wstring& switches) {
  return L"\"" + TestDirectory() + L"com_test_server.exe\" --watch-process=" +
         std::to_wstring(::GetCurrentProcessId()) + L" " + switches;
}

// A named manual-reset event with a name of this process and instance.
class NamedEvent {
 public:
  explicit NamedEvent(const std::wstring& purpose)
      : name_(L"ComClientsTest-" + purpose + L"-" +
              std::to_wstring(::GetCurrentProcessId()) + L"-" +
              std::to_wstring(++instances_)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, name_.c_str())) {
    CHECK(event_);
  }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
  ~NamedEvent() { ::CloseHandle(event_); }
  const std::wstring& name() const { return name_; }
  bool Wait() { return ::WaitForSingleObject(event_, 60000) == WAIT_OBJECT_0; }
  void Set() { ::SetEvent(event_); }

 private:
  static inline int instances_ = 0;
  const std::wstring name_;
  HANDLE event_;
};

// HKLM entries for activation and marshalling, removed with the holder.
class Registration {
 public:
  Registration() = default;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() {
    for (const std::wstring& key : keys_)
      ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key.c_str());
    for (const std::wstring& key : keys_)
      ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  }

  void Class(const CLSID& clsid, const std::wstring& command_line) {
    const std::wstring key =
        L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
    keys_.push_back(key);
    Write(key + L"\\LocalServer32", L"", command_line);
  }

  // Marshalled by the type library `index` of the updater program, or under
  // Wine, whose type-library marshaller cannot carry LPWSTR parameters, for
  // the interfaces of updater_idl by the proxy/stub DLL that widl made of
  // the same IDL.
  void Interface(const IID& iid, const std::wstring& index, bool proxy_dll) {
    const std::wstring id = StringFromGuid(iid);
    const std::wstring interface_key = L"Software\\Classes\\Interface\\" + id;
    const std::wstring typelib_key = L"Software\\Classes\\TypeLib\\" + id;
    keys_.push_back(interface_key);
    keys_.push_back(typelib_key);
    Write(interface_key, L"", id);
    Write(interface_key + L"\\TypeLib", L"", id);
    Write(interface_key + L"\\TypeLib", L"Version", L"1.0");
    Write(typelib_key + L"\\1.0\\0\\win64", L"",
          TestDirectory() + L"updater.exe\\" + index);
    if (!proxy_dll || !base::test::IsRunningUnderWine()) {
      Write(interface_key + L"\\ProxyStubClsid32", L"",
            L"{00020424-0000-0000-C000-000000000046}");
      return;
    }
    // The DLL's class id is the user-scope IUpdater id.
    const std::wstring proxy = StringFromGuid(IID_IUpdaterUser);
    const std::wstring class_key = L"Software\\Classes\\CLSID\\" + proxy;
    keys_.push_back(class_key);
    Write(class_key + L"\\InprocServer32", L"",
          TestDirectory() + L"updater_idl_test_proxy.dll");
    Write(class_key + L"\\InprocServer32", L"ThreadingModel", L"Both");
    Write(interface_key + L"\\ProxyStubClsid32", L"", proxy);
  }

 private:
  static void Write(const std::wstring& key,
                    const wchar_t* name,
                    const std::wstring& value) {
    base::win::RegistryKey entry;
    CHECK_EQ(entry.Create(HKEY_LOCAL_MACHINE, key.c_str(), KEY_ALL_ACCESS),
             ERROR_SUCCESS);
    CHECK_EQ(entry.WriteValueString(name, value), ERROR_SUCCESS);
  }

  std::vector<std::wstring> keys_;
};

// The interfaces of one scope that a client and its callbacks pass; a
// server that cannot pass IUpdater2 stands in for an older one.
void RegisterInterfaces(Registration& registration,
                        bool system,
                        bool updater2 = true) {
  if (updater2) {
    registration.Interface(system ? IID_IUpdater2System : IID_IUpdater2User,
                           system ? L"4" : L"1", /*proxy_dll=*/true);
  }
  const IID* updater_ids[] = {
      system ? &IID_IUpdaterSystem : &IID_IUpdaterUser,
      system ? &IID_IFerrowUpdaterSystem : &IID_IFerrowUpdaterUser,
      system ? &IID_IUpdaterObserverSystem : &IID_IUpdaterObserverUser,
      system ? &IID_IUpdaterCallbackSystem : &IID_IUpdaterCallbackUser,
      system ? &IID_IUpdateStateSystem : &IID_IUpdateStateUser,
      system ? &IID_ICompleteStatusSystem : &IID_ICompleteStatusUser,
      system ? &IID_IUpdaterAppStatesCallbackSystem
             : &IID_IUpdaterAppStatesCallbackUser,
  };
  for (const IID* iid : updater_ids)
    registration.Interface(*iid, system ? L"4" : L"1", /*proxy_dll=*/true);
  registration.Interface(
      system ? IID_IUpdaterAppStateSystem : IID_IUpdaterAppStateUser,
      system ? L"4" : L"1", /*proxy_dll=*/false);
  for (const IID* iid :
       {&IID_IUpdaterInternalSystem, &IID_IUpdaterInternalCallbackSystem}) {
    registration.Interface(*iid, L"5", /*proxy_dll=*/false);
  }
}

// A server that is still revoking its objects refuses for a moment.
HRESULT Activate(const CLSID& clsid, ComPtr<IUnknown>& object) {
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 50; ++attempt) {
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                            IID_PPV_ARGS(&object));
    if (hr != CO_E_SERVER_STOPPING &&
        hr != HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) &&
        hr != HRESULT_FROM_WIN32(RPC_S_CALL_FAILED)) {
      break;
    }
    ::Sleep(100);
  }
  return hr;
}

// Whether no process serves `clsid` any more, which has no class entry of
// this test's: a server of an earlier test program that is still ending
// would otherwise take this test's activations.
bool WaitUntilNotServed(const CLSID& clsid) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    ComPtr<IUnknown> object;
    if (::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                           IID_PPV_ARGS(&object)) == REGDB_E_CLASSNOTREG) {
      return true;
    }
    object.Reset();
    ::Sleep(100);
  }
  return false;
}

int CountLines(const base::test::ScopedLogCapture& capture,
               const std::string& prefix) {
  int n = 0;
  for (const auto& [severity, text] : capture.lines)
    n += text.rfind(prefix, 0) == 0;
  return n;
}

// The caller's side: a sequence of its own on this thread, and the pool
// whose workers run the clients' COM calls in the multithreaded apartment.
class CallerTest : public testing::Test {
 protected:
  // Runs `call` and waits for its one reply, which must come on this
  // thread; a call not answered within a minute fails the case (its reply,
  // should it come later, goes nowhere).
  template <typename T>
  RpcResult<T> Await(
      std::function<void(base::OnceCallback<void(RpcResult<T>)>)> call) {
    auto result = std::make_shared<std::optional<RpcResult<T>>>();
    base::RunLoop loop;
    call(base::BindOnce(
        [](std::shared_ptr<std::optional<RpcResult<T>>> out,
           base::RepeatingClosure quit, RpcResult<T> value) {
          EXPECT_EQ(::GetCurrentThreadId(), kCaller);
          EXPECT_FALSE(out->has_value()) << "answered twice";
          out->emplace(std::move(value));
          quit.Run();
        },
        result, loop.MakeQuitCallback()));
    base::CurrentSingleThreadTaskRunner()->PostDelayedTask(
        FROM_HERE, loop.MakeQuitCallback(), kReplyLimit);
    loop.Run();
    if (!result->has_value()) {
      ADD_FAILURE() << "the call was not answered within "
                    << kReplyLimit.InSeconds() << " s";
      return RpcResult<T>::Error(kErrorIpcDisconnect);
    }
    return std::move(**result);
  }

  static constexpr base::TimeDelta kReplyLimit = base::Seconds(60);

  // Records the states, each on this thread.
  UpdateService::StateChangeCallback Record() {
    return base::BindRepeating(
        [](std::vector<UpdateState>* states, const UpdateState& state) {
          EXPECT_EQ(::GetCurrentThreadId(), kCaller);
          states->push_back(state);
        },
        &states_);
  }

  static inline const DWORD kCaller = ::GetCurrentThreadId();
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_{
      4, base::ThreadPoolStartParams::WorkerEnvironment::kComMta};
  base::test::ScopedVerboseLogging verbose_;
  std::vector<UpdateState> states_;
};

// The system scope, whose classes COM finds under HKLM: one active server
// and one internal server for the suite, each held by a reference of the
// suite's own so that it does not stop between tests.
class SystemComClientsTest : public CallerTest {
 protected:
  static void SetUpTestSuite() {
    for (const CLSID* clsid :
         {&CLSID_UpdaterSystemClass, &CLSID_FerrowUpdaterSystemClass,
          &CLSID_UpdaterInternalSystemClass}) {
      ASSERT_TRUE(WaitUntilNotServed(*clsid));
    }
    registration_ = new Registration();
    quit_ = new NamedEvent(L"quit");
    active_stopped_ = new NamedEvent(L"active-stopped");
    internal_stopped_ = new NamedEvent(L"internal-stopped");
    const std::wstring active = ServerCommandLine(
        L"--system --group=ActiveSystem --quit-event=" + quit_->name() +
        L" --stopped-event=" + active_stopped_->name());
    registration_->Class(CLSID_UpdaterSystemClass, active);
    // The test server's maker class has no object to create.
    registration_->Class(CLSID_FerrowUpdaterSystemClass, active);
    registration_->Class(
        CLSID_UpdaterInternalSystemClass,
        ServerCommandLine(L"--system --group=InternalSystem --quit-event=" +
                          quit_->name() + L" --stopped-event=" +
                          internal_stopped_->name()));
    RegisterInterfaces(*registration_, /*system=*/true);
    held_active_ = new ComPtr<IUnknown>();
    held_internal_ = new ComPtr<IUnknown>();
    ASSERT_EQ(Activate(CLSID_UpdaterSystemClass, *held_active_), S_OK);
    ASSERT_EQ(Activate(CLSID_UpdaterInternalSystemClass, *held_internal_),
              S_OK);
  }

  static void TearDownTestSuite() {
    // A set-up that stopped early started no server.
    if (!registration_)
      return;
    delete held_active_;
    delete held_internal_;
    quit_->Set();
    EXPECT_TRUE(active_stopped_->Wait());
    EXPECT_TRUE(internal_stopped_->Wait());
    delete registration_;
    delete quit_;
    delete active_stopped_;
    delete internal_stopped_;
    registration_ = nullptr;
  }

  static inline Registration* registration_ = nullptr;
  static inline NamedEvent* quit_ = nullptr;
  static inline NamedEvent* active_stopped_ = nullptr;
  static inline NamedEvent* internal_stopped_ = nullptr;
  static inline ComPtr<IUnknown>* held_active_ = nullptr;
  static inline ComPtr<IUnknown>* held_internal_ = nullptr;

  const base::SharedRef<UpdateServiceProxyWinImpl> client_ =
      base::MakeSharedRef<UpdateServiceProxyWinImpl>(UpdaterScope::kSystem);
};

// Through IUpdater2 with the language: the server's states, converted and
// posted here in order, then its result.
TEST_F(SystemComClientsTest, ObservedCallsReportStatesThenTheirResult) {
  const std::string check_text = "priority=2 same_version=1 language=fr";
  const struct {
    const char* name;
    std::function<void(UpdateService::StateChangeCallback,
                       UpdateServiceProxyImpl::Reply<Result>)>
        call;
    Result result;
    std::vector<std::string> states;  // "state downloaded text" each
  } kCases[] = {
      {"CheckForUpdate",
       [this](auto states, auto reply) {
         client_->CheckForUpdate(
             "app-one", UpdateService::Priority::kForeground,
             UpdateService::PolicySameVersionUpdate::kAllowed, "fr", states,
             std::move(reply));
       },
       Result::kSuccess,
       {"2 -1 " + check_text, "4 10 " + check_text, "4 20 " + check_text,
        "5 20 " + check_text}},
      {"Update",
       [this](auto states, auto reply) {
         client_->Update("app-two", "index-1",
                         UpdateService::Priority::kBackground,
                         UpdateService::PolicySameVersionUpdate::kNotAllowed,
                         "de", states, std::move(reply));
       },
       Result::kUpdateCanceled,
       {"6 -1 priority=1 same_version=0 language=de index=index-1"}},
      {"UpdateAll",
       [this](auto states, auto reply) {
         client_->UpdateAll(states, std::move(reply));
       },
       Result::kAppNotFound,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    states_.clear();
    const RpcResult<Result> result =
        Await<Result>([&](auto reply) { c.call(Record(), std::move(reply)); });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result.value(), c.result);
    std::vector<std::string> seen;
    for (const UpdateState& state : states_) {
      seen.push_back(std::to_string(static_cast<int>(state.state)) + " " +
                     std::to_string(state.downloaded_bytes) + " " +
                     state.installer_text);
    }
    EXPECT_EQ(seen, c.states);
  }
}

// Several clients at once, each making observed calls one after the
// other: every call a new observer, every state report and completion a
// new server object, each read and let go by the client. Under Wine a
// release that is its process's last stub of an interface right after a
// call on it can leave that process's RPC waiting for good (the server's
// releases of the observers, the client's of the reports), and a later
// call then never completes. Every call completes, with all its states.
TEST_F(SystemComClientsTest, ManyObservedCallsInARowAllComplete) {
  struct Chain {
    explicit Chain(int calls) : calls(calls) {}
    void Next() {
      client->CheckForUpdate(
          "app-one", UpdateService::Priority::kForeground,
          UpdateService::PolicySameVersionUpdate::kAllowed, "fr",
          base::BindRepeating(
              [](Chain* chain, const UpdateState&) { ++chain->states; }, this),
          base::BindOnce(
              [](Chain* chain, RpcResult<Result> result) {
                if (!result.has_value() || result.value() != Result::kSuccess) {
                  ++chain->failed;
                }
                if (++chain->answered < chain->calls) {
                  chain->Next();
                }
              },
              this));
    }
    const int calls;
    const base::SharedRef<UpdateServiceProxyWinImpl> client =
        base::MakeSharedRef<UpdateServiceProxyWinImpl>(UpdaterScope::kSystem);
    int answered = 0;
    int states = 0;
    int failed = 0;
  };
  constexpr int kChains = 3;
  constexpr int kCalls = 40;
  // A chain whose call never ends is left for good: its reply may still
  // come after the case.
  std::vector<Chain*> chains;
  for (int i = 0; i < kChains; ++i) {
    chains.push_back(new Chain(kCalls));
    chains.back()->Next();
  }
  const bool all = base::test::RunUntil(
      [&] {
        return std::all_of(chains.begin(), chains.end(), [](Chain* chain) {
          return chain->answered == chain->calls;
        });
      },
      base::Minutes(2));
  for (Chain* chain : chains) {
    EXPECT_EQ(chain->answered, kCalls)
        << "calls answered within 2 minutes; the rest never completed";
    EXPECT_EQ(chain->failed, 0);
    // Checking, downloading 10 and 20, installing.
    EXPECT_EQ(chain->states, 4 * chain->answered);
  }
  if (all) {
    for (Chain* chain : chains) {
      delete chain;
    }
  }
}

// Under Wine the first connection marshals one stand-in of each callback
// interface of the scope and IUnknown, once for the process; on Windows
// nothing.
TEST_F(SystemComClientsTest, UnderWineTheCallbackInterfacesStayMarshalled) {
  const RpcResult<int> fetch = Await<int>([this](auto reply) {
    client_->FetchPolicies(UpdateService::kFetchReasonOnDemand,
                           std::move(reply));
  });
  ASSERT_TRUE(fetch.has_value());
  const ScopedTableStrongMarshal* const kept =
      KeepCallbackStubs(UpdaterScope::kSystem);
  if (!IsRunningUnderWine()) {
    EXPECT_EQ(kept, nullptr);
    return;
  }
  ASSERT_NE(kept, nullptr);
  for (size_t i = 0; i < kCallbackStubCount; ++i) {
    EXPECT_TRUE(kept[i].is_marshalled()) << i;
  }
  EXPECT_EQ(KeepCallbackStubs(UpdaterScope::kSystem), kept);
}

TEST_F(SystemComClientsTest, CallbackCallsAnswerTheServersNumber) {
  // COM carries no reason: the server fetches on demand.
  const RpcResult<int> fetch = Await<int>([this](auto reply) {
    client_->FetchPolicies(UpdateService::kFetchReasonOnDemand + 1,
                           std::move(reply));
  });
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch.value(), UpdateService::kFetchReasonOnDemand);
  const RpcResult<int> periodic = Await<int>(
      [this](auto reply) { client_->RunPeriodicTasks(std::move(reply)); });
  ASSERT_TRUE(periodic.has_value());
  EXPECT_EQ(periodic.value(), 0);
  const RpcResult<base::Version> version = Await<base::Version>(
      [this](auto reply) { client_->GetVersion(std::move(reply)); });
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version.value(), base::Version(kUpdaterVersion));
}

// The server verifies administrator-only callers; this test runs as one.
TEST_F(SystemComClientsTest, AdministratorOnlyCallsPassTheRegistration) {
  RegistrationRequest request;
  request.app_id = "app-three";
  request.brand_code = "BRND";
  request.ap = "ap-1";
  request.version = "1.02";
  request.install_id = "id-1";
  const RpcResult<Result> install = Await<Result>([&](auto reply) {
    client_->Install(request, "data", "idx",
                     UpdateService::Priority::kForeground, "en", Record(),
                     std::move(reply));
  });
  const RpcResult<int> registered = Await<int>(
      [&](auto reply) { client_->RegisterApp(request, std::move(reply)); });
  const RpcResult<std::vector<AppState>> apps = Await<std::vector<AppState>>(
      [&](auto reply) { client_->GetAppStates(std::move(reply)); });
  ASSERT_TRUE(apps.has_value());
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install.value(), Result::kInstallFailed);
  ASSERT_EQ(states_.size(), 1u);
  EXPECT_EQ(states_[0].installer_text,
            "priority=2 same_version=0 language=en version=1.2 "
            "install_id=id-1 data=data index=idx");
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered.value(), 0);
  bool found = false;
  for (const AppState& app : apps.value()) {
    found |= app.app_id == "app-three" && app.version == "1.2" &&
             app.ap == "ap-1" && app.brand_code == "BRND";
  }
  EXPECT_TRUE(found);
}

TEST_F(SystemComClientsTest, TextsThatAreNotUtf8AreAnsweredWithoutACall) {
  const std::string bad = "app\xff";
  RegistrationRequest request;
  request.app_id = bad;
  request.version = "1";
  const RpcResult<int> registered = Await<int>(
      [&](auto reply) { client_->RegisterApp(request, std::move(reply)); });
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered.value(), static_cast<int>(E_INVALIDARG));
  request.app_id = "app";
  const RpcResult<Result> install = Await<Result>([&](auto reply) {
    client_->Install(request, "", "", UpdateService::Priority::kForeground, bad,
                     Record(), std::move(reply));
  });
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(install.value(), Result::kServiceFailed);
  const RpcResult<Result> check = Await<Result>([&](auto reply) {
    client_->CheckForUpdate(bad, UpdateService::Priority::kForeground,
                            UpdateService::PolicySameVersionUpdate::kAllowed,
                            "", Record(), std::move(reply));
  });
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check.value(), Result::kServiceFailed);
  EXPECT_TRUE(states_.empty());
}

// Steps of one client run in order: the check reads what the cancel left.
TEST_F(SystemComClientsTest, CancelInstallsReachesTheServerBeforeLaterCalls) {
  client_->CancelInstalls("app-seven");
  const RpcResult<Result> check = Await<Result>([&](auto reply) {
    client_->CheckForUpdate("report-cancels",
                            UpdateService::Priority::kForeground,
                            UpdateService::PolicySameVersionUpdate::kAllowed,
                            "", Record(), std::move(reply));
  });
  ASSERT_TRUE(check.has_value());
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_[0].installer_text, "canceled=app-seven");
}

TEST_F(SystemComClientsTest, OnlyMojoCarriesTheUpdaterStateAndPolicies) {
  base::test::ScopedLogCapture capture;
  const RpcResult<UpdaterState> state = Await<UpdaterState>(
      [&](auto reply) { client_->GetUpdaterState(std::move(reply)); });
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error(), E_NOTIMPL);
  const RpcResult<std::string> policies = Await<std::string>(
      [&](auto reply) { client_->GetPoliciesJson(std::move(reply)); });
  ASSERT_FALSE(policies.has_value());
  EXPECT_EQ(policies.error(), E_NOTIMPL);
  // The retrying proxy: three attempts, then an empty record.
  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(client_);
  std::optional<UpdaterState> fallback;
  base::RunLoop loop;
  proxy->GetUpdaterState(base::BindOnce(
      [](std::optional<UpdaterState>* out, base::RunLoop* loop,
         const UpdaterState& state) {
        *out = state;
        loop->Quit();
      },
      &fallback, &loop));
  loop.Run();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_TRUE(fallback->updater_version.empty());
  EXPECT_TRUE(fallback->installed_versions.empty());
  EXPECT_EQ(CountLines(capture, "GetUpdaterStateOnTaskRunner"), 1 + 3);
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 0);
}

// A class whose server cannot create the object: two activations 200 ms
// apart per attempt, the HRESULT as the transport error; the retrying
// proxy makes three attempts and answers 75035.
TEST_F(SystemComClientsTest, AMakerClassWithoutAnObjectFailsEachActivation) {
  base::test::ScopedLogCapture capture;
  base::Value::Dict prefs;
  prefs.Set("k", "v");
  const RpcResult<int> direct = Await<int>([&](auto reply) {
    client_->FerrowSetPrefs(prefs.Clone(), std::move(reply));
  });
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(FAILED(direct.error()));
  EXPECT_NE(direct.error(), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 2);

  auto proxy = base::MakeSharedRef<UpdateServiceProxy>(client_);
  std::optional<int> answer;
  base::RunLoop loop;
  proxy->FerrowSendLogMessages(
      base::Value(base::Value::List()),
      base::BindOnce(
          [](std::optional<int>* out, base::RunLoop* loop, int value) {
            *out = value;
            loop->Quit();
          },
          &answer, &loop));
  loop.Run();
  EXPECT_EQ(answer, kErrorIpcDisconnect);
  EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "), 2 + 6);
}

// The server lets go of the callback object when done: success, whatever
// result it sent; and the reply comes on the caller's sequence even when
// the proxy is gone before it.
TEST_F(SystemComClientsTest, InternalRunAndHelloAnswerOnceTheServerLetsGo) {
  for (const bool hello : {false, true}) {
    SCOPED_TRACE(hello ? "Hello" : "Run");
    std::optional<std::optional<RpcError>> answer;
    base::RunLoop loop;
    {
      auto internal = base::MakeSharedRef<UpdateServiceInternalProxyWinImpl>(
          UpdaterScope::kSystem);
      auto callback = base::BindOnce(
          [](std::optional<std::optional<RpcError>>* out, base::RunLoop* loop,
             std::optional<RpcError> error) {
            EXPECT_EQ(::GetCurrentThreadId(), kCaller);
            EXPECT_FALSE(out->has_value()) << "answered twice";
            out->emplace(error);
            loop->Quit();
          },
          &answer, &loop);
      if (hello)
        internal->Hello(std::move(callback));
      else
        internal->Run(std::move(callback));
    }
    loop.Run();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, std::nullopt);
  }
}

// The factory's internal service retries the transport: with the class
// not registered, three attempts of one activation each and no pause, then
// the caller's closure runs once; with the server there, one call.
TEST_F(SystemComClientsTest, TheInternalServiceOfTheFactoryRetries) {
  for (const UpdaterScope scope :
       {UpdaterScope::kUser, UpdaterScope::kSystem}) {
    const bool registered = scope == UpdaterScope::kSystem;
    SCOPED_TRACE(registered ? "registered" : "not registered");
    base::test::ScopedLogCapture capture;
    // Bounded: a run not answered fails the case, and its answer, should
    // it come later, finds its count still there.
    auto runs = std::make_shared<int>(0);
    base::RunLoop loop;
    CreateUpdateServiceInternalProxy(scope)->Run(base::BindOnce(
        [](std::shared_ptr<int> runs, base::RepeatingClosure quit) {
          EXPECT_EQ(::GetCurrentThreadId(), kCaller);
          ++*runs;
          quit.Run();
        },
        runs, loop.MakeQuitCallback()));
    base::CurrentSingleThreadTaskRunner()->PostDelayedTask(
        FROM_HERE, loop.MakeQuitCallback(), kReplyLimit);
    loop.Run();
    ASSERT_EQ(*runs, 1) << "the run was not answered within "
                        << kReplyLimit.InSeconds() << " s";
    EXPECT_EQ(CountLines(capture, "::CoCreateInstance failed: "),
              registered ? 0 : 3);
  }
}

// In the user scope (whose classes Wine does not activate from the
// registry, so the test starts the server): a client keeps the server it
// connected to, so once that server has gone every call fails on the
// transport.
class UserComClientsTest : public CallerTest {
 protected:
  void TearDown() override {
    if (!process_)
      return;
    quit_.Set();
    EXPECT_TRUE(stopped_.Wait());
    EXPECT_EQ(::WaitForSingleObject(process_, 60000), WAIT_OBJECT_0);
    ::CloseHandle(process_);
    process_ = nullptr;
  }

  // The running server's class objects serve; no class entry is needed.
  void StartServer(bool updater2) {
    ASSERT_TRUE(WaitUntilNotServed(CLSID_UpdaterUserClass));
    RegisterInterfaces(registration_, /*system=*/false, updater2);
    NamedEvent ready(L"user-ready");
    std::wstring command =
        ServerCommandLine(L"--group=ActiveUser --ready-event=" + ready.name() +
                          L" --stopped-event=" + stopped_.name() +
                          L" --quit-event=" + quit_.name());
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(base::test::CreateProcessWithRetry(
        L"update_service_proxy_win_unittest", command, 0, process));
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    ASSERT_TRUE(ready.Wait());
  }

  RpcResult<Result> Check(const std::string& language) {
    return Await<Result>([&](auto reply) {
      client_->CheckForUpdate("app-user", UpdateService::Priority::kBackground,
                              UpdateService::PolicySameVersionUpdate::kAllowed,
                              language, Record(), std::move(reply));
    });
  }

  Registration registration_;
  NamedEvent stopped_{L"user-stopped"};
  NamedEvent quit_{L"user-quit"};
  HANDLE process_ = nullptr;
  const base::SharedRef<UpdateServiceProxyWinImpl> client_ =
      base::MakeSharedRef<UpdateServiceProxyWinImpl>(UpdaterScope::kUser);
};

TEST_F(UserComClientsTest, CallsAfterTheServerHasGoneFailOnTheTransport) {
  ASSERT_NO_FATAL_FAILURE(StartServer(/*updater2=*/true));
  const RpcResult<Result> served = Check("nl");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served.value(), Result::kSuccess);
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_[0].installer_text, "priority=1 same_version=1 language=nl");

  TearDown();
  states_.clear();
  const RpcResult<Result> gone = Check("nl");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(FAILED(gone.error()));
  EXPECT_TRUE(states_.empty());
}

// An older server: the first forms, without the language.
TEST_F(UserComClientsTest, WithoutIUpdater2TheFirstFormsAreCalled) {
  ASSERT_NO_FATAL_FAILURE(StartServer(/*updater2=*/false));
  // Only an entry of another program would let the server pass IUpdater2.
  base::win::RegistryKey stray;
  ASSERT_NE(
      stray.Open(HKEY_CLASSES_ROOT,
                 (L"Interface\\" + StringFromGuid(IID_IUpdater2User)).c_str(),
                 KEY_READ),
      ERROR_SUCCESS)
      << "IUpdater2User is registered outside this test";
  base::test::ScopedLogCapture capture;
  const RpcResult<Result> checked = Check("nl");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked.value(), Result::kSuccess);
  ASSERT_FALSE(states_.empty());
  EXPECT_EQ(states_[0].installer_text, "priority=1 same_version=1 language=");
  states_.clear();
  const RpcResult<Result> updated = Await<Result>([&](auto reply) {
    client_->Update("app-user", "ix", UpdateService::Priority::kForeground,
                    UpdateService::PolicySameVersionUpdate::kNotAllowed, "nl",
                    Record(), std::move(reply));
  });
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated.value(), Result::kUpdateCanceled);
  ASSERT_EQ(states_.size(), 1u);
  EXPECT_EQ(states_[0].installer_text,
            "priority=2 same_version=0 language= index=ix");
  // Each step asks again.
  EXPECT_EQ(CountLines(capture, "Failed to query IUpdater2: "), 2);
}

// The maker's text is not widened byte by byte: non-ASCII text travels as
// escapes of its own code points, which the server (which takes ASCII
// only) reads back; ASCII is unchanged.
TEST(FerrowComTextTest, NonAsciiTravelsAsEscapes) {
  auto dict = [](const char* text) {
    base::Value::Dict dict;
    dict.Set("k", text);
    return base::Value(std::move(dict));
  };
  base::Value::List entries;
  entries.Append(dict("caf\xc3\xa9").TakeDict());
  entries.Append(7);
  base::Value::Dict binary;
  binary.Set("b", base::Value(base::Value::BlobStorage{1, 2}));
  const struct {
    const char* name;
    base::Value value;
    std::optional<std::wstring> text;
  } kCases[] = {
      {"ascii", dict("v \"q\""), L"{\"k\":\"v \\\"q\\\"\"}"},
      {"two-byte", dict("caf\xc3\xa9"), L"{\"k\":\"caf\\u00E9\"}"},
      {"three-byte", dict("\xe2\x82\xac"), L"{\"k\":\"\\u20AC\"}"},
      {"beyond the basic plane", dict("\xf0\x9f\x98\x80"),
       L"{\"k\":\"\\uD83D\\uDE00\"}"},
      {"list", base::Value(entries.Clone()), L"[{\"k\":\"caf\\u00E9\"},7]"},
      {"binary", base::Value(std::move(binary)), std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FerrowComText(c.value), c.text);
  }
}

// A flush of many log lines, some non-ASCII, one not UTF-8 and one longer
// than the interface takes: consecutive texts that each fit, ASCII only,
// which read back to every entry in order, without the raw bytes.
TEST(FerrowLogMessageTextsTest, BatchesFitAndCarryEveryEntryInOrder) {
  base::Value::List messages;
  for (int i = 0; i < 300; ++i) {
    base::Value::Dict entry;
    entry.Set("severity", 0);
    entry.Set("file", "a.cc");
    entry.Set("line", i);
    entry.Set("message_start", 0);
    entry.Set("str", "line " + std::to_string(i) +
                         " caf\xc3\xa9 \xe2\x82\xac " + std::string(100, 'x'));
    if (i == 7) {
      entry.Set("str_bytes", base::Value(base::Value::BlobStorage{0xff, 'a'}));
    }
    messages.Append(std::move(entry));
  }
  base::Value::Dict long_entry;
  long_entry.Set("line", 300);
  long_entry.Set("str", std::string(40000, 'y'));
  messages.Append(std::move(long_entry));

  const std::vector<FerrowLogMessageText> texts =
      FerrowLogMessageTexts(messages);
  ASSERT_GT(texts.size(), 2u);
  std::vector<int> lines;
  for (const FerrowLogMessageText& call : texts) {
    const std::wstring& text = call.text;
    EXPECT_LT(text.size(), 16384u);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](wchar_t c) { return c > 0 && c < 0x80; }));
    std::optional<base::Value> batch = base::JsonReader::ReadWithDefaultDepth(
        base::ConvertWideToUTF8(text), 0);
    ASSERT_TRUE(batch && batch->is_list());
    EXPECT_EQ(call.entries, batch->GetList().size());
    for (const base::Value& entry : batch->GetList()) {
      const base::Value::Dict& dict = entry.GetDict();
      EXPECT_FALSE(dict.contains("str_bytes"));
      const int line = *dict.FindInt("line");
      if (line < 300) {
        EXPECT_EQ(*dict.FindString("str"), "line " + std::to_string(line) +
                                               " caf\xc3\xa9 \xe2\x82\xac " +
                                               std::string(100, 'x'));
      } else {
        // Cut to what fits, never refused as a whole.
        const std::string& cut = *dict.FindString("str");
        EXPECT_GT(cut.size(), 16000u);
        EXPECT_EQ(cut, std::string(cut.size(), 'y'));
      }
      lines.push_back(line);
    }
  }
  std::vector<int> expected(301);
  for (int i = 0; i < 301; ++i) {
    expected[i] = i;
  }
  EXPECT_EQ(lines, expected);
  // An empty flush still makes its call.
  const std::vector<FerrowLogMessageText> empty =
      FerrowLogMessageTexts(base::Value::List());
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].text, L"[]");
  EXPECT_EQ(empty[0].entries, 0u);
}

// The process's multithreaded apartment lives for the whole run: Wine
// does not always serve callbacks again in an apartment made anew.
class ComApartmentEnvironment : public testing::Environment {
 public:
  void SetUp() override { ::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  void TearDown() override { ::CoUninitialize(); }
};

[[maybe_unused]] testing::Environment* const kComApartment =
    testing::AddGlobalTestEnvironment(new ComApartmentEnvironment());

}  // namespace
}  // namespace updater
