#include "brisel/updater/ipc/local_server_activation.h"

#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"
#include "base/win/access_token.h"
#include "base/win/registry.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

// Pauses between activations while a started server comes up: short at
// first, since a server registers within a few hundred milliseconds.
constexpr base::TimeDelta kFirstPause = base::Milliseconds(20);
constexpr base::TimeDelta kLongestPause = base::Milliseconds(200);
// A service that COM (or another client) started without its parameters
// stops at once; it is started again with them, this many times at most.
constexpr int kServiceStarts = 2;

// One server start at a time in this process: an activation that waited
// for another's start finds that server serving, as COM starts one server
// for concurrent activations.
base::Lock& StartLock() {
  static base::Lock* const lock = new base::Lock();
  return *lock;
}

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

// One pass of the activations' gate (see CreateLocalServerInstance), for
// the object's life; nothing outside Wine. A pass waits while another holds
// the gate, but only until that one has held it for kActivationGateHold.
class GatePass {
 public:
  GatePass() {
    if (!IsRunningUnderWine())
      return;
    Gate& gate = TheGate();
    std::unique_lock<std::mutex> lock(gate.mutex);
    while (gate.holder != 0) {
      if (Clock::now() >= gate.held_until) {
        LOG(WARNING) << "Activating beside an activation or release that has "
                        "not ended within "
                     << kActivationGateHold.InSeconds() << " s";
        break;
      }
      gate.left.wait_until(lock, gate.held_until);
    }
    pass_ = ++gate.passes;
    gate.holder = pass_;
    gate.held_until = Clock::now() + std::chrono::milliseconds(
                                         kActivationGateHold.InMilliseconds());
  }
  GatePass(const GatePass&) = delete;
  GatePass& operator=(const GatePass&) = delete;
  ~GatePass() {
    if (pass_ == 0)
      return;
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> lock(gate.mutex);
    // A pass that outlasted its hold may find the gate another's.
    if (gate.holder == pass_) {
      gate.holder = 0;
      gate.left.notify_one();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Gate {
    std::mutex mutex;
    std::condition_variable left;
    // The pass that holds the gate, 0 for none, and until when it holds
    // the others.
    uint64_t holder = 0;
    Clock::time_point held_until;
    uint64_t passes = 0;
  };
  static Gate& TheGate() {
    static Gate* const gate = new Gate();
    return *gate;
  }

  uint64_t pass_ = 0;
};

HRESULT Activate(const CLSID& clsid, Microsoft::WRL::ComPtr<IUnknown>* object) {
  // What `object` held goes first, outside the pass: it may be a kept
  // object, whose release passes the gate itself.
  object->Reset();
  GatePass pass;
  return ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                            reinterpret_cast<void**>(object->GetAddressOf()));
}

// Owns an activated object and drops it through the gate on its last
// release.
class KeptObject final : public IUnknown {
 public:
  explicit KeptObject(Microsoft::WRL::ComPtr<IUnknown> object)
      : object_(std::move(object)) {}
  KeptObject(const KeptObject&) = delete;
  KeptObject& operator=(const KeptObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out)
      return E_POINTER;
    // The runtime may hand an id that is not aligned as an IID.
    IID iid;
    memcpy(&iid, &riid, sizeof(iid));
    if (iid != IID_IUnknown) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return static_cast<ULONG>(::InterlockedIncrement(&refs_));
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&refs_);
    if (left == 0) {
      {
        GatePass pass;
        object_.Reset();
      }
      delete this;
    }
    return static_cast<ULONG>(left);
  }

 private:
  ~KeptObject() = default;

  Microsoft::WRL::ComPtr<IUnknown> object_;
  LONG refs_ = 0;
};

std::wstring ReadString(HKEY root,
                        const std::wstring& key_path,
                        const wchar_t* name) {
  base::win::RegistryKey key;
  std::wstring value;
  if (key.Open(root, key_path.c_str(), KEY_QUERY_VALUE) != ERROR_SUCCESS ||
      key.ReadValue(name, &value) != ERROR_SUCCESS) {
    return {};
  }
  return value;
}

bool IsElevated() {
  std::optional<base::win::AccessToken> token =
      base::win::AccessToken::FromCurrentProcess();
  // An unreadable token counts as elevated: the user's registration is then
  // not run.
  return !token || token->IsElevated();
}

base::TimeDelta NextPause(base::TimeDelta pause) {
  return std::min(pause * 2, kLongestPause);
}

// Activates until the class serves, `server` (when given) ends or the
// deadline passes.
HRESULT ActivateStartedProcess(const CLSID& clsid,
                               const base::Process& server,
                               base::TimeTicks deadline,
                               Microsoft::WRL::ComPtr<IUnknown>* object) {
  base::TimeDelta pause = kFirstPause;
  for (;;) {
    const HRESULT hr = Activate(clsid, object);
    if (SUCCEEDED(hr))
      return hr;
    const base::TimeTicks now = base::TimeTicks::Now();
    if (now >= deadline) {
      LOG(ERROR) << "The local server of " << Narrow(StringFromGuid(clsid))
                 << " did not register its class in time";
      return CO_E_SERVER_EXEC_FAILURE;
    }
    int exit_code = 0;
    if (server.WaitForExitWithTimeout(std::min(pause, deadline - now),
                                      &exit_code)) {
      // A server that another client started meanwhile may serve.
      if (SUCCEEDED(Activate(clsid, object)))
        return S_OK;
      LOG(ERROR) << "The local server of " << Narrow(StringFromGuid(clsid))
                 << " ended with " << exit_code
                 << " before registering its class";
      return CO_E_SERVER_EXEC_FAILURE;
    }
    pause = NextPause(pause);
  }
}

// User scope: the class's per-user LocalServer32 command line, started as
// COM starts a local server.
HRESULT StartUserLocalServer(const CLSID& clsid,
                             base::TimeDelta timeout,
                             Microsoft::WRL::ComPtr<IUnknown>* object) {
  const std::wstring command_line =
      ReadString(HKEY_CURRENT_USER,
                 L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid) +
                     L"\\LocalServer32",
                 L"");
  if (command_line.empty())
    return REGDB_E_CLASSNOTREG;
  // COM does not use the per-user registrations in an elevated process: a
  // command line the user can write must not run with the administrator's
  // rights.
  if (IsElevated()) {
    VLOG(1) << "Not starting the per-user local server of "
            << Narrow(StringFromGuid(clsid)) << " in an elevated process";
    return REGDB_E_CLASSNOTREG;
  }
  base::AutoLock start_lock(StartLock());
  const HRESULT hr = Activate(clsid, object);
  if (hr != REGDB_E_CLASSNOTREG)
    return hr;
  const std::wstring embedded = command_line + L" -Embedding";
  VLOG(1) << "Starting the local server: " << Narrow(embedded);
  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  base::Process server =
      base::LaunchProcess(embedded, base::ProcessLaunchOptions());
  if (!server.IsValid()) {
    PLOG(ERROR) << "Failed to start the local server: " << Narrow(embedded);
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return ActivateStartedProcess(clsid, server, deadline, object);
}

// The arguments of a ServiceParameters text, split as a command line is.
std::vector<std::wstring> SplitParameters(const std::wstring& parameters) {
  std::vector<std::wstring> arguments;
  int count = 0;
  // A placeholder program name: the first word of a command line is split
  // by other rules.
  const std::wstring line = L"service " + parameters;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &count);
  if (!argv)
    return arguments;
  for (int i = 1; i < count; ++i)
    arguments.emplace_back(argv[i]);
  ::LocalFree(argv);
  return arguments;
}

class ScopedServiceHandle {
 public:
  explicit ScopedServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  ScopedServiceHandle(const ScopedServiceHandle&) = delete;
  ScopedServiceHandle& operator=(const ScopedServiceHandle&) = delete;
  ~ScopedServiceHandle() {
    if (handle_)
      ::CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  const SC_HANDLE handle_;
};

// The class of a server that runs without its service (one started by
// hand, for instance), where the service did not come up.
HRESULT ActivateRunningServer(const CLSID& clsid,
                              Microsoft::WRL::ComPtr<IUnknown>* object) {
  return SUCCEEDED(Activate(clsid, object)) ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

// A class served by a service that COM starts with parameters.
struct LocalService {
  std::wstring name;
  std::wstring parameters;
};

std::optional<LocalService> FindLocalService(const CLSID& clsid) {
  const std::wstring app_id = ReadString(
      HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid),
      L"AppID");
  if (app_id.empty())
    return std::nullopt;
  const std::wstring app_id_key = L"Software\\Classes\\AppID\\" + app_id;
  LocalService service = {
      ReadString(HKEY_LOCAL_MACHINE, app_id_key, L"LocalService"),
      ReadString(HKEY_LOCAL_MACHINE, app_id_key, L"ServiceParameters")};
  // Without parameters the platform's own start is already the right one.
  if (service.name.empty() || service.parameters.empty())
    return std::nullopt;
  return service;
}

// System scope: the class's service, started with its AppID's parameters
// when it is stopped, and activated while it runs. Nothing of this when the
// service cannot be opened or queried (a caller without the right to start
// it): the platform then starts it.
HRESULT ActivateThroughService(const CLSID& clsid,
                               const LocalService& local_service,
                               base::TimeDelta timeout,
                               Microsoft::WRL::ComPtr<IUnknown>* object) {
  ScopedServiceHandle manager(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScopedServiceHandle service(
      manager.get() ? ::OpenServiceW(manager.get(), local_service.name.c_str(),
                                     SERVICE_START | SERVICE_QUERY_STATUS)
                    : nullptr);
  if (!service.get()) {
    VPLOG(1) << "Failed to open the service " << Narrow(local_service.name);
    return Activate(clsid, object);
  }
  base::AutoLock start_lock(StartLock());
  const std::vector<std::wstring> arguments =
      SplitParameters(local_service.parameters);
  std::vector<const wchar_t*> argv;
  for (const std::wstring& argument : arguments)
    argv.push_back(argument.c_str());

  const base::TimeTicks deadline = base::TimeTicks::Now() + timeout;
  base::TimeDelta pause = kFirstPause;
  int starts_left = kServiceStarts;
  for (;;) {
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service.get(), &status)) {
      VPLOG(1) << "Failed to query the service " << Narrow(local_service.name);
      return Activate(clsid, object);
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (starts_left-- == 0) {
        LOG(ERROR) << "The service " << Narrow(local_service.name)
                   << " stopped without serving "
                   << Narrow(StringFromGuid(clsid));
        return ActivateRunningServer(clsid, object);
      }
      VLOG(1) << "Starting the service " << Narrow(local_service.name)
              << " with " << Narrow(local_service.parameters);
      if (!::StartServiceW(service.get(), static_cast<DWORD>(argv.size()),
                           argv.data()) &&
          ::GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        PLOG(ERROR) << "Failed to start the service "
                    << Narrow(local_service.name);
        return ActivateRunningServer(clsid, object);
      }
    } else if (status.dwCurrentState == SERVICE_RUNNING) {
      // Activated only while the service runs, so that the platform never
      // starts it itself.
      const HRESULT hr = Activate(clsid, object);
      if (SUCCEEDED(hr))
        return hr;
    }
    const base::TimeTicks now = base::TimeTicks::Now();
    if (now >= deadline) {
      LOG(ERROR) << "The service " << Narrow(local_service.name)
                 << " did not serve " << Narrow(StringFromGuid(clsid))
                 << " in time";
      return CO_E_SERVER_EXEC_FAILURE;
    }
    base::PlatformThread::Sleep(std::min(pause, deadline - now));
    pause = NextPause(pause);
  }
}

}  // namespace

HRESULT CreateLocalServerInstance(const CLSID& clsid,
                                  UpdaterScope scope,
                                  Microsoft::WRL::ComPtr<IUnknown>* object,
                                  base::TimeDelta timeout) {
  // Wine starts a class's service without the AppID's ServiceParameters
  // (it then runs as a service started by hand, and on this machine stalls
  // the activation for half a minute), so the service is started here as
  // COM starts it on Windows, where the outcome is the same.
  if (scope == UpdaterScope::kSystem) {
    if (std::optional<LocalService> service = FindLocalService(clsid))
      return ActivateThroughService(clsid, *service, timeout, object);
    return Activate(clsid, object);
  }
  const HRESULT hr = Activate(clsid, object);
  // Wine finds no per-user class where Windows finds it; with a correct
  // registration Windows never fails so, so this changes nothing there.
  return hr == REGDB_E_CLASSNOTREG
             ? StartUserLocalServer(clsid, timeout, object)
             : hr;
}

Microsoft::WRL::ComPtr<IUnknown> KeepActivatedObject(
    Microsoft::WRL::ComPtr<IUnknown> object) {
  if (!object || !IsRunningUnderWine())
    return object;
  // Counted from 0: the returned pointer takes the first reference.
  return Microsoft::WRL::ComPtr<IUnknown>(new KeptObject(std::move(object)));
}

}  // namespace updater
