// Under Wine, the proxy/stub code that widl makes of the updater's IDL
// files, registered in the calling process instead of the registry. Wine's
// marshalling reads no per-user interface registration and its type-library
// marshaller cannot make a stub for interfaces with string parameters, so
// every process of the updater that calls or serves those interfaces
// installs this right after COM is initialised. On Windows it does nothing:
// the registration that setup writes is used as it stands.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_IN_PROCESS_PROXY_STUBS_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_IN_PROCESS_PROXY_STUBS_H_

#include <windows.h>

#include <vector>

namespace updater {

// Whether `ntdll` is Wine's: it exports wine_get_version, Windows' does not.
bool IsWineNtdll(HMODULE ntdll);

// Every interface that the in-process proxy/stub code marshals.
std::vector<IID> InProcessProxyStubInterfaces();

// Holds the in-process proxy/stub registration of the calling thread's
// apartment (the process's multithreaded apartment in the updater) while
// it lives; under Wine only.
class ScopedInProcessProxyStubs {
 public:
  ScopedInProcessProxyStubs();
  ScopedInProcessProxyStubs(const ScopedInProcessProxyStubs&) = delete;
  ScopedInProcessProxyStubs& operator=(const ScopedInProcessProxyStubs&) =
      delete;
  // Revokes the class factory; marshalling after that uses the registry.
  ~ScopedInProcessProxyStubs();

  // S_OK once registered, S_FALSE where nothing is needed (Windows), or
  // the first failure, after which the registry stays in charge.
  HRESULT hr() const { return hr_; }

 private:
  HRESULT hr_ = S_FALSE;
  DWORD cookie_ = 0;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_IN_PROCESS_PROXY_STUBS_H_
