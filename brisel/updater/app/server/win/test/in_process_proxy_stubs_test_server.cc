// The server of the in-process proxy/stubs' test, started by COM: it
// installs the in-process proxy/stubs as the updater does, then serves one
// class (--clsid) whose update service object remembers what RegisterApp
// received and answers it through GetVersion, and answers CancelInstalls
// with the caller check of the administrator-only members (S_OK for an
// administrator, E_ACCESSDENIED for another caller), until --quit-event is
// set. With --stall-get-version its GetVersion answers only once
// --quit-event is set: a server stalled inside a call; with
// --die-get-version the process ends inside GetVersion, after revoking its
// class (Windows drops a dead server's class objects; Wine would keep them
// and refuse every later activation of the class). With --call it is
// instead a client of that class: it exits with 0 when CancelInstalls
// answered S_OK, 5 for E_ACCESSDENIED.
#include <objbase.h>
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>

#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/in_process_proxy_stubs.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/util/win_util.h"

namespace {

std::wstring SwitchValue(const wchar_t* command_line, const wchar_t* name) {
  const std::wstring line(command_line);
  const std::wstring prefix = std::wstring(L"--") + name + L"=";
  const size_t start = line.find(prefix);
  if (start == std::wstring::npos) {
    return std::wstring();
  }
  const size_t value = start + prefix.size();
  const size_t end = line.find(L' ', value);
  return line.substr(value, end == std::wstring::npos ? end : end - value);
}

// The parameters as received: "-" for a null one, else "[length:text]".
std::wstring Describe(const wchar_t* text) {
  if (!text) {
    return L"-";
  }
  return L"[" + std::to_wstring(std::wcslen(text)) + L":" + text + L"]";
}

// Set while the server serves; GetVersion of a stalled server waits for it.
HANDLE g_quit = nullptr;
bool g_stall_get_version = false;
bool g_die_get_version = false;
DWORD g_cookie = 0;

// Answers both scopes' ids: their members are the same.
class EchoingUpdater : public updater::test::ClientObject<IUpdaterSystem> {
 public:
  EchoingUpdater() : ClientObject(IID_IUpdaterUser, IID_IUpdaterSystem) {}

  IFACEMETHODIMP GetVersion(BSTR* version) override {
    if (g_die_get_version) {
      ::CoRevokeClassObject(g_cookie);
      ::TerminateProcess(::GetCurrentProcess(), 7);
    }
    if (g_stall_get_version) {
      ::WaitForSingleObject(g_quit, INFINITE);
      return E_ABORT;
    }
    std::lock_guard<std::mutex> hold(lock_);
    *version = ::SysAllocStringLen(received_.data(),
                                   static_cast<UINT>(received_.size()));
    return *version ? S_OK : E_OUTOFMEMORY;
  }
  IFACEMETHODIMP RegisterApp(const WCHAR* app_id,
                             const WCHAR* brand_code,
                             const WCHAR* brand_path,
                             const WCHAR* tag,
                             const WCHAR* version,
                             const WCHAR* existence_checker_path,
                             IUpdaterCallbackSystem* callback) override {
    LONG characters = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      received_.clear();
      for (const WCHAR* text : {app_id, brand_code, brand_path, tag, version,
                                existence_checker_path}) {
        received_ += Describe(text);
        characters += text ? static_cast<LONG>(std::wcslen(text)) : 0;
      }
    }
    // The callback comes back through the client's stub.
    return callback ? callback->Run(characters) : E_POINTER;
  }
  IFACEMETHODIMP FetchPolicies(IUpdaterCallbackSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP RunPeriodicTasks(IUpdaterCallbackSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP CheckForUpdate(const WCHAR*,
                                LONG,
                                LONG,
                                IUpdaterObserverSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP Update(const WCHAR*,
                        const WCHAR*,
                        LONG,
                        LONG,
                        IUpdaterObserverSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP UpdateAll(IUpdaterObserverSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP Install(const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         const WCHAR*,
                         LONG,
                         IUpdaterObserverSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP CancelInstalls(const WCHAR*) override {
    const updater::HResultOr<bool> is_admin = updater::IsCOMCallerAdmin();
    if (!is_admin.has_value()) {
      return is_admin.error();
    }
    return is_admin.value() ? S_OK : E_ACCESSDENIED;
  }
  IFACEMETHODIMP RunInstaller(const WCHAR*,
                              const WCHAR*,
                              const WCHAR*,
                              const WCHAR*,
                              const WCHAR*,
                              IUpdaterObserverSystem*) override {
    return E_NOTIMPL;
  }
  IFACEMETHODIMP GetAppStates(IUpdaterAppStatesCallbackSystem*) override {
    return E_NOTIMPL;
  }

 private:
  std::mutex lock_;
  std::wstring received_ = L"nothing yet";
};

class Factory : public IClassFactory {
 public:
  IFACEMETHODIMP QueryInterface(REFIID requested, void** object) override {
    const IID iid = updater::CopyOfIid(requested);
    if (::IsEqualIID(iid, IID_IUnknown) ||
        ::IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // Static: lives as long as the program.
  IFACEMETHODIMP_(ULONG) AddRef() override { return 2; }
  IFACEMETHODIMP_(ULONG) Release() override { return 1; }
  IFACEMETHODIMP CreateInstance(IUnknown* outer,
                                REFIID iid,
                                void** object) override {
    if (outer) {
      return CLASS_E_NOAGGREGATION;
    }
    EchoingUpdater* updater = new EchoingUpdater();
    const HRESULT hr = updater->QueryInterface(iid, object);
    updater->Release();
    return hr;
  }
  IFACEMETHODIMP LockServer(BOOL) override { return S_OK; }
};

// The client of --call.
int CallCancelInstalls(const CLSID& clsid) {
  IUpdaterSystem* updater = nullptr;
  if (FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                                IID_IUpdaterSystem,
                                reinterpret_cast<void**>(&updater)))) {
    return 8;
  }
  const HRESULT hr = updater->CancelInstalls(L"app");
  updater->Release();
  return hr == S_OK ? 0 : hr == E_ACCESSDENIED ? 5 : 7;
}

int Serve(const CLSID& clsid, const wchar_t* command_line) {
  HANDLE quit = ::OpenEventW(SYNCHRONIZE, FALSE,
                             SwitchValue(command_line, L"quit-event").c_str());
  if (!quit) {
    return 3;
  }
  g_quit = quit;
  g_stall_get_version =
      std::wstring(command_line).find(L" --stall-get-version") !=
      std::wstring::npos;
  g_die_get_version = std::wstring(command_line).find(L" --die-get-version") !=
                      std::wstring::npos;
  static Factory factory;
  int exit_code = 0;
  if (FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &g_cookie))) {
    exit_code = 6;
  } else {
    // Bounded, so that no server outlives a test that failed to end it.
    ::WaitForSingleObject(quit, 5 * 60 * 1000);
    ::CoRevokeClassObject(g_cookie);
  }
  ::CloseHandle(quit);
  return exit_code;
}

}  // namespace

int wmain() {
  const wchar_t* command_line = ::GetCommandLineW();
  CLSID clsid;
  if (FAILED(::CLSIDFromString(SwitchValue(command_line, L"clsid").c_str(),
                               &clsid))) {
    return 2;
  }
  if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    return 4;
  }
  int exit_code = 1;
  {
    const updater::ScopedInProcessProxyStubs proxy_stubs;
    if (FAILED(proxy_stubs.hr())) {
      exit_code = 9;
    } else if (std::wstring(command_line).find(L" --call") !=
               std::wstring::npos) {
      exit_code = CallCancelInstalls(clsid);
    } else {
      exit_code = Serve(clsid, command_line);
    }
  }
  ::CoUninitialize();
  return exit_code;
}
