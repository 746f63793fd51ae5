// An extended file in a mojo message: its platform file and its serialized
// extended_file.ExtendedFileContext, as a nullable struct (a file that is not
// valid travels as null). The storage directory service's replies carry it.
//   struct ExtendedFile { File file; EncryptionParams params; };
//   struct EncryptionParams { array<uint8> bytes; };
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_MOJOM_EXTENDED_FILE_MOJOM_TRAITS_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_MOJOM_EXTENDED_FILE_MOJOM_TRAITS_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ferrow/components/extended_files/extended_file.h"
#include "ferrow/components/extended_files/extended_file.pb.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/validation_context.h"

namespace ferrow {

// Exactly the context's bytes; empty when it does not serialize.
std::vector<uint8_t> SerializeEncryptionParams(
    const extended_file::ExtendedFileContext& context);
// Whether `bytes` parse (no bytes parse as an empty context).
bool ParseEncryptionParams(std::span<const uint8_t> bytes,
                           extended_file::ExtendedFileContext* context);

// Writes `file` (consumed; left empty) into `message` and points the
// pointer at `pointer_field` of the message's buffer at it, or leaves it
// null for a file that is not valid.
void ExtendedFileToMojom(ExtendedFile file,
                         mojo::Message& message,
                         size_t pointer_field);
// Reads the struct that the pointer at `field` of the payload leads to; a
// null struct gives an empty ExtendedFile. False when the file or the
// context cannot be read.
bool ExtendedFileFromMojom(mojo::Message& message,
                           size_t field,
                           ExtendedFile* file);

// Validates the struct a pointer field leads to.
bool ValidateExtendedFileRecord(const void* data,
                                mojo::ValidationContext* context);

}  // namespace ferrow

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_MOJOM_EXTENDED_FILE_MOJOM_TRAITS_H_
