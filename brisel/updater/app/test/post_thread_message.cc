// Posts one thread message to a thread of another process, as any program
// on the desktop can: post_thread_message THREAD_ID MESSAGE WPARAM LPARAM.
// Exits 0 once posted.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 5) {
    return 2;
  }
  const DWORD thread_id = std::wcstoul(argv[1], nullptr, 10);
  const UINT message = std::wcstoul(argv[2], nullptr, 10);
  const WPARAM wparam = std::wcstoull(argv[3], nullptr, 10);
  const LPARAM lparam =
      static_cast<LPARAM>(std::wcstoull(argv[4], nullptr, 10));
  return ::PostThreadMessageW(thread_id, message, wparam, lparam) ? 0 : 1;
}
