// Validators of this subsystem's shared records: the `Value` union, the
// dictionary and list records, the file, read-only file and file path
// records, and the file information record of the storage directory.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_SHARED_RECORD_VALIDATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_SHARED_RECORD_VALIDATION_H_

#include <stdint.h>

#include "mojo/public/cpp/bindings/validation_context.h"

namespace mojo {

// The tag and data of a claimed `Value` union.
bool ValidateValueUnionData(const void* data, ValidationContext* context);
// A union inline in a struct or array; null passes when `nullable`.
bool ValidateInlinedValue(const void* data,
                          bool nullable,
                          int field_number,
                          ValidationContext* context);
// A union behind a pointer: header, claim, then its data.
bool ValidateNonInlinedValue(const void* data, ValidationContext* context);

bool ValidateDictionaryValueRecord(const void* data,
                                   ValidationContext* context);
bool ValidateListValueRecord(const void* data, ValidationContext* context);
bool ValidateFileRecord(const void* data, ValidationContext* context);
bool ValidateReadOnlyFileRecord(const void* data, ValidationContext* context);
bool ValidateFilePathRecord(const void* data, ValidationContext* context);
// A file error on the wire: 0 ("FILE_OK") down to -16 ("FILE_ERROR_IO").
bool ValidateFileErrorValue(int32_t value, ValidationContext* context);
bool ValidateFileInfoRecord(const void* data, ValidationContext* context);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_SHARED_RECORD_VALIDATION_H_
