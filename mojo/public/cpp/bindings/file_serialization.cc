/*
 * Writes files and file paths into a message as records linked by pointers, and reads them back.
 * Writing a file moves its handle out of the base::File and into the message, and reading moves it
 * out again into a new one. The readers follow pointers and counts without bounds checks, so they
 * need a message that has already passed validation.
 */
#include "mojo/public/cpp/bindings/file_serialization.h"

#include <windows.h>

#include <string.h>

#include <string>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/win/nt_object.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/system/platform_handle.h"

namespace mojo {

namespace {

void SerializeFileRecord(base::File file,
                         Message& message,
                         size_t pointer_field) {
  // Read first, because TakeHandle below leaves the file without its handle.
  const bool async = file.async();
  const size_t record = AllocateInMessageBuffer(*message.payload_buffer(), 16);
  InitStructHeader16(message, record);
  MojoHandle handle = WrapPlatformHandle(PlatformHandle::FromOwnedHandle(
      base::win::ScopedHandle(file.TakeHandle())));
  SerializeHandle(handle, message, record + 8);
  message.payload_buffer()->Write<uint8_t>(record + 12, async ? 1 : 0);
  message.payload_buffer()->WritePointer(pointer_field, record);
}

}  // namespace

void SerializeFile(base::File file, Message& message, size_t pointer_field) {
  // The pointer field is left untouched, so it must already be null for the reader to get an
  // invalid file.
  if (!file.IsValid())
    return;
  SerializeFileRecord(std::move(file), message, pointer_field);
}

void SerializeReadOnlyFile(base::File file,
                           Message& message,
                           size_t pointer_field) {
  if (!file.IsValid())
    return;
  ACCESS_MASK access = 0;
  CHECK_GE(base::win::GetGrantedAccess(file.GetHandle(), &access), 0);
  // Generic read access, 0x120089, shares no bit with the mask and passes. Adding the write data
  // right, 0x2, leaves 2 and ends the process.
  CHECK_EQ(access & kFileWriteRightsMask, 0u);
  SerializeFileRecord(std::move(file), message, pointer_field);
}

size_t SerializeFilePath(const base::FilePath& path, Message& message) {
  MessageBuffer& buffer = *message.payload_buffer();
  const std::wstring& units = path.value();
  // Keeps the array's byte size within 32 bits: at the limit 8 + 2 * 0x7FFFFFFB is 0xFFFFFFFE, and
  // one more unit would wrap to 0.
  CHECK_LE(units.size(), size_t{0x7FFFFFFB});
  const size_t record = AllocateInMessageBuffer(buffer, 16);
  InitStructHeader16(message, record);
  // An 8-byte header and then the units, with no terminator. A path of 4 units takes 16 bytes and
  // stores the count 4.
  const size_t array = AllocateInMessageBuffer(buffer, 8 + 2 * units.size());
  buffer.Write<uint32_t>(array, static_cast<uint32_t>(8 + 2 * units.size()));
  buffer.Write<uint32_t>(array + 4, static_cast<uint32_t>(units.size()));
  if (!units.empty())
    memcpy(buffer.data() + array + 8, units.data(), 2 * units.size());
  buffer.WritePointer(record + 8, array);
  return record;
}

bool ReadFileFromMessage(const void* record,
                         Message& message,
                         base::File* file) {
  if (!record) {
    *file = base::File();
    return true;
  }
  const auto* bytes = static_cast<const uint8_t*>(record);
  uint32_t index;
  memcpy(&index, bytes + 8, sizeof(index));
  PlatformHandle handle = UnwrapPlatformHandle(TakeHandleAt(index, message));
  *file = base::File(handle.TakeHandle(), (bytes[12] & 1) != 0);
  return true;
}

// Unlike a file, a path has no null form here, so the record and its array must both be present.
void ReadFilePath(const void* record, base::FilePath* path) {
  const uint8_t* array = DecodePointer(static_cast<const uint8_t*>(record) + 8);
  uint32_t n;
  memcpy(&n, array + 4, sizeof(n));
  std::wstring units(n, L'\0');
  if (n)
    memcpy(units.data(), array + 8, 2 * size_t{n});
  *path = base::FilePath(units);
}

base::File TakeFileAtField(Message& message, size_t field) {
  base::File file;
  ReadFileFromMessage(DecodePointer(message.payload() + field), message, &file);
  return file;
}

base::File::Error ToFileError(int32_t value) {
  return static_cast<base::File::Error>(value);
}

void RunFileCallback(base::OnceCallback<void(int32_t, base::File)> callback,
                     int32_t result,
                     base::File file) {
  std::move(callback).Run(result, std::move(file));
}

}  // namespace mojo
