/*
 * Holds at most one application for a COM client and forwards the bundle's calls to it. createApp
 * and createInstalledApp turn their BSTR arguments into strings, then share CreateAppLocked, which
 * stores the application in `app_` only once it has initialised. From then on get_appWeb hands it
 * out, and checkForUpdate, download, install and cancel act on it; until then they answer
 * E_UNEXPECTED. These methods touch `app_` only under `lock_`, so they wait while a creation is
 * running. The other interface members here either answer S_OK without effect or report that they
 * are not implemented.
 */
#include "brisel/updater/app/server/win/app_bundle_web_impl.h"

#include <new>
#include <optional>
#include <string>

#include "base/logging.h"
#include "brisel/updater/app/server/win/com_call_utils.h"
#include "brisel/updater/util/com_util.h"

namespace updater {

AppBundleWebImpl::AppBundleWebImpl() = default;

AppBundleWebImpl::~AppBundleWebImpl() = default;

HRESULT AppBundleWebImpl::RuntimeClassInitialize() {
  OpenCallerProcess("updater::AppBundleWebImpl::RuntimeClassInitialize");
  return S_OK;
}

HRESULT AppBundleWebImpl::CreateAppLocked(
    bool is_install,
    const std::string& app_id,
    const std::string& brand_code,
    const std::string& ap,
    const std::string& language,
    UpdateService::PolicySameVersionUpdate policy_same_version_update) {
  // Nothing resets `app_`, so the first application stays for the bundle's life and a second
  // creation fails. A failed creation leaves it null, and the client may try again.
  if (app_) {
    return E_UNEXPECTED;
  }
  AppWebImpl* const app = new (std::nothrow) AppWebImpl();
  if (!app) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr = app->RuntimeClassInitialize(
      is_install, app_id, brand_code, ap, language, policy_same_version_update);
  if (SUCCEEDED(hr)) {
    // The ComPtr takes its own reference, so the Release below gives up only the one from `new`.
    // After a failure that was the last one held here.
    app_ = app;
  }
  // A refused application goes here.
  app->Release();
  return hr;
}

IFACEMETHODIMP AppBundleWebImpl::createApp(BSTR app_guid,
                                           BSTR brand_code,
                                           BSTR language,
                                           BSTR ap) {
  VLOG(2) << "createApp";
  // Arguments are converted before the lock is taken, so a bad one is refused at once, even while
  // another creation holds the lock.
  const std::optional<std::string> app_id = com::ToAppId(app_guid);
  const std::optional<std::string> brand = com::ToOptionalString(brand_code);
  const std::optional<std::string> ap_value = com::ToOptionalString(ap);
  const std::optional<std::string> lang = com::ToLanguage(language);
  if (!app_id || !brand || !ap_value || !lang) {
    return E_INVALIDARG;
  }
  base::AutoLock lock(lock_);
  return CreateAppLocked(/*is_install=*/true, *app_id, *brand, *ap_value, *lang,
                         UpdateService::PolicySameVersionUpdate::kAllowed);
}

IFACEMETHODIMP AppBundleWebImpl::createInstalledApp(BSTR app_id) {
  VLOG(2) << "createInstalledApp";
  const std::optional<std::string> id = com::ToAppId(app_id);
  if (!id) {
    return E_INVALIDARG;
  }
  base::AutoLock lock(lock_);
  return CreateAppLocked(/*is_install=*/false, *id, std::string(),
                         std::string(), std::string(),
                         UpdateService::PolicySameVersionUpdate::kNotAllowed);
}

IFACEMETHODIMP AppBundleWebImpl::createAllInstalledApps() {
  return ReachedUnimplemented("createAllInstalledApps");
}

IFACEMETHODIMP AppBundleWebImpl::get_displayLanguage(BSTR* /*language*/) {
  return ReachedUnimplemented("get_displayLanguage");
}

IFACEMETHODIMP AppBundleWebImpl::put_displayLanguage(BSTR /*language*/) {
  return S_OK;
}

IFACEMETHODIMP AppBundleWebImpl::put_parentHWND(ULONG_PTR /*hwnd*/) {
  return S_OK;
}

IFACEMETHODIMP AppBundleWebImpl::get_length(INT* /*index*/) {
  return ReachedUnimplemented("get_length");
}

IFACEMETHODIMP AppBundleWebImpl::get_appWeb(INT index, IDispatch** app_web) {
  // Checked ahead of the bundle's content: index 1 or -1 is E_INVALIDARG even when the bundle is
  // empty. Past this check the output is nulled first, so E_UNEXPECTED leaves no stale pointer.
  if (index != 0 || !app_web) {
    return E_INVALIDARG;
  }
  *app_web = nullptr;
  base::AutoLock lock(lock_);
  if (!app_) {
    return E_UNEXPECTED;
  }
  return app_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(app_web));
}

IFACEMETHODIMP AppBundleWebImpl::initialize() {
  return S_OK;
}

IFACEMETHODIMP AppBundleWebImpl::checkForUpdate() {
  VLOG(2) << "checkForUpdate";
  base::AutoLock lock(lock_);
  return app_ ? app_->CheckForUpdate() : E_UNEXPECTED;
}

IFACEMETHODIMP AppBundleWebImpl::download() {
  VLOG(1) << "`install()` implements the download: "
          << "download";
  base::AutoLock lock(lock_);
  if (!app_) {
    return E_UNEXPECTED;
  }
  // Only notes the request in the application; the update service hears nothing until install().
  app_->RequestDownload();
  return S_OK;
}

IFACEMETHODIMP AppBundleWebImpl::install() {
  VLOG(2) << "install";
  base::AutoLock lock(lock_);
  return app_ ? app_->UpdateOrInstall() : E_UNEXPECTED;
}

IFACEMETHODIMP AppBundleWebImpl::pause() {
  return ReachedUnimplemented("pause");
}

IFACEMETHODIMP AppBundleWebImpl::resume() {
  return ReachedUnimplemented("resume");
}

IFACEMETHODIMP AppBundleWebImpl::cancel() {
  VLOG(2) << "cancel";
  base::AutoLock lock(lock_);
  return app_ ? app_->cancel() : E_UNEXPECTED;
}

IFACEMETHODIMP AppBundleWebImpl::downloadPackage(BSTR /*app_id*/,
                                                 BSTR /*package_name*/) {
  return ReachedUnimplemented("downloadPackage");
}

IFACEMETHODIMP AppBundleWebImpl::get_currentState(VARIANT* /*current_state*/) {
  return ReachedUnimplemented("get_currentState");
}

}  // namespace updater
