// Waiting at start-up until the system can commit memory again, so that a
// machine short of page file does not make the first allocations fail.
#ifndef BRISEL_UPDATER_UTIL_COMMITTABLE_MEMORY_H_
#define BRISEL_UPDATER_UTIL_COMMITTABLE_MEMORY_H_

#include <windows.h>

#include <functional>
#include <string>

namespace updater {

// "available: <page file free>M, total: <page file>M, phys: <memory + 1>G",
// or "n/a".
std::string GetMemoryStatusText();

// Returns at once when enough page file is free; otherwise probes with a
// 10,000,000-byte commit up to 25 times, 50 ms apart, while the failure is
// a lack of commit charge. Logs the memory status before and after.
void WaitForCommittableMemory();

namespace internal {

// The probe loop: `try_commit` answers ERROR_SUCCESS or the failure; `pause`
// runs between attempts. True when one attempt succeeded.
bool ProbeCommittableMemory(const std::function<DWORD()>& try_commit,
                            const std::function<void()>& pause);

}  // namespace internal

}  // namespace updater

#endif  // BRISEL_UPDATER_UTIL_COMMITTABLE_MEMORY_H_
