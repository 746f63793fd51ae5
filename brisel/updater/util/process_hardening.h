// Start-up hardening of the updater's process: COM lets exceptions of server
// calls crash the process instead of swallowing them, heap corruption ends
// the process, and DLLs load only from the system directory.
#ifndef BRISEL_UPDATER_UTIL_PROCESS_HARDENING_H_
#define BRISEL_UPDATER_UTIL_PROCESS_HARDENING_H_

#include <windows.h>

namespace updater {

// COM must be initialised on this thread.
HRESULT DisableComExceptionHandling();

// Logged on failure.
bool EnableProcessHeapMetadataProtection();

bool SetDefaultDllDirectoriesToSystem32();

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_PROCESS_HARDENING_H_
