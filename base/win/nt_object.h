// Kernel object types and the native status of failed calls.
#ifndef BASE_WIN_NT_OBJECT_H_
#define BASE_WIN_NT_OBJECT_H_

#include <windows.h>

#include <string>

namespace base::win {

// The kernel's type name of the object ("Event", "File", ...). Returns the
// NTSTATUS of the query; `name` is set only on success. Null and pseudo
// handles give STATUS_INVALID_HANDLE.
LONG GetObjectTypeName(HANDLE handle, std::wstring* name);

// The access rights granted to `handle` (its basic object information).
// Returns the NTSTATUS of the query; `access` is set only on success.
LONG GetGrantedAccess(HANDLE handle, ACCESS_MASK* access);

// The calling thread's last NTSTATUS, for after a failed native call.
LONG GetLastNtStatus();

}  // namespace base::win

#endif  // BASE_WIN_NT_OBJECT_H_
