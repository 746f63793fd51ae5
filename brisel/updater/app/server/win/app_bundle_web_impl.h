// The legacy app bundle: a client puts one application into it (a new
// install or an installed application) and asks for update checks,
// downloads and installs, whose progress it reads from the application.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_APP_BUNDLE_WEB_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_APP_BUNDLE_WEB_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include <wrl/client.h>

#include "base/synchronization/lock.h"
#include "brisel/updater/app/server/win/app_web_impl.h"
#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"

namespace updater {

class AppBundleWebImpl : public DualObjectImpl<IAppBundleWeb,
                                               IID_IAppBundleWebUser,
                                               IID_IAppBundleWebSystem> {
 public:
  AppBundleWebImpl();

  // Logs the calling process; cannot fail.
  HRESULT RuntimeClassInitialize();

  IFACEMETHODIMP createApp(BSTR app_guid,
                           BSTR brand_code,
                           BSTR language,
                           BSTR ap) override;
  IFACEMETHODIMP createInstalledApp(BSTR app_id) override;
  IFACEMETHODIMP createAllInstalledApps() override;
  IFACEMETHODIMP get_displayLanguage(BSTR* language) override;
  IFACEMETHODIMP put_displayLanguage(BSTR language) override;
  IFACEMETHODIMP put_parentHWND(ULONG_PTR hwnd) override;
  IFACEMETHODIMP get_length(INT* index) override;
  IFACEMETHODIMP get_appWeb(INT index, IDispatch** app_web) override;
  IFACEMETHODIMP initialize() override;
  IFACEMETHODIMP checkForUpdate() override;
  IFACEMETHODIMP download() override;
  IFACEMETHODIMP install() override;
  IFACEMETHODIMP pause() override;
  IFACEMETHODIMP resume() override;
  IFACEMETHODIMP cancel() override;
  IFACEMETHODIMP downloadPackage(BSTR app_id, BSTR package_name) override;
  IFACEMETHODIMP get_currentState(VARIANT* current_state) override;

 private:
  ~AppBundleWebImpl() override;

  // Makes and initialises the bundle's one application, under `lock_`.
  HRESULT CreateAppLocked(
      bool is_install,
      const std::string& app_id,
      const std::string& brand_code,
      const std::string& ap,
      const std::string& language,
      UpdateService::PolicySameVersionUpdate policy_same_version_update);

  // Held across the application's creation, which may wait a minute for
  // its registration.
  base::Lock lock_;
  Microsoft::WRL::ComPtr<AppWebImpl> app_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_APP_BUNDLE_WEB_IMPL_H_
