// The message map of a window object: the code that handles a window's
// messages before the default processing.
#ifndef UI_GFX_WIN_MESSAGE_MAP_H_
#define UI_GFX_WIN_MESSAGE_MAP_H_

#include <windows.h>

namespace gfx {

class MessageMap {
 public:
  virtual ~MessageMap() = default;

  // True when the message was handled, with its answer in `result`; false
  // passes it on to the next map of the chain and finally to the default
  // processing. `map_id` is always 0.
  virtual bool ProcessWindowMessage(HWND window,
                                    UINT message,
                                    WPARAM wparam,
                                    LPARAM lparam,
                                    LRESULT& result,
                                    DWORD map_id) = 0;
};

}  // namespace gfx

#endif  // UI_GFX_WIN_MESSAGE_MAP_H_
