// The results of setup and uninstall of a version, as the install, update
// and uninstall modes report them.
#ifndef BRISEL_UPDATER_WIN_SETUP_SETUP_ERRORS_H_
#define BRISEL_UPDATER_WIN_SETUP_SETUP_ERRORS_H_

#include <cstdint>

namespace updater {

inline constexpr int32_t kSetupSucceeded = 0;
inline constexpr int32_t kErrorPathServiceFailed = 75007;
inline constexpr int32_t kErrorNoVersionedInstallDirectory = 75011;
inline constexpr int32_t kErrorNoInstallDirectory = 75012;
inline constexpr int32_t kErrorFailedToRunUninstallScript = 75014;
inline constexpr int32_t kErrorNoSetupFiles = 75043;
inline constexpr int32_t kErrorSetupRolledBack = 75044;
inline constexpr int32_t kErrorUnsupportedWindowsVersion = 75047;
inline constexpr int32_t kErrorCreateSecureTempDirFailed = 75060;

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_SETUP_SETUP_ERRORS_H_
