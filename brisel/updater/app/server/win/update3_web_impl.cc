/*
 * Makes each bundle through MakeDualObject and keeps no reference to it; a null out pointer is
 * refused with E_INVALIDARG before anything is created.
 */
#include "brisel/updater/app/server/win/update3_web_impl.h"

#include "base/logging.h"
#include "brisel/updater/app/server/win/app_bundle_web_impl.h"

namespace updater {

Update3WebImpl::Update3WebImpl() = default;

Update3WebImpl::~Update3WebImpl() = default;

IFACEMETHODIMP Update3WebImpl::createAppBundleWeb(IDispatch** app_bundle_web) {
  VLOG(2) << "createAppBundleWeb";
  if (!app_bundle_web) {
    return E_INVALIDARG;
  }
  return MakeDualObject<AppBundleWebImpl>(app_bundle_web);
}

}  // namespace updater
