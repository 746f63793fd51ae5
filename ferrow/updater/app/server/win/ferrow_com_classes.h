// The maker's COM class: FerrowUpdaterImpl answers IFerrowUpdaterUser or
// IFerrowUpdaterSystem (by the process's scope) and carries the browser's
// preferences and log messages, as JSON text, into the served update
// service. In the system scope only an administrator or LocalSystem sets
// preferences. Arguments are checked on the RPC thread; the service runs on
// the server's main sequence and the caller's callback on a pool sequence.
#ifndef FERROW_UPDATER_APP_SERVER_WIN_FERROW_COM_CLASSES_H_
#define FERROW_UPDATER_APP_SERVER_WIN_FERROW_COM_CLASSES_H_

#include <windows.h>

#include "brisel/updater/app/server/win/dynamic_iids.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"

namespace ferrow {

class FerrowUpdaterImpl
    : public updater::DynamicIIDsImpl<IFerrowUpdater,
                                      IID_IFerrowUpdaterUser,
                                      IID_IFerrowUpdaterSystem> {
 public:
  FerrowUpdaterImpl() = default;

  // IFerrowUpdater:
  IFACEMETHODIMP SetPrefs(LPCWSTR prefs, IUpdaterCallback* callback) override;
  IFACEMETHODIMP SendLogMessages(LPCWSTR messages,
                                 IUpdaterCallback* callback) override;

 private:
  ~FerrowUpdaterImpl() override = default;
};

// Hands the class's creator to the COM server's class table (entries of
// FerrowUpdaterUserClass and FerrowUpdaterSystemClass).
void InstallFerrowUpdaterCreator();

}  // namespace ferrow

#endif  // FERROW_UPDATER_APP_SERVER_WIN_FERROW_COM_CLASSES_H_
