// Process-wide facts about the machine: memory, processors, uptime, the
// operating system's name, version and architecture, free disk space, the
// architecture this program is built for, whether the device is managed by
// an organisation, and the access rights a handle carries.
#ifndef BASE_SYSTEM_SYS_INFO_H_
#define BASE_SYSTEM_SYS_INFO_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/files/file_path.h"
#include "base/time/time.h"

namespace base {

// The machine's physical memory; with the switch
// "enable-low-end-device-mode", at most 512 MiB.
uint64_t AmountOfPhysicalMemory();
// The machine's physical memory; a failed query is fatal.
uint64_t AmountOfTotalPhysicalMemory();

// Logical processors on the cores of the lowest efficiency class; 0 when all
// cores are of one class. Computed once.
int NumberOfEfficientProcessors();
// The same, computed on each call.
int EfficientProcessorCount();

// Normally 65,536.
size_t AllocationGranularity();

// Since the system started.
TimeDelta GetSystemUptime();

// The architecture this program is built for: "x86_64".
std::string CurrentArchitectureName();

// "Windows NT".
std::string OperatingSystemName();
// "major.minor.build".
std::string OperatingSystemVersionString();
// The native machine's: "x86", "x86_64", "ia64", "arm64" or empty.
std::string OperatingSystemArchitecture();

struct DiskSpace {
  int64_t total_bytes = 0;
  // Free bytes the caller may use.
  int64_t available_bytes = 0;
};
std::optional<DiskSpace> AmountOfDiskSpace(const FilePath& path);

// A domain member or registered with device management.
bool IsDomainOrMdmEnrolled();
// A domain member or joined to Azure AD.
bool IsDomainOrAzureAdJoined();
// Either of the two above.
bool IsManagedDevice();

// The access mask granted to `handle`; nothing when the query fails.
std::optional<ACCESS_MASK> GetHandleGrantedAccess(HANDLE handle);

namespace internal {

// Physical memory as the low-end device mode limits it.
uint64_t LimitForLowEndDevice(uint64_t physical_memory);

}  // namespace internal

}  // namespace base

#endif  // BASE_SYSTEM_SYS_INFO_H_
