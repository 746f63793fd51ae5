/*
 * Writes, checks and reads the messages of a two-method interface whose replies share one form, a
 * status record. A request goes from the proxy through the request validator to the stub, which
 * calls the implementation with a callback that writes the reply; the reply then passes the
 * response validator and ends in StatusReader. The readers take fields at fixed offsets with few
 * checks of their own, so the validators must run before them. The offsets in the validators,
 * writers and readers describe the same layout and have to change together.
 */
#include "brisel/enterprise_companion/ipc/enterprise_companion_mojom.h"

#include <string.h>

#include <utility>

#include "base/functional/bind.h"
#include "brisel/updater/ipc/mojom_records.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_tables.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace enterprise_companion::mojom {
namespace {

using mojo::Message;
using mojo::ValidationContext;

// An 8-byte struct header, space at 8, code at 12 and the description pointer at 16.
constexpr uint32_t kStatusSize = 24;

// Copies instead of casting, so alignment and aliasing don't matter. It does no bounds check: the
// caller must know that the field lies within validated data.
template <typename T>
T ReadAt(const uint8_t* data, size_t offset) {
  T value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// Request and reply parameter structs.
bool EmptyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 8, context);
}

// Version 0 is the bare 8-byte header and version 1 adds the reason, padded to 16 bytes. A struct
// that claims version 1 with 8 bytes is refused, which is what lets the stub trust the version
// when it looks for the reason.
bool FetchPoliciesParams(const void* data, ValidationContext* context) {
  static constexpr mojo::StructVersionSize kVersions[] = {{0, 8}, {1, 16}};
  return mojo::ValidateVersionedStructHeader(data, kVersions, context);
}

bool StatusRecord(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, kStatusSize, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 16,
                                    false, 3, mojo::ValidateByteArray, context);
}

bool StatusReplyParams(const void* data, ValidationContext* context) {
  return mojo::ValidateStructHeader(data, 16, context) &&
         mojo::ValidatePointerField(static_cast<const uint8_t*>(data) + 8,
                                    false, 1, StatusRecord, context);
}

// Rows are found by position, so their order must follow the ordinals 0 and 1. An ordinal past the
// last row is refused.
constexpr mojo::DenseValidationRow kTable[] = {
    {EmptyParams, StatusReplyParams},          // ordinal 0
    {FetchPoliciesParams, StatusReplyParams},  // FetchPolicies
};

constexpr mojo::MethodTrace kTraces[] = {
    {EnterpriseCompanion::kOrdinal0,
     "enterprise_companion::mojom::EnterpriseCompanion::Ordinal0", 0x9FE2BAAA},
    {EnterpriseCompanion::kFetchPoliciesOrdinal,
     "enterprise_companion::mojom::EnterpriseCompanion::FetchPolicies",
     0xEC54DC40},
};

// A status, or none for a null pointer, which only tests send: the peer's
// validator refuses it.
void WriteStatusParams(Message& message,
                       const std::optional<CompanionFetchStatus>& status) {
  // Parameters, record and string are allocated in that order, at payload offsets 0, 16 and 40.
  // They are kept as offsets into the message, and the parameter pointer is filled in once the
  // record is written.
  const size_t params = updater::mojom::AllocateStruct(message, 16, 0);
  if (!status) {
    return;
  }
  const size_t record = updater::mojom::AllocateStruct(message, kStatusSize, 0);
  message.payload_buffer()->Write<int32_t>(record + 8, status->space);
  message.payload_buffer()->Write<int32_t>(record + 12, status->code);
  updater::mojom::WriteString(message, record + 16, status->description);
  message.payload_buffer()->WritePointer(params + 8, record);
}

// The status of a validated reply; none when it cannot be read.
std::optional<CompanionFetchStatus> ReadStatus(const Message& message) {
  // The size check covers only the parameter struct. That the record and the string lie inside the
  // message is the response validator's work, which also refuses null pointers before this point.
  if (message.payload_num_bytes() < 16) {
    return std::nullopt;
  }
  const uint8_t* record = mojo::DecodePointer(message.payload() + 8);
  if (!record) {
    return std::nullopt;
  }
  const uint8_t* description = mojo::DecodePointer(record + 16);
  if (!description) {
    return std::nullopt;
  }
  CompanionFetchStatus status;
  status.space = ReadAt<int32_t>(record, 8);
  status.code = ReadAt<int32_t>(record, 12);
  status.description = std::string(mojo::ReadByteArray(description));
  return status;
}

// The returned callback owns the responder context, so an implementation may answer after the stub
// has returned. The reply repeats the request's ordinal, by which the client's validator picks its
// table row.
EnterpriseCompanion::StatusCallback StatusReply(
    std::unique_ptr<mojo::ResponderContext> context,
    uint32_t ordinal) {
  return base::BindOnce(
      [](std::unique_ptr<mojo::ResponderContext> context, uint32_t ordinal,
         std::optional<CompanionFetchStatus> status) {
        // The fixed parts take 16 + 24 + 8 bytes and the padding at most 7, 55 in all, so 64 plus
        // the description's length has room for the whole payload.
        Message reply = context->CreateReply(
            ordinal, 64 + (status ? status->description.size() : 0));
        WriteStatusParams(reply, status);
        context->SendReply(reply);
      },
      std::move(context), ordinal);
}

}  // namespace

bool EnterpriseCompanion::RequestValidator_::Accept(Message* message) {
  return mojo::ValidateRequestByTable(message, Name_, kTable);
}

bool EnterpriseCompanion::ResponseValidator_::Accept(Message* message) {
  return mojo::ValidateResponseByTable(message, Name_, kTable);
}

base::sequence_manager::IpcMethodInfoFunction
EnterpriseCompanion::MessageToMethodInfo_(Message& message) {
  return mojo::MethodInfoOf<kTraces, std::size(kTraces)>(message);
}

std::span<const mojo::MethodTrace> EnterpriseCompanion::Traces_() {
  return kTraces;
}

// Tells only the direction of the message; the method's own name is in the trace table.
const char* EnterpriseCompanion::MessageToMethodName_(Message& message) {
  return message.has_flag(mojo::kMessageIsResponse) ? "Receive mojo reply"
                                                    : "Receive mojo message";
}

// The 16 bytes are the header, a 4-byte reason and 4 bytes of padding. Native reason 18, for
// example, gives the words 16, 1, 2, 0.
Message BuildFetchPoliciesRequest(int native_reason) {
  Message message(EnterpriseCompanion::kFetchPoliciesOrdinal,
                  mojo::kMessageExpectsResponse, 16);
  const size_t params = updater::mojom::AllocateStruct(message, 16, 1);
  message.payload_buffer()->Write<int32_t>(
      params + 8,
      static_cast<int32_t>(
          updater::mojom::ConvertFetchPoliciesReason(native_reason)));
  return message;
}

Message BuildStatusReply(uint32_t ordinal,
                         uint64_t request_id,
                         const CompanionFetchStatus& status) {
  Message message(ordinal, mojo::kMessageIsResponse,
                  64 + status.description.size());
  if (request_id) {
    message.set_request_id(request_id);
  }
  WriteStatusParams(message, status);
  return message;
}

// On a failed read the callback is not run. Running it uses it up, so the null test also covers a
// second message: that one is still read and accepted, but nobody is called.
bool StatusReader::Accept(Message* message) {
  std::optional<CompanionFetchStatus> status = ReadStatus(*message);
  if (!status) {
    mojo::ReportMethodDeserializationError(
        message, mojo::ValidationError::kDeserializationFailed,
        EnterpriseCompanion::Name_, message->name(), true);
    return false;
  }
  if (callback_) {
    std::move(callback_).Run(std::move(status));
  }
  return true;
}

// The reason is converted before anything is sent. The reader takes the callback along and waits
// for the reply; `client_` is not owned and must be alive for the call.
void EnterpriseCompanionProxy::FetchPolicies(
    int reason,
    EnterpriseCompanion::StatusCallback callback) {
  Message message = BuildFetchPoliciesRequest(reason);
  mojo::SendMojoMessageWithResponder(
      *client_, message, std::make_unique<StatusReader>(std::move(callback)));
}

bool EnterpriseCompanionStub::Accept(Message* message) {
  // Both methods expect a reply.
  return false;
}

// Expects a message the request validator has accepted, since `params` is read without bounds
// checks. True means the call was dispatched, not that a reply has been sent.
bool EnterpriseCompanionStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<mojo::MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  const uint8_t* params = message->payload();
  auto context =
      std::make_unique<mojo::ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case EnterpriseCompanion::kOrdinal0:
      impl_->Ordinal0(StatusReply(std::move(context), ordinal));
      return true;
    case EnterpriseCompanion::kFetchPoliciesOrdinal: {
      // The version word at offset 4 is tested first because a version 0 struct ends at byte 8,
      // just where the reason would begin. Words 16, 1, 2, 0 give reason 2; words 8, 0 give 0.
      const int32_t reason =
          ReadAt<uint32_t>(params, 4) >= 1 ? ReadAt<int32_t>(params, 8) : 0;
      impl_->FetchPolicies(reason, StatusReply(std::move(context), ordinal));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace enterprise_companion::mojom
