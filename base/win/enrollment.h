// Device management and directory membership of the machine. Answers that
// cannot change during a run are computed once.
#ifndef BASE_WIN_ENROLLMENT_H_
#define BASE_WIN_ENROLLMENT_H_

namespace base::win {

// Enrolled with a device-management service; always false on Home editions.
bool IsDeviceRegisteredWithManagement();
// A member of an Active Directory domain.
bool IsDomainJoined();
// Joined to Azure Active Directory.
bool IsAzureAdJoined();

enum class WindowsEdition;

namespace internal {

// IsDeviceRegisteredWithManagement on a system of `edition`.
bool IsDeviceRegisteredWithManagement(WindowsEdition edition);

}  // namespace internal

}  // namespace base::win

#endif  // BASE_WIN_ENROLLMENT_H_
