/*
 * Carries the storage.mojom.Directory and storage.mojom.FileLock interfaces over Mojo messages. A
 * proxy call writes its arguments into a request at fixed byte offsets and sends it with a reader
 * for the reply; the stub decodes the request, calls the implementation and hands it a callback
 * that writes the reply. The validators check messages against per-method tables, and the readers
 * lean on that: they follow required pointers and cast enumerations without testing them again, so
 * validation has to come first. The offsets are repeated in writer, validator and reader, and a
 * layout change must touch all three.
 */
#include "components/services/storage/public/mojom/directory.h"

#include <string.h>

#include <cwctype>
#include <string>
#include <string_view>
#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/trace_event/trace_event.h"
#include "ferrow/components/extended_files/mojom/extended_file_mojom_traits.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_tables.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace storage::mojom {
namespace {

using mojo::Message;
using mojo::MessageBuffer;
using mojo::ValidationContext;

// Copies the bytes out instead of casting the pointer, so neither alignment nor aliasing rules
// matter. There is no bounds check: the caller must know that `offset` plus the size of T lies
// inside a struct whose header has been validated.
template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// Windows takes either slash as a separator, so the path checks have to split on both.
bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

constexpr size_t kRequestHeaderSize = 56;

// {header 16, FilePath at +8}
bool ValidateRelativePathRecord(const void* data, ValidationContext* context) {
  // The header check goes first because it establishes that the 16 bytes are there; the && then
  // keeps the pointer at +8 from being read in a struct that failed. The other validators here
  // rely on the same order.
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &mojo::ValidateFilePathRecord,
                                    context);
}

// A path argument is two pointers deep: the params field points at a RelativePath record, which
// points at the FilePath record. Both are required, and that is why ReadRelativePath can follow
// them without a null test.
bool ValidatePathField(const uint8_t* bytes,
                       size_t offset,
                       int field_number,
                       ValidationContext* context) {
  return mojo::ValidatePointerField(bytes + offset, false, field_number,
                                    &ValidateRelativePathRecord, context);
}

// Enumerations compare as unsigned, so negative values are refused too.
bool ValidateEnumAt(const uint8_t* bytes,
                    size_t offset,
                    uint32_t max,
                    ValidationContext* context) {
  // `max` is itself accepted: with a maximum of 4, values 0 to 4 pass and 5 fails. A wire value of
  // -1 reads as 4294967295 and fails the same comparison.
  if (ReadAt<uint32_t>(bytes, offset) > max) {
    mojo::ReportValidationError(context,
                                mojo::ValidationError::kUnknownEnumValue);
    return false;
  }
  return true;
}

// Reads the value as signed, unlike the enumerations above, because base::File errors are negative
// numbers and success is 0.
bool ValidateFileErrorAt(const uint8_t* bytes,
                         size_t offset,
                         ValidationContext* context) {
  return mojo::ValidateFileErrorValue(ReadAt<int32_t>(bytes, offset), context);
}

// An interface field: the pipe's handle index, then the version.
bool ValidateInterfaceField(const uint8_t* bytes,
                            size_t offset,
                            bool nullable,
                            int field_number,
                            ValidationContext* context) {
  // Nullability decides just whether a missing handle is an error. ClaimHandle runs for nullable
  // fields too, so a handle that is present gets claimed either way.
  if (!nullable &&
      !mojo::CheckNonNullableHandle(bytes + offset, field_number, context)) {
    return false;
  }
  return mojo::ClaimHandle(bytes + offset, context);
}

// {header 8, receiver's handle index at +8}. The receiver is required, since a Clone without a
// pipe to bind would have no effect.
bool ValidateCloneParams(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::CheckNonNullableHandle(bytes + 8, 1, context) &&
         mojo::ClaimHandle(bytes + 8, context);
}

// {header 8, path pointer at +8}, shared by the methods whose sole argument is a path.
bool ValidatePathParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         ValidatePathField(static_cast<const uint8_t*>(data), 8, 1, context);
}

// {header 8, path pointer at +8, mode at +16}. The mode may be 0 or 1; the stub casts it to
// EntriesMode without looking again, so a new enumerator needs this limit raised.
bool ValidateGetEntriesParams(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidatePathField(bytes, 8, 1, context) &&
         ValidateEnumAt(bytes, 16, 1, context);
}

// {header 8, path pointer at +8, mode at +16, read access at +20, write access at +24}. Their
// highest values are 4, 1 and 2. The last four of the 32 bytes are not looked at here.
bool ValidateOpenFileParams(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 32, context) &&
         ValidatePathField(bytes, 8, 1, context) &&
         ValidateEnumAt(bytes, 16, 4, context) &&
         ValidateEnumAt(bytes, 20, 1, context) &&
         ValidateEnumAt(bytes, 24, 2, context);
}

// Uses the same 32-byte layout as OpenFile and puts the file kind, 0 to 2, in the last four bytes
// at +28. The shared check runs first, as it proves that those bytes exist.
bool ValidateOpenExtendedFileParams(const void* data,
                                    ValidationContext* context) {
  return ValidateOpenFileParams(data, context) &&
         ValidateEnumAt(static_cast<const uint8_t*>(data), 28, 2, context);
}

// {header 8, old path at +8, new path at +16}. Both paths are required, and the field numbers 1
// and 2 tell them apart in an error report.
bool ValidateRenameFileParams(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidatePathField(bytes, 8, 1, context) &&
         ValidatePathField(bytes, 16, 2, context);
}

// A method without arguments still sends a params struct, which is the 8-byte header alone.
bool ValidateEmptyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 8, context);
}

// {header 16, bool at +8}
bool ValidateBoolReply(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context);
}

// {header 16, file error at +8}
bool ValidateErrorReply(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         ValidateFileErrorAt(static_cast<const uint8_t*>(data), 8, context);
}

// {header 8, error at +8, array pointer at +16}. The array is required even when the error says
// the listing failed, so the sender must write an empty array and never leave the pointer null.
bool ValidateGetEntriesReply(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Static storage lets the lambda below name this object without capturing anything.
  static const mojo::ContainerValidateParams kEntries;
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidateFileErrorAt(bytes, 8, context) &&
         mojo::ValidatePointerField(
             bytes + 16, false, 2,
             [](const void* array, ValidationContext* context) {
               return mojo::ValidatePointerArray(
                   array, kEntries, &mojo::ValidateFilePathRecord, context);
             },
             context);
}

// {header 8, error at +8, file pointer at +16}. The file may be null, which leaves room for a
// reply that carries an error and no file.
bool ValidateOpenFileReply(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidateFileErrorAt(bytes, 8, context) &&
         mojo::ValidatePointerField(bytes + 16, true, 2,
                                    &mojo::ValidateFileRecord, context);
}

bool ValidateOpenExtendedFileReply(const void* data,
                                   ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidateFileErrorAt(bytes, 8, context) &&
         mojo::ValidatePointerField(
             bytes + 16, true, 2, &ferrow::ValidateExtendedFileRecord, context);
}

// {header 8, info pointer at +8}. There is no error code in this reply: a null pointer is the way
// to say that no information is available.
bool ValidateGetFileInfoReply(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8, true,
                                    1, &mojo::ValidateFileInfoRecord, context);
}

// {header 8, flag byte at +8}. Its two flags are single bits that the reader masks out, so no
// value of the byte needs to be refused.
bool ValidatePathAccessRecord(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context);
}

bool ValidateGetPathAccessReply(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8, true,
                                    1, &ValidatePathAccessRecord, context);
}

// {header 8, error at +8, lock interface at +12}. The interface takes eight bytes, +12 to +19, and
// may be absent when no lock was granted.
bool ValidateLockFileReply(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         ValidateFileErrorAt(bytes, 8, context) &&
         ValidateInterfaceField(bytes, 12, true, 2, context);
}

// Maps an ordinal to the check for its request and the check for its reply. The same table serves
// both directions. Clone has no reply check because it is a one-way message. A method added to the
// interface needs a row here as well as in kMethodNames and kDirectoryTraces.
constexpr mojo::PackedValidationRow kDirectoryTable[] = {
    {kCloneOrdinal, ValidateCloneParams, nullptr},
    {kPathExistsOrdinal, ValidatePathParams, ValidateBoolReply},
    {kGetEntriesOrdinal, ValidateGetEntriesParams, ValidateGetEntriesReply},
    {kOpenFileOrdinal, ValidateOpenFileParams, ValidateOpenFileReply},
    {kOpenExtendedFileOrdinal, ValidateOpenExtendedFileParams,
     ValidateOpenExtendedFileReply},
    {kCreateDirectoryOrdinal, ValidatePathParams, ValidateErrorReply},
    {kDeleteFileOrdinal, ValidatePathParams, ValidateBoolReply},
    {kGetFileInfoOrdinal, ValidatePathParams, ValidateGetFileInfoReply},
    {kGetPathAccessOrdinal, ValidatePathParams, ValidateGetPathAccessReply},
    {kRenameFileOrdinal, ValidateRenameFileParams, ValidateErrorReply},
    {kLockFileOrdinal, ValidatePathParams, ValidateLockFileReply},
};

constexpr mojo::PackedValidationRow kFileLockTable[] = {
    {kReleaseOrdinal, ValidateEmptyParams, ValidateErrorReply},
};

// Ties a method's wire ordinal to its position in the interface and its printable names. Error
// reports use the position, MessageToMethodName_ the full name.
struct MethodName {
  uint32_t ordinal;
  uint32_t index;
  const char* info;
  const char* slice;
};

// The index follows declaration order from 0. The reply readers for OpenExtendedFile report errors
// with a literal 4, which must stay equal to that method's index here.
constexpr MethodName kMethodNames[] = {
    {kCloneOrdinal, 0, "storage.mojom.Directory.Clone", "Directory::Clone"},
    {kPathExistsOrdinal, 1, "storage.mojom.Directory.PathExists",
     "Directory::PathExists"},
    {kGetEntriesOrdinal, 2, "storage.mojom.Directory.GetEntries",
     "Directory::GetEntries"},
    {kOpenFileOrdinal, 3, "storage.mojom.Directory.OpenFile",
     "Directory::OpenFile"},
    {kOpenExtendedFileOrdinal, 4, "storage.mojom.Directory.OpenExtendedFile",
     "Directory::OpenExtendedFile"},
    {kCreateDirectoryOrdinal, 5, "storage.mojom.Directory.CreateDirectory",
     "Directory::CreateDirectory"},
    {kDeleteFileOrdinal, 6, "storage.mojom.Directory.DeleteFile",
     "Directory::DeleteFile"},
    {kGetFileInfoOrdinal, 7, "storage.mojom.Directory.GetFileInfo",
     "Directory::GetFileInfo"},
    {kGetPathAccessOrdinal, 8, "storage.mojom.Directory.GetPathAccess",
     "Directory::GetPathAccess"},
    {kRenameFileOrdinal, 9, "storage.mojom.Directory.RenameFile",
     "Directory::RenameFile"},
    {kLockFileOrdinal, 10, "storage.mojom.Directory.LockFile",
     "Directory::LockFile"},
};

// A linear scan is enough for eleven rows. Returns null for an ordinal outside the interface, and
// the stub uses that as its test for unknown methods.
const MethodName* FindMethod(uint32_t ordinal) {
  for (const MethodName& method : kMethodNames) {
    if (method.ordinal == ordinal)
      return &method;
  }
  return nullptr;
}

// This array is passed as a template argument to MethodInfoOf as well as returned as a span by
// Traces_, so it has to keep static storage.
constexpr mojo::MethodTrace kDirectoryTraces[] = {
    {kCloneOrdinal, "storage::mojom::Directory::Clone", 0x19E6E271},
    {kPathExistsOrdinal, "storage::mojom::Directory::PathExists", 0x3517DC4C},
    {kGetEntriesOrdinal, "storage::mojom::Directory::GetEntries", 0x45B26939},
    {kOpenFileOrdinal, "storage::mojom::Directory::OpenFile", 0x74477209},
    {kOpenExtendedFileOrdinal, "storage::mojom::Directory::OpenExtendedFile",
     0x5D5D6779},
    {kCreateDirectoryOrdinal, "storage::mojom::Directory::CreateDirectory",
     0x4783508E},
    {kDeleteFileOrdinal, "storage::mojom::Directory::DeleteFile", 0xA48748F9},
    {kGetFileInfoOrdinal, "storage::mojom::Directory::GetFileInfo", 0xC77D82CD},
    {kGetPathAccessOrdinal, "storage::mojom::Directory::GetPathAccess",
     0xB56DF428},
    {kRenameFileOrdinal, "storage::mojom::Directory::RenameFile", 0x91261645},
    {kLockFileOrdinal, "storage::mojom::Directory::LockFile", 0xA5091F9E},
};

constexpr mojo::MethodTrace kFileLockTraces[] = {
    {kReleaseOrdinal, "storage::mojom::FileLock::Release", 0x4D3112F5},
};

// The request of a method, with the sync flag for the blocking form.
Message NewRequest(uint32_t ordinal, bool sync, size_t payload) {
  // Both forms expect a response; the sync flag is an addition to that, not an alternative. Clone
  // builds its message directly because it expects none.
  return Message(
      ordinal,
      mojo::kMessageExpectsResponse | (sync ? mojo::kMessageIsSync : 0),
      payload);
}

// Writes a RelativePath record for `path` and points `field` at it.
void WriteRelativePath(Message& message,
                       size_t field,
                       const base::FilePath& path) {
  // `field` must lie in a params struct that is already allocated. Records are named by their
  // offset in the buffer, and the pointers are written once the target's offset is known: first
  // the inner one at record + 8, then the one in the params.
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, record);
  const size_t file_path = mojo::SerializeFilePath(path, message);
  buffer.WritePointer(record + 8, file_path);
  buffer.WritePointer(field, record);
}

// The path of a validated RelativePath field; false when it may not be
// served.
bool ReadRelativePath(const uint8_t* field, base::FilePath* path) {
  // Neither pointer is tested for null, as request validation has already refused a null at both
  // levels. This must therefore not be called on a message that skipped RequestValidator_.
  const uint8_t* record = mojo::DecodePointer(field);
  mojo::ReadFilePath(mojo::DecodePointer(record + 8), path);
  return IsServableRelativePath(*path);
}

// Bytes needed for a 16-byte params struct, the 16-byte RelativePath record and the path itself at
// 32 plus two per UTF-16 unit. A path of 10 characters gives 64 + 20 = 84. Requests with larger
// params add the difference.
size_t PathPayloadSize(const base::FilePath& path) {
  return 64 + 2 * path.value().size();
}

Message PathRequest(uint32_t ordinal, const base::FilePath& path, bool sync) {
  // Works for any ordinal whose params are a single path; the caller has to pass one whose row in
  // kDirectoryTable uses ValidatePathParams.
  Message message = NewRequest(ordinal, sync, PathPayloadSize(path));
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  WriteRelativePath(message, params + 8, path);
  return message;
}

Message GetEntriesRequest(const base::FilePath& path,
                          EntriesMode mode,
                          bool sync) {
  // The extra 8 bytes are the difference between these 24-byte params and the 16 that
  // PathPayloadSize counts.
  Message message =
      NewRequest(kGetEntriesOrdinal, sync, 8 + PathPayloadSize(path));
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 24);
  mojo::InitStructHeader24(message, params);
  // Written as int32 and later range-checked as uint32, which for the accepted values 0 and 1 is
  // the same bit pattern.
  message.payload_buffer()->Write<int32_t>(params + 16,
                                           static_cast<int32_t>(mode));
  WriteRelativePath(message, params + 8, path);
  return message;
}

Message OpenRequest(uint32_t ordinal,
                    const base::FilePath& path,
                    OpenMode mode,
                    ReadAccess read_access,
                    WriteAccess write_access,
                    ExtendedFileKind kind,
                    bool sync) {
  // Serves both open methods, whose params are 32 bytes: 16 more than PathPayloadSize already
  // includes.
  Message message = NewRequest(ordinal, sync, 16 + PathPayloadSize(path));
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t params = mojo::AllocateInMessageBuffer(buffer, 32);
  // Writes the struct header by hand: the size in bytes, then version 0. ValidateStructHeader is
  // asked for the same 32 on the receiving side.
  buffer.Write<uint32_t>(params, 32);
  buffer.Write<uint32_t>(params + 4, 0);
  buffer.Write<int32_t>(params + 16, static_cast<int32_t>(mode));
  buffer.Write<int32_t>(params + 20, static_cast<int32_t>(read_access));
  buffer.Write<int32_t>(params + 24, static_cast<int32_t>(write_access));
  // The kind has a meaning for OpenExtendedFile alone. For OpenFile the `kind` argument is ignored
  // and nothing is written at +28.
  if (ordinal == kOpenExtendedFileOrdinal)
    buffer.Write<int32_t>(params + 28, static_cast<int32_t>(kind));
  WriteRelativePath(message, params + 8, path);
  return message;
}

Message RenameRequest(const base::FilePath& old_path,
                      const base::FilePath& new_path,
                      bool sync) {
  // Adding two path sizes counts 16 bytes of params twice, 32 in all, which covers the 24 needed
  // here and leaves 8 over.
  Message message =
      NewRequest(kRenameFileOrdinal, sync,
                 PathPayloadSize(old_path) + PathPayloadSize(new_path));
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 24);
  mojo::InitStructHeader24(message, params);
  // Old path at +8, new path at +16. The stub reads them back in that order, and swapping them
  // would turn the rename around.
  WriteRelativePath(message, params + 8, old_path);
  WriteRelativePath(message, params + 16, new_path);
  return message;
}

// Reply writers. {header 16, scalar at +8}
void WriteScalarReply(Message& reply, uint32_t value) {
  // Serves boolean and error replies alike. An error is cast to unsigned on the way in and read
  // back as int32, so -4 travels as 0xFFFFFFFC and arrives as -4. A boolean is 1 or 0, and its
  // reader tests the lowest bit of the byte at +8.
  const size_t params =
      mojo::AllocateInMessageBuffer(*reply.payload_buffer(), 16);
  mojo::InitStructHeader16(reply, params);
  reply.payload_buffer()->Write<uint32_t>(params + 8, value);
}

// A time is a record of its own, reached through a pointer, and holds microseconds since the
// Windows epoch. ReadTime must use the same epoch, or times would be shifted by centuries.
void WriteTime(Message& message, size_t field, base::Time time) {
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, record);
  buffer.Write<int64_t>(record + 8,
                        time.ToDeltaSinceWindowsEpoch().InMicroseconds());
  buffer.WritePointer(field, record);
}

// Follows the pointer without a null test, so the field must be a required one in a record that
// has been validated.
base::Time ReadTime(const uint8_t* field) {
  const uint8_t* record = mojo::DecodePointer(field);
  return base::Time::FromDeltaSinceWindowsEpoch(
      base::Microseconds(ReadAt<int64_t>(record, 8)));
}

// Reply readers. Each fills the caller's variables (blocking form) or runs
// the callback (callback form); both are built from one reading.
base::File::Error ReadError(const Message& message, size_t offset) {
  // The error sits at +8 in the replies that carry one; the offset is a parameter because the
  // payload pointer is taken afresh from the message.
  return mojo::ToFileError(ReadAt<int32_t>(message.payload(), offset));
}

// Expects a validated GetEntries reply. The array starts with its size in bytes, has its element
// count at +4 and its pointers from +8 on. A count of zero gives an empty vector.
std::vector<base::FilePath> ReadEntries(const Message& message) {
  std::vector<base::FilePath> entries;
  const uint8_t* array = mojo::DecodePointer(message.payload() + 16);
  const uint32_t count = ReadAt<uint32_t>(array, 4);
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    base::FilePath path;
    // Entry i is found at 8 + 8 * i, so entry 2 is at +24. Widening `i` to size_t first keeps the
    // multiplication out of 32-bit arithmetic.
    mojo::ReadFilePath(mojo::DecodePointer(array + 8 + 8 * size_t{i}), &path);
    entries.push_back(std::move(path));
  }
  return entries;
}

// Turns the nullable record into an optional. Record layout: size at +8, flag byte at +16, then
// pointers to the modified, accessed and created times at +24, +32 and +40.
std::optional<base::FileInfo> ReadFileInfo(const Message& message) {
  const uint8_t* record = mojo::DecodePointer(message.payload() + 8);
  if (!record)
    return std::nullopt;
  base::FileInfo info;
  info.size = ReadAt<int64_t>(record, 8);
  // Bit 0 marks a directory and bit 1 a symbolic link. They are independent, so a byte of 3 sets
  // both. The stub packs them in the same order.
  info.is_directory = (record[16] & 1) != 0;
  info.is_symbolic_link = (record[16] & 2) != 0;
  info.last_modified = ReadTime(record + 24);
  info.last_accessed = ReadTime(record + 32);
  info.creation_time = ReadTime(record + 40);
  return info;
}

// A null record means no answer about access, which is not the same as a record with both bits
// clear: that one says neither reading nor writing is allowed.
std::optional<PathAccess> ReadPathAccess(const Message& message) {
  const uint8_t* record = mojo::DecodePointer(message.payload() + 8);
  if (!record)
    return std::nullopt;
  return PathAccess{(record[8] & 1) != 0, (record[8] & 2) != 0};
}

// A reader over one function of the reply; `Run` takes the message.
class ReplyReader : public mojo::MessageSink {
 public:
  // Takes over the callback and with it everything bound to it, including the caller's own reply
  // callback. If no reply arrives, destroying this object drops them without a run.
  explicit ReplyReader(base::OnceCallback<bool(Message*)> read)
      : read_(std::move(read)) {}
  bool Accept(Message* message) override {
    // Running the callback consumes it, so one reader can take one reply. The result goes back to
    // the message pipe code, where false means that the reply could not be read.
    return std::move(read_).Run(message);
  }

 private:
  base::OnceCallback<bool(Message*)> read_;
};

void Send(mojo::InterfaceEndpointClient& client,
          Message& message,
          base::OnceCallback<bool(Message*)> read) {
  // The reader is owned by the endpoint from here on, as the reply may arrive long after this
  // function has returned.
  mojo::SendMojoMessageWithResponder(
      client, message, std::make_unique<ReplyReader>(std::move(read)));
}

// A blocking call: sends, waits, and answers whether a reply was read.
bool SendSync(mojo::InterfaceEndpointClient& client,
              const char* slice,
              Message& message,
              base::OnceCallback<bool(Message*)> read) {
  // The slice is scoped to the function, so it covers the time spent waiting as well as the
  // sending.
  TRACE_EVENT("toplevel,mojom", slice);
  bool replied = false;
  // The callback holds the address of the local `replied`, which is sound because a sync message
  // is settled before Send returns. The message must therefore be built with the sync flag; an
  // ordinary one could have its reply run after this frame is gone.
  Send(client, message,
       base::BindOnce(
           [](bool* replied, base::OnceCallback<bool(Message*)> read,
              Message* message) {
             // `replied` stays false when the reader refuses the reply, so the caller sees a
             // malformed reply and a missing one as the same failure.
             if (!std::move(read).Run(message))
               return false;
             *replied = true;
             return true;
           },
           &replied, std::move(read)));
  // When this is false the reader has not filled the caller's output variables, and they keep
  // whatever they held before the call.
  return replied;
}

Message CreateReply(const mojo::ResponderContext& context,
                    uint32_t ordinal,
                    size_t payload) {
  return context.CreateReply(ordinal, payload);
}

// Dereferences FindMethod without a null test, so `ordinal` has to be one of those in
// kMethodNames; AcceptWithReply checks that before it gets here. The final false marks a request,
// where the reply readers pass true.
void ReportBadRead(Message* message, uint32_t ordinal) {
  mojo::ReportMethodDeserializationError(
      message, mojo::ValidationError::kDeserializationFailed, Directory::Name_,
      FindMethod(ordinal)->index, false);
}

}  // namespace

// Decides whether a path received from the other side may be handed to the implementation. It
// works on the text alone and never touches the disk. The whole-path tests come first, then each
// component is examined separately.
bool IsServableRelativePath(const base::FilePath& path) {
  const std::wstring& text = path.value();
  // Two leading separators begin a UNC or device path, such as "\\server\share" or "\\?\C:\x".
  // Mixed slashes count too, since each character is tested by itself.
  if (text.size() >= 2 && IsSeparator(text[0]) && IsSeparator(text[1]))
    return false;
  // Refuses a drive root such as "C:\x" or "C:/x". The length test comes first so that text[2]
  // exists. A drive-relative "C:x" gets past this line and is stopped by the colon test below.
  if (text.size() >= 3 && std::iswalpha(text[0]) && text[1] == L':' &&
      IsSeparator(text[2])) {
    return false;
  }
  // ReferencesParent looks for ".." components, which could otherwise climb out of the directory
  // that the path is meant to stay under.
  if (path.IsAbsolute() || path.ReferencesParent())
    return false;
  size_t start = 0;
  // For "a/b", of length 3, the first round covers 0 to 1 and sets `start` to 2; the second covers
  // 2 to 3 and sets it to 4, which ends the loop. The <= allows a last empty component after a
  // trailing separator, where substr at the very end is still valid.
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end]))
      ++end;
    // A colon names a stream, a drive or a device ("CON:").
    const std::wstring_view component =
        std::wstring_view(text).substr(start, end - start);
    // Device names are looked for in each component and not just in the last, and NamesDevice is
    // asked as well because such a name needs no colon.
    if (component.find(L':') != component.npos ||
        base::NamesDevice(component)) {
      return false;
    }
    // Steps over the separator. When the component ran to the end of the text, this puts `start`
    // one past the size and so ends the loop.
    start = end + 1;
  }
  return true;
}

// FILE_ERROR_MAX marks the end of the enumeration and is not a failure in itself, so it is sent as
// the general FILE_ERROR_FAILED. Other values keep their number, success included.
int32_t FileErrorToWire(base::File::Error error) {
  return error == base::File::FILE_ERROR_MAX ? base::File::FILE_ERROR_FAILED
                                             : static_cast<int32_t>(error);
}

// Checks a request before the stub may see it. The stub reads offsets and follows pointers on the
// strength of this result.
bool Directory::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kDirectoryTable));
}

// Uses the same table as the requests but its reply column, selected by the ordinal that the reply
// shares with its request.
bool Directory::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kDirectoryTable));
}

// The trace table is a template argument, so the lookup is instantiated separately for each
// interface.
base::sequence_manager::IpcMethodInfoFunction Directory::MessageToMethodInfo_(
    Message& message) {
  return mojo::MethodInfoOf<kDirectoryTraces, std::size(kDirectoryTraces)>(
      message);
}

std::span<const mojo::MethodTrace> Directory::Traces_() {
  return kDirectoryTraces;
}

const char* Directory::MessageToMethodName_(Message& message) {
  // The response flag has to be tested first: a reply carries the ordinal of its request, and
  // looking that up would name it as if it were an incoming call.
  if (message.has_flag(mojo::kMessageIsResponse))
    return "Receive storage.mojom.Directory reply";
  if (const MethodName* method = FindMethod(message.name()))
    return method->info;
  return "Receive unknown mojo message";
}

// The Build functions give access to the requests of the callback form without sending them; the
// false is the sync flag. This one fits the methods that take a single path.
Message BuildPathRequest(uint32_t ordinal, const base::FilePath& path) {
  return PathRequest(ordinal, path, false);
}

Message BuildGetEntriesRequest(const base::FilePath& path, EntriesMode mode) {
  return GetEntriesRequest(path, mode, false);
}

Message BuildOpenFileRequest(const base::FilePath& path,
                             OpenMode mode,
                             ReadAccess read_access,
                             WriteAccess write_access) {
  // The kind is a filler: OpenRequest does not write it for this ordinal.
  return OpenRequest(kOpenFileOrdinal, path, mode, read_access, write_access,
                     ExtendedFileKind::kPlain, false);
}

Message BuildOpenExtendedFileRequest(const base::FilePath& path,
                                     OpenMode mode,
                                     ReadAccess read_access,
                                     WriteAccess write_access,
                                     ExtendedFileKind kind) {
  return OpenRequest(kOpenExtendedFileOrdinal, path, mode, read_access,
                     write_access, kind, false);
}

Message BuildRenameFileRequest(const base::FilePath& old_path,
                               const base::FilePath& new_path) {
  // Keeps the argument order of RenameRequest, the old path first.
  return RenameRequest(old_path, new_path, false);
}

// Proxy, callback forms.

void DirectoryProxy::Clone(mojo::PendingReceiverEndpoint receiver) {
  // Flags of 0 make this a one-way message, so the other end delivers it to Accept and not to
  // AcceptWithReply. The caller gets no sign of whether the receiver was bound.
  Message message(kCloneOrdinal, 0, 16);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  // Ownership of the pipe end moves into the message, and its handle index is written at +8, where
  // DirectoryStub::Accept looks for it.
  mojo::SerializePendingReceiver(std::move(receiver), message, params + 8);
  mojo::SendMojoMessage(*client_, message);
}

void DirectoryProxy::PathExists(const base::FilePath& path,
                                Directory::PathExistsCallback callback) {
  Message message = PathRequest(kPathExistsOrdinal, path, false);
  // The reader parses the payload without checks of its own, as do the readers below, so the reply
  // must have passed ResponseValidator_. The callback is moved into the bound state and runs at
  // most once; if the reply never comes, it is destroyed unrun.
  Send(*client_, message,
       base::BindOnce(
           [](Directory::PathExistsCallback callback, Message* reply) {
             std::move(callback).Run((reply->payload()[8] & 1) != 0);
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::GetEntries(const base::FilePath& path,
                                EntriesMode mode,
                                Directory::GetEntriesCallback callback) {
  Message message = GetEntriesRequest(path, mode, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::GetEntriesCallback callback, Message* reply) {
             // The two arguments may be evaluated in either order, which is harmless because both
             // just read from the reply.
             std::move(callback).Run(ReadError(*reply, 8), ReadEntries(*reply));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::OpenFile(const base::FilePath& path,
                              OpenMode mode,
                              ReadAccess read_access,
                              WriteAccess write_access,
                              Directory::OpenFileCallback callback) {
  Message message = OpenRequest(kOpenFileOrdinal, path, mode, read_access,
                                write_access, ExtendedFileKind::kPlain, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::OpenFileCallback callback, Message* reply) {
             // The file is taken out of the message before the callback starts, and from then on
             // the callback's argument owns it. The error is passed along separately, and callers
             // should judge the outcome by it.
             base::File file = mojo::TakeFileAtField(*reply, 16);
             std::move(callback).Run(ReadError(*reply, 8), std::move(file));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::OpenExtendedFile(
    const base::FilePath& path,
    OpenMode mode,
    ReadAccess read_access,
    WriteAccess write_access,
    ExtendedFileKind kind,
    Directory::OpenExtendedFileCallback callback) {
  Message message = OpenRequest(kOpenExtendedFileOrdinal, path, mode,
                                read_access, write_access, kind, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::OpenExtendedFileCallback callback, Message* reply) {
             ferrow::ExtendedFile file;
             // Validation covers the shape of the record, yet the conversion itself can still
             // fail. In that case the error is reported against method index 4, with true marking
             // a reply.
             if (!ferrow::ExtendedFileFromMojom(*reply, 16, &file)) {
               mojo::ReportMethodDeserializationError(
                   reply, mojo::ValidationError::kDeserializationFailed,
                   Directory::Name_, 4, true);
               // Returning here destroys the callback without running it, so the caller of this
               // form is not told through it that the reply was bad.
               return false;
             }
             std::move(callback).Run(ReadError(*reply, 8), std::move(file));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::CreateDirectory(const base::FilePath& path,
                                     Directory::ErrorCallback callback) {
  Message message = PathRequest(kCreateDirectoryOrdinal, path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::ErrorCallback callback, Message* reply) {
             std::move(callback).Run(ReadError(*reply, 8));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::DeleteFile(const base::FilePath& path,
                                Directory::DeleteFileCallback callback) {
  Message message = PathRequest(kDeleteFileOrdinal, path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::DeleteFileCallback callback, Message* reply) {
             std::move(callback).Run((reply->payload()[8] & 1) != 0);
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::GetFileInfo(const base::FilePath& path,
                                 Directory::GetFileInfoCallback callback) {
  Message message = PathRequest(kGetFileInfoOrdinal, path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::GetFileInfoCallback callback, Message* reply) {
             // An empty optional reaches the callback when the reply held a null record; there is
             // no error code to tell why.
             std::move(callback).Run(ReadFileInfo(*reply));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::GetPathAccess(const base::FilePath& path,
                                   Directory::GetPathAccessCallback callback) {
  Message message = PathRequest(kGetPathAccessOrdinal, path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::GetPathAccessCallback callback, Message* reply) {
             std::move(callback).Run(ReadPathAccess(*reply));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::RenameFile(const base::FilePath& old_path,
                                const base::FilePath& new_path,
                                Directory::ErrorCallback callback) {
  Message message = RenameRequest(old_path, new_path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::ErrorCallback callback, Message* reply) {
             std::move(callback).Run(ReadError(*reply, 8));
             return true;
           },
           std::move(callback)));
}

void DirectoryProxy::LockFile(const base::FilePath& path,
                              Directory::LockFileCallback callback) {
  Message message = PathRequest(kLockFileOrdinal, path, false);
  Send(*client_, message,
       base::BindOnce(
           [](Directory::LockFileCallback callback, Message* reply) {
             // The lock field starts at +12, straight after the four-byte error at +8. Its
             // endpoint is taken from the message and its ownership passes to the callback.
             mojo::PendingRemoteEndpoint lock =
                 mojo::DeserializePendingRemote(reply->payload() + 12, *reply);
             std::move(callback).Run(ReadError(*reply, 8), std::move(lock));
             return true;
           },
           std::move(callback)));
}

// Proxy, blocking forms.

bool DirectoryProxy::PathExists(const base::FilePath& path, bool* exists) {
  // The true matters beyond naming the form: SendSync binds pointers to the caller's variables and
  // to its own stack, so the blocking overloads have to send a message with the sync flag.
  Message message = PathRequest(kPathExistsOrdinal, path, true);
  return SendSync(*client_, "Directory::PathExists", message,
                  base::BindOnce(
                      [](bool* exists, Message* reply) {
                        *exists = (reply->payload()[8] & 1) != 0;
                        return true;
                      },
                      exists));
}

bool DirectoryProxy::GetEntries(const base::FilePath& path,
                                EntriesMode mode,
                                base::File::Error* error,
                                std::vector<base::FilePath>* entries) {
  Message message = GetEntriesRequest(path, mode, true);
  // The returned bool says whether a reply was read, and `error` says how the listing went. A
  // caller has to look at both, as `error` is not written when this returns false.
  return SendSync(*client_, "Directory::GetEntries", message,
                  base::BindOnce(
                      [](base::File::Error* error,
                         std::vector<base::FilePath>* entries, Message* reply) {
                        *error = ReadError(*reply, 8);
                        *entries = ReadEntries(*reply);
                        return true;
                      },
                      error, entries));
}

bool DirectoryProxy::OpenFile(const base::FilePath& path,
                              OpenMode mode,
                              ReadAccess read_access,
                              WriteAccess write_access,
                              base::File::Error* error,
                              base::File* file) {
  Message message = OpenRequest(kOpenFileOrdinal, path, mode, read_access,
                                write_access, ExtendedFileKind::kPlain, true);
  // The trace name is a string literal, which outlives the event as TRACE_EVENT requires of a name
  // it does not copy.
  return SendSync(
      *client_, "Directory::OpenFile", message,
      base::BindOnce(
          [](base::File::Error* error, base::File* file, Message* reply) {
            *error = ReadError(*reply, 8);
            *file = mojo::TakeFileAtField(*reply, 16);
            return true;
          },
          error, file));
}

bool DirectoryProxy::OpenExtendedFile(const base::FilePath& path,
                                      OpenMode mode,
                                      ReadAccess read_access,
                                      WriteAccess write_access,
                                      ExtendedFileKind kind,
                                      base::File::Error* error,
                                      ferrow::ExtendedFile* file) {
  Message message = OpenRequest(kOpenExtendedFileOrdinal, path, mode,
                                read_access, write_access, kind, true);
  return SendSync(
      *client_, "Directory::OpenExtendedFile", message,
      base::BindOnce(
          [](base::File::Error* error, ferrow::ExtendedFile* file,
             Message* reply) {
            // The file is read into a local first, so that a failed conversion leaves the caller's
            // `error` and `file` as they were. They are filled together once nothing more can go
            // wrong.
            ferrow::ExtendedFile received;
            if (!ferrow::ExtendedFileFromMojom(*reply, 16, &received)) {
              mojo::ReportMethodDeserializationError(
                  reply, mojo::ValidationError::kDeserializationFailed,
                  Directory::Name_, 4, true);
              // False passes through the wrapper in SendSync, which then leaves its flag unset,
              // and the whole call returns false.
              return false;
            }
            *error = ReadError(*reply, 8);
            *file = std::move(received);
            return true;
          },
          error, file));
}

bool DirectoryProxy::CreateDirectory(const base::FilePath& path,
                                     base::File::Error* error) {
  Message message = PathRequest(kCreateDirectoryOrdinal, path, true);
  // True with an error in `error` is a normal outcome: the call went through and the directory was
  // not created.
  return SendSync(*client_, "Directory::CreateDirectory", message,
                  base::BindOnce(
                      [](base::File::Error* error, Message* reply) {
                        *error = ReadError(*reply, 8);
                        return true;
                      },
                      error));
}

bool DirectoryProxy::DeleteFile(const base::FilePath& path, bool* success) {
  Message message = PathRequest(kDeleteFileOrdinal, path, true);
  return SendSync(*client_, "Directory::DeleteFile", message,
                  base::BindOnce(
                      [](bool* success, Message* reply) {
                        *success = (reply->payload()[8] & 1) != 0;
                        return true;
                      },
                      success));
}

bool DirectoryProxy::GetFileInfo(const base::FilePath& path,
                                 std::optional<base::FileInfo>* info) {
  Message message = PathRequest(kGetFileInfoOrdinal, path, true);
  // Here too there are two levels of failure: false for no readable reply, and true with an empty
  // optional for a path without information.
  return SendSync(*client_, "Directory::GetFileInfo", message,
                  base::BindOnce(
                      [](std::optional<base::FileInfo>* info, Message* reply) {
                        *info = ReadFileInfo(*reply);
                        return true;
                      },
                      info));
}

bool DirectoryProxy::GetPathAccess(const base::FilePath& path,
                                   std::optional<PathAccess>* access) {
  Message message = PathRequest(kGetPathAccessOrdinal, path, true);
  return SendSync(*client_, "Directory::GetPathAccess", message,
                  base::BindOnce(
                      [](std::optional<PathAccess>* access, Message* reply) {
                        *access = ReadPathAccess(*reply);
                        return true;
                      },
                      access));
}

bool DirectoryProxy::RenameFile(const base::FilePath& old_path,
                                const base::FilePath& new_path,
                                base::File::Error* error) {
  Message message = RenameRequest(old_path, new_path, true);
  return SendSync(*client_, "Directory::RenameFile", message,
                  base::BindOnce(
                      [](base::File::Error* error, Message* reply) {
                        *error = ReadError(*reply, 8);
                        return true;
                      },
                      error));
}

bool DirectoryProxy::LockFile(const base::FilePath& path,
                              base::File::Error* error,
                              mojo::PendingRemoteEndpoint* lock) {
  Message message = PathRequest(kLockFileOrdinal, path, true);
  // On success of the call `lock` receives the endpoint, which is absent if the reply carried
  // none, so `error` should be looked at before it is bound.
  return SendSync(*client_, "Directory::LockFile", message,
                  base::BindOnce(
                      [](base::File::Error* error,
                         mojo::PendingRemoteEndpoint* lock, Message* reply) {
                        *error = ReadError(*reply, 8);
                        *lock = mojo::DeserializePendingRemote(
                            reply->payload() + 12, *reply);
                        return true;
                      },
                      error, lock));
}

// Stub.

bool DirectoryStub::Accept(Message* message) {
  // Clone is the one method without a reply. Any other ordinal arriving here is refused, even a
  // known one, because there would be no responder to answer through.
  if (message->name() != kCloneOrdinal)
    return false;
  mojo::PendingReceiverEndpoint receiver;
  // The value at +8 is an index into the handles attached to the message, so the message itself
  // has to be passed along to turn it into a pipe.
  mojo::DeserializePendingReceiver(ReadAt<uint32_t>(message->payload(), 8),
                                   *message, &receiver);
  impl_->Clone(std::move(receiver));
  return true;
}

// Decodes a request, calls the implementation and wraps the responder in the callback it is given.
// The implementation may answer later, after `message` is gone, so what the callback needs is
// bound to it and nothing points back into the payload.
bool DirectoryStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  // Clone is in the method table but expects no reply, so it is excluded by name. This also
  // upholds ReportBadRead's need for a known ordinal.
  if (!FindMethod(ordinal) || ordinal == kCloneOrdinal)
    return false;
  const uint8_t* params = message->payload();
  base::FilePath path;
  // The methods that remain all have their path pointer at +8, so it can be read before the
  // switch. A path that may not be served is refused here, and the implementation is not called.
  if (!ReadRelativePath(params + 8, &path)) {
    ReportBadRead(message, ordinal);
    return false;
  }
  // Made after the path check, so a refused request never gets this far. The context is moved into
  // exactly one reply callback in whichever case runs.
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case kPathExistsOrdinal:
    case kDeleteFileOrdinal: {
      // PathExists and DeleteFile have the same request and reply shapes, so they share one
      // callback; the bound ordinal gives the reply its name.
      auto reply = base::BindOnce(
          [](std::unique_ptr<mojo::ResponderContext> context, uint32_t ordinal,
             bool result) {
            Message reply = CreateReply(*context, ordinal, 16);
            WriteScalarReply(reply, result ? 1 : 0);
            context->SendReply(reply);
          },
          std::move(context), ordinal);
      if (ordinal == kPathExistsOrdinal)
        impl_->PathExists(path, std::move(reply));
      else
        impl_->DeleteFile(path, std::move(reply));
      return true;
    }
    case kCreateDirectoryOrdinal:
    case kRenameFileOrdinal: {
      // Creating and renaming both answer with a lone error code, so the callback is built before
      // the two part ways.
      auto reply = base::BindOnce(
          [](std::unique_ptr<mojo::ResponderContext> context, uint32_t ordinal,
             base::File::Error error) {
            Message reply = CreateReply(*context, ordinal, 16);
            WriteScalarReply(reply,
                             static_cast<uint32_t>(FileErrorToWire(error)));
            context->SendReply(reply);
          },
          std::move(context), ordinal);
      if (ordinal == kCreateDirectoryOrdinal) {
        impl_->CreateDirectory(path, std::move(reply));
        return true;
      }
      base::FilePath new_path;
      // The rename has a second path that the common check above did not cover. It must pass the
      // same test before RenameFile is called, since a path outside the directory is as harmful as
      // a target as it is as a source.
      if (!ReadRelativePath(params + 16, &new_path)) {
        ReportBadRead(message, ordinal);
        return false;
      }
      impl_->RenameFile(path, new_path, std::move(reply));
      return true;
    }
    case kGetEntriesOrdinal:
      // The cast is within range because ValidateGetEntriesParams lets just 0 and 1 through.
      impl_->GetEntries(
          path, static_cast<EntriesMode>(ReadAt<int32_t>(params, 16)),
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context,
                 base::File::Error error, std::vector<base::FilePath> entries) {
                // Params of 24 bytes, the array's 8-byte header and 8 bytes to spare make 40, plus
                // one pointer per entry. Two entries of 3 and 5 characters come to 40 + 16 + 38 +
                // 42 = 136.
                size_t size = 40 + 8 * entries.size();
                for (const base::FilePath& entry : entries)
                  size += 32 + 2 * entry.value().size();
                Message reply = CreateReply(*context, kGetEntriesOrdinal, size);
                MessageBuffer& buffer = *reply.payload_buffer();
                const size_t out = mojo::AllocateInMessageBuffer(buffer, 24);
                mojo::InitStructHeader24(reply, out);
                buffer.Write<int32_t>(out + 8, FileErrorToWire(error));
                // The pointers lie together after the 8-byte array header, so two entries take 24
                // bytes. The path records follow behind the array, and the loop fills in each
                // pointer as its record is written.
                const size_t array = mojo::AllocateInMessageBuffer(
                    buffer, 8 + 8 * entries.size());
                buffer.Write<uint32_t>(
                    array, static_cast<uint32_t>(8 + 8 * entries.size()));
                buffer.Write<uint32_t>(array + 4,
                                       static_cast<uint32_t>(entries.size()));
                for (size_t i = 0; i < entries.size(); ++i) {
                  const size_t record =
                      mojo::SerializeFilePath(entries[i], reply);
                  buffer.WritePointer(array + 8 + 8 * i, record);
                }
                // Written for an empty listing too: the reply validator requires the array, so no
                // entries means an array with a count of 0 and not a null pointer.
                buffer.WritePointer(out + 16, array);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
    case kOpenFileOrdinal:
    case kOpenExtendedFileOrdinal: {
      // The three casts rest on ValidateOpenFileParams, which has limited the values to 0 to 4, 0
      // to 1 and 0 to 2.
      const auto mode = static_cast<OpenMode>(ReadAt<int32_t>(params, 16));
      const auto read_access =
          static_cast<ReadAccess>(ReadAt<int32_t>(params, 20));
      const auto write_access =
          static_cast<WriteAccess>(ReadAt<int32_t>(params, 24));
      if (ordinal == kOpenFileOrdinal) {
        impl_->OpenFile(
            path, mode, read_access, write_access,
            base::BindOnce(
                [](std::unique_ptr<mojo::ResponderContext> context,
                   base::File::Error error, base::File file) {
                  Message reply = CreateReply(*context, kOpenFileOrdinal, 40);
                  const size_t out = mojo::AllocateInMessageBuffer(
                      *reply.payload_buffer(), 24);
                  mojo::InitStructHeader24(reply, out);
                  // Error and file are sent side by side as the implementation gave them; nothing
                  // here makes sure that just one of them is meaningful.
                  reply.payload_buffer()->Write<int32_t>(
                      out + 8, FileErrorToWire(error));
                  mojo::SerializeFile(std::move(file), reply, out + 16);
                  context->SendReply(reply);
                },
                std::move(context)));
        return true;
      }
      // The kind at +28 is read on this branch alone, because ValidateEnumAt has checked it for
      // OpenExtendedFile and not for OpenFile.
      impl_->OpenExtendedFile(
          path, mode, read_access, write_access,
          static_cast<ExtendedFileKind>(ReadAt<int32_t>(params, 28)),
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context,
                 base::File::Error error, ferrow::ExtendedFile file) {
                Message reply =
                    CreateReply(*context, kOpenExtendedFileOrdinal, 96);
                MessageBuffer& buffer = *reply.payload_buffer();
                const size_t out = mojo::AllocateInMessageBuffer(buffer, 24);
                mojo::InitStructHeader24(reply, out);
                buffer.Write<int32_t>(out + 8, FileErrorToWire(error));
                // An extended file that is not valid travels as null.
                ferrow::ExtendedFileToMojom(std::move(file), reply, out + 16);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
    }
    case kGetFileInfoOrdinal:
      impl_->GetFileInfo(
          path,
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context,
                 std::optional<base::FileInfo> info) {
                // Room for 16 bytes of params, the 48-byte record and three time records of 16
                // each, 112 in all, with 8 to spare.
                Message reply = CreateReply(*context, kGetFileInfoOrdinal, 120);
                MessageBuffer& buffer = *reply.payload_buffer();
                const size_t out = mojo::AllocateInMessageBuffer(buffer, 16);
                mojo::InitStructHeader16(reply, out);
                // No information means no record: the pointer at +8 is written inside this branch
                // alone, and a null there is what ReadFileInfo turns into an empty optional.
                if (info) {
                  const size_t record =
                      mojo::AllocateInMessageBuffer(buffer, 48);
                  mojo::InitStructHeader48(reply, record);
                  buffer.Write<int64_t>(record + 8, info->size);
                  // Bit 0 for a directory, bit 1 for a symbolic link, as ReadFileInfo expects. A
                  // linked directory gives 3.
                  buffer.Write<uint8_t>(record + 16,
                                        (info->is_directory ? 1 : 0) |
                                            (info->is_symbolic_link ? 2 : 0));
                  WriteTime(reply, record + 24, info->last_modified);
                  WriteTime(reply, record + 32, info->last_accessed);
                  WriteTime(reply, record + 40, info->creation_time);
                  buffer.WritePointer(out + 8, record);
                }
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
    case kGetPathAccessOrdinal:
      impl_->GetPathAccess(
          path, base::BindOnce(
                    [](std::unique_ptr<mojo::ResponderContext> context,
                       std::optional<PathAccess> access) {
                      // The 32 bytes are the params and the access record at 16 each, the most
                      // this reply can need. Without a result just the first half is used.
                      Message reply =
                          CreateReply(*context, kGetPathAccessOrdinal, 32);
                      MessageBuffer& buffer = *reply.payload_buffer();
                      const size_t out =
                          mojo::AllocateInMessageBuffer(buffer, 16);
                      mojo::InitStructHeader16(reply, out);
                      if (access) {
                        const size_t record =
                            mojo::AllocateInMessageBuffer(buffer, 16);
                        mojo::InitStructHeader16(reply, record);
                        // Bit 0 is reading and bit 1 writing, so 1 means read-only and 3 both.
                        // ReadPathAccess unpacks them in the same order.
                        buffer.Write<uint8_t>(record + 8,
                                              (access->can_read ? 1 : 0) |
                                                  (access->can_write ? 2 : 0));
                        buffer.WritePointer(out + 8, record);
                      }
                      context->SendReply(reply);
                    },
                    std::move(context)));
      return true;
    case kLockFileOrdinal:
      impl_->LockFile(
          path,
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context,
                 base::File::Error error, mojo::PendingRemoteEndpoint lock) {
                Message reply = CreateReply(*context, kLockFileOrdinal, 24);
                const size_t out =
                    mojo::AllocateInMessageBuffer(*reply.payload_buffer(), 24);
                mojo::InitStructHeader24(reply, out);
                reply.payload_buffer()->Write<int32_t>(out + 8,
                                                       FileErrorToWire(error));
                // The endpoint's ownership moves into the reply. It is written at +12 because the
                // interface field has no need to start on an 8-byte boundary, and the proxy reads
                // it from there.
                mojo::SerializePendingRemote(std::move(lock), reply, out + 12);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
  }
  // The cases above cover the method table apart from Clone, so this is reached if a method is
  // added to the table without a case here.
  return false;
}

// storage.mojom.FileLock.

bool FileLock::RequestValidator_::Accept(Message* message) {
  // Same scheme as for Directory, with a table of a single row: an empty request struct, and an
  // error code as the reply.
  return mojo::ValidateRequestByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kFileLockTable));
}

bool FileLock::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kFileLockTable));
}

base::sequence_manager::IpcMethodInfoFunction FileLock::MessageToMethodInfo_(
    Message& message) {
  return mojo::MethodInfoOf<kFileLockTraces, std::size(kFileLockTraces)>(
      message);
}

std::span<const mojo::MethodTrace> FileLock::Traces_() {
  return kFileLockTraces;
}

const char* FileLock::MessageToMethodName_(Message& message) {
  // As with Directory, replies are told apart first because they share the ordinal of the request.
  if (message.has_flag(mojo::kMessageIsResponse))
    return "Receive storage.mojom.FileLock reply";
  if (message.name() == kReleaseOrdinal)
    return "storage.mojom.FileLock.Release";
  return "Receive unknown mojo message";
}

namespace {

// Release takes no arguments, so the payload is the bare 8-byte struct header that
// ValidateEmptyParams asks for.
Message ReleaseRequest(bool sync) {
  Message message = NewRequest(kReleaseOrdinal, sync, 8);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 8);
  mojo::InitStructHeader8(message, params);
  return message;
}

}  // namespace

Message BuildReleaseRequest() {
  return ReleaseRequest(false);
}

void FileLockProxy::Release(FileLock::ReleaseCallback callback) {
  Message message = ReleaseRequest(false);
  // The callback gets the error from the reply; if the pipe closes before a reply arrives, it is
  // dropped without being run.
  Send(*client_, message,
       base::BindOnce(
           [](FileLock::ReleaseCallback callback, Message* reply) {
             std::move(callback).Run(ReadError(*reply, 8));
             return true;
           },
           std::move(callback)));
}

bool FileLockProxy::Release(base::File::Error* error) {
  // Needs the sync flag, as SendSync lends out the address of a local variable until the reply is
  // in.
  Message message = ReleaseRequest(true);
  return SendSync(*client_, "FileLock::Release", message,
                  base::BindOnce(
                      [](base::File::Error* error, Message* reply) {
                        *error = ReadError(*reply, 8);
                        return true;
                      },
                      error));
}

// FileLock has no one-way methods, so a message that expects no reply cannot belong to it and is
// refused.
bool FileLockStub::Accept(Message* message) {
  return false;
}

bool FileLockStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  // There are no arguments to decode, so the ordinal is the whole test. It comes before the
  // responder is moved into a context.
  if (message->name() != kReleaseOrdinal)
    return false;
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  // The context lives in the callback until the implementation has released the lock and reports
  // its result, which can be after this function has returned true.
  impl_->Release(base::BindOnce(
      [](std::unique_ptr<mojo::ResponderContext> context,
         base::File::Error error) {
        Message reply = CreateReply(*context, kReleaseOrdinal, 16);
        WriteScalarReply(reply, static_cast<uint32_t>(FileErrorToWire(error)));
        context->SendReply(reply);
      },
      std::move(context)));
  return true;
}

}  // namespace storage::mojom
