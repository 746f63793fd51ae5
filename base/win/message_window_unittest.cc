/*
 * Exercises message-only windows through real window handles. Most tests bind AnswerTestMessage to
 * a vector, send messages to the window and compare the answer and the recorded messages.
 * SendMessageW to a window of the same thread calls the window procedure directly, so no test
 * needs a message loop. The later tests cover destruction, also from inside the callback, and
 * windows on two threads.
 */
#include "base/win/message_window.h"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "base/functional/bind.h"
#include "gtest/gtest.h"

namespace base::win {
namespace {

// Lies in the range from WM_APP up that is left to applications, so the system does not send it by
// itself.
constexpr UINT kTestMessage = WM_APP + 11;

// Answers kTestMessage with wparam + 1 and counts what it sees.
bool AnswerTestMessage(std::vector<UINT>* seen,
                       UINT message,
                       WPARAM wparam,
                       LPARAM lparam,
                       LRESULT* result) {
  // Recorded before the decision below, so `seen` also holds the messages that are left to the
  // default procedure.
  seen->push_back(message);
  // False passes the message on to DefWindowProcW; WM_CREATE takes this way too, and the window is
  // then created normally.
  if (message != kTestMessage)
    return false;
  *result = static_cast<LRESULT>(wparam + 1);
  return true;
}

TEST(MessageWindowTest, HandledMessageReturnsTheCallbacksResult) {
  // Declared before the window because the window's destructor still sends WM_DESTROY to the
  // callback, which writes here.
  std::vector<UINT> seen;
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&AnswerTestMessage, &seen)));
  ASSERT_NE(window.hwnd(), nullptr);
  EXPECT_EQ(::SendMessageW(window.hwnd(), kTestMessage, 41, 0), 42);
  // A message-only window hangs below the message root, not the desktop.
  EXPECT_NE(::GetAncestor(window.hwnd(), GA_PARENT), ::GetDesktopWindow());
}

TEST(MessageWindowTest, MessagesBeforeCreateGoToTheDefaultProcedure) {
  std::vector<UINT> seen;
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&AnswerTestMessage, &seen)));
  ASSERT_FALSE(seen.empty());
  // WM_NCCREATE and the others sent before WM_CREATE never reach the
  // callback: the window is not yet known.
  EXPECT_EQ(seen.front(), static_cast<UINT>(WM_CREATE));
}

TEST(MessageWindowTest, UnhandledMessageGetsTheDefaultAnswer) {
  std::vector<UINT> seen;
  MessageWindow window;
  ASSERT_TRUE(window.Create(BindRepeating(&AnswerTestMessage, &seen)));
  // The default procedure answers WM_GETTEXTLENGTH with the name's length.
  EXPECT_EQ(::SendMessageW(window.hwnd(), WM_GETTEXTLENGTH, 0, 0), 0);
  // The callback saw the message first, although the default procedure gave the answer.
  EXPECT_EQ(seen.back(), static_cast<UINT>(WM_GETTEXTLENGTH));
}

TEST(MessageWindowTest, NamedWindowCanBeFound) {
  std::vector<UINT> seen;
  MessageWindow window;
  ASSERT_TRUE(window.CreateNamed(BindRepeating(&AnswerTestMessage, &seen),
                                 L"base_message_window_test"));
  // Message-only windows are found only with HWND_MESSAGE as the parent. The class name must stay
  // equal to the one message_window.cc registers.
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, L"Brisel_MessageWindow",
                            L"base_message_window_test"),
            window.hwnd());
}

TEST(MessageWindowTest, DestructionDestroysTheWindow) {
  std::vector<UINT> seen;
  HWND hwnd = nullptr;
  {
    MessageWindow window;
    ASSERT_TRUE(window.Create(BindRepeating(&AnswerTestMessage, &seen)));
    // Kept outside the block, since the object is gone when the handle is checked.
    hwnd = window.hwnd();
  }
  // WM_DESTROY removes the window from the thread's map, so the WM_NCDESTROY that follows goes
  // straight to the default procedure.
  EXPECT_FALSE(::IsWindow(hwnd));
  // WM_DESTROY is the last message the window object sees.
  EXPECT_EQ(seen.back(), static_cast<UINT>(WM_DESTROY));
}

TEST(MessageWindowTest, CallbackMayDestroyItsOwnWindowObject) {
  auto window = std::make_unique<MessageWindow>();
  MessageWindow* raw = window.get();
  bool destroyed = false;
  ASSERT_TRUE(raw->Create(BindRepeating(
      [](std::unique_ptr<MessageWindow>* window, bool* destroyed, UINT message,
         WPARAM, LPARAM, LRESULT* result) {
        // Destroying the window below calls this lambda again for WM_DESTROY, nested in the first
        // call; that call must leave here.
        if (message != kTestMessage)
          return false;
        // Deletes the MessageWindow while its window procedure is still running. The procedure
        // works on its own copy of the callback, so the bound pointers used next stay valid.
        window->reset();
        *destroyed = true;
        *result = 7;
        return true;
      },
      &window, &destroyed)));
  // Fetched now because `raw` dangles once the message has been handled.
  HWND hwnd = raw->hwnd();
  EXPECT_EQ(::SendMessageW(hwnd, kTestMessage, 0, 0), 7);
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(::IsWindow(hwnd));
  // A new window on the same thread gets the handle's slot cleanly.
  std::vector<UINT> seen;
  MessageWindow second;
  ASSERT_TRUE(second.Create(BindRepeating(&AnswerTestMessage, &seen)));
  EXPECT_EQ(::SendMessageW(second.hwnd(), kTestMessage, 1, 0), 2);
}

TEST(MessageWindowTest, WindowsOnTwoThreadsAreDispatchedApart) {
  std::vector<UINT> main_seen;
  MessageWindow main_window;
  ASSERT_TRUE(
      main_window.Create(BindRepeating(&AnswerTestMessage, &main_seen)));
  LRESULT other_answer = 0;
  std::vector<UINT> other_seen;
  // The other window is created, used and destroyed on its own thread, whose map is separate.
  // Joining first makes it sound to read the results here.
  std::thread([&] {
    MessageWindow other_window;
    // A failure leaves only the lambda; `other_answer` then stays 0 and the check for 100 fails as
    // well.
    ASSERT_TRUE(
        other_window.Create(BindRepeating(&AnswerTestMessage, &other_seen)));
    other_answer = ::SendMessageW(other_window.hwnd(), kTestMessage, 99, 0);
  }).join();
  EXPECT_EQ(other_answer, 100);
  EXPECT_EQ(::SendMessageW(main_window.hwnd(), kTestMessage, 1, 0), 2);
  // One message each shows that neither window's callback received the other's.
  EXPECT_EQ(std::count(other_seen.begin(), other_seen.end(), kTestMessage), 1);
  EXPECT_EQ(std::count(main_seen.begin(), main_seen.end(), kTestMessage), 1);
}

}  // namespace
}  // namespace base::win
