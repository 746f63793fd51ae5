// A message-only window whose messages are handed to a callback. The UI
// message pump wakes itself and receives its timer messages through one.
#ifndef BASE_WIN_MESSAGE_WINDOW_H_
#define BASE_WIN_MESSAGE_WINDOW_H_

#include <windows.h>

#include "base/functional/callback.h"

namespace base::win {

class MessageWindow {
 public:
  // Returns whether the message was handled; `result` is then the answer
  // of the window procedure.
  using MessageCallback = RepeatingCallback<
      bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result)>;

  MessageWindow();
  MessageWindow(const MessageWindow&) = delete;
  MessageWindow& operator=(const MessageWindow&) = delete;
  // Destroys the window when there is one.
  ~MessageWindow();

  // Creates the window on the calling thread; its messages are dispatched
  // there. False when the window could not be created.
  bool Create(MessageCallback message_callback);
  bool CreateNamed(MessageCallback message_callback,
                   const wchar_t* window_name);

  HWND hwnd() const { return window_; }

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd,
                                     UINT message,
                                     WPARAM wparam,
                                     LPARAM lparam);

  MessageCallback message_callback_;
  HWND window_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_MESSAGE_WINDOW_H_
