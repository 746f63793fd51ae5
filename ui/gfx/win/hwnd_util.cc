#include "ui/gfx/win/hwnd_util.h"

#include "base/logging.h"

namespace gfx {

void CheckWindowCreated(HWND window, DWORD last_error) {
  if (window)
    return;
  // Out of memory (8) and out of user handles (1158) are meant to end
  // through the report of the process's GDI and USER objects; until that
  // report exists they end here too, with the error in the message.
  LOG(FATAL) << "Window creation failed, error " << last_error;
}

}  // namespace gfx
