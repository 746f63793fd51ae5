/*
 * Registers the proxy/stub factory with COM under Wine, then names its class id as the marshaller
 * of each interface in the linked proxy files. The factory goes first, since the interface
 * registrations only point to that class id. The destructor revokes the factory alone.
 */
#include "brisel/updater/app/server/win/in_process_proxy_stubs.h"
#include "brisel/updater/util/util.h"

#include <objbase.h>

#include <cstddef>

#include "base/logging.h"

// The widl-made proxy files and their factory (proxy_file_list.c).
extern "C" {
const IID* UpdaterProxyStubInterface(size_t index);
const CLSID* UpdaterProxyStubClsid(void);
HRESULT UpdaterProxyStubGetClassObject(REFIID iid, void** object);
}

namespace updater {

bool IsWineNtdll(HMODULE ntdll) {
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<IID> InProcessProxyStubInterfaces() {
  std::vector<IID> iids;
  // A null entry ends the list, so no count is needed beforehand.
  for (size_t i = 0; const IID* iid = UpdaterProxyStubInterface(i); ++i) {
    iids.push_back(*iid);
  }
  return iids;
}

ScopedInProcessProxyStubs::ScopedInProcessProxyStubs() {
  if (!IsRunningUnderWine()) {
    return;
  }
  IUnknown* factory = nullptr;
  hr_ = UpdaterProxyStubGetClassObject(IID_IUnknown,
                                       reinterpret_cast<void**>(&factory));
  if (FAILED(hr_)) {
    LOG(ERROR) << "No in-process proxy/stub factory: " << std::hex << hr_;
    return;
  }
  const CLSID& clsid = *UpdaterProxyStubClsid();
  hr_ = ::CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER,
                                REGCLS_MULTIPLEUSE, &cookie_);
  // COM took its own reference if the registration succeeded, so the local one goes either way.
  factory->Release();
  if (FAILED(hr_)) {
    LOG(ERROR) << "CoRegisterClassObject of the in-process proxy/stubs "
                  "failed: "
               << std::hex << hr_;
    // Zero tells the destructor that there is nothing to revoke.
    cookie_ = 0;
    return;
  }
  size_t count = 0;
  for (const IID& iid : InProcessProxyStubInterfaces()) {
    hr_ = ::CoRegisterPSClsid(iid, clsid);
    if (FAILED(hr_)) {
      LOG(ERROR) << "CoRegisterPSClsid failed: " << std::hex << hr_;
      // The cookie stays set, so the destructor still revokes the factory.
      return;
    }
    ++count;
  }
  VLOG(1) << "Under Wine: " << count
          << " interfaces marshalled by the in-process proxy/stubs.";
}

ScopedInProcessProxyStubs::~ScopedInProcessProxyStubs() {
  if (cookie_) {
    ::CoRevokeClassObject(cookie_);
  }
}

}  // namespace updater
