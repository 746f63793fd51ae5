#include "base/win/message_window.h"

#include <map>
#include <utility>

#include "base/check.h"
#include "base/lazy_instance_helpers.h"
#include "base/logging.h"
#include "base/process/memory.h"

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

// The process-wide window class, registered by the first window. It stays
// registered for the life of the process: unregistering it from an exit
// registry would leave windows made after that registry ended (a nested one
// in a test) without a class, and would crash where no registry exists.
class WindowClass {
 public:
  explicit WindowClass(WNDPROC window_proc) : instance_(CurrentModule()) {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof(window_class);
    window_class.style = 0;
    window_class.lpfnWndProc = window_proc;
    window_class.hInstance = instance_;
    window_class.lpszClassName = kWindowClassName;
    atom_ = ::RegisterClassExW(&window_class);
    if (!atom_) {
      PLOG(ERROR)
          << "Failed to register the window class for a message-only window";
      ResourceExhaustedHandler();
    }
  }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

  static const WindowClass& Get(WNDPROC window_proc) {
    static LazyInstanceState state{0};
    if (LazyInstanceNeedsInit(&state)) {
      LazyInstanceComplete(&state, new WindowClass(window_proc), nullptr,
                           nullptr);
    }
    return *reinterpret_cast<const WindowClass*>(
        state.load(std::memory_order_acquire));
  }

  ATOM atom() const { return atom_; }
  HINSTANCE instance() const { return instance_; }

 private:
  ATOM atom_ = 0;
  const HINSTANCE instance_;
};

static_assert(sizeof(WNDCLASSEXW) == 80);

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

  const WindowClass& window_class =
      WindowClass::Get(&MessageWindow::WindowProc);

  window_ = ::CreateWindowExW(
      0, reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(window_class.atom())),
      window_name, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
      window_class.instance(), this);
  if (!window_) {
    if (::GetLastError() == ERROR_NOT_ENOUGH_MEMORY)
      OnResourceExhausted(0);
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
