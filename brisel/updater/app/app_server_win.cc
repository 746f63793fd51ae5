/*
 * Joins the updater's COM server to AppServer's task counting. Get makes the one server and fixes
 * its main sequence; the two Serve methods then build a task-counting wrapper and a stub around a
 * service, and register the COM class objects last. RPC work runs between StartTrackedTask and
 * TaskCompleted, so a running task holds a module reference much as a client's object does. The
 * module's release hook calls Stop, which unregisters the classes on the calling thread and posts
 * FinishStop to the main sequence. ActivateVersion gathers its registry writes in one work list
 * and executes them at the end.
 */
#include "brisel/updater/app/app_server_win.h"

#include <windows.h>

#include <aclapi.h>

#include <atomic>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "brisel/installer/util/work_item_list.h"
#include "brisel/updater/app/server/update_service_internal_stub.h"
#include "brisel/updater/app/server/update_service_stub.h"
#include "brisel/updater/app/server/win/class_objects.h"
#include "brisel/updater/app/server/win/com_server_module.h"
#include "brisel/updater/app/server/win/task_tracking_update_service.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/ipc/update_service_proxy.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/uninstall.h"

namespace updater {
namespace {

// KEY_READ | KEY_WRITE, and the inheritance that puts the entry on the
// subkeys alone.
constexpr ACCESS_MASK kClientStateMediumAccess = 0x2001F;
constexpr BYTE kClientStateMediumAceFlags =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE;

// Tells whether an entry already grants what CreateClientStateMedium would add. The mask may hold
// more rights than needed: 0xF003F & 0x2001F is still 0x2001F, so a full-access entry counts. The
// flags must match exactly once INHERITED_ACE is cleared, so an entry that applies to the key
// itself does not count.
bool IsClientStateMediumAce(const ACE_HEADER* header, PSID interactive) {
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
    return false;
  }
  // The type test above must come first: other entry types can lay out their bytes differently,
  // and SidStart would then not be the start of a SID.
  const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  return ::EqualSid(const_cast<DWORD*>(&ace->SidStart), interactive) &&
         (ace->Mask & kClientStateMediumAccess) == kClientStateMediumAccess &&
         (ace->Header.AceFlags & ~INHERITED_ACE) == kClientStateMediumAceFlags;
}

// The DACL `dacl` with the INTERACTIVE entry after its own entries and
// before the inherited ones; empty on failure (the error is set).
std::vector<BYTE> WithInteractiveEntry(PACL dacl, PSID interactive) {
  // sizeof(ACCESS_ALLOWED_ACE) already includes the first DWORD of the SID, so the sum is four
  // bytes more than the new entry needs. The existing entries fit because AclSize covers the whole
  // old list.
  const DWORD size =
      dacl->AclSize + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(interactive);
  std::vector<BYTE> buffer(size);
  auto* acl = reinterpret_cast<PACL>(buffer.data());
  if (!::InitializeAcl(acl, size, ACL_REVISION)) {
    return {};
  }
  bool added = false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      return {};
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    // Windows expects explicit entries before inherited ones, so the new entry goes in just ahead
    // of the first inherited one. With explicit A and B and inherited C, the result is A, B,
    // INTERACTIVE, C.
    if (!added && (header->AceFlags & INHERITED_ACE)) {
      if (!::AddAccessAllowedAceEx(acl, ACL_REVISION,
                                   kClientStateMediumAceFlags,
                                   kClientStateMediumAccess, interactive)) {
        return {};
      }
      added = true;
    }
    // MAXDWORD appends at the end, which keeps the copied entries in their old order.
    if (!::AddAce(acl, ACL_REVISION, MAXDWORD, ace, header->AceSize)) {
      return {};
    }
  }
  // Reached with nothing added when the list is empty or holds no inherited entry; the new entry
  // then goes last.
  if (!added &&
      !::AddAccessAllowedAceEx(acl, ACL_REVISION, kClientStateMediumAceFlags,
                               kClientStateMediumAccess, interactive)) {
    return {};
  }
  return buffer;
}

}  // namespace

std::wstring GetComServerGroupName(UpdaterScope scope, bool internal) {
  return std::wstring(internal ? L"Internal" : L"Active") +
         (scope == UpdaterScope::kSystem ? L"System" : L"User");
}

// Opens or creates the key, then rewrites its DACL only if no matching entry is there, so running
// it again adds no duplicate. KEY_WRITE brings the READ_CONTROL right that GetSecurityInfo needs,
// and WRITE_DAC is what SetSecurityInfo needs.
bool CreateClientStateMedium() {
  HKEY key = nullptr;
  LONG error = ::RegCreateKeyExW(
      HKEY_LOCAL_MACHINE, kClientStateMediumKey, 0, nullptr, 0,
      Wow6432Access(KEY_WRITE | WRITE_DAC), nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) {
    VLOG(2) << "CreateClientStateMedium"
            << " failed: CreateKey returned " << error;
    return false;
  }
  BYTE interactive_buffer[SECURITY_MAX_SID_SIZE] = {};
  DWORD sid_size = sizeof(interactive_buffer);
  PSID interactive = interactive_buffer;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  HRESULT hr = S_OK;
  if (!::CreateWellKnownSid(WinInteractiveSid, nullptr, interactive,
                            &sid_size)) {
    hr = HRESULT_FROM_WIN32(::GetLastError());
  } else if ((error = ::GetSecurityInfo(
                  key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                  nullptr, &dacl, nullptr, &descriptor)) != ERROR_SUCCESS) {
    // GetSecurityInfo and SetSecurityInfo return their error code, while the SID and ACL calls
    // leave theirs in GetLastError; hence the two ways of filling hr.
    hr = HRESULT_FROM_WIN32(error);
  } else if (!dacl) {
    // Without a DACL there is nothing to add the entry to.
    hr = E_FAIL;
  } else {
    bool present = false;
    for (DWORD i = 0; i < dacl->AceCount && !present; ++i) {
      void* ace = nullptr;
      present =
          ::GetAce(dacl, i, &ace) &&
          IsClientStateMediumAce(static_cast<ACE_HEADER*>(ace), interactive);
    }
    if (!present) {
      std::vector<BYTE> updated = WithInteractiveEntry(dacl, interactive);
      if (updated.empty()) {
        hr = HRESULT_FROM_WIN32(::GetLastError());
      } else if ((error = ::SetSecurityInfo(
                      key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, reinterpret_cast<PACL>(updated.data()),
                      nullptr)) != ERROR_SUCCESS) {
        hr = HRESULT_FROM_WIN32(error);
      }
    }
  }
  // dacl points into this descriptor, so it can be freed only now that the entries have been read
  // and copied.
  if (descriptor) {
    ::LocalFree(descriptor);
  }
  ::RegCloseKey(key);
  if (FAILED(hr)) {
    VLOG(2) << "CreateClientStateMedium"
            << " failed: AddAllowedAce returned " << std::hex << hr;
    return false;
  }
  return true;
}

namespace {
// Lets GetIfExists look for the server without making it, which a call to Get would do.
std::atomic<AppServerWin*> g_server{nullptr};
}  // namespace

// static
AppServerWin& AppServerWin::Get() {
  // One extra reference keeps it for the process: COM's threads may reach
  // it at any time.
  static AppServerWin* const server = [] {
    auto* made = new AppServerWin(nullptr);
    // The internal service's Run reaches the scope's active update service
    // through its COM client, in whichever process that service runs.
    made->set_update_service_client_factory(
        base::BindRepeating(&CreateUpdateServiceProxy));
    made->AddRef();
    // Published last, so a thread that reads the pointer through GetIfExists finds the factory set
    // and the extra reference taken.
    g_server.store(made);
    return made;
  }();
  return *server;
}

// static
AppServerWin* AppServerWin::GetIfExists() {
  return g_server.load();
}

AppServerWin::AppServerWin(
    base::SharedRef<ExternalConstants> external_constants)
    : AppServer(std::move(external_constants)),
      main_task_runner_(base::CurrentSequencedTaskRunner()) {}

AppServerWin::~AppServerWin() = default;

// The count covers only the time in which the task itself runs. Work that it leaves for later must
// be counted on its own. Unretained is enough because Get's extra reference is never released.
void AppServerWin::PostRpcTaskOnMainSequence(base::OnceClosure task) {
  CHECK(task);
  main_task_runner_->PostTask(
      base::Location("PostRpcTaskOnMainSequence", __FILE__, __LINE__),
      base::BindOnce(
          [](AppServerWin* server, base::OnceClosure task) {
            server->StartTrackedTask();
            std::move(task).Run();
            server->TaskCompleted();
          },
          base::Unretained(this), std::move(task)));
}

void AppServerWin::PostRpcTaskOnTaskRunner(
    base::SharedRef<base::TaskRunner> runner,
    base::OnceCallback<void(base::OnceClosure completion)> task) {
  CHECK(task);
  runner->PostTask(
      base::Location("PostRpcTaskOnTaskRunner", __FILE__, __LINE__),
      base::BindOnce(
          [](base::SharedRef<AppServerWin> server,
             base::OnceCallback<void(base::OnceClosure)> task) {
            // Posted before the task receives its completion closure. Both posts go to the same
            // sequence, so the start is counted before the end even if the task completes at once.
            server->main_task_runner_->PostTask(
                FROM_HERE,
                base::BindOnce(&AppServerWin::StartTrackedTask, server));
            // The task must run this closure at some point, from whichever thread it likes. If it
            // is dropped, TaskCompleted is not posted and the task stays counted.
            std::move(task).Run(base::BindOnce(
                [](base::SharedRef<AppServerWin> server) {
                  server->main_task_runner_->PostTask(
                      FROM_HERE,
                      base::BindOnce(&AppServer::TaskCompleted,
                                     base::SharedRef<AppServer>(server.get())));
                },
                server));
          },
          base::SharedRef<AppServerWin>(this), std::move(task)));
}

// Hands out the counting wrapper, not the bare service. It is null until ServeUpdateService has
// run and again after FinishStop.
base::SharedRef<UpdateService> AppServerWin::update_service() {
  return update_service_;
}

base::SharedRef<UpdateServiceInternal> AppServerWin::update_service_internal() {
  return internal_service_;
}

base::SharedRef<Configurator> AppServerWin::configurator() {
  return config();
}

// Each call needs one matching TaskCompleted; the module reference taken here is the one that
// LogTaskCompleted gives back.
void AppServerWin::StartTrackedTask() {
  const ULONG count = ComServerModule::Get().AddServerReference();
  VLOG(2) << "Starting task, Microsoft::WRL::Module count: " << count;
  TaskStarted();
}

void AppServerWin::LogTaskCompleted() {
  const ULONG count = ComServerModule::Get().ReleaseServerReference();
  VLOG(2) << "Completed task, Microsoft::WRL::Module count: " << count;
}

// A client may hold a COM object while no task runs, so ending the run is left to Stop.
bool AppServerWin::ShouldShutdownWhenIdle() {
  return false;
}

// The wrapper and the stub both take the bare service, each with the same start and end. Giving
// the stub the wrapper instead would count its calls twice. The callbacks hold references to this
// server, a cycle that FinishStop breaks by dropping both members.
void AppServerWin::ServeUpdateService(base::SharedRef<UpdateService> service) {
  auto start = base::BindRepeating(&AppServerWin::StartTrackedTask,
                                   base::SharedRef<AppServerWin>(this));
  auto end = base::BindRepeating(&AppServer::TaskCompleted,
                                 base::SharedRef<AppServer>(this));
  update_service_ =
      base::MakeSharedRef<TaskTrackingUpdateService>(service, start, end);
  update_stub_ =
      std::make_unique<UpdateServiceStub>(service, Scope(), start, end);
  // Comes last because a COM call may arrive as soon as the classes are registered, and
  // update_service_ must be set by then.
  StartComServer(/*internal=*/false);
}

void AppServerWin::ServeInternalService(
    base::SharedRef<UpdateServiceInternal> service) {
  auto start = base::BindRepeating(&AppServerWin::StartTrackedTask,
                                   base::SharedRef<AppServerWin>(this));
  auto end = base::BindRepeating(&AppServer::TaskCompleted,
                                 base::SharedRef<AppServer>(this));
  internal_service_ = base::MakeSharedRef<TaskTrackingUpdateServiceInternal>(
      service, start, end);
  internal_stub_ =
      std::make_unique<UpdateServiceInternalStub>(service, Scope(), start, end);
  StartComServer(/*internal=*/true);
}

void AppServerWin::StartComServer(bool internal) {
  // The hook belongs to the process's one module, so it is set once even if both services are
  // served. It is in place before any class object can be handed out.
  if (!com_module_created_) {
    com_module_created_ = true;
    ComServerModule::Get().SetReleaseHook(base::BindRepeating(
        &AppServerWin::Stop, base::SharedRef<AppServerWin>(this)));
  }
  const HRESULT hr =
      RegisterClassObjectGroup(GetComServerGroupName(Scope(), internal));
  if (FAILED(hr)) {
    LOG(ERROR) << "Failed to register the class objects; hr: " << std::hex
               << hr;
    // The HRESULT becomes the exit code, so a failure ends the run with a negative number: E_FAIL,
    // 0x80004005, gives -2147467259.
    Shutdown(static_cast<int>(hr));
  }
}

void AppServerWin::Stop() {
  VLOG(2) << "Stop"
          << ": COM server is shutting down.";
  if (Scope() == UpdaterScope::kSystem) {
    base::OnceClosure stop_callback;
    {
      base::AutoLock hold(lock_);
      // Moved out under the lock and run outside it, so the callback cannot deadlock on lock_. If
      // Stop is called again, it finds the callback empty and the service host is not told twice.
      stop_callback = std::move(stop_callback_);
    }
    if (stop_callback) {
      std::move(stop_callback).Run();
    }
  }
  // Unregistering before the post keeps new clients from activating a class while the main
  // sequence tears the services down. A failure is logged and the run still ends.
  const HRESULT hr = UnregisterClassObjects();
  if (FAILED(hr)) {
    LOG(ERROR) << "UnregisterObjects failed; hr: " << std::hex << hr;
  }
  main_task_runner_->PostTask(
      base::Location("Stop", __FILE__, __LINE__),
      base::BindOnce(&AppServerWin::FinishStop,
                     base::SharedRef<AppServerWin>(this)));
}

// Runs on the main sequence, where the services and stubs are used, so none of them is dropped in
// the middle of a task there.
void AppServerWin::FinishStop() {
  update_service_.reset();
  internal_service_.reset();
  update_stub_.reset();
  internal_stub_.reset();
  Shutdown(0);
}

int AppServerWin::RunWithServiceStopCallback(base::OnceClosure stop_callback) {
  {
    base::AutoLock hold(lock_);
    // Set before Run, since Stop may come from another thread as soon as the server is serving.
    stop_callback_ = std::move(stop_callback);
  }
  const int exit_code = Run();
  {
    base::AutoLock hold(lock_);
    // A Stop that arrives after the run must not call into a service host that may have finished.
    stop_callback_.Reset();
  }
  return exit_code;
}

// The registry items below are only queued until ExecuteWorkItem, so an early return leaves them
// unwritten. The ClientStateMedium key is the exception: it is changed at once and stays changed
// if a later step fails.
bool AppServerWin::ActivateVersion() {
  const UpdaterScope scope = Scope();
  if (scope == UpdaterScope::kSystem && !CreateClientStateMedium()) {
    return false;
  }
  const std::optional<base::FilePath> directory =
      GetVersionedInstallDirectory(scope);
  if (!directory) {
    LOG(ERROR) << "No versioned install directory to activate.";
    return false;
  }
  const base::FilePath executable = directory->Append(GetUpdaterExeName());

  installer::WorkItemList list;
  if (scope == UpdaterScope::kSystem) {
    AppendComServiceRegistration(executable, /*is_internal=*/false, &list);
  } else {
    AppendComServerRegistration(executable, /*is_internal=*/false, &list);
  }

  const std::optional<base::FilePath> temp_dir = CreateInstallTempDir();
  if (!temp_dir) {
    LOG(ERROR) << "No temporary directory to activate with.";
    return false;
  }
  // Deletes the directory on each way out from here on, whether or not the list succeeds.
  struct TempDirRemover {
    ~TempDirRemover() { base::DeletePathRecursively(path); }
    base::FilePath path;
  } remover{*temp_dir};

  const HKEY root = ScopeToRegistryRoot(scope);
  for (const std::wstring& key :
       {std::wstring(L"Software\\Brackenfold\\"), std::wstring(kUpdaterKey),
        std::wstring(kClientsKey), std::wstring(kClientStateKey),
        GetUpdaterClientStateKey()}) {
    // The keys are queued ahead of the values that go into them. Keys and values both name the
    // 32-bit view, so 32-bit and 64-bit processes find the same entries.
    list.AppendCreateRegKeyItem(root, key, KEY_WOW64_32KEY);
  }

  base::CommandLine uninstall(executable);
  uninstall.AppendSwitch("uninstall");
  if (scope == UpdaterScope::kSystem) {
    uninstall.AppendSwitch("system");
  }
  // Program and arguments are stored apart: for the system scope UninstallString is the bare
  // executable path and UninstallArguments is "--uninstall --system". A reader has to join the two
  // to get the full command.
  list.AppendSetRegValueItem(root, GetUpdaterClientStateKey(), KEY_WOW64_32KEY,
                             L"UninstallString", uninstall.GetProgram().value(),
                             true);
  list.AppendSetRegValueItem(root, GetUpdaterClientStateKey(), KEY_WOW64_32KEY,
                             L"UninstallArguments",
                             uninstall.ArgumentsToString(), true);
  return installer::ExecuteWorkItem(&list);
}

bool AppServerWin::EnsureComInterfaces(UpdaterScope scope, bool internal) {
  // Installation runs only when the interfaces are not all found, so a complete registration is
  // left untouched.
  return AreComInterfacesPresent(scope, internal) ||
         InstallComInterfaces(scope, internal);
}

// The outcome goes to the log alone; the caller is not told of a failure.
void AppServerWin::UninstallSelf() {
  const int32_t result = UninstallCandidateVersion(Scope());
  if (result == 0) {
    FERROW_LOG(INFO) << "Inactive updater version successfully uninstalled "
                        "itself. "
                     << "version: " << kUpdaterVersion;
  } else {
    FERROW_LOG(ERROR) << "Inactive updater version failed to uninstall "
                         "itself. "
                      << "version: " << kUpdaterVersion
                      << ", error: " << result;
  }
}

// The caller gets a further reference to the one server. Releasing it does not destroy the server,
// because Get keeps its own.
base::SharedRef<App> MakeAppServer() {
  return base::SharedRef<App>(&AppServerWin::Get());
}

AppServerAccess* GetAppServerWinInstance() {
  return &AppServerWin::Get();
}

void PostRpcTaskToServer(base::OnceClosure task) {
  // Get must already have run on the main thread: were this the first call, the server would take
  // the calling thread's sequence as its main one.
  AppServerWin::Get().PostRpcTaskOnMainSequence(std::move(task));
}

}  // namespace updater
