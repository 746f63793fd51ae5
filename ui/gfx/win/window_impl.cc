/*
 * Creates native windows and routes their messages to the C++ objects behind them. Init gets a
 * window class from a process-wide registry, then creates the window with the object itself as
 * creation parameter. The shared window procedure stores that pointer in the window's user data on
 * WM_NCCREATE and finds the object there for later messages. OnWndProc offers each one to the
 * message map before the default processing, and forgets the handle on WM_NCDESTROY.
 */
#include "ui/gfx/win/window_impl.h"

#include <string>
#include <vector>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/dump_without_crashing.h"
#include "base/location.h"
#include "base/process/memory.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"
#include "base/win/window_class.h"
#include "ui/gfx/win/hwnd_util.h"

namespace gfx {
namespace {

constexpr wchar_t kGeneratedClassPrefix[] = L"Brisel_WidgetWin_";
// So many generated classes point at windows made with distinct icons in a
// loop; a dump says where.
constexpr int kManyGeneratedClasses = 128;

// Two absent names count as equal, so requests without a name can share one generated class.
bool SameName(const std::optional<std::wstring>& a,
              const std::optional<std::wstring>& b) {
  if (!a || !b)
    return !a && !b;
  return ::lstrcmpW(a->c_str(), b->c_str()) == 0;
}

// Created on first use and never destroyed: windows may outlive any owner.
class ClassRegistry {
 public:
  static ClassRegistry& Get() {
    static ClassRegistry* registry = new ClassRegistry();
    return *registry;
  }

  // The lock spans both search and registration, so two threads asking for the same class cannot
  // both register it. `window_proc` is not compared: a reused class keeps the procedure it was
  // registered with.
  ATOM Retrieve(const ClassInfo& info, WNDPROC window_proc) {
    base::AutoLock lock(lock_);
    for (const Entry& entry : entries_) {
      if (entry.info.style == info.style &&
          entry.info.large_icon == info.large_icon &&
          entry.info.small_icon == info.small_icon &&
          SameName(entry.info.class_name, info.class_name)) {
        return entry.atom;
      }
    }
    std::wstring name;
    if (info.class_name) {
      name = *info.class_name;
    } else {
      name = kGeneratedClassPrefix + std::to_wstring(generated_count_);
      ++generated_count_;
    }
    // The 128th generated class gets suffix 127 and raises the count to 128, which triggers the
    // dump.
    if (generated_count_ == kManyGeneratedClasses) {
      base::debug::DumpWithoutCrashing(
          base::Location("RetrieveClassAtom", "ui/gfx/win/window_impl.cc",
                         __LINE__),
          base::Days(1));
    }
    const WNDCLASSEXW window_class = base::win::FillWindowClass(
        name.c_str(), window_proc, info.style, 0, 0, nullptr,
        static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)), nullptr,
        info.large_icon, info.small_icon);
    const ATOM atom = ::RegisterClassExW(&window_class);
    if (!atom)
      base::ResourceExhaustedHandler();
    // For a generated class `info.class_name` stays empty, which is what lets the next unnamed
    // request with the same style and icons match.
    entries_.push_back(Entry{info, std::move(name), atom});
    return atom;
  }

 private:
  struct Entry {
    ClassInfo info;
    std::wstring name;
    ATOM atom;
  };

  base::Lock lock_;
  int generated_count_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

ATOM RetrieveClassAtom(const ClassInfo& info) {
  return ClassRegistry::Get().Retrieve(info, &WindowImpl::WndProc);
}

WindowImpl::WindowImpl() = default;

WindowImpl::~WindowImpl() {
  // The window may outlive its object; its messages then go to the default
  // processing.
  if (hwnd_ && ::IsWindow(hwnd_))
    ::SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
}

HICON WindowImpl::GetDefaultWindowIcon() const {
  return nullptr;
}

HICON WindowImpl::GetSmallWindowIcon() const {
  return nullptr;
}

LRESULT WindowImpl::OnWndProc(UINT message, WPARAM wparam, LPARAM lparam) {
  // The handle is copied because WM_NCDESTROY clears `hwnd_` before the handler runs. No member is
  // read after ProcessWindowMessage.
  HWND window = hwnd_;
  if (message == WM_NCDESTROY)
    hwnd_ = nullptr;
  LRESULT result = 0;
  if (!ProcessWindowMessage(window, message, wparam, lparam, result, 0))
    result = ::DefWindowProcW(window, message, wparam, lparam);
  return result;
}

void WindowImpl::Init(HWND parent, const RECT& bounds) {
  if (window_style_ == 0) {
    window_style_ =
        parent ? WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN
               : WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  }
  if (!parent) {
    CHECK(!(window_style_ & WS_CHILD));
  } else if (parent != ::GetDesktopWindow() && parent != HWND_MESSAGE) {
    CHECK(::IsWindow(parent));
  }

  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  int width = CW_USEDEFAULT, height = CW_USEDEFAULT;
  // If either dimension is zero, the position is dropped too: {10, 20, 110, 70} gives 100 by 50 at
  // (10, 20), but {10, 20, 10, 70} leaves all four values at the default.
  if (bounds.right - bounds.left != 0 && bounds.bottom - bounds.top != 0) {
    x = bounds.left;
    y = bounds.top;
    width = bounds.right - bounds.left;
    height = bounds.bottom - bounds.top;
  }

  const ATOM atom = RetrieveClassAtom(ClassInfo{
      class_style_, GetDefaultWindowIcon(), GetSmallWindowIcon(), class_name_});
  ::SetLastError(0);
  // WndProc already runs inside this call, so `hwnd_` is set there and not from the return value.
  HWND window = ::CreateWindowExW(
      window_ex_style_, MAKEINTATOM(atom),
      window_name_ ? window_name_->c_str() : nullptr, window_style_, x, y,
      width, height, parent, nullptr, nullptr, this);
  // Read at once, since the SetWindowPos below could overwrite it.
  const DWORD error = ::GetLastError();
  if (window && (window_style_ & (WS_BORDER | WS_DLGFRAME))) {
    // Lets the frame be computed for the final style.
    ::SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOREDRAW |
                       SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
  }
  // A creation that gave neither a window nor an error is a bug here.
  CHECK(hwnd_ || error);
  // If creation fails after WM_NCCREATE, WM_NCDESTROY has reset `hwnd_` to null by now.
  CheckWindowCreated(hwnd_, error);
  CHECK_EQ(GetWindowUserData(hwnd_), this);
}

// static
LRESULT CALLBACK WindowImpl::WndProc(HWND window,
                                     UINT message,
                                     WPARAM wparam,
                                     LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    // The cast is unchecked: whoever creates a window of these classes must pass a WindowImpl, as
    // Init does.
    auto* object = static_cast<WindowImpl*>(create->lpCreateParams);
    ::SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(object));
    object->hwnd_ = window;
  }
  // Messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO, find no object yet.
  WindowImpl* object = GetWindowUserData(window);
  if (!object)
    return ::DefWindowProcW(window, message, wparam, lparam);
  return object->OnWndProc(message, wparam, lparam);
}

// A window of another process gives null, because its pointer would mean nothing in this address
// space. Within this process the value is cast unchecked, so pass only windows whose user data is
// zero or a WindowImpl.
WindowImpl* GetWindowUserData(HWND window) {
  DWORD process_id = 0;
  ::GetWindowThreadProcessId(window, &process_id);
  if (process_id != ::GetCurrentProcessId())
    return nullptr;
  return reinterpret_cast<WindowImpl*>(
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace gfx
