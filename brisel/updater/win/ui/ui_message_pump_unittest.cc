/*
 * Checks the order in which the pump calls its filters, what happens when the list changes during
 * a dispatch, and how the loop ends. Recording filters write their names to a shared log, and most
 * tests hand a message straight to PreTranslateUiMessage and compare that log. The last test runs
 * the real loop, with a window message and a thread message in the queue.
 */
#include "brisel/updater/win/ui/ui_message_pump.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace updater::ui {
namespace {

// Appends its name to a shared log; consumes when told to; runs `action`
// first when given.
class RecordingFilter : public MessageFilter {
 public:
  RecordingFilter(std::string name, std::vector<std::string>* log, bool consume)
      : name_(std::move(name)), log_(log), consume_(consume) {}

  bool PreTranslateMessage(MSG* message) override {
    // The name is logged before the action runs, so names logged by a nested dispatch come after
    // it.
    log_->push_back(name_);
    if (action)
      action();
    return consume_;
  }

  // Set after construction, so that it can capture the filter itself and the pump.
  std::function<void()> action;

 private:
  const std::string name_;
  std::vector<std::string>* const log_;
  const bool consume_;
};

MSG AppMessage() {
  MSG message = {};
  message.message = WM_APP;
  return message;
}

TEST(UiMessagePumpTest, FiltersRunLatestFirstUntilOneConsumes) {
  struct Case {
    // The names are registration indexes. With {true, false}, filter 1 runs first and lets the
    // message pass, then filter 0 consumes it, which gives the log 1, 0.
    std::vector<bool> consume;  // In registration order.
    std::vector<std::string> seen;
    bool consumed;
  } cases[] = {
      {{}, {}, false},
      {{false}, {"0"}, false},
      {{false, false, false}, {"2", "1", "0"}, false},
      {{true, true}, {"1"}, true},
      {{true, false}, {"1", "0"}, true},
      {{false, true, false}, {"2", "1"}, true},
  };
  for (const Case& c : cases) {
    UiMessagePump pump;
    std::vector<std::string> log;
    // The pump keeps raw pointers, so each filter needs an address that stays put while this
    // vector grows.
    std::vector<std::unique_ptr<RecordingFilter>> filters;
    for (size_t i = 0; i < c.consume.size(); ++i) {
      filters.push_back(std::make_unique<RecordingFilter>(std::to_string(i),
                                                          &log, c.consume[i]));
      pump.RegisterDialogFilter(filters.back().get());
    }
    // Registered last, a stored null would come first in the walk; it must change neither the log
    // nor the result.
    pump.RegisterDialogFilter(nullptr);
    MSG message = AppMessage();
    EXPECT_EQ(pump.PreTranslateUiMessage(&message), c.consumed);
    EXPECT_EQ(log, c.seen);
  }
}

TEST(UiMessagePumpTest, AFilterMayUnregisterItselfWhileItRuns) {
  UiMessagePump pump;
  std::vector<std::string> log;
  RecordingFilter first("first", &log, false);
  RecordingFilter leaving("leaving", &log, false);
  RecordingFilter last("last", &log, false);
  pump.RegisterDialogFilter(&first);
  pump.RegisterDialogFilter(&leaving);
  pump.RegisterDialogFilter(&last);
  leaving.action = [&] { pump.UnregisterDialogFilter(&leaving); };

  MSG message = AppMessage();
  EXPECT_FALSE(pump.PreTranslateUiMessage(&message));
  // Clearing the middle entry must not cost the filter registered before it its turn.
  EXPECT_EQ(log, (std::vector<std::string>{"last", "leaving", "first"}));
  log.clear();
  EXPECT_FALSE(pump.PreTranslateUiMessage(&message));
  // The second dispatch starts from the compacted list of two.
  EXPECT_EQ(log, (std::vector<std::string>{"last", "first"}));

  // The entry left no gap: unregistering the rest leaves nothing to call.
  pump.UnregisterDialogFilter(&first);
  // Unregistering at depth zero erases the entry at once.
  pump.UnregisterDialogFilter(&last);
  log.clear();
  EXPECT_FALSE(pump.PreTranslateUiMessage(&message));
  EXPECT_TRUE(log.empty());
}

TEST(UiMessagePumpTest, NestedDispatchesCompactOnlyAtTheOutermost) {
  UiMessagePump pump;
  std::vector<std::string> log;
  RecordingFilter outer("outer", &log, false);
  RecordingFilter inner("inner", &log, false);
  pump.RegisterDialogFilter(&outer);
  pump.RegisterDialogFilter(&inner);
  // Stops the recursion should the inner filter be called again by its own nested dispatch.
  bool nested = false;
  inner.action = [&] {
    if (nested)
      return;
    nested = true;
    // The depth is 1 here, so the entry is only nulled. The nested dispatch below raises the depth
    // to 2 and back to 1 without compacting, and the outer walk then goes on from index 1 to index
    // 0, where the outer filter still is.
    pump.UnregisterDialogFilter(&inner);
    MSG message = AppMessage();
    pump.PreTranslateUiMessage(&message);
  };
  MSG message = AppMessage();
  pump.PreTranslateUiMessage(&message);
  // The nested dispatch skips the cleared entry; the outer walk goes on.
  EXPECT_EQ(log, (std::vector<std::string>{"inner", "outer", "outer"}));
}

TEST(UiMessagePumpTest, UnregisteringRemovesEveryCopy) {
  UiMessagePump pump;
  std::vector<std::string> log;
  RecordingFilter twice("twice", &log, false);
  pump.RegisterDialogFilter(&twice);
  pump.RegisterDialogFilter(&twice);
  MSG message = AppMessage();
  pump.PreTranslateUiMessage(&message);
  // Registration does not look for duplicates, so one message reaches the filter twice.
  EXPECT_EQ(log.size(), 2u);
  // One call drops both entries.
  pump.UnregisterDialogFilter(&twice);
  log.clear();
  pump.PreTranslateUiMessage(&message);
  EXPECT_TRUE(log.empty());
}

// Counts WM_APP + 1 in its window procedure.
int g_dispatched = 0;
LRESULT CALLBACK CountingProc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_APP + 1)
    ++g_dispatched;
  return ::DefWindowProcW(window, message, w, l);
}

TEST(UiMessagePumpTest, RunsUntilQuitAndReturnsItsCode) {
  WNDCLASSW window_class = {};
  window_class.lpfnWndProc = &CountingProc;
  window_class.hInstance = ::GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"UiMessagePumpTestWindow";
  ::RegisterClassW(&window_class);
  // A message-only window receives posted messages without ever being shown.
  HWND window = ::CreateWindowExW(0, L"UiMessagePumpTestWindow", L"", 0, 0, 0,
                                  10, 10, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  // The counter is global, so it is reset after creation and before the loop.
  g_dispatched = 0;

  UiMessagePump pump;
  std::vector<std::string> log;
  // Thread messages reach the filters: this one asks the loop to end.
  RecordingFilter quitter("quitter", &log, true);
  quitter.action = [] { ::PostQuitMessage(5); };
  struct OnlyThreadMessages : MessageFilter {
    MessageFilter* inner;
    bool PreTranslateMessage(MSG* message) override {
      // A thread message has no window, which tells it from messages for any window; the rest go
      // on to be dispatched.
      return message->hwnd == nullptr && message->message == WM_APP &&
             inner->PreTranslateMessage(message);
    }
  } thread_filter;
  thread_filter.inner = &quitter;
  pump.RegisterDialogFilter(&thread_filter);

  // Posted messages come out in the order of posting, so the window gets its message before the
  // filter asks the loop to quit.
  ASSERT_TRUE(::PostMessageW(window, WM_APP + 1, 0, 0));
  ASSERT_TRUE(::PostThreadMessageW(::GetCurrentThreadId(), WM_APP, 0, 0));
  // PostQuitMessage(5) makes GetMessageW return 0 with 5 in wParam, which the loop returns.
  EXPECT_EQ(pump.PumpUiMessages(), 5);
  EXPECT_EQ(g_dispatched, 1);
  EXPECT_EQ(log, std::vector<std::string>{"quitter"});
  ::DestroyWindow(window);
}

}  // namespace
}  // namespace updater::ui
