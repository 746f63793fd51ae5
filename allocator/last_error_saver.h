// Keeps a scope from changing the calling thread's C-library error number
// and Windows last error: both are saved and cleared on entry and put back
// on exit.
#ifndef ALLOCATOR_LAST_ERROR_SAVER_H_
#define ALLOCATOR_LAST_ERROR_SAVER_H_

#include <errno.h>
#include <windows.h>

namespace partition_alloc {

class LastErrorSaver {
 public:
  LastErrorSaver() : errno_(errno), last_error_(::GetLastError()) {
    ::SetLastError(0);
    errno = 0;
  }
  LastErrorSaver(const LastErrorSaver&) = delete;
  LastErrorSaver& operator=(const LastErrorSaver&) = delete;
  ~LastErrorSaver() {
    ::SetLastError(last_error_);
    errno = errno_;
  }

 private:
  const int errno_;
  const DWORD last_error_;
};

}  // namespace partition_alloc

#endif  // ALLOCATOR_LAST_ERROR_SAVER_H_
