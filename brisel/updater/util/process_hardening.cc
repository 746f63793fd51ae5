/*
 * Applies three independent process-wide settings, each through one system facility, and hands the
 * outcome back to the caller.
 */
#include "brisel/updater/util/process_hardening.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>

#include "base/logging.h"

namespace updater {

HRESULT DisableComExceptionHandling() {
  // {0000034B-0000-0000-C000-000000000046}, the COM global-options object.
  static constexpr CLSID kGlobalOptions = {
      0x0000034B, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  IGlobalOptions* options = nullptr;
  HRESULT hr = ::CoCreateInstance(kGlobalOptions, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IGlobalOptions,
                                  reinterpret_cast<void**>(&options));
  if (FAILED(hr)) {
    return hr;
  }
  // The setting belongs to the process, so it outlives the object released next.
  hr = options->Set(COMGLB_EXCEPTION_HANDLING, COMGLB_EXCEPTION_DONOT_HANDLE);
  options->Release();
  return hr;
}

bool EnableProcessHeapMetadataProtection() {
  // A null heap handle applies this to the heaps of the whole process; it takes no data and cannot
  // be switched off again.
  if (!::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr,
                            0)) {
    LOG(ERROR) << "EnableProcessHeapMetadataProtection"
               << ": Failed to enable heap metadata protection: "
               << logging::WindowsErrorToString(::GetLastError());
    return false;
  }
  return true;
}

bool SetDefaultDllDirectoriesToSystem32() {
  // Affects later loads; modules already in the process stay.
  return ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

}  // namespace updater
