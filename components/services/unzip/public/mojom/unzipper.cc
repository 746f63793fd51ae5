/*
 * Carries the calls of the Unzipper, UnzipFilter and UnzipListener interfaces over message pipes.
 * A proxy packs its arguments into a message; at the other end a validator checks it against a
 * table, then a stub decodes it and calls the implementation. Replies return through a
 * ResponderContext, are validated in turn, and reach a reader object that runs the caller's
 * callback. Stubs and readers take fields from fixed offsets without checking them, so validation
 * has to come first. Each struct's layout is repeated in its writer, validator and reader, and the
 * three must change together.
 */
#include "components/services/unzip/public/mojom/unzipper.h"

#include <string.h>

#include <utility>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/trace_event/trace_event.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_tables.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace unzip::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;

// Copies the value out instead of casting the pointer, so neither alignment nor aliasing matters.
// There is no bounds check: the validators must already have established the size. Offsets include
// the 8-byte struct header, so the first field is at 8.
template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// {header 16, ReadOnlyFile zip_file}
bool ValidateOneFileParams(const void* data, ValidationContext* context) {
  // Serves DetectEncoding and GetExtractedInfo, whose params are alike. The header check comes
  // first because it establishes that the 16 bytes are there before the pointer at +8 is read. The
  // false makes the file required, so a null pointer is refused, and 1 is the field's number.
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &mojo::ValidateReadOnlyFileRecord,
                                    context);
}

// {header 24, ReadOnlyFile input, File output}
bool ValidateDecodeXzParams(const void* data, ValidationContext* context) {
  // The two fields use different record validators: the input is a ReadOnlyFile and the output a
  // File. Their order matches the one in which BuildDecodeXzRequest serializes them.
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 24, context) &&
         mojo::ValidatePointerField(
             bytes + 8, false, 1, &mojo::ValidateReadOnlyFileRecord, context) &&
         mojo::ValidatePointerField(bytes + 16, false, 2,
                                    &mojo::ValidateFileRecord, context);
}

// An interface field: the pipe's handle index, then the version.
bool ValidateInterfaceField(const uint8_t* field,
                            bool nullable,
                            int field_number,
                            ValidationContext* context) {
  // A missing handle is refused here only for a required field. Mojo lets handle indices be
  // claimed in ascending order only, so one handle cannot serve two fields, and callers must check
  // their fields in the order in which the handles were attached.
  if (!nullable && !mojo::CheckNonNullableHandle(field, field_number, context))
    return false;
  return mojo::ClaimHandle(field, context);
}

// {header 32, string encoding, string password, bits}
bool ValidateUnzipOptionsRecord(const void* data, ValidationContext* context) {
  // The size is the 8-byte header, two 8-byte pointers and one byte of bits, 25 in total, padded
  // to 32. The strings are checked as byte arrays, so their encoding is not examined, and the bits
  // at +24 are not checked either: the stub looks at two of them and ignores the rest.
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 32, context) &&
         mojo::ValidatePointerField(bytes + 8, false, 1,
                                    &mojo::ValidateByteArray, context) &&
         mojo::ValidatePointerField(bytes + 16, false, 2,
                                    &mojo::ValidateByteArray, context);
}

// {header 48, ReadOnlyFile zip_file, Directory output_dir, UnzipOptions,
// UnzipFilter? filter, UnzipListener? listener}
bool ValidateUnzipParams(const void* data, ValidationContext* context) {
  // Five fields of 8 bytes after the 8-byte header make 48. An interface field fills its 8 bytes
  // with a 4-byte handle index and a 4-byte version. The filter and the listener may be null, so
  // the implementation can receive either without a pipe; the file, directory and options may not.
  const auto* bytes = static_cast<const uint8_t*>(data);
  return mojo::ValidateStructHeader(data, 48, context) &&
         mojo::ValidatePointerField(
             bytes + 8, false, 1, &mojo::ValidateReadOnlyFileRecord, context) &&
         ValidateInterfaceField(bytes + 16, false, 2, context) &&
         mojo::ValidatePointerField(bytes + 24, false, 3,
                                    &ValidateUnzipOptionsRecord, context) &&
         ValidateInterfaceField(bytes + 32, true, 4, context) &&
         ValidateInterfaceField(bytes + 40, true, 5, context);
}

// {header 16, FilePath path}
bool ValidateShouldUnzipFileParams(const void* data,
                                   ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &mojo::ValidateFilePathRecord,
                                    context);
}

// {header 16, uint64 bytes}
bool ValidateOnUnzipProgressParams(const void* data,
                                   ValidationContext* context) {
  // Any 64-bit number is a valid count, so there is nothing to check beyond the header.
  return mojo::ValidateStructHeader(data, 16, context);
}

// {header 16, int32 encoding} and {header 16, bool result}.
bool ValidateScalarReply(const void* data, ValidationContext* context) {
  // Neither value has a forbidden range. A bool is read by its lowest bit alone, and an int32 is
  // handed to the callback as it is.
  return mojo::ValidateStructHeader(data, 16, context);
}

// {header 24, bits: size_is_valid, is_encrypted, uses_aes_encryption;
// uint64 size}
bool ValidateArchiveInfoRecord(const void* data, ValidationContext* context) {
  // The flags and the size are independent here: a record with size_is_valid unset may still carry
  // any size, and it is for the receiver of ArchiveInfo to look at the flag first.
  return mojo::ValidateStructHeader(data, 24, context);
}

// {header 16, ArchiveInfo info}
bool ValidateGetExtractedInfoReply(const void* data,
                                   ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, &ValidateArchiveInfoRecord,
                                    context);
}

// Each row gives the ordinal, the check for the request and the check for the reply. Both Unzipper
// validators use this table, so a new method needs a row here as well as a case in the stub.
constexpr mojo::PackedValidationRow kTable[] = {
    {kUnzipOrdinal, ValidateUnzipParams, ValidateScalarReply},
    {kDetectEncodingOrdinal, ValidateOneFileParams, ValidateScalarReply},
    {kGetExtractedInfoOrdinal, ValidateOneFileParams,
     ValidateGetExtractedInfoReply},
    {kDecodeXzOrdinal, ValidateDecodeXzParams, ValidateScalarReply},
};

constexpr mojo::PackedValidationRow kFilterTable[] = {
    {kShouldUnzipFileOrdinal, ValidateShouldUnzipFileParams,
     ValidateScalarReply},
};

// The null in the reply column marks a method without a reply.
constexpr mojo::PackedValidationRow kListenerTable[] = {
    {kOnUnzipProgressOrdinal, ValidateOnUnzipProgressParams, nullptr},
};

// The number in each row belongs to the name beside it, so renaming a method means changing both.
// These names use :: between their parts, while MessageToMethodName_ returns dotted ones.
constexpr mojo::MethodTrace kTraces[] = {
    {kUnzipOrdinal, "unzip::mojom::Unzipper::Unzip", 0x33B4706A},
    {kDetectEncodingOrdinal, "unzip::mojom::Unzipper::DetectEncoding",
     0x4EBF089C},
    {kGetExtractedInfoOrdinal, "unzip::mojom::Unzipper::GetExtractedInfo",
     0x2B617C42},
    {kDecodeXzOrdinal, "unzip::mojom::Unzipper::DecodeXz", 0xDE58556F},
};

constexpr mojo::MethodTrace kFilterTraces[] = {
    {kShouldUnzipFileOrdinal, "unzip::mojom::UnzipFilter::ShouldUnzipFile",
     0xF585B565},
};

constexpr mojo::MethodTrace kListenerTraces[] = {
    {kOnUnzipProgressOrdinal, "unzip::mojom::UnzipListener::OnUnzipProgress",
     0x28EE8A7D},
};

// The payload size of 32 covers the 16 bytes of params and leaves 16 for the file's record. The
// file is moved into the message, which then owns its handle. No request id is set here.
Message OneFileRequest(uint32_t ordinal, base::File file) {
  Message message(ordinal, mojo::kMessageExpectsResponse, 32);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  mojo::SerializeReadOnlyFile(std::move(file), message, params + 8);
  return message;
}

// {header 16, int32 or bool at +8}
void WriteScalarParams(Message& message, uint32_t value) {
  // An int32 arrives here cast to unsigned and is read back as signed with the same bits: -1 is
  // written as 0xFFFFFFFF and read as -1. A bool must come as 0 or 1, because readers test the
  // lowest bit.
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  message.payload_buffer()->Write<uint32_t>(params + 8, value);
}

// The request id must be the one from the request, since that is how the other end finds the
// responder waiting for this reply. The stubs don't come through here; their ResponderContext
// creates the reply.
Message ScalarReply(uint32_t ordinal, uint64_t request_id, uint32_t value) {
  Message message(ordinal, mojo::kMessageIsResponse, 16);
  message.set_request_id(request_id);
  WriteScalarParams(message, value);
  return message;
}

// Writes 16 bytes of params and a 24-byte record, which is the 40 that both callers reserve.
void WriteArchiveInfoParams(Message& message, const ArchiveInfo& info) {
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  const size_t params = mojo::AllocateInMessageBuffer(buffer, 16);
  mojo::InitStructHeader16(message, params);
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 24);
  mojo::InitStructHeader24(message, record);
  // A valid size with AES encryption but without is_encrypted gives 1 | 4 = 5. ArchiveInfoReader
  // takes the flags apart with the same masks.
  const uint8_t bits = (info.size_is_valid ? 1 : 0) |
                       (info.is_encrypted ? 2 : 0) |
                       (info.uses_aes_encryption ? 4 : 0);
  buffer.Write<uint8_t>(record + 8, bits);
  buffer.Write<uint64_t>(record + 16, info.size);
  // Mojo stores a pointer as the distance from the field itself. With the record directly behind
  // the params, the field is at +8 and the record at +16, so the stored value is 8.
  buffer.WritePointer(params + 8, record);
}

// Holds the callback until the reply comes. Running it moves it out, so a reader is good for one
// reply.
class Int32Reader : public mojo::MessageSink {
 public:
  explicit Int32Reader(Unzipper::DetectEncodingCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::move(callback_).Run(ReadAt<int32_t>(message->payload(), 8));
    return true;
  }

 private:
  Unzipper::DetectEncodingCallback callback_;
};

// Reads the replies of Unzip, DecodeXz and ShouldUnzipFile, although it is declared with the
// callback type of DecodeXz. That works while the three callbacks have the same signature;
// changing one of them calls for a reader of its own.
class BoolReader : public mojo::MessageSink {
 public:
  explicit BoolReader(Unzipper::DecodeXzCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    // The mask drops the other seven bits, so a byte of 3 counts as true and a byte of 2 as false.
    std::move(callback_).Run((message->payload()[8] & 1) != 0);
    return true;
  }

 private:
  Unzipper::DecodeXzCallback callback_;
};

class ArchiveInfoReader : public mojo::MessageSink {
 public:
  explicit ArchiveInfoReader(Unzipper::GetExtractedInfoCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    // The pointer is followed without a null test because ValidateGetExtractedInfoReply refuses a
    // reply without a record.
    const uint8_t* record = mojo::DecodePointer(message->payload() + 8);
    ArchiveInfo info;
    info.size_is_valid = (record[8] & 1) != 0;
    info.is_encrypted = (record[8] & 2) != 0;
    info.uses_aes_encryption = (record[8] & 4) != 0;
    info.size = ReadAt<uint64_t>(record, 16);
    std::move(callback_).Run(info);
    return true;
  }

 private:
  Unzipper::GetExtractedInfoCallback callback_;
};

}  // namespace

// Has to run before UnzipperStub sees the message, as the stub follows pointers and reads offsets
// on the strength of this check.
bool Unzipper::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kTable));
}

// Does the same for the readers on the calling side, using the reply column of the table.
bool Unzipper::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kTable));
}

base::sequence_manager::IpcMethodInfoFunction Unzipper::MessageToMethodInfo_(
    Message& message) {
  return mojo::MethodInfoOf<kTraces, std::size(kTraces)>(message);
}

std::span<const mojo::MethodTrace> Unzipper::Traces_() {
  return kTraces;
}

const char* Unzipper::MessageToMethodName_(Message& message) {
  // Tested before the ordinal because a reply carries the ordinal of its request: an Unzip reply
  // would otherwise be reported as an Unzip call.
  if (message.has_flag(mojo::kMessageIsResponse))
    return "Receive unzip.mojom.Unzipper reply";
  switch (message.name()) {
    case kUnzipOrdinal:
      return "unzip.mojom.Unzipper.Unzip";
    case kDetectEncodingOrdinal:
      return "unzip.mojom.Unzipper.DetectEncoding";
    case kGetExtractedInfoOrdinal:
      return "unzip.mojom.Unzipper.GetExtractedInfo";
    case kDecodeXzOrdinal:
      return "unzip.mojom.Unzipper.DecodeXz";
  }
  return "Receive unknown mojo message";
}

// Lays out the params, the file's record, the options record and the two strings in the order in
// which ValidateUnzipParams reaches them. Mojo's validation claims memory from front to back, so
// an object placed before one that is checked earlier would be refused.
Message BuildUnzipRequest(base::File zip_file,
                          mojo::PendingRemoteEndpoint output_dir,
                          const UnzipOptions& options,
                          mojo::PendingRemoteEndpoint filter,
                          mojo::PendingRemoteEndpoint listener) {
  // The params take 48 bytes and the options record 32, which is 80 of the 128. The other 48 are
  // for the file's record, the headers of the two strings and padding; the characters are added on
  // top.
  Message message(kUnzipOrdinal, mojo::kMessageExpectsResponse,
                  128 + options.encoding.size() + options.password.size());
  mojo::MessageBuffer& buffer = *message.payload_buffer();
  // Positions are kept as offsets into the buffer, not as addresses, so they would stay right even
  // if a later allocation moved it.
  const size_t params = mojo::AllocateInMessageBuffer(buffer, 48);
  mojo::InitStructHeader48(message, params);
  mojo::SerializeReadOnlyFile(std::move(zip_file), message, params + 8);
  mojo::SerializePendingRemote(std::move(output_dir), message, params + 16);
  const size_t record = mojo::AllocateInMessageBuffer(buffer, 32);
  // The struct header is written by hand: the size in bytes, then version 0. The size must agree
  // with the 32 that ValidateUnzipOptionsRecord expects.
  buffer.Write<uint32_t>(record, 32);
  buffer.Write<uint32_t>(record + 4, 0);
  // With both options set the byte is 1 | 2 = 3. The stub reads them back with the same masks.
  buffer.Write<uint8_t>(record + 24, (options.encrypt_output ? 1 : 0) |
                                         (options.scrambled ? 2 : 0));
  const size_t encoding = mojo::SerializeString(message, options.encoding);
  buffer.WritePointer(record + 8, encoding);
  const size_t password = mojo::SerializeString(message, options.password);
  buffer.WritePointer(record + 16, password);
  buffer.WritePointer(params + 24, record);
  // These come last so that the handles are attached in field order: file, directory, filter,
  // listener. Either endpoint may be empty, which the validator accepts for these two fields.
  mojo::SerializePendingRemote(std::move(filter), message, params + 32);
  mojo::SerializePendingRemote(std::move(listener), message, params + 40);
  return message;
}

Message BuildUnzipReply(uint64_t request_id, bool result) {
  return ScalarReply(kUnzipOrdinal, request_id, result ? 1 : 0);
}

Message BuildDetectEncodingRequest(base::File zip_file) {
  return OneFileRequest(kDetectEncodingOrdinal, std::move(zip_file));
}

Message BuildGetExtractedInfoRequest(base::File zip_file) {
  return OneFileRequest(kGetExtractedInfoOrdinal, std::move(zip_file));
}

Message BuildDecodeXzRequest(base::File input, base::File output) {
  // The params need 24 bytes, which leaves 32 for the two file records.
  Message message(kDecodeXzOrdinal, mojo::kMessageExpectsResponse, 56);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 24);
  mojo::InitStructHeader24(message, params);
  mojo::SerializeReadOnlyFile(std::move(input), message, params + 8);
  mojo::SerializeFile(std::move(output), message, params + 16);
  return message;
}

Message BuildDetectEncodingReply(uint64_t request_id, int32_t encoding) {
  // The cast keeps the bits, so a negative encoding value survives the trip.
  return ScalarReply(kDetectEncodingOrdinal, request_id,
                     static_cast<uint32_t>(encoding));
}

Message BuildGetExtractedInfoReply(uint64_t request_id,
                                   const ArchiveInfo& info) {
  Message message(kGetExtractedInfoOrdinal, mojo::kMessageIsResponse, 40);
  message.set_request_id(request_id);
  WriteArchiveInfoParams(message, info);
  return message;
}

Message BuildDecodeXzReply(uint64_t request_id, bool result) {
  return ScalarReply(kDecodeXzOrdinal, request_id, result ? 1 : 0);
}

// The file and the endpoints are moved into the message and are no longer the caller's, whatever
// becomes of the call. The options are copied into it, so a reference is enough. The callback
// waits inside the reader until the reply arrives.
void UnzipperProxy::Unzip(base::File zip_file,
                          mojo::PendingRemoteEndpoint output_dir,
                          const UnzipOptions& options,
                          mojo::PendingRemoteEndpoint filter,
                          mojo::PendingRemoteEndpoint listener,
                          Unzipper::UnzipCallback callback) {
  Message message =
      BuildUnzipRequest(std::move(zip_file), std::move(output_dir), options,
                        std::move(filter), std::move(listener));
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<BoolReader>(std::move(callback)));
}

void UnzipperProxy::DetectEncoding(base::File zip_file,
                                   Unzipper::DetectEncodingCallback callback) {
  Message message = BuildDetectEncodingRequest(std::move(zip_file));
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<Int32Reader>(std::move(callback)));
}

void UnzipperProxy::GetExtractedInfo(
    base::File zip_file,
    Unzipper::GetExtractedInfoCallback callback) {
  Message message = BuildGetExtractedInfoRequest(std::move(zip_file));
  // This reply holds a record behind a pointer, not a scalar at +8, so it needs its own reader.
  mojo::SendMojoMessageWithResponder(
      *client_, message,
      std::make_unique<ArchiveInfoReader>(std::move(callback)));
}

void UnzipperProxy::DecodeXz(base::File input,
                             base::File output,
                             Unzipper::DecodeXzCallback callback) {
  Message message = BuildDecodeXzRequest(std::move(input), std::move(output));
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<BoolReader>(std::move(callback)));
}

// Receives messages that do not ask for a reply. Returning false rejects them, which closes the
// connection.
bool UnzipperStub::Accept(Message* message) {
  // Every method of this interface expects a reply.
  return false;
}

// Decodes a request and passes it on together with a callback that owns the ResponderContext. The
// implementation may therefore answer after this function has returned and the message is gone. A
// false result means the request was refused before the implementation was called.
bool UnzipperStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  // Made before decoding, because it takes from the message what the reply will need and takes
  // over the responder. On an early return it is destroyed here.
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case kUnzipOrdinal: {
      const uint8_t* params = message->payload();
      // Takes the handle out of the message, so from here on the local file owns it and closes it
      // on an early return.
      base::File zip_file = mojo::TakeFileAtField(*message, 8);
      if (!zip_file.IsValid())
        return false;
      mojo::PendingRemoteEndpoint output_dir =
          mojo::DeserializePendingRemote(params + 16, *message);
      const uint8_t* record = mojo::DecodePointer(params + 24);
      UnzipOptions options;
      // The bytes are copied into strings, so the options do not depend on the message's buffer.
      // No null tests are needed, because the validator requires the record and both strings.
      options.encoding =
          std::string(mojo::ReadByteArray(mojo::DecodePointer(record + 8)));
      options.password =
          std::string(mojo::ReadByteArray(mojo::DecodePointer(record + 16)));
      options.encrypt_output = (record[24] & 1) != 0;
      options.scrambled = (record[24] & 2) != 0;
      // Neither this endpoint nor the listener is tested: both are optional, and an empty one is
      // passed on for the implementation to handle.
      mojo::PendingRemoteEndpoint filter =
          mojo::DeserializePendingRemote(params + 32, *message);
      mojo::PendingRemoteEndpoint listener =
          mojo::DeserializePendingRemote(params + 40, *message);
      impl_->Unzip(
          std::move(zip_file), std::move(output_dir), std::move(options),
          std::move(filter), std::move(listener),
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context, bool result) {
                // 16 bytes hold the header and the scalar that WriteScalarParams adds. The context
                // supplies what ties the reply to its request.
                Message reply = context->CreateReply(kUnzipOrdinal, 16);
                WriteScalarParams(reply, result ? 1 : 0);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
    }
    // The two methods share their decoding, since both have a single file at +8. The ordinal then
    // decides which method is called and which kind of reply its callback builds.
    case kDetectEncodingOrdinal:
    case kGetExtractedInfoOrdinal: {
      base::File zip_file = mojo::TakeFileAtField(*message, 8);
      // A handle that cannot be rebuilt into a file fails deserialization,
      // which closes the connection.
      if (!zip_file.IsValid())
        return false;
      if (ordinal == kDetectEncodingOrdinal) {
        impl_->DetectEncoding(
            std::move(zip_file),
            base::BindOnce(
                [](std::unique_ptr<mojo::ResponderContext> context,
                   int32_t encoding) {
                  Message reply =
                      context->CreateReply(kDetectEncodingOrdinal, 16);
                  WriteScalarParams(reply, static_cast<uint32_t>(encoding));
                  context->SendReply(reply);
                },
                std::move(context)));
      } else {
        impl_->GetExtractedInfo(
            std::move(zip_file),
            base::BindOnce(
                [](std::unique_ptr<mojo::ResponderContext> context,
                   ArchiveInfo info) {
                  // 40 bytes are the params of 16 and the record of 24 that WriteArchiveInfoParams
                  // writes.
                  Message reply =
                      context->CreateReply(kGetExtractedInfoOrdinal, 40);
                  WriteArchiveInfoParams(reply, info);
                  context->SendReply(reply);
                },
                std::move(context)));
      }
      return true;
    }
    case kDecodeXzOrdinal: {
      // Both files are taken before either is tested, so if one is bad the other is still closed
      // when the locals go.
      base::File input = mojo::TakeFileAtField(*message, 8);
      base::File output = mojo::TakeFileAtField(*message, 16);
      if (!input.IsValid() || !output.IsValid())
        return false;
      impl_->DecodeXz(
          std::move(input), std::move(output),
          base::BindOnce(
              [](std::unique_ptr<mojo::ResponderContext> context, bool result) {
                Message reply = context->CreateReply(kDecodeXzOrdinal, 16);
                WriteScalarParams(reply, result ? 1 : 0);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
    }
  }
  // Reached for an ordinal without a case, which is rejected like a file that could not be
  // rebuilt.
  return false;
}

// unzip.mojom.UnzipFilter.

bool UnzipFilter::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kFilterTable));
}

bool UnzipFilter::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kFilterTable));
}

base::sequence_manager::IpcMethodInfoFunction UnzipFilter::MessageToMethodInfo_(
    Message& message) {
  return mojo::MethodInfoOf<kFilterTraces, std::size(kFilterTraces)>(message);
}

std::span<const mojo::MethodTrace> UnzipFilter::Traces_() {
  return kFilterTraces;
}

const char* UnzipFilter::MessageToMethodName_(Message& message) {
  if (message.has_flag(mojo::kMessageIsResponse))
    return "Receive unzip.mojom.UnzipFilter reply";
  if (message.name() == kShouldUnzipFileOrdinal)
    return "unzip.mojom.UnzipFilter.ShouldUnzipFile";
  return "Receive unknown mojo message";
}

namespace {

// Builds the request for both forms of the call; the sync flag is the one difference between them.
// Path characters are two bytes wide on Windows, so a path of 7 characters reserves 48 + 14 = 62
// bytes, the 48 covering the params, the record around the text and padding.
Message ShouldUnzipFileRequest(const base::FilePath& path, bool sync) {
  Message message(
      kShouldUnzipFileOrdinal,
      mojo::kMessageExpectsResponse | (sync ? mojo::kMessageIsSync : 0),
      48 + 2 * path.value().size());
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  const size_t record = mojo::SerializeFilePath(path, message);
  message.payload_buffer()->WritePointer(params + 8, record);
  return message;
}

// Stores the reply through pointers to the blocked caller's variables. They have to outlive the
// reader, which holds as long as the send does not return while the reader can still be called.
class SyncBoolReader : public mojo::MessageSink {
 public:
  SyncBoolReader(bool* replied, bool* result)
      : replied_(replied), result_(result) {}
  bool Accept(Message* message) override {
    *result_ = (message->payload()[8] & 1) != 0;
    *replied_ = true;
    return true;
  }

 private:
  bool* const replied_;
  bool* const result_;
};

}  // namespace

Message BuildShouldUnzipFileRequest(const base::FilePath& path) {
  return ShouldUnzipFileRequest(path, false);
}

// The asynchronous form: it returns at once, and BoolReader runs the callback when the reply
// comes. If the answer is needed before going on, the overload with the result pointer is the one
// to use.
void UnzipFilterProxy::ShouldUnzipFile(
    const base::FilePath& path,
    UnzipFilter::ShouldUnzipFileCallback callback) {
  Message message = ShouldUnzipFileRequest(path, false);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<BoolReader>(std::move(callback)));
}

// Blocks until the reply has come or the connection is lost. The return value says whether there
// was a reply, and *result says what it was. Without a reply *result is left as the caller set it,
// so the return value has to be looked at first.
bool UnzipFilterProxy::ShouldUnzipFile(const base::FilePath& path,
                                       bool* result) {
  TRACE_EVENT("toplevel,mojom", "UnzipFilter::ShouldUnzipFile");
  Message message = ShouldUnzipFileRequest(path, true);
  bool replied = false;
  // The request carries the sync flag, so this call comes back after the reader has run or can no
  // longer run; replied tells the two apart.
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<SyncBoolReader>(&replied, result));
  return replied;
}

bool UnzipFilterStub::Accept(Message* message) {
  // Every method of this interface expects a reply.
  return false;
}

bool UnzipFilterStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  // With one method a comparison replaces the switch. It stands before the context is made, so a
  // refused message does not use up the responder.
  if (message->name() != kShouldUnzipFileOrdinal)
    return false;
  base::FilePath path;
  // The path is read into a local that ends with this function, so an implementation that decides
  // later needs a copy of its own.
  mojo::ReadFilePath(mojo::DecodePointer(message->payload() + 8), &path);
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  // The callback owns the context, so the answer may be given during this call or afterwards. The
  // proxy's blocking form waits for it either way.
  impl_->ShouldUnzipFile(
      path,
      base::BindOnce(
          [](std::unique_ptr<mojo::ResponderContext> context, bool result) {
            Message reply = context->CreateReply(kShouldUnzipFileOrdinal, 16);
            WriteScalarParams(reply, result ? 1 : 0);
            context->SendReply(reply);
          },
          std::move(context)));
  return true;
}

// unzip.mojom.UnzipListener.

bool UnzipListener::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kListenerTable));
}

bool UnzipListener::ResponseValidator_::Accept(Message* message) {
  // The table's one row has no check for a reply, as OnUnzipProgress has none.
  return mojo::ValidateResponseByTable(
      message, Name_,
      std::span<const mojo::PackedValidationRow>(kListenerTable));
}

base::sequence_manager::IpcMethodInfoFunction
UnzipListener::MessageToMethodInfo_(Message& message) {
  return mojo::MethodInfoOf<kListenerTraces, std::size(kListenerTraces)>(
      message);
}

std::span<const mojo::MethodTrace> UnzipListener::Traces_() {
  return kListenerTraces;
}

const char* UnzipListener::MessageToMethodName_(Message& message) {
  // There is no test for replies, unlike in the other two interfaces, because no method here sends
  // one.
  if (message.name() == kOnUnzipProgressOrdinal)
    return "unzip.mojom.UnzipListener.OnUnzipProgress";
  return "Receive unknown mojo message";
}

Message BuildOnUnzipProgressRequest(uint64_t bytes) {
  // Flags of 0 mean that no reply is expected, which is what directs the message to Accept instead
  // of AcceptWithReply. The header and the 64-bit count fill the 16 bytes exactly.
  Message message(kOnUnzipProgressOrdinal, 0, 16);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  message.payload_buffer()->Write<uint64_t>(params + 8, bytes);
  return message;
}

// Sends without a responder, so the caller does not learn whether the count arrived and need not
// wait for the listener.
void UnzipListenerProxy::OnUnzipProgress(uint64_t bytes) {
  Message message = BuildOnUnzipProgressRequest(bytes);
  mojo::SendMojoMessage(*client_, message);
}

// Here Accept does the work and AcceptWithReply refuses, the reverse of the other two stubs. The
// count is read straight from +8, since the validator has confirmed the 16-byte struct.
bool UnzipListenerStub::Accept(Message* message) {
  if (message->name() != kOnUnzipProgressOrdinal)
    return false;
  impl_->OnUnzipProgress(ReadAt<uint64_t>(message->payload(), 8));
  return true;
}

bool UnzipListenerStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  // No method of this interface answers.
  return false;
}

}  // namespace unzip::mojom
