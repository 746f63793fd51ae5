/*
 * Runs a thread's message loop and offers each message to a list of filters before it is
 * translated and dispatched. Filters may register, unregister or dispatch again while they run, so
 * a depth counter delays removal: entries are nulled during a dispatch and erased when the
 * outermost one ends.
 */
#include "brisel/updater/win/ui/ui_message_pump.h"

#include <algorithm>

namespace updater::ui {

UiMessagePump::UiMessagePump() = default;
UiMessagePump::~UiMessagePump() = default;

void UiMessagePump::RegisterDialogFilter(MessageFilter* filter) {
  if (filter)
    filters_.push_back(filter);
}

void UiMessagePump::UnregisterDialogFilter(MessageFilter* filter) {
  if (dispatch_depth_ == 0) {
    std::erase(filters_, filter);
    return;
  }
  // Nulling keeps every position, so the indexes of the walks in progress still hold.
  std::replace(filters_.begin(), filters_.end(), filter,
               static_cast<MessageFilter*>(nullptr));
}

bool UiMessagePump::PreTranslateUiMessage(MSG* message) {
  ++dispatch_depth_;
  bool consumed = false;
  // By index: a filter may register another while it runs.
  for (size_t i = filters_.size(); i > 0 && !consumed; --i) {
    MessageFilter* filter = filters_[i - 1];
    if (filter)
      consumed = filter->PreTranslateMessage(message);
  }
  // At depth zero no walk holds an index any more, so the list can shrink.
  if (--dispatch_depth_ == 0)
    std::erase(filters_, nullptr);
  return consumed;
}

int32_t UiMessagePump::PumpUiMessages() {
  MSG message = {};
  for (;;) {
    const BOOL result = ::GetMessageW(&message, nullptr, 0, 0);
    if (result == 0 || result == -1)
      break;
    if (!PreTranslateUiMessage(&message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return static_cast<int32_t>(message.wParam);
}

}  // namespace updater::ui
