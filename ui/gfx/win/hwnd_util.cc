#include "ui/gfx/win/hwnd_util.h"

#include "base/debug/gdi_debug_util_win.h"
#include "base/logging.h"

namespace gfx {

void CheckWindowCreated(HWND window, DWORD last_error) {
  if (window)
    return;
  // Out of memory and out of USER handles end through the report of the
  // process's GDI and USER objects, so the dump shows what ran out.
  if (last_error == ERROR_NOT_ENOUGH_MEMORY ||
      last_error == ERROR_NO_MORE_USER_HANDLES) {
    base::debug::ReportGdiExhaustion();
  }
  LOG(FATAL) << "Window creation failed, error " << last_error;
}

}  // namespace gfx
