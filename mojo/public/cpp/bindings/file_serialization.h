// The shared records for files: a file record {header, handle index at +8,
// async flag in bit 0 of +12} (null for an invalid file), the read-only file
// record of the same layout, the file path record (a pointer to UTF-16 code
// units) and file errors.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_FILE_SERIALIZATION_H_
#define MOJO_PUBLIC_CPP_BINDINGS_FILE_SERIALIZATION_H_

#include <stddef.h>
#include <stdint.h>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

// Rights that a read-only file must not carry: write data, append data,
// write extended attributes, write attributes, delete, write access control
// and write owner.
inline constexpr uint32_t kFileWriteRightsMask = 0xD0116;

// Writes the record of `file` and points `pointer_field` at it.
void SerializeFile(base::File file, Message& message, size_t pointer_field);
// The same, for a file that must be read-only: a file whose rights cannot be
// read or include any of kFileWriteRightsMask ends the process.
void SerializeReadOnlyFile(base::File file,
                           Message& message,
                           size_t pointer_field);
// The record's offset.
size_t SerializeFilePath(const base::FilePath& path, Message& message);

// A null record gives an invalid file. Always true.
bool ReadFileFromMessage(const void* record,
                         Message& message,
                         base::File* file);
void ReadFilePath(const void* record, base::FilePath* path);
// Of a validated message: the file whose record the pointer at `field` of
// the payload leads to; invalid when the pointer is null or the handle is
// not a file.
base::File TakeFileAtField(Message& message, size_t field);
base::File::Error ToFileError(int32_t value);
void RunFileCallback(base::OnceCallback<void(int32_t, base::File)> callback,
                     int32_t result,
                     base::File file);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_FILE_SERIALIZATION_H_
