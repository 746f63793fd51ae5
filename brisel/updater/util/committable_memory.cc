/*
 * Checks the free page file and, when it is below 10,000,000 bytes, commits and releases a block
 * of that size until a try succeeds or the attempts run out. The loop takes its commit and its
 * pause as callbacks, so it can be driven with scripted answers. The thread's last error carries
 * the reason of a failed probe from the loop to the caller's log line.
 */
#include "brisel/updater/util/committable_memory.h"

#include <windows.h>

#include <cstdio>

#include "base/logging.h"

namespace updater {
namespace {

constexpr SIZE_T kProbeBytes = 10'000'000;
constexpr int kProbeAttempts = 25;
constexpr DWORD kProbePauseMs = 50;

DWORD TryCommitProbe() {
  void* memory = ::VirtualAlloc(nullptr, kProbeBytes, MEM_RESERVE | MEM_COMMIT,
                                PAGE_READWRITE);
  if (!memory) {
    return ::GetLastError();
  }
  ::VirtualFree(memory, 0, MEM_RELEASE);
  return ERROR_SUCCESS;
}

}  // namespace

namespace internal {

bool ProbeCommittableMemory(const std::function<DWORD()>& try_commit,
                            const std::function<void()>& pause) {
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    const DWORD error = try_commit();
    if (error == ERROR_SUCCESS) {
      return true;
    }
    // Only these four codes are worth another try; a different one, such as ERROR_ACCESS_DENIED,
    // ends the loop at once.
    if (error != ERROR_NOT_ENOUGH_MEMORY && error != ERROR_COMMITMENT_MINIMUM &&
        error != ERROR_PAGEFILE_QUOTA && error != ERROR_COMMITMENT_LIMIT) {
      ::SetLastError(error);
      return false;
    }
    // 25 attempts have 24 pauses between them, about 1.2 seconds. The error is set again after the
    // pause, because the pause may change the thread's last error.
    if (attempt + 1 < kProbeAttempts) {
      pause();
    }
    ::SetLastError(error);
  }
  return false;
}

}  // namespace internal

std::string GetMemoryStatusText() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) {
    return "n/a";
  }
  constexpr DWORDLONG kMiB = 1024 * 1024;
  constexpr DWORDLONG kGiB = kMiB * 1024;
  char text[96];
  // The division drops the fraction, so 15.8 GiB of usable memory gives 15 + 1 = 16G, while
  // exactly 16 GiB gives 17G.
  std::snprintf(text, sizeof(text), "available: %dM, total: %dM, phys: %dG",
                static_cast<int>(status.ullAvailPageFile / kMiB),
                static_cast<int>(status.ullTotalPageFile / kMiB),
                static_cast<int>(status.ullTotalPhys / kGiB + 1));
  return text;
}

void WaitForCommittableMemory() {
  VLOG(1) << GetMemoryStatusText();
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof(status);
  if (!::GlobalMemoryStatusEx(&status)) {
    VLOG(1) << "Can't memory stat: "
            << logging::WindowsErrorToString(::GetLastError());
    return;
  }
  // With enough page file free there is nothing to wait for; the status is
  // logged a second time all the same.
  if (status.ullAvailPageFile < kProbeBytes &&
      !internal::ProbeCommittableMemory(&TryCommitProbe,
                                        [] { ::Sleep(kProbePauseMs); })) {
    VLOG(1) << "Allocation failed: " << kProbeBytes / 1024
            << "K: " << logging::WindowsErrorToString(::GetLastError());
  }
  VLOG(1) << GetMemoryStatusText();
}

}  // namespace updater
