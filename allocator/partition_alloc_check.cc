/*
 * Prints a failed condition in three separate raw writes and then traps.
 */
#include "allocator/partition_alloc_check.h"

#include <windows.h>

#include <string.h>

namespace partition_alloc::internal {

void RawWrite(const char* message) {
  HANDLE handle = ::GetStdHandle(STD_ERROR_HANDLE);
  // A process may have no standard error; the text is then dropped and the trap still follows.
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return;
  DWORD written = 0;
  ::WriteFile(handle, message, static_cast<DWORD>(strlen(message)), &written,
              nullptr);
}

void RawCheckFailure(const char* condition) {
  RawWrite("Check failed: ");
  RawWrite(condition);
  RawWrite(".\n");
  __builtin_trap();
}

}  // namespace partition_alloc::internal
