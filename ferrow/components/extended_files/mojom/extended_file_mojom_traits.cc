/*
 * Moves an ExtendedFile through a mojo message as nested records: an outer record points to a
 * body, which points to the platform file's record and to a params record holding the serialized
 * context as a byte array. Writing takes the object apart with TakeFileAndContext, and reading
 * hands both parts to the ExtendedFile constructor. The reader follows the inner pointers as it
 * finds them, so ValidateExtendedFileRecord has to accept the record beforehand.
 */
#include "ferrow/components/extended_files/mojom/extended_file_mojom_traits.h"

#include <limits>
#include <string_view>
#include <utility>

#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace ferrow {
namespace {

// {header 16, byte array at +8}
bool ValidateParamsRecord(const void* data, mojo::ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &mojo::ValidateByteArray,
                                    context);
}

// {header 24, File at +8, params record at +16}
bool ValidateExtendedFileBody(const void* data,
                              mojo::ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The header check comes first, and && stops there on failure, so the pointers at +8 and +16 are
  // looked at only inside a record of the expected size. The 24 bytes are an 8-byte header and two
  // 8-byte pointers.
  return mojo::ValidateStructHeader(data, 24, context) &&
         mojo::ValidatePointerField(bytes + 8, false, 1,
                                    &mojo::ValidateFileRecord, context) &&
         mojo::ValidatePointerField(bytes + 16, false, 2, &ValidateParamsRecord,
                                    context);
}

}  // namespace

std::vector<uint8_t> SerializeEncryptionParams(
    const extended_file::ExtendedFileContext& context) {
  const size_t size = context.ByteSizeLong();
  // Protobuf's array functions take an int length; a larger size would not survive the cast below.
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return {};
  }
  std::vector<uint8_t> bytes(size);
  if (!context.SerializeToArray(bytes.data(), static_cast<int>(size))) {
    return {};
  }
  return bytes;
}

bool ParseEncryptionParams(std::span<const uint8_t> bytes,
                           extended_file::ExtendedFileContext* context) {
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  // ParseFromArray clears the context first, so nothing from an earlier use remains.
  return context->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// {header 16, body at +8}
bool ValidateExtendedFileRecord(const void* data,
                                mojo::ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &ValidateExtendedFileBody,
                                    context);
}

void ExtendedFileToMojom(ExtendedFile file,
                         mojo::Message& message,
                         size_t pointer_field) {
  if (!file.IsValid()) {
    // Nothing is allocated or written, so the pointer field keeps the null the caller's record
    // started with.
    return;
  }
  // From here the platform file belongs to this function and `file` has no implementation left.
  auto [platform_file, context] = file.TakeFileAndContext();
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, record);
  const size_t body = mojo::AllocateInMessageBuffer(buffer, 24);
  mojo::InitStructHeader24(message, body);
  mojo::SerializeFile(std::move(platform_file), message, body + 8);
  const size_t params = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, params);
  const size_t bytes =
      mojo::SerializeByteArray(message, SerializeEncryptionParams(context));
  // Pointers are written once their targets have offsets, from the innermost outwards; the
  // caller's field is linked last, to a finished record.
  buffer.WritePointer(params + 8, bytes);
  buffer.WritePointer(body + 16, params);
  buffer.WritePointer(record + 8, body);
  buffer.WritePointer(pointer_field, record);
}

bool ExtendedFileFromMojom(mojo::Message& message,
                           size_t field,
                           ExtendedFile* file) {
  const uint8_t* record = mojo::DecodePointer(message.payload() + field);
  // Null is a legal value here, the form in which an invalid file travels, and so counts as a
  // successful read.
  if (!record) {
    *file = ExtendedFile();
    return true;
  }
  const uint8_t* body = mojo::DecodePointer(record + 8);
  base::File platform_file;
  if (!mojo::ReadFileFromMessage(mojo::DecodePointer(body + 8), message,
                                 &platform_file)) {
    return false;
  }
  extended_file::ExtendedFileContext context;
  // Without params the context stays at type 0, which gives an ExtendedFile without an
  // implementation.
  if (const uint8_t* params = mojo::DecodePointer(body + 16)) {
    const std::string_view bytes =
        mojo::ReadByteArray(mojo::DecodePointer(params + 8));
    if (!ParseEncryptionParams(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                      bytes.size()),
            &context)) {
      return false;
    }
  }
  *file = ExtendedFile(std::move(platform_file), context);
  // True means the message was readable, not that the file is usable: a context of unknown kind
  // also ends here, so callers check IsValid. On the false returns above, `*file` is left
  // untouched.
  return true;
}

}  // namespace ferrow
