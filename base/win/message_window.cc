#include "base/win/message_window.h"

#include <map>
#include <utility>

#include "base/check.h"
#include "base/logging.h"

namespace base::win {

namespace {

constexpr wchar_t kWindowClassName[] = L"Brisel_MessageWindow";

// The windows of the calling thread, so the shared procedure finds the
// object of a window.
std::map<HWND, MessageWindow*>& ThreadWindows() {
  thread_local std::map<HWND, MessageWindow*> windows;
  return windows;
}

HMODULE CurrentModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&CurrentModule), &module);
  return module;
}

}  // namespace

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
  if (window_) {
    // WM_DESTROY clears `window_` and the map entry.
    ::DestroyWindow(window_);
  }
  message_callback_.Reset();
}

bool MessageWindow::Create(MessageCallback message_callback) {
  return CreateNamed(std::move(message_callback), nullptr);
}

bool MessageWindow::CreateNamed(MessageCallback message_callback,
                                const wchar_t* window_name) {
  message_callback_ = std::move(message_callback);

  // Registered once per process and kept until it ends.
  static const ATOM window_class = []() {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &MessageWindow::WindowProc;
    window_class.hInstance = CurrentModule();
    window_class.lpszClassName = kWindowClassName;
    const ATOM atom = ::RegisterClassExW(&window_class);
    if (!atom) {
      PLOG(FATAL)
          << "Failed to register the window class for a message-only window";
    }
    return atom;
  }();

  window_ = ::CreateWindowExW(
      0, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(window_class)),
      window_name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, CurrentModule(), this);
  if (!window_) {
    if (::GetLastError() == ERROR_NOT_ENOUGH_MEMORY)
      LOG(FATAL) << "System resource exhausted.";
    PLOG(ERROR) << "Failed to create a message-only window";
  }
  return window_ != nullptr;
}

// static
LRESULT CALLBACK MessageWindow::WindowProc(HWND hwnd,
                                           UINT message,
                                           WPARAM wparam,
                                           LPARAM lparam) {
  std::map<HWND, MessageWindow*>& windows = ThreadWindows();
  MessageWindow* self = nullptr;
  auto it = windows.find(hwnd);
  if (it != windows.end()) {
    self = it->second;
  } else {
    if (message != WM_CREATE)
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    self = static_cast<MessageWindow*>(create->lpCreateParams);
    if (!self)
      return ::DefWindowProcW(hwnd, message, wparam, lparam);
    self->window_ = hwnd;
    const bool inserted = windows.emplace(hwnd, self).second;
    CHECK(inserted);
  }

  // The callback may destroy its window object; the copy keeps it alive.
  MessageCallback callback = self->message_callback_;
  LRESULT result = 0;
  if (callback.is_null() || !callback.Run(message, wparam, lparam, &result))
    result = ::DefWindowProcW(hwnd, message, wparam, lparam);

  if (message == WM_DESTROY) {
    auto entry = windows.find(hwnd);
    if (entry != windows.end()) {
      entry->second->window_ = nullptr;
      windows.erase(entry);
    }
  }
  return result;
}

}  // namespace base::win
