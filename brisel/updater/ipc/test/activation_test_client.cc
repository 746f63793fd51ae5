// Activates a class as the updater's clients do and calls it:
//   activation_test_client.exe CLSID user|system [TIMEOUT_MS]
// Exit code: 0 when the call answered 4242, the failing HRESULT of the
// activation, the query or the call, or 1 for another answer.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>

#include "brisel/updater/ipc/local_server_activation.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3)
    return 2;
  CLSID clsid;
  if (FAILED(::CLSIDFromString(argv[1], &clsid)))
    return 3;
  const updater::UpdaterScope scope = std::wstring(argv[2]) == L"system"
                                          ? updater::UpdaterScope::kSystem
                                          : updater::UpdaterScope::kUser;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = E_FAIL;
  UINT answer = 0;
  {
    Microsoft::WRL::ComPtr<IUnknown> object;
    hr = argc > 3
             ? updater::CreateLocalServerInstance(
                   clsid, scope, &object, base::Milliseconds(_wtoi(argv[3])))
             : updater::CreateLocalServerInstance(clsid, scope, &object);
    Microsoft::WRL::ComPtr<IDispatch> dispatch;
    if (SUCCEEDED(hr))
      hr = object.As(&dispatch);
    if (SUCCEEDED(hr))
      hr = dispatch->GetTypeInfoCount(&answer);
  }
  ::CoUninitialize();
  std::printf("activation: %08lx, answer %u\n", static_cast<unsigned long>(hr),
              answer);
  if (FAILED(hr))
    return static_cast<int>(hr);
  return answer == 4242 ? 0 : 1;
}
