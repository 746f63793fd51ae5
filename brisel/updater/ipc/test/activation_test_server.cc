// The server end of the activation tests:
//   activation_test_server.exe LOG CLSID            a local server
//   activation_test_server.exe LOG CLSID service    a service of its own
//   activation_test_server.exe LOG CLSID late       a local server that
//                                                   registers after 15 s
// It appends "start", its process id and its command line to LOG, serves CLSID
// with automation objects whose GetTypeInfoCount answers kAnswer (and appends
// "call"; making one appends "create" and, 150 ms later, "created"), and ends
// once its objects are released, or after 20 seconds. As a service it serves
// only when its start arguments hold "--com-service", as the updater's service
// does, and appends them ("arguments" and the list); without them it stops at
// once.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "brisel/updater/util/com_util.h"

namespace {

constexpr UINT kAnswer = 4242;

std::wstring g_log;
CLSID g_clsid;
HANDLE g_done = nullptr;
LONG g_objects = 0;
SERVICE_STATUS_HANDLE g_status = nullptr;

void Append(const std::wstring& line) {
  if (FILE* file = _wfopen(g_log.c_str(), L"a")) {
    fwprintf(file, L"%ls\n", line.c_str());
    fclose(file);
  }
}

class Object final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // The runtime may hand an id that is not aligned as an IID.
    IID iid;
    memcpy(&iid, &riid, sizeof(iid));
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return ::InterlockedIncrement(&refs_);
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&refs_);
    if (left == 0) {
      delete this;
      if (::InterlockedDecrement(&g_objects) == 0)
        ::SetEvent(g_done);
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    Append(L"call");
    *count = kAnswer;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID,
                                   REFIID,
                                   LCID,
                                   WORD,
                                   DISPPARAMS*,
                                   VARIANT*,
                                   EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  LONG refs_ = 0;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    IID iid;
    memcpy(&iid, &riid, sizeof(iid));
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
    // "create" and "created" around a pause: activations that overlap show
    // as two "create" lines in a row.
    Append(L"create");
    ::Sleep(150);
    Append(L"created");
    ::InterlockedIncrement(&g_objects);
    Object* object = new Object;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// Serves the class until its objects are gone; `late`, only after a while,
// as a server that its clients' activations wait for.
int Serve(bool late = false) {
  if (late)
    ::Sleep(15000);
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  Factory factory;
  DWORD cookie = 0;
  // A stand-in factory, given to no client, kept marshalled while the class
  // is registered: then no activation's release of its factory removes the
  // process's last stub of IClassFactory (see ScopedTableStrongMarshal),
  // which under Wine can stall every later activation of this server until
  // it ends.
  Factory stand_in;
  updater::ScopedTableStrongMarshal kept_stand_in;
  if (FAILED(kept_stand_in.Marshal(&stand_in, IID_IClassFactory)) ||
      FAILED(::CoRegisterClassObject(g_clsid, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
    ::CoUninitialize();
    return 4;
  }
  Append(L"serving");
  // Bounded, so that a client that never releases its objects costs a case
  // seconds, not minutes.
  const bool released = ::WaitForSingleObject(g_done, 20000) == WAIT_OBJECT_0;
  ::CoRevokeClassObject(cookie);
  Append(released ? L"objects released" : L"timed out");
  kept_stand_in.Reset();
  ::CoUninitialize();
  return 0;
}

void Report(DWORD state) {
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, state, 0, 0, 0, 0, 0};
  if (state == SERVICE_RUNNING)
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
  ::SetServiceStatus(g_status, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  if (control == SERVICE_CONTROL_STOP)
    ::SetEvent(g_done);
  return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  g_status = ::RegisterServiceCtrlHandlerExW(L"", &Control, nullptr);
  if (!g_status)
    return;
  std::wstring line = L"arguments";
  bool com = false;
  for (DWORD i = 1; i < argc; ++i) {
    line += L" ";
    line += argv[i];
    com = com || std::wstring(argv[i]) == L"--com-service";
  }
  Append(line);
  if (com) {
    Report(SERVICE_RUNNING);
    Serve();
  }
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3)
    return 2;
  g_log = argv[1];
  if (FAILED(::CLSIDFromString(argv[2], &g_clsid)))
    return 3;
  g_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Append(L"start " + std::to_wstring(::GetCurrentProcessId()) + L" " +
         ::GetCommandLineW());
  if (argc > 3 && std::wstring(argv[3]) == L"service") {
    wchar_t empty_name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{empty_name, &ServiceMain},
                                    {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 5;
  }
  return Serve(argc > 3 && std::wstring(argv[3]) == L"late");
}
