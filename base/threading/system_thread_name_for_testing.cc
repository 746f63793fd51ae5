/*
 * Reads back the description the system holds for a thread, so a test can check it. The id
 * overload opens a short-lived handle, passes it to the handle overload and closes it; failures
 * come back as bracketed marker strings.
 */
#include "base/threading/system_thread_name_for_testing.h"

namespace base::test {

std::wstring SystemThreadName(HANDLE thread) {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // Looked up like its setter, so a system without it reports that.
  auto get_thread_description =
      reinterpret_cast<GetThreadDescriptionFunction>(::GetProcAddress(
          ::GetModuleHandleW(L"Kernel32.dll"), "GetThreadDescription"));
  if (!get_thread_description)
    return L"<none>";
  PWSTR description = nullptr;
  if (FAILED(get_thread_description(thread, &description)))
    return L"<failed>";
  // The system allocated the buffer, so it is copied before `LocalFree` releases it.
  std::wstring result(description);
  ::LocalFree(description);
  return result;
}

std::wstring SystemThreadName(DWORD thread_id) {
  HANDLE thread =
      ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  if (!thread)
    return L"<no thread>";
  std::wstring result = SystemThreadName(thread);
  ::CloseHandle(thread);
  return result;
}

}  // namespace base::test
