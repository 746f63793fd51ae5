// The running operating system's version record and comparisons against a
// stored one, to notice an OS upgrade.
#ifndef BRISEL_UPDATER_UTIL_OS_VERSION_H_
#define BRISEL_UPDATER_UTIL_OS_VERSION_H_

#include <windows.h>

#include <optional>

namespace updater {

// As the kernel reports it, not as compatibility shims present it.
std::optional<OSVERSIONINFOEXW> GetOSVersion();

// Whether the running OS stands in relation `op` (VER_EQUAL, VER_GREATER,
// VER_GREATER_EQUAL, VER_LESS or VER_LESS_EQUAL; zero is a programming
// error) to `version`: by build number when major, minor and service pack
// are equal, else by those.
bool CompareOSVersions(const OSVERSIONINFOEXW& version, BYTE op);

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_OS_VERSION_H_
