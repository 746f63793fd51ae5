// What this process holds, for tests that a peer cannot make it keep
// memory or handles for what it sends.
#ifndef MOJO_CORE_TEST_PROCESS_COUNTERS_H_
#define MOJO_CORE_TEST_PROCESS_COUNTERS_H_

#include <windows.h>

#include <psapi.h>
#include <stddef.h>
#include <stdint.h>

namespace mojo::core::test {

// The private memory this process has committed. `PagefileUsage`, not
// `PrivateUsage`, which Wine leaves 0.
inline size_t CommittedMemory() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters,
                              sizeof(counters))) {
    return 0;
  }
  return counters.PagefileUsage;
}

// The open handles of this process, found by asking about every value up
// to a bound far above what the tests use (Wine's `GetProcessHandleCount`
// answers 0).
inline int CountOpenHandles() {
  int count = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags))
      ++count;
  }
  return count;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_PROCESS_COUNTERS_H_
