// The entry object of the legacy web interfaces: each createAppBundleWeb
// hands out a new, independent app bundle.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_UPDATE3_WEB_IMPL_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_UPDATE3_WEB_IMPL_H_

#include <oaidl.h>
#include <windows.h>

#include "brisel/updater/app/server/win/dual_object_impl.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"

namespace updater {

class Update3WebImpl : public DualObjectImpl<IZemblaUpdate3Web,
                                             IID_IZemblaUpdate3WebUser,
                                             IID_IZemblaUpdate3WebSystem> {
 public:
  Update3WebImpl();

  IFACEMETHODIMP createAppBundleWeb(IDispatch** app_bundle_web) override;

 private:
  ~Update3WebImpl() override;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_UPDATE3_WEB_IMPL_H_
