// The message loop of the installer's user-interface thread and the chain of
// filters that see every message before it is dispatched.
#ifndef BRISEL_UPDATER_WIN_UI_UI_MESSAGE_PUMP_H_
#define BRISEL_UPDATER_WIN_UI_UI_MESSAGE_PUMP_H_

#include <windows.h>

#include <cstdint>
#include <vector>

namespace updater::ui {

class MessageFilter {
 public:
  virtual ~MessageFilter() = default;
  // True when the filter consumed the message.
  virtual bool PreTranslateMessage(MSG* message) = 0;
};

// Used on one thread only. Does not own its filters.
class UiMessagePump {
 public:
  UiMessagePump();
  UiMessagePump(const UiMessagePump&) = delete;
  UiMessagePump& operator=(const UiMessagePump&) = delete;
  ~UiMessagePump();

  // A null filter is ignored.
  void RegisterDialogFilter(MessageFilter* filter);
  // Safe from inside a filter: during a dispatch the entry is only cleared
  // and the list compacted once the outermost dispatch ends.
  void UnregisterDialogFilter(MessageFilter* filter);

  // Offers `message` to the filters, the latest registered first; true when
  // one consumed it.
  bool PreTranslateUiMessage(MSG* message);

  // Runs the thread's loop until WM_QUIT (or a failure of GetMessageW) and
  // returns the wParam of the last message, the exit code of WM_QUIT.
  int32_t PumpUiMessages();

 private:
  std::vector<MessageFilter*> filters_;
  int32_t dispatch_depth_ = 0;
};

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_UI_MESSAGE_PUMP_H_
