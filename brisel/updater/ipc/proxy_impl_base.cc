/*
 * Activates a COM class for the proxies, retrying once, and formats failure codes for the log. The
 * wait between tries blocks the calling thread, so callers belong on a sequence that may block.
 */
#include "brisel/updater/ipc/proxy_impl_base.h"

#include <objbase.h>

#include "base/log_stream.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "brisel/updater/ipc/local_server_activation.h"

namespace updater {

// The cast keeps the bit pattern, so E_FAIL reads 80004005.
std::string HresultText(HRESULT hr) {
  return logging::ToLogText(std::hex, static_cast<uint32_t>(hr));
}

HRESULT CreateComServerObject(const CLSID& clsid,
                              UpdaterScope scope,
                              Microsoft::WRL::ComPtr<IUnknown>* object) {
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 2; ++attempt) {
    hr = CreateLocalServerInstance(clsid, scope, object);
    if (SUCCEEDED(hr))
      return hr;
    const std::wstring id = StringFromGuid(clsid);
    // Narrowing character by character loses nothing, as GUID text is plain ASCII.
    VLOG(2) << "::CoCreateInstance failed: "
            << std::string(id.begin(), id.end()) << ": " << HresultText(hr);
    if (hr == REGDB_E_CLASSNOTREG)
      return hr;
    // A server being started may need a moment before it registers.
    base::PlatformThread::Sleep(base::Milliseconds(200));
  }
  // Reached after two failures, with the second one's code.
  return hr;
}

}  // namespace updater
