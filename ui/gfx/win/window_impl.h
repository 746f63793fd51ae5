// A plain (non-dialog) window tied to an object: the object's message map
// sees the window's messages, and window classes are registered once per
// distinct set of class style, icons and name.
#ifndef UI_GFX_WIN_WINDOW_IMPL_H_
#define UI_GFX_WIN_WINDOW_IMPL_H_

#include <windows.h>

#include <optional>
#include <string>

#include "ui/gfx/win/message_map.h"

namespace gfx {

// What a window class is told apart by.
struct ClassInfo {
  UINT style = 0;
  HICON large_icon = nullptr;
  HICON small_icon = nullptr;
  // Absent: a name "Brisel_WidgetWin_<n>" is made for the class.
  std::optional<std::wstring> class_name;
};

// The atom of a class registered for `info`, registering it on first use.
// Any thread may call it.
ATOM RetrieveClassAtom(const ClassInfo& info);

class WindowImpl : public MessageMap {
 public:
  WindowImpl();
  WindowImpl(const WindowImpl&) = delete;
  WindowImpl& operator=(const WindowImpl&) = delete;
  ~WindowImpl() override;

  // MessageMap: every window object has one.
  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override = 0;
  // The icons of the window's class; none by default.
  virtual HICON GetDefaultWindowIcon() const;
  virtual HICON GetSmallWindowIcon() const;
  // Runs the message map, then the default processing.
  virtual LRESULT OnWndProc(UINT message, WPARAM wparam, LPARAM lparam);

  // Creates the window; `parent` may be null (top level), the desktop window
  // or HWND_MESSAGE. Empty bounds let the system place and size it.
  void Init(HWND parent, const RECT& bounds);

  HWND hwnd() const { return hwnd_; }
  void set_window_style(DWORD style) { window_style_ = style; }
  DWORD window_style() const { return window_style_; }
  void set_window_ex_style(DWORD style) { window_ex_style_ = style; }
  DWORD window_ex_style() const { return window_ex_style_; }
  void set_initial_class_style(UINT style) { class_style_ = style; }
  UINT initial_class_style() const { return class_style_; }
  void set_class_name(std::wstring name) { class_name_ = std::move(name); }
  void set_window_name(std::wstring name) { window_name_ = std::move(name); }

 private:
  friend ATOM RetrieveClassAtom(const ClassInfo& info);

  static LRESULT CALLBACK WndProc(HWND window,
                                  UINT message,
                                  WPARAM wparam,
                                  LPARAM lparam);

  DWORD window_style_ = 0;
  DWORD window_ex_style_ = 0;
  UINT class_style_ = CS_DBLCLKS;
  std::optional<std::wstring> class_name_;
  std::optional<std::wstring> window_name_;
  HWND hwnd_ = nullptr;
};

// The window object of `window` when the window belongs to this process,
// else null.
WindowImpl* GetWindowUserData(HWND window);

}  // namespace gfx

#endif  // UI_GFX_WIN_WINDOW_IMPL_H_
