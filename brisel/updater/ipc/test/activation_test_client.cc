// Activates a class as the updater's clients do and calls it:
//   activation_test_client.exe CLSID user|system [TIMEOUT_MS [THREADS]]
// With THREADS, that many threads activate at once and keep their objects
// until every one has called. Exit code: 0 when every call answered 4242,
// else the first failing HRESULT of an activation, a query or a call, or 1
// for another answer.
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/time/time.h"
#include "brisel/updater/ipc/local_server_activation.h"

namespace {

CLSID g_clsid;
updater::UpdaterScope g_scope = updater::UpdaterScope::kUser;
int g_timeout_ms = 0;
LONG g_waiting = 0;
HANDLE g_all_called = nullptr;

HRESULT ActivateAndCall() {
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr = E_FAIL;
  UINT answer = 0;
  {
    Microsoft::WRL::ComPtr<IUnknown> object;
    hr = g_timeout_ms > 0
             ? updater::CreateLocalServerInstance(
                   g_clsid, g_scope, &object, base::Milliseconds(g_timeout_ms))
             : updater::CreateLocalServerInstance(g_clsid, g_scope, &object);
    Microsoft::WRL::ComPtr<IDispatch> dispatch;
    if (SUCCEEDED(hr))
      hr = object.As(&dispatch);
    if (SUCCEEDED(hr))
      hr = dispatch->GetTypeInfoCount(&answer);
    // The objects stay until every thread has called, so the server is
    // still there for the last of them.
    if (::InterlockedDecrement(&g_waiting) == 0)
      ::SetEvent(g_all_called);
    ::WaitForSingleObject(g_all_called, 120000);
  }
  ::CoUninitialize();
  std::printf("activation: %08lx, answer %u\n", static_cast<unsigned long>(hr),
              answer);
  if (FAILED(hr))
    return hr;
  return answer == 4242 ? S_OK : S_FALSE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3)
    return 2;
  if (FAILED(::CLSIDFromString(argv[1], &g_clsid)))
    return 3;
  if (std::wstring(argv[2]) == L"system")
    g_scope = updater::UpdaterScope::kSystem;
  g_timeout_ms = argc > 3 ? _wtoi(argv[3]) : 0;
  const int threads = argc > 4 ? _wtoi(argv[4]) : 1;
  g_waiting = threads;
  g_all_called = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<HRESULT> results(threads, E_FAIL);
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i)
    workers.emplace_back([&results, i] { results[i] = ActivateAndCall(); });
  for (std::thread& worker : workers)
    worker.join();
  for (HRESULT hr : results) {
    if (hr != S_OK)
      return FAILED(hr) ? static_cast<int>(hr) : 1;
  }
  return 0;
}
