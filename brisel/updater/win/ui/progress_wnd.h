// The classic progress dialog of an interactive installation: progress
// while the install mode works, then a completion screen (success, error
// with help, or a restart offer). Three layers: DialogWindow (the frame:
// creation, look, fonts, closing), CompletionDialog (the completion screen)
// and ProgressWnd (the progress states and the observer operations).
#ifndef BRISEL_UPDATER_WIN_UI_PROGRESS_WND_H_
#define BRISEL_UPDATER_WIN_UI_PROGRESS_WND_H_

#include <windows.h>

#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/memory/weak_ref.h"
#include "base/win/owned_gdi_handle.h"
#include "brisel/updater/win/ui/owner_draw_controls.h"
#include "brisel/updater/win/ui/progress_ui.h"
#include "brisel/updater/win/ui/ui.h"
#include "brisel/updater/win/ui/ui_message_pump.h"

namespace updater::ui {

using OwnedFont =
    base::win::OwnedGdiHandle<HFONT,
                              &base::win::internal::DeleteGdiObject<HFONT>>;

// Resources of the dialog.
inline constexpr int kProgressDialogId = 2000;
inline constexpr int kWindowIconId = 101;
inline constexpr int kErrorBitmapId = 1000;
// The backgrounds are PNG pictures (png_bitmap.h).
inline constexpr int kLightBackgroundId = 1001;
inline constexpr int kDarkBackgroundId = 1002;
// The message whose wParam hands the dialog an application logo (HBITMAP).
inline constexpr UINT kSetAppLogoMessage = WM_APP + 10;

enum DialogControl : int {
  kMarkerControl = 2001,
  kHelpButton = 2002,
  kCloseButton = 2003,
  kRestartNowButton = 2004,
  kRestartLaterButton = 2005,
  kProgressBar = 2006,
  kStatusText = 2008,
  kSecondText = 2009,
  kSideText = 2010,
  kCompletionText = 2011,
  kErrorText = 2012,
  kErrorPicture = 2013,
  kAppLogo = 2014,
};

class DialogWindow : public DialogImpl, public MessageFilter {
 public:
  DialogWindow(UiMessagePump* pump, HWND parent, int dialog_id);
  ~DialogWindow() override;

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;
  virtual HRESULT InitializeWindow();
  virtual void Show();
  virtual void MaybeCloseWindow() = 0;

  // MessageFilter: keyboard navigation of the dialog.
  bool PreTranslateMessage(MSG* message) override;

  HRESULT CloseWindow();
  void set_bundle_name(std::wstring name) { bundle_name_ = std::move(name); }
  bool is_complete() const { return is_complete_; }
  bool is_close_enabled() const { return is_close_enabled_; }

 protected:
  // What WM_INITDIALOG sets up for every dialog: title, icon, fonts,
  // caption bar, colours.
  void InitializeDialog();
  // The frame's part of a completion: closing becomes possible. False when
  // the window is gone (the install mode's loop is then told to end).
  bool CompleteFrame();
  void CreateFonts(int dpi, bool redraw);

  UiMessagePump* const pump_;
  const HWND parent_;
  const int dialog_id_;
  const std::wstring language_;
  bool is_complete_ = false;
  bool is_close_enabled_ = true;
  base::SharedRef<ProgressUiEvents> events_;
  std::wstring bundle_name_;
  base::win::OwnedIcon icon_;
  OwnedFont default_font_;
  OwnedFont status_font_;
  OwnedFont text_font_;
  FlatProgressBar progress_bar_;
  CaptionBar caption_bar_;
  DialogColors colors_;

 private:
  base::WeakRefFactory<DialogWindow> weak_factory_{this};
};

class CompletionDialog : public DialogWindow {
 public:
  CompletionDialog(UiMessagePump* pump,
                   HWND parent,
                   int dialog_id,
                   DWORD control_classes);

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;
  HRESULT InitializeWindow() override;

  // Shows the completion text, or the error text with the help button.
  // False when the window is gone.
  bool ShowCompletionDialog(bool is_success,
                            std::wstring text,
                            const std::string& help_url);

  const std::string& help_url() const { return help_url_; }

 protected:
  // Whether the close button may be pressed in the present state.
  virtual bool CloseButtonAllowed() const { return true; }

  std::string help_url_;
  base::SharedRef<ProgressUiEvents> completion_events_;
  const DWORD control_classes_;
};

class ProgressWnd : public CompletionDialog, public ProgressUiObserver {
 public:
  enum ProgressState : int32_t {
    kStateInit = 0,
    kStateCheckingForUpdate = 1,
    kStateWaitingToDownload = 2,
    kStateDownloading = 3,
    kStateWaitingToInstall = 4,
    kStateInstalling = 5,
    kStatePaused = 6,
    kStateCompleteSuccess = 7,
    kStateCompleteError = 8,
    kStateCompleteRestartBrowser = 9,
    kStateCompleteRestartAllBrowsers = 10,
    kStateCompleteReboot = 11,
    kStateEnd = 12,
  };

  ProgressWnd(UiMessagePump* pump, HWND parent);
  ~ProgressWnd() override;

  void AttachInstallController(base::SharedRef<ProgressUiEvents> events);

  bool ProcessWindowMessage(HWND window,
                            UINT message,
                            WPARAM wparam,
                            LPARAM lparam,
                            LRESULT& result,
                            DWORD map_id) override;
  void MaybeCloseWindow() override;

  // ProgressUiObserver:
  void OnCheckingForUpdate() override;
  void OnUpdateAvailable(const std::string& app_id,
                         const std::wstring& app_name,
                         const std::wstring& version) override;
  void OnWaitingToDownload() override;
  void OnDownloading(const std::string& app_id,
                     const std::wstring& app_name,
                     std::optional<base::TimeDelta> time_remaining,
                     int position) override;
  void OnWaitingRetryDownload() override;
  void OnWaitingToInstall(const std::string& app_id,
                          const std::wstring& app_name) override;
  void OnInstalling(const std::string& app_id,
                    const std::wstring& app_name,
                    std::optional<base::TimeDelta> time_remaining,
                    int position) override;
  void OnPause() override;
  void OnComplete(const InstallCompletionInfo& info) override;

  ProgressState state() const { return state_; }
  bool is_canceled() const { return is_canceled_; }
  const std::vector<std::string>& post_install_urls() const {
    return post_install_urls_;
  }

 protected:
  bool CloseButtonAllowed() const override;

 private:
  void ApplyControlStates();
  void SetControlTextIfChanged(int id, const std::wstring& text);
  void SetStatusText(uint32_t message_id);
  void SwitchMarqueeOn();
  void SetMarquee(bool on);
  void CollectPostInstallUrls(const InstallCompletionInfo& info);
  void ShowRestartOffer(ProgressState state,
                        uint32_t message_id,
                        const InstallCompletionInfo* urls_from);
  void PaintBackground(HDC dc);
  void DropCachedBackgrounds();
  void SetWindowRegion();
  void SetAppLogo(HBITMAP bitmap);
  HBITMAP Background(bool dark);

  ProgressState state_ = kStateInit;
  std::vector<std::string> post_install_urls_;
  bool is_canceled_ = false;
  base::win::OwnedBitmap light_background_;
  base::win::OwnedBitmap dark_background_;
  base::win::OwnedBitmap logo_;
  PillButton restart_now_;
  PillButton restart_later_;
  PillButton close_;
  PillButton help_;
  base::WeakRefFactory<ProgressWnd> weak_factory_{this};
};

}  // namespace updater::ui

#endif  // BRISEL_UPDATER_WIN_UI_PROGRESS_WND_H_
