/*
 * Reaches the running shell's automation object and asks it to execute a program.
 * LaunchAsDesktopUser fills a request and passes it to ShellExecuteViaDesktopShell, which gets the
 * object from GetDesktopShellDispatch, packs the arguments as automation values and makes the
 * call. The lookup walks from the desktop's window to its browser, its folder view and at last the
 * application object that lives in the shell's process; each COM step returns its error at once,
 * so nothing is started unless the whole chain succeeds.
 */
#include "base/win/desktop_shell.h"

#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include "base/files/path_registry.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_variant.h"

namespace base::win {

namespace {

using Microsoft::WRL::ComPtr;

// SW_SHOWDEFAULT; the shell takes the show value as a plain number.
constexpr int32_t kShowDefault = 10;
constexpr int32_t kShowHidden = 0;

// The desktop folder view's shell automation object.
HRESULT GetDesktopShellDispatch(ComPtr<IShellDispatch2>* shell_dispatch) {
  ComPtr<IShellWindows> shell_windows;
  HRESULT hr =
      ::CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER,
                         IID_PPV_ARGS(&shell_windows));
  if (FAILED(hr))
    return hr;

  OwnedVariant desktop_location = OwnedVariant::FromInt32(CSIDL_DESKTOP);
  OwnedVariant empty_root;
  long desktop_window = 0;
  ComPtr<IDispatch> desktop_dispatch;
  // Looks for the desktop itself among the shell's windows; SWFO_NEEDDISPATCH asks for its
  // automation interface along with the window handle.
  hr = shell_windows->FindWindowSW(
      const_cast<VARIANT*>(&desktop_location.Get()),
      const_cast<VARIANT*>(&empty_root.Get()), SWC_DESKTOP, &desktop_window,
      SWFO_NEEDDISPATCH, &desktop_dispatch);
  // S_FALSE means no such window was found, yet it passes SUCCEEDED. Turning it into E_FAIL keeps
  // the null interface from being used below and tells the caller that nothing was started.
  if (hr == S_FALSE || (SUCCEEDED(hr) && !desktop_dispatch))
    return E_FAIL;
  if (FAILED(hr))
    return hr;

  // So the program the shell starts may show its window in front.
  DWORD shell_process_id = 0;
  // A failure here is ignored: it affects only which window comes to the front, not whether the
  // program starts.
  if (::GetWindowThreadProcessId(
          reinterpret_cast<HWND>(static_cast<LONG_PTR>(desktop_window)),
          &shell_process_id) &&
      shell_process_id) {
    ::AllowSetForegroundWindow(shell_process_id);
  }

  ComPtr<IServiceProvider> service_provider;
  hr = desktop_dispatch.As(&service_provider);
  if (FAILED(hr))
    return hr;
  ComPtr<IShellBrowser> browser;
  hr = service_provider->QueryService(SID_STopLevelBrowser,
                                      IID_PPV_ARGS(&browser));
  if (FAILED(hr))
    return hr;
  ComPtr<IShellView> view;
  hr = browser->QueryActiveShellView(&view);
  if (FAILED(hr))
    return hr;
  ComPtr<IDispatch> background;
  // The background object stands for the view as a whole rather than an item in it, and it leads
  // to the application object.
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_PPV_ARGS(&background));
  if (FAILED(hr))
    return hr;
  ComPtr<IShellFolderViewDual> folder_view;
  hr = background.As(&folder_view);
  if (FAILED(hr))
    return hr;
  ComPtr<IDispatch> application;
  hr = folder_view->get_Application(&application);
  if (FAILED(hr))
    return hr;
  // The application object is a proxy to the shell's process, so a call on it runs there with the
  // shell's token.
  return application.As(shell_dispatch);
}

}  // namespace

HRESULT ShellExecuteViaDesktopShell(const FilePath& program,
                                    const std::wstring& parameters,
                                    const ShellExecuteRequest& request) {
  ComPtr<IShellDispatch2> shell_dispatch;
  HRESULT hr = GetDesktopShellDispatch(&shell_dispatch);
  if (FAILED(hr))
    return hr;

  FilePath working_directory = request.working_directory;
  // Resolved here because the shell is another process with a current directory of its own.
  if (working_directory.empty())
    PathRegistry::Get(CurrentDirectory, &working_directory);

  OwnedBstr file = AllocBstrFromWide(program.value());
  OwnedVariant arguments = OwnedVariant::FromString(parameters.c_str());
  OwnedVariant directory =
      OwnedVariant::FromString(working_directory.value().c_str());
  // An empty request becomes an empty variant, not an empty string, which leaves the choice of
  // action to the shell.
  OwnedVariant operation =
      request.operation.empty()
          ? OwnedVariant()
          : OwnedVariant::FromString(request.operation.c_str());
  OwnedVariant show = OwnedVariant::FromInt32(
      request.start_hidden ? kShowHidden : kShowDefault);
  return shell_dispatch->ShellExecute(file.Get(), arguments.Get(),
                                      directory.Get(), operation.Get(),
                                      show.Get());
}

HRESULT LaunchAsDesktopUser(const FilePath& program,
                            const std::wstring& parameters,
                            const std::optional<FilePath>& working_directory,
                            bool start_hidden) {
  ShellExecuteRequest request;
  // No directory becomes an empty path, which ShellExecuteViaDesktopShell replaces with the
  // caller's current directory.
  request.working_directory = working_directory.value_or(FilePath());
  request.start_hidden = start_hidden;
  return ShellExecuteViaDesktopShell(program, parameters, request);
}

}  // namespace base::win
