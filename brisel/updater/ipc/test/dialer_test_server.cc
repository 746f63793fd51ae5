// The server end of the dialer's tests, started by COM activation of the
// class it is registered for:
//   dialer_test_server.exe CLSID SERVER_NAME PIPE_DELAY_MS OWNER_SDDL
// It serves the class at once and makes the named pipe after the delay,
// owned by OWNER_SDDL ("-" for the default owner). It ends when its client
// closes the pipe or after a minute.
#include <windows.h>

#include <objbase.h>

#include <string>

#include "mojo/public/cpp/platform/named_platform_channel.h"

namespace {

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
  Factory factory;
  DWORD cookie = 0;
  if (FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER,
                                     REGCLS_MULTIPLEUSE, &cookie))) {
    return 4;
  }
  ::Sleep(static_cast<DWORD>(_wtoi(argv[3])));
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
