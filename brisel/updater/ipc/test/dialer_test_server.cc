// The server end of the dialer's tests, started by COM activation of the
// class it is registered for:
//   dialer_test_server.exe CLSID SERVER_NAME PIPE_DELAY_MS OWNER_SDDL
// It serves the class at once and makes the named pipe after the delay,
// owned by OWNER_SDDL ("-" for the default owner). It ends when its client
// closes the pipe or after a minute. A negative delay -N makes no pipe: the
// server ends once N of its objects have been released.
#include <windows.h>

#include <objbase.h>

#include <string>

#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace {

// Set when the objects that a negative delay asks for have all gone.
HANDLE g_objects_gone = nullptr;
LONG g_objects_left = 0;

// An object with nothing but IUnknown.
class Object final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IUnknown) {
      *out = this;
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
      if (::InterlockedDecrement(&g_objects_left) == 0 && g_objects_gone)
        ::SetEvent(g_objects_gone);
    }
    return left;
  }

 private:
  LONG refs_ = 0;
};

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
    if (g_objects_gone) {
      Object* object = new Object;
      object->AddRef();
      const HRESULT hr = object->QueryInterface(iid, out);
      object->Release();
      return hr;
    }
    // Any object will do: the client only keeps it.
    return QueryInterface(iid == IID_IClassFactory ? IID_IUnknown : iid, out);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5)
    return 2;
  CLSID clsid;
  if (FAILED(::CLSIDFromString(argv[1], &clsid)))
    return 3;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const int delay = _wtoi(argv[3]);
  if (delay < 0) {
    g_objects_left = -delay;
    g_objects_gone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  Factory factory;
  DWORD cookie = 0;
  if (FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
    return 4;
  }
  if (g_objects_gone) {
    ::WaitForSingleObject(g_objects_gone, 60000);
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return 0;
  }
  ::Sleep(static_cast<DWORD>(delay));
  mojo::NamedChannelOptions options;
  options.server_name = argv[2];
  const std::wstring owner = argv[4];
  if (owner != L"-") {
    options.security_descriptor =
        L"O:" + owner + L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";
  }
  mojo::NamedPlatformChannel channel =
      mojo::NamedPlatformChannel::CreateServer(options);
  mojo::PlatformChannelServerEndpoint server = channel.TakeServerEndpoint();
  if (!server.is_valid())
    return 5;
  HANDLE pipe = server.platform_handle().GetHandle();
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!::ConnectNamedPipe(pipe, &overlapped)) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_IO_PENDING)
      ::WaitForSingleObject(overlapped.hEvent, 60000);
  }
  // Until the client goes: a read ends with the broken pipe.
  char byte;
  DWORD read = 0;
  ::ResetEvent(overlapped.hEvent);
  if (!::ReadFile(pipe, &byte, 1, &read, &overlapped) &&
      ::GetLastError() == ERROR_IO_PENDING) {
    ::WaitForSingleObject(overlapped.hEvent, 60000);
  }
  ::CloseHandle(overlapped.hEvent);
  ::CoRevokeClassObject(cookie);
  ::CoUninitialize();
  return 0;
}
