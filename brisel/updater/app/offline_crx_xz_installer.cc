/*
 * Recognizes offline packages by their double extension and keeps the function that installs them
 * in an atomic slot.
 */
#include "brisel/updater/app/offline_crx_xz_installer.h"

#include <atomic>

namespace updater {
namespace {

std::atomic<OfflineCrxXzInstaller> g_offline_crx_xz_installer{nullptr};

}  // namespace

bool IsCrxXzFile(const base::FilePath& path) {
  // "a.crx3.xz" passes, as stripping ".xz" leaves "a.crx3"; "a.xz" does not.
  return path.HasFinalExtension(L".xz") &&
         path.StripFinalExtension().HasFinalExtension(L".crx3");
}

OfflineCrxXzInstaller GetOfflineCrxXzInstaller() {
  return g_offline_crx_xz_installer.load();
}

void SetOfflineCrxXzInstaller(OfflineCrxXzInstaller installer) {
  g_offline_crx_xz_installer.store(installer);
}

}  // namespace updater
