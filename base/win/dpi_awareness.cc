/*
 * Tries the newest awareness call first and falls back to the older ones when it is absent or
 * fails; nothing is attempted unless IsSystemCallDisablePolicyOff() is true.
 */
#include "base/win/dpi_awareness.h"

#include <windows.h>

#include <shellscalingapi.h>

#include "base/native_library.h"
#include "base/win/system_call_policy.h"
#include "base/win/window_class.h"

namespace base::win {

void EnableHighDpiSupport() {
  if (!IsSystemCallDisablePolicyOff())
    return;
  using SetContextFunction = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  // Resolved by name, once, because older systems lack this export; a null pointer selects the
  // fallbacks below.
  static const auto set_context = [] {
    HMODULE user32 = PinnedUser32();
    return user32 ? reinterpret_cast<SetContextFunction>(
                        GetFunctionPointerFromNativeLibrary(
                            user32, "SetProcessDpiAwarenessContext"))
                  : nullptr;
  }();
  if (set_context && set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2)) {
    return;
  }
  if (FAILED(::SetProcessDpiAwareness(PROCESS_PER_MONITOR_DPI_AWARE)))
    ::SetProcessDPIAware();
}

}  // namespace base::win
