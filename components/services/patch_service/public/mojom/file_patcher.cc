/*
 * Carries the patch calls across a message pipe. The proxy packs three files into a request and
 * leaves a ResultReader with the client to receive the status; the stub takes the files out, calls
 * the implementation and gives it a callback that writes the reply. One table, keyed by ordinal,
 * holds the checks for requests and replies. The reading code uses fixed offsets without bounds
 * checks, so a message must have passed its validator before it gets there.
 */
#include "components/services/patch_service/public/mojom/file_patcher.h"

#include <string.h>

#include <utility>

#include "base/check_op.h"
#include "base/functional/bind.h"
#include "mojo/public/cpp/bindings/file_serialization.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/shared_record_validation.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_tables.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace patch::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;

// The result follows the 8-byte struct header.
int32_t ReadResult(const Message& message) {
  int32_t value;
  memcpy(&value, message.payload() + 8, sizeof(value));
  return value;
}

// {header 32, ReadOnlyFile old_file, ReadOnlyFile patch_file, File output}
bool ValidatePatchParams(const void* data, ValidationContext* context) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The header check comes first because the fields may be read only once all 32 bytes are known
  // to be there: 8 of header and three pointers of 8 each. The first two must lead to read-only
  // file records, the output to an ordinary one.
  return mojo::ValidateStructHeader(data, 32, context) &&
         mojo::ValidatePointerField(
             bytes + 8, false, 1, &mojo::ValidateReadOnlyFileRecord, context) &&
         mojo::ValidatePointerField(bytes + 16, false, 2,
                                    &mojo::ValidateReadOnlyFileRecord,
                                    context) &&
         mojo::ValidatePointerField(bytes + 24, false, 3,
                                    &mojo::ValidateFileRecord, context);
}

// {header 16, int32 result}: any value.
bool ValidatePuffPatchReply(const void* data, ValidationContext* context) {
  // The 16 bytes are 8 of header, 4 of result and 4 of padding.
  return mojo::ValidateStructHeader(data, 16, context);
}

// {header 16, ApplyStatus result}: 0 to 10.
bool ValidateZucchiniReply(const void* data, ValidationContext* context) {
  if (!mojo::ValidateStructHeader(data, 16, context))
    return false;
  int32_t status;
  memcpy(&status, static_cast<const uint8_t*>(data) + 8, sizeof(status));
  // Compared unsigned, so that negative values are refused too.
  if (static_cast<uint32_t>(status) > kMaxZucchiniStatus) {
    // Both 11 and -1 end up here, the latter because it reads as 4294967295 when unsigned.
    mojo::ReportValidationError(context,
                                mojo::ValidationError::kUnknownEnumValue);
    return false;
  }
  return true;
}

// The requests have the same shape, so the rows differ only in the reply check. A new method needs
// a row here and in kTraces, a case in MessageToMethodName_ and a branch in the stub.
constexpr mojo::PackedValidationRow kTable[] = {
    {kPatchFilePuffPatchOrdinal, ValidatePatchParams, ValidatePuffPatchReply},
    {kPatchFileZucchiniOrdinal, ValidatePatchParams, ValidateZucchiniReply},
};

// Each identifier is derived from the qualified name beside it, so renaming a method means
// changing both, along with the unit test that repeats them.
constexpr mojo::MethodTrace kTraces[] = {
    {kPatchFilePuffPatchOrdinal,
     "patch::mojom::FilePatcher::PatchFilePuffPatch", 0x31791AF8},
    {kPatchFileZucchiniOrdinal, "patch::mojom::FilePatcher::PatchFileZucchini",
     0xE430C44C},
};

// Shared by the stub's replies and BuildPatchReply. It checks no range; the stub does that before
// calling it.
void WriteResultParams(Message& message, int32_t result) {
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 16);
  mojo::InitStructHeader16(message, params);
  message.payload_buffer()->Write<int32_t>(params + 8, result);
}

// Waits for the reply to one call. The callback is moved out when it runs, so a reader serves a
// single reply, and one destroyed before that drops its callback unrun.
class ResultReader : public mojo::MessageSink {
 public:
  explicit ResultReader(FilePatcher::PatchCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::move(callback_).Run(ReadResult(*message));
    return true;
  }

 private:
  FilePatcher::PatchCallback callback_;
};

}  // namespace

bool FilePatcher::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kTable));
}

bool FilePatcher::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(
      message, Name_, std::span<const mojo::PackedValidationRow>(kTable));
}

base::sequence_manager::IpcMethodInfoFunction FilePatcher::MessageToMethodInfo_(
    Message& message) {
  return mojo::MethodInfoOf<kTraces, std::size(kTraces)>(message);
}

std::span<const mojo::MethodTrace> FilePatcher::Traces_() {
  return kTraces;
}

const char* FilePatcher::MessageToMethodName_(Message& message) {
  // Tested before the ordinal, because a reply carries the same ordinal as its request and would
  // otherwise be named as one.
  if (message.has_flag(mojo::kMessageIsResponse))
    return "Receive patch.mojom.FilePatcher reply";
  switch (message.name()) {
    case kPatchFilePuffPatchOrdinal:
      return "patch.mojom.FilePatcher.PatchFilePuffPatch";
    case kPatchFileZucchiniOrdinal:
      return "patch.mojom.FilePatcher.PatchFileZucchini";
  }
  return "Receive unknown mojo message";
}

Message BuildPatchRequest(uint32_t ordinal,
                          base::File old_file,
                          base::File patch_file,
                          base::File output_file) {
  Message message(ordinal, mojo::kMessageExpectsResponse, 80);
  const size_t params =
      mojo::AllocateInMessageBuffer(*message.payload_buffer(), 32);
  // The struct header is written by hand: size 32, then version 0. The fields at 8, 16 and 24 must
  // stay in step with ValidatePatchParams and with the offsets the stub reads.
  message.payload_buffer()->Write<uint32_t>(params, 32);
  message.payload_buffer()->Write<uint32_t>(params + 4, 0);
  mojo::SerializeReadOnlyFile(std::move(old_file), message, params + 8);
  mojo::SerializeReadOnlyFile(std::move(patch_file), message, params + 16);
  mojo::SerializeFile(std::move(output_file), message, params + 24);
  return message;
}

Message BuildPatchReply(uint32_t ordinal, uint64_t request_id, int32_t result) {
  Message message(ordinal, mojo::kMessageIsResponse, 16);
  message.set_request_id(request_id);
  WriteResultParams(message, result);
  return message;
}

void FilePatcherProxy::PatchFilePuffPatch(base::File old_file,
                                          base::File patch_file,
                                          base::File output_file,
                                          FilePatcher::PatchCallback callback) {
  Message message =
      BuildPatchRequest(kPatchFilePuffPatchOrdinal, std::move(old_file),
                        std::move(patch_file), std::move(output_file));
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

void FilePatcherProxy::PatchFileZucchini(base::File old_file,
                                         base::File patch_file,
                                         base::File output_file,
                                         FilePatcher::PatchCallback callback) {
  Message message =
      BuildPatchRequest(kPatchFileZucchiniOrdinal, std::move(old_file),
                        std::move(patch_file), std::move(output_file));
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<ResultReader>(std::move(callback)));
}

bool FilePatcherStub::Accept(Message* message) {
  // Both methods expect a reply.
  return false;
}

// Returning false refuses the request. Each such return comes before the implementation is called
// and before the responder is taken over.
bool FilePatcherStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  if (ordinal != kPatchFilePuffPatchOrdinal &&
      ordinal != kPatchFileZucchiniOrdinal) {
    return false;
  }
  base::File old_file = mojo::TakeFileAtField(*message, 8);
  base::File patch_file = mojo::TakeFileAtField(*message, 16);
  base::File output_file = mojo::TakeFileAtField(*message, 24);
  // A handle that cannot be rebuilt into a file fails deserialization,
  // which closes the connection.
  if (!old_file.IsValid() || !patch_file.IsValid() || !output_file.IsValid())
    return false;
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  // The callback owns the context, and the ordinal is bound by value, so an implementation may
  // reply after this method has returned.
  auto reply = base::BindOnce(
      [](std::unique_ptr<mojo::ResponderContext> context, uint32_t ordinal,
         int32_t result) {
        // A status outside 0 to 10 is a bug on this side, and the client would refuse it and
        // disconnect, so the process stops here instead. Puffin's status may be any number.
        if (ordinal == kPatchFileZucchiniOrdinal) {
          CHECK_GE(result, 0);
          CHECK_LE(result, kMaxZucchiniStatus);
        }
        Message reply = context->CreateReply(ordinal, 16);
        WriteResultParams(reply, result);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
  // The test at the top leaves only two ordinals, so whatever is not puffin is zucchini. A third
  // one let through there would end up in the else branch unless it got its own.
  if (ordinal == kPatchFilePuffPatchOrdinal) {
    impl_->PatchFilePuffPatch(std::move(old_file), std::move(patch_file),
                              std::move(output_file), std::move(reply));
  } else {
    impl_->PatchFileZucchini(std::move(old_file), std::move(patch_file),
                             std::move(output_file), std::move(reply));
  }
  // True means only that the message was accepted; a patch that fails to apply is reported through
  // the status in the reply.
  return true;
}

}  // namespace patch::mojom
