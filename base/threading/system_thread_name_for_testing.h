// Test helper: the name the system keeps for a thread.
#ifndef BASE_THREADING_SYSTEM_THREAD_NAME_FOR_TESTING_H_
#define BASE_THREADING_SYSTEM_THREAD_NAME_FOR_TESTING_H_

#include <windows.h>

#include <string>

namespace base::test {

// The thread's description as `GetThreadDescription` reads it back;
// "<none>" where the system has no such call, "<failed>" when it fails.
std::wstring SystemThreadName(HANDLE thread);
std::wstring SystemThreadName(DWORD thread_id);

}  // namespace base::test

#endif  // BASE_THREADING_SYSTEM_THREAD_NAME_FOR_TESTING_H_
