// The server of the mojo clients' tests, started by COM activation of the
// scope's update-service or internal class, or by the test itself:
//   update_service_test_server.exe SCOPE ROLE PID_PREFIX QUIT_EVENT DELAY_MS
//       OWNER MODE
// SCOPE is "user" or "system". ROLE "update" serves the update-service
// class and, after DELAY_MS, the named update-service server; "internal"
// the internal class and server; "maker" the named maker server alone.
// The maker server lives apart because the IPC core keeps one connection
// between two processes: a second one to the same process replaces the
// first. The pipes are owned by OWNER
// ("-": the default owner). Each process writes its id to the file
// PID_PREFIX followed by that id, and ends when the event QUIT_EVENT is set
// or after three minutes, its class revoked (see EndProcess).
//   update_service_test_server.exe end PID CODE
// terminates the process PID with CODE (how a server ends in the middle of a
// call, see EndProcess).
// MODE "normal" answers every call; "hang" leaves GetVersion and
// RunPeriodicTasks unanswered and answers SendLogMessages only once the
// update-service client has gone; "exit-on-install" ends the process when
// Install arrives; "bad-version" answers GetVersion with a text that is no
// version.
#include <windows.h>

#include <objbase.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/end_process.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/win/object_watcher.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/idl/updater_internal_idl.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/util/com_util.h"
#include "components/named_mojo_ipc_server/named_mojo_ipc_server.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

// An object with nothing but IUnknown: the client only keeps it.
class Object final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    *out = nullptr;
    if (iid != IID_IUnknown)
      return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return ::InterlockedIncrement(&refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&refs_);
    if (left == 0)
      delete this;
    return left;
  }

 private:
  LONG refs_ = 0;
};

// Ends this process, after revoking the class it serves (`cookie`, 0 for
// none), where a process would end by CoUninitialize or ExitProcess. Under
// Wine, CoUninitialize removes the process's last stubs, and a stub removed
// right after a call on it answered can wait for good in
// RpcServerUnregisterIf; ExitProcess starts as a process terminating itself
// does (below). The class is revoked first, on a live thread, because
// Wine's COM keeps the class of a process that ended without revoking it
// and hands later activations that server.
//
// A process that terminates itself under Wine goes on running on the
// calling thread after the others were killed, and a signal handled there
// (an I/O completion of a killed thread) can wait for good for a lock one
// of them held: the process never ends and its pipes stay open. That was
// met only where the process ends in the middle of a call (`busy`), so it
// is then terminated by a process of its own ("end"); a process ending
// after its servers stopped, its other threads idle, terminates itself and
// spares the start of another.
[[noreturn]] void EndProcess(DWORD cookie, UINT code, bool busy) {
  if (cookie)
    ::CoRevokeClassObject(cookie);
  if (busy)
    base::test::EndThisProcessFromAnother(code);
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::ExitProcess(code);
}

class Factory : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer,
                                           REFIID iid,
                                           void** out) override {
    if (outer)
      return CLASS_E_NOAGGREGATION;
    Object* object = new Object;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Keeps one bound receiver per admitted caller.
template <typename Interface>
class Server : public named_mojo_ipc_server::NamedMojoIpcServer {
 public:
  using NamedMojoIpcServer::NamedMojoIpcServer;
  ~Server() override { RemoveAllClients(); }

  uint64_t AddClientPipe(mojo::MojoHandle pipe,
                         void* context,
                         named_mojo_ipc_server::PeerInfo) override {
    const uint64_t id = ++last_id_;
    auto receiver = std::make_unique<mojo::Receiver<Interface>>(
        static_cast<Interface*>(context), mojo::PendingReceiverEndpoint(pipe));
    // Removed from a task of its own: never inside the receiver's handler.
    receiver->set_disconnect_handler(base::BindOnce(
        [](Server* server, uint64_t id) {
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(
                             [](Server* server, uint64_t id) {
                               server->current_id_ = id;
                               server->OnClientDisconnected();
                               server->current_id_ = 0;
                             },
                             base::Unretained(server), id));
        },
        base::Unretained(this), id));
    receivers_[id] = std::move(receiver);
    return id;
  }
  void RemoveClient(uint64_t id) override { receivers_.erase(id); }
  void RemoveAllClients() override { receivers_.clear(); }
  uint64_t CurrentClientId() const override { return current_id_; }
  void* CurrentClientContext() const override { return nullptr; }

 private:
  std::map<uint64_t, std::unique_ptr<mojo::Receiver<Interface>>> receivers_;
  uint64_t last_id_ = 0;
  uint64_t current_id_ = 0;
};

// Answers each call with values the tests recognise, derived from what
// arrived.
class TestUpdateService : public mojom::UpdateService {
 public:
  // `class_cookie`: the class this process serves, revoked when it ends in
  // the middle of a call.
  TestUpdateService(const std::wstring& mode, DWORD class_cookie)
      : mode_(mode), class_cookie_(class_cookie) {}

  // Runs `closure` once the update-service client has gone.
  void set_on_client_gone(base::OnceClosure closure) {
    on_client_gone_ = std::move(closure);
  }
  void ClientGone() {
    held_text_.clear();
    held_closures_.clear();
    if (on_client_gone_)
      std::move(on_client_gone_).Run();
  }

  void GetVersion(TextCallback callback) override {
    if (mode_ == L"hang") {
      held_text_.push_back(std::move(callback));
      return;
    }
    std::move(callback).Run(mode_ == L"bad-version" ? "one.two" : "1.2.3.4");
  }
  void FetchPolicies(int reason, ResultCallback callback) override {
    std::move(callback).Run(1000 + reason);
  }
  void RegisterApp(std::unique_ptr<RegistrationRequest> registration,
                   ResultCallback callback) override {
    std::move(callback).Run(registration && registration->app_id == "{APP}" &&
                                    registration->install_id ==
                                        std::optional<std::string>("id7")
                                ? 0
                                : 1);
  }
  void GetAppStates(AppStatesCallback callback) override {
    std::vector<AppState> states(2);
    states[0].app_id = "{A}";
    states[0].version = "1.0";
    states[1].app_id = "{B}";
    states[1].cohort = "c";
    std::move(callback).Run(std::move(states));
  }
  void RunPeriodicTasks(base::OnceClosure callback) override {
    if (mode_ == L"hang") {
      held_closures_.push_back(std::move(callback));
      return;
    }
    std::move(callback).Run();
  }
  void UpdateAll(ObserverCallback callback) override {
    Observe(std::move(callback), "{ALL}", Result::kSuccess);
  }
  void Update(const std::string& app_id,
              const std::string&,
              updater::UpdateService::Priority,
              updater::UpdateService::PolicySameVersionUpdate,
              bool check_only,
              const std::optional<std::string>& language,
              ObserverCallback callback) override {
    // The client never sends a check only.
    Observe(std::move(callback), app_id,
            check_only || language != std::optional<std::string>("")
                ? Result::kInvalidArgument
                : Result::kUpdateCanceled);
  }
  void Install(std::unique_ptr<RegistrationRequest> registration,
               const std::string&,
               const std::string&,
               updater::UpdateService::Priority,
               const std::optional<std::string>&,
               ObserverCallback callback) override {
    if (mode_ == L"exit-on-install")
      EndProcess(class_cookie_, 0, /*busy=*/true);
    Observe(std::move(callback), registration ? registration->app_id : "",
            Result::kSuccess);
  }
  void CancelInstalls(const std::string&) override {}
  void RunInstaller(const std::string& app_id,
                    const base::FilePath&,
                    const std::string&,
                    const std::string&,
                    const std::string&,
                    const std::optional<std::string>&,
                    ObserverCallback callback) override {
    Observe(std::move(callback), app_id, Result::kInstallFailed);
  }
  void CheckForUpdate(const std::string& app_id,
                      updater::UpdateService::Priority priority,
                      updater::UpdateService::PolicySameVersionUpdate policy,
                      const std::optional<std::string>& language,
                      ObserverCallback callback) override {
    const bool expected =
        priority == updater::UpdateService::Priority::kForeground &&
        policy == updater::UpdateService::PolicySameVersionUpdate::kAllowed &&
        language == std::optional<std::string>("fr");
    Observe(std::move(callback), app_id,
            expected ? Result::kUpdateInProgress : Result::kInvalidArgument);
  }
  void GetUpdaterState(UpdaterStateCallback callback) override {
    auto state = std::make_unique<UpdaterState>();
    state->updater_version = "9.8.7";
    state->installed_versions = {"9.8.7", "9.8.6"};
    std::move(callback).Run(std::move(state));
  }
  void GetPoliciesJson(TextCallback callback) override {
    std::move(callback).Run("{\"p\":1}");
  }

 private:
  // Two states, then the result, then the observer pipe closes.
  void Observe(ObserverCallback callback,
               const std::string& app_id,
               Result result) {
    mojo::MojoHandle ours = 0;
    mojo::MojoHandle theirs = 0;
    if (mojo::MojoCreateMessagePipe(nullptr, &ours, &theirs) !=
        mojo::MOJO_RESULT_OK) {
      return;
    }
    std::move(callback).Run(mojo::PendingReceiverEndpoint(theirs));
    mojo::Remote<mojom::StateChangeObserver> observer(
        mojo::PendingRemoteEndpoint(ours, 0));
    for (const int progress : {30, 60}) {
      auto state = std::make_unique<UpdateState>();
      state->app_id = app_id;
      state->state = UpdateState::State::kDownloading;
      state->install_progress = static_cast<int8_t>(progress);
      observer->OnStateChange(std::move(state));
    }
    observer->OnComplete(result);
  }

  const std::wstring mode_;
  const DWORD class_cookie_;
  std::vector<TextCallback> held_text_;
  std::vector<base::OnceClosure> held_closures_;
  base::OnceClosure on_client_gone_;
};

class TestFerrowService : public ferrow::mojom::FerrowUpdateService {
 public:
  explicit TestFerrowService(const std::wstring& mode) : mode_(mode) {}

  void ClientOfUpdateServiceGone() {
    client_gone_ = true;
    for (ResultCallback& callback : held_)
      std::move(callback).Run(200);
    held_.clear();
  }

  void SetPrefs(base::Value::Dict prefs, ResultCallback callback) override {
    std::move(callback).Run(static_cast<int32_t>(prefs.size()));
  }
  void SendLogMessages(base::Value::List messages,
                       ResultCallback callback) override {
    if (mode_ == L"hang" && !client_gone_) {
      held_.push_back(std::move(callback));
      return;
    }
    std::move(callback).Run(100 + static_cast<int32_t>(messages.size()));
  }

 private:
  const std::wstring mode_;
  bool client_gone_ = false;
  std::vector<ResultCallback> held_;
};

class TestInternalService : public mojom::UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override { std::move(callback).Run(); }
  void Hello(base::OnceClosure callback) override { std::move(callback).Run(); }
};

class QuitWatch : public base::win::ObjectWatcher::Delegate {
 public:
  explicit QuitWatch(base::RunLoop& loop) : loop_(loop) {}
  void ObjectSignaled(HANDLE) override { loop_.Quit(); }

 private:
  base::RunLoop& loop_;
};

named_mojo_ipc_server::ServerEndpointOptions Options(
    named_mojo_ipc_server::ServerEndpointOptions options,
    const std::wstring& owner) {
  if (owner != L"-") {
    options.security_descriptor =
        L"O:" + owner + L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";
  }
  return options;
}

template <typename Interface>
named_mojo_ipc_server::TrustCallback Admit(Interface* impl) {
  return base::BindRepeating(
      [](Interface* impl, const named_mojo_ipc_server::PeerInfo&) -> void* {
        return impl;
      },
      base::Unretained(impl));
}

enum class Role { kUpdate, kInternal, kMaker };

int Serve(UpdaterScope scope,
          Role role,
          HANDLE quit,
          const std::wstring& gone_name,
          int delay_ms,
          const std::wstring& owner,
          const std::wstring& mode,
          DWORD class_cookie) {
  base::SingleThreadTaskExecutor executor;
  base::test::ScopedThreadPool pool;
  mojo::test::InitIpcForTesting();

  TestUpdateService update_service(mode, class_cookie);
  TestFerrowService ferrow_service(mode);
  TestInternalService internal_service;

  Server<mojom::UpdateService> update_server(
      Options(CreateServerEndpointOptions(GetUpdateServiceServerName(scope)),
              owner),
      Admit<mojom::UpdateService>(&update_service));
  update_server.SetDisconnectHandler(base::BindRepeating(
      &TestUpdateService::ClientGone, base::Unretained(&update_service)));
  // The maker server learns that the update-service client has gone by the
  // event QUIT_EVENT followed by ".gone".
  HANDLE gone = ::CreateEventW(nullptr, TRUE, FALSE, gone_name.c_str());
  update_service.set_on_client_gone(
      base::BindOnce([](HANDLE gone) { ::SetEvent(gone); }, gone));
  struct GoneWatch : base::win::ObjectWatcher::Delegate {
    explicit GoneWatch(TestFerrowService& service) : service(service) {}
    void ObjectSignaled(HANDLE) override {
      service.ClientOfUpdateServiceGone();
    }
    TestFerrowService& service;
  } gone_watch(ferrow_service);
  base::win::ObjectWatcher gone_watcher;
  if (role == Role::kMaker)
    gone_watcher.StartWatching(gone, &gone_watch, FROM_HERE);
  Server<ferrow::mojom::FerrowUpdateService> ferrow_server(
      Options(CreateServerEndpointOptions(GetFerrowServerName(scope)), owner),
      Admit<ferrow::mojom::FerrowUpdateService>(&ferrow_service));
  Server<mojom::UpdateServiceInternal> internal_server(
      Options(CreateInternalServerEndpointOptions(
                  GetUpdateServiceInternalServerName(scope)),
              owner),
      Admit<mojom::UpdateServiceInternal>(&internal_service));

  ::Sleep(static_cast<DWORD>(delay_ms));
  switch (role) {
    case Role::kUpdate:
      update_server.StartServer();
      break;
    case Role::kInternal:
      internal_server.StartServer();
      break;
    case Role::kMaker:
      ferrow_server.StartServer();
      break;
  }

  base::RunLoop loop;
  // A test that died leaves no server behind for long.
  base::CurrentSequencedTaskRunner()->PostDelayedTask(
      FROM_HERE, loop.MakeQuitCallback(), base::Minutes(3));
  QuitWatch watch(loop);
  base::win::ObjectWatcher watcher;
  watcher.StartWatching(quit, &watch, FROM_HERE);
  loop.Run();

  internal_server.StopServer();
  ferrow_server.StopServer();
  update_server.StopServer();
  gone_watcher.StopWatching();
  ::CloseHandle(gone);
  return 0;
}

}  // namespace
}  // namespace updater

int wmain(int argc, wchar_t** argv) {
  if (const int ended = base::test::EndProcessIfAsked(argc, argv); ended >= 0) {
    return ended;
  }
  if (argc < 8)
    return 2;
  const updater::UpdaterScope scope = std::wstring(argv[1]) == L"system"
                                          ? updater::UpdaterScope::kSystem
                                          : updater::UpdaterScope::kUser;
  const std::wstring role_name = argv[2];
  const updater::Role role = role_name == L"internal" ? updater::Role::kInternal
                             : role_name == L"maker"  ? updater::Role::kMaker
                                                      : updater::Role::kUpdate;
  HANDLE quit = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
  if (!quit)
    return 3;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const bool system = scope == updater::UpdaterScope::kSystem;
  updater::Factory factory;
  DWORD cookie = 0;
  // A stand-in factory, given to no client, kept marshalled while the class
  // is registered: then no activation's release of its factory removes the
  // process's last stub of IClassFactory (see ScopedTableStrongMarshal). It
  // goes with the process.
  updater::Factory stand_in;
  updater::ScopedTableStrongMarshal kept_stand_in;
  if (role != updater::Role::kMaker) {
    const CLSID& clsid =
        role == updater::Role::kInternal
            ? (system ? CLSID_UpdaterInternalSystemClass
                      : CLSID_UpdaterInternalUserClass)
            : (system ? CLSID_UpdaterSystemClass : CLSID_UpdaterUserClass);
    if (FAILED(kept_stand_in.Marshal(&stand_in, IID_IClassFactory)) ||
        FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie))) {
      return 4;
    }
  }
  // The test waits for every process it finds so.
  const std::wstring pid = std::to_wstring(::GetCurrentProcessId());
  HANDLE pid_file =
      ::CreateFileW((std::wstring(argv[3]) + pid).c_str(), GENERIC_WRITE, 0,
                    nullptr, CREATE_ALWAYS, 0, nullptr);
  if (pid_file != INVALID_HANDLE_VALUE)
    ::CloseHandle(pid_file);
  const int result =
      updater::Serve(scope, role, quit, std::wstring(argv[4]) + L".gone",
                     _wtoi(argv[5]), argv[6], argv[7], cookie);
  updater::EndProcess(cookie, static_cast<UINT>(result), /*busy=*/false);
}
