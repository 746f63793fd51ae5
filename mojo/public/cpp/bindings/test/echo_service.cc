/*
 * Carries the calls of EchoService over message pipes: it lays out parameters, checks them on
 * arrival and turns them back into calls. A proxy method builds a message and sends it, with a
 * reader object if a reply is expected; on the other side the stub decodes the parameters and
 * calls the implementation, whose reply callback builds the answer that the reader decodes.
 * Writers, validators and readers share one set of fixed struct sizes and field offsets, so a
 * layout change has to be made in all three. The decoding code does no checks of its own and
 * relies on a validator having accepted the message first.
 */
#include "mojo/public/cpp/bindings/test/echo_service.h"

#include <string.h>

#include <utility>

#include "base/functional/bind.h"
#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/responder_context.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo::test {
namespace {

// Copies the bytes out, so the position needs no particular alignment. Nothing is checked here:
// the four bytes at offset must lie inside params that a validator has accepted.
uint32_t ReadU32(const uint8_t* data, size_t offset) {
  uint32_t value;
  memcpy(&value, data + offset, sizeof(value));
  return value;
}

// {header 16, array<uint8> data}
bool ValidateEchoParams(const void* data, ValidationContext* context) {
  // The first 8 bytes are the struct's own header, so the array pointer is at 8 and the struct
  // ends at 16.
  if (!ValidateStructHeader(data, 16, context))
    return false;
  return ValidatePointerField(static_cast<const uint8_t*>(data) + 8, false, 1,
                              ValidateByteArray, context);
}

// {header 16, uint32 value}
bool ValidateU32Params(const void* data, ValidationContext* context) {
  // 8 bytes of header, 4 of value and 4 of padding. The value itself isn't checked, so an
  // implementation can be handed any uint32.
  return ValidateStructHeader(data, 16, context);
}

bool ValidateEmptyParams(const void* data, ValidationContext* context) {
  return ValidateStructHeader(data, 8, context);
}

// {header 16, handle<message_pipe> peer}
bool ValidateSetPeerParams(const void* data, ValidationContext* context) {
  if (!ValidateStructHeader(data, 16, context))
    return false;
  const auto* field = static_cast<const uint8_t*>(data) + 8;
  // The claim is made only once the handle is known to be present.
  return CheckNonNullableHandle(field, 1, context) &&
         ClaimHandle(field, context);
}

// {header 24, uint32 reason, string description}
bool ValidateCloseWithReasonParams(const void* data,
                                   ValidationContext* context) {
  // Header up to 8, reason at 8 to 12, padding to 16, then the description's pointer at 16 to 24.
  // The text gets the same check as a byte array.
  if (!ValidateStructHeader(data, 24, context))
    return false;
  return ValidatePointerField(static_cast<const uint8_t*>(data) + 16, false, 2,
                              ValidateByteArray, context);
}

// Each row holds the request's validator and the reply's, null where the method has no reply. Rows
// carry no ordinal, unlike those of kPackedTable, so their order matters: it is the order of
// kMethodNames, and a new method goes at the same position in both.
constexpr DenseValidationRow kDenseTable[] = {
    {ValidateEchoParams, ValidateEchoParams},
    {ValidateEchoParams, ValidateEchoParams},
    {ValidateU32Params, nullptr},
    {ValidateEmptyParams, ValidateEmptyParams},
    {ValidateU32Params, ValidateU32Params},
    {ValidateSetPeerParams, nullptr},
    {ValidateCloseWithReasonParams, nullptr},
};

// Searched in order; deliberately not in ordinal order.
constexpr PackedValidationRow kPackedTable[] = {
    {kCloseWithReasonOrdinal, ValidateCloseWithReasonParams, nullptr},
    {kEchoOrdinal, ValidateEchoParams, ValidateEchoParams},
    {kEchoSyncOrdinal, ValidateEchoParams, ValidateEchoParams},
    {kNotifyOrdinal, ValidateU32Params, nullptr},
    {kDropReplyOrdinal, ValidateEmptyParams, ValidateEmptyParams},
    {kSyncCallBackOrdinal, ValidateU32Params, ValidateU32Params},
    {kSetPeerOrdinal, ValidateSetPeerParams, nullptr},
};

// Indexed directly by the message's name in MessageToMethodName_, so an entry out of order would
// label another method's messages.
const char* kMethodNames[] = {
    "mojo.test.EchoService.Echo",
    "mojo.test.EchoService.EchoSync",
    "mojo.test.EchoService.Notify",
    "mojo.test.EchoService.DropReply",
    "mojo.test.EchoService.SyncCallBack",
    "mojo.test.EchoService.SetPeer",
    "mojo.test.EchoService.CloseWithReason",
};

// Used as a template argument in MessageToMethodInfo_, so it has to stay a constant with static
// storage. Rows are tied to methods by the ordinal they carry.
constexpr MethodTrace kTraces[] = {
    {kEchoOrdinal, "mojo::test::EchoService::Echo", 0xE2ED0CF0},
    {kEchoSyncOrdinal, "mojo::test::EchoService::EchoSync", 0xEB5351C5},
    {kNotifyOrdinal, "mojo::test::EchoService::Notify", 0x26915F42},
    {kDropReplyOrdinal, "mojo::test::EchoService::DropReply", 0x3FEDC381},
    {kSyncCallBackOrdinal, "mojo::test::EchoService::SyncCallBack", 0x65E913C2},
    {kSetPeerOrdinal, "mojo::test::EchoService::SetPeer", 0x639BB35C},
    {kCloseWithReasonOrdinal, "mojo::test::EchoService::CloseWithReason",
     0xC3D8652F},
};

// The one-way methods fall to the default and get no flags. BuildEchoReply also uses this to learn
// whether a reply must be marked sync.
uint32_t RequestFlags(uint32_t ordinal) {
  switch (ordinal) {
    case kEchoOrdinal:
    case kDropReplyOrdinal:
      return kMessageExpectsResponse;
    case kEchoSyncOrdinal:
    case kSyncCallBackOrdinal:
      return kMessageExpectsResponse | kMessageIsSync;
    default:
      return 0;
  }
}

void WriteBytesParams(Message& message, const std::vector<uint8_t>& data) {
  const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 16);
  InitStructHeader16(message, params);
  // Appends the array behind the struct. `params` is an offset into the buffer rather than an
  // address, so it still names the struct afterwards; the pointer field is filled last because the
  // array's offset is known only now.
  const size_t array = SerializeByteArray(message, data);
  message.payload_buffer()->WritePointer(params + 8, array);
}

void WriteU32Params(Message& message, uint32_t value) {
  const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 16);
  InitStructHeader16(message, params);
  message.payload_buffer()->Write<uint32_t>(params + 8, value);
}

void WriteEmptyParams(Message& message) {
  const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 8);
  InitStructHeader8(message, params);
}

// Of validated params.
std::vector<uint8_t> ReadBytesParams(const Message& message) {
  // The field at 8 is an encoded pointer to the array, not the array itself, and has to be decoded
  // first.
  const uint8_t* array = DecodePointer(message.payload() + 8);
  std::string_view bytes = ReadByteArray(array);
  // Copies the bytes, so the result stays usable after the message is gone.
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Owns the caller's callback until the reply arrives. Running it consumes it, so a reader takes
// one reply; if the reader is destroyed first, the callback goes with it unrun.
class EchoReader : public MessageSink {
 public:
  explicit EchoReader(EchoService::EchoCallback callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::move(callback_).Run(ReadBytesParams(*message));
    return true;
  }

 private:
  EchoService::EchoCallback callback_;
};

class EmptyReader : public MessageSink {
 public:
  explicit EmptyReader(base::OnceClosure callback)
      : callback_(std::move(callback)) {}
  bool Accept(Message* message) override {
    std::move(callback_).Run();
    return true;
  }

 private:
  base::OnceClosure callback_;
};

// Sync replies land in the caller's variables.
class SyncBytesReader : public MessageSink {
 public:
  // Neither pointer is owned. `result` is a local of the proxy method, so the reader must not be
  // run once that method has returned.
  SyncBytesReader(bool* result, std::vector<uint8_t>* out)
      : result_(result), out_(out) {}
  bool Accept(Message* message) override {
    *out_ = ReadBytesParams(*message);
    *result_ = true;
    return true;
  }

 private:
  bool* const result_;
  std::vector<uint8_t>* const out_;
};

// As SyncBytesReader, for a reply whose params are a single uint32 at offset 8.
class SyncU32Reader : public MessageSink {
 public:
  SyncU32Reader(bool* result, uint32_t* out) : result_(result), out_(out) {}
  bool Accept(Message* message) override {
    *out_ = ReadU32(message->payload(), 8);
    *result_ = true;
    return true;
  }

 private:
  bool* const result_;
  uint32_t* const out_;
};

}  // namespace

// The spans returned here and below view static arrays, so callers may keep them.
std::span<const DenseValidationRow> EchoServiceDenseTable() {
  return kDenseTable;
}

std::span<const PackedValidationRow> EchoServicePackedTable() {
  return kPackedTable;
}

bool EchoService::RequestValidator_::Accept(Message* message) {
  return ValidateRequestByTable(message, Name_, EchoServiceDenseTable());
}

bool EchoService::ResponseValidator_::Accept(Message* message) {
  return ValidateResponseByTable(message, Name_, EchoServiceDenseTable());
}

// Runs the same per-method validators as EchoService and differs only in the table they are looked
// up in.
bool PackedEchoService::RequestValidator_::Accept(Message* message) {
  return ValidateRequestByTable(message, Name_, EchoServicePackedTable());
}

bool PackedEchoService::ResponseValidator_::Accept(Message* message) {
  return ValidateResponseByTable(message, Name_, EchoServicePackedTable());
}

base::sequence_manager::IpcMethodInfoFunction EchoService::MessageToMethodInfo_(
    Message& message) {
  return MethodInfoOf<kTraces, std::size(kTraces)>(message);
}

std::span<const MethodTrace> EchoService::Traces_() {
  return kTraces;
}

const char* EchoService::MessageToMethodName_(Message& message) {
  // The range check comes before the kind of message is looked at, so a reply with a name of 7 or
  // more is also reported as unknown. Known replies all share one text.
  const bool is_response = message.has_flag(kMessageIsResponse);
  if (message.name() < std::size(kMethodNames))
    return is_response ? "Receive mojo.test.EchoService reply"
                       : kMethodNames[message.name()];
  return "Receive unknown mojo message";
}

Message BuildEchoRequest(uint32_t ordinal, const std::vector<uint8_t>& data) {
  // 24 is 16 for the params struct and 8 for the array's header: 5 bytes of data ask for 29.
  Message message(ordinal, RequestFlags(ordinal), 24 + data.size());
  WriteBytesParams(message, data);
  return message;
}

Message BuildEchoReply(uint32_t ordinal,
                       uint64_t request_id,
                       const std::vector<uint8_t>& data) {
  // Masking keeps only the sync bit of the request's flags; the bit that expects a response must
  // not be copied into a reply. Thus kEchoSyncOrdinal gives response and sync, kEchoOrdinal
  // response alone.
  Message message(ordinal,
                  kMessageIsResponse | (RequestFlags(ordinal) & kMessageIsSync),
                  24 + data.size());
  // Ties the reply to the request that is waiting for it.
  message.set_request_id(request_id);
  WriteBytesParams(message, data);
  return message;
}

Message BuildNotifyRequest(uint32_t value) {
  Message message(kNotifyOrdinal, 0, 16);
  WriteU32Params(message, value);
  return message;
}

Message BuildCloseWithReasonRequest(uint32_t reason,
                                    const std::string& description) {
  Message message(kCloseWithReasonOrdinal, 0, 40 + description.size());
  const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 24);
  InitStructHeader24(message, params);
  message.payload_buffer()->Write<uint32_t>(params + 8, reason);
  // The text is placed after the struct, so its pointer can be written only once this returns.
  const size_t text = SerializeString(message, description);
  message.payload_buffer()->WritePointer(params + 16, text);
  return message;
}

void EchoServiceProxy::Echo(const std::vector<uint8_t>& data,
                            EchoService::EchoCallback callback) {
  Message message = BuildEchoRequest(kEchoOrdinal, data);
  // The reader takes over the callback, which runs when the reply is accepted and not before this
  // method has handed the message on.
  SendMojoMessageWithResponder(
      *client_, message, std::make_unique<EchoReader>(std::move(callback)));
}

bool EchoServiceProxy::EchoSync(const std::vector<uint8_t>& data,
                                std::vector<uint8_t>* out) {
  Message message = BuildEchoRequest(kEchoSyncOrdinal, data);
  // Stays false unless the reader runs during the send below. On false, `out` has not been
  // written.
  bool result = false;
  SendMojoMessageWithResponder(*client_, message,
                               std::make_unique<SyncBytesReader>(&result, out));
  return result;
}

void EchoServiceProxy::Notify(uint32_t value) {
  Message message = BuildNotifyRequest(value);
  SendMojoMessage(*client_, message);
}

void EchoServiceProxy::DropReply(base::OnceClosure callback) {
  Message message(kDropReplyOrdinal, kMessageExpectsResponse, 8);
  WriteEmptyParams(message);
  SendMojoMessageWithResponder(
      *client_, message, std::make_unique<EmptyReader>(std::move(callback)));
}

bool EchoServiceProxy::SyncCallBack(uint32_t depth, uint32_t* out) {
  Message message(kSyncCallBackOrdinal, RequestFlags(kSyncCallBackOrdinal), 16);
  WriteU32Params(message, depth);
  bool result = false;
  SendMojoMessageWithResponder(*client_, message,
                               std::make_unique<SyncU32Reader>(&result, out));
  // False means no reply was read, and `out` then keeps whatever the caller had in it.
  return result;
}

void EchoServiceProxy::SetPeer(MojoHandle peer) {
  Message message(kSetPeerOrdinal, 0, 16);
  const size_t params = AllocateInMessageBuffer(*message.payload_buffer(), 16);
  InitStructHeader16(message, params);
  // Attaches the handle to the message and fills the field at 8 with the value that the stub
  // passes to TakeHandleAt to get the handle back.
  SerializeHandle(peer, message, params + 8);
  SendMojoMessage(*client_, message);
}

void EchoServiceProxy::CloseWithReason(uint32_t reason,
                                       const std::string& description) {
  Message message = BuildCloseWithReasonRequest(reason, description);
  SendMojoMessage(*client_, message);
}

// Dispatches the one-way methods. An ordinal that expects a reply is refused with false, as is an
// unknown one, and no implementation method is called.
bool EchoServiceStub::Accept(Message* message) {
  const uint8_t* params = message->payload();
  switch (message->name()) {
    case kNotifyOrdinal:
      impl_->Notify(ReadU32(params, 8));
      return true;
    case kSetPeerOrdinal:
      impl_->SetPeer(TakeHandleAt(ReadU32(params, 8), *message));
      return true;
    case kCloseWithReasonOrdinal:
      // ReadByteArray gives a view into the message, so the description is copied into a string
      // for the implementation to keep.
      impl_->CloseWithReason(
          ReadU32(params, 8),
          std::string(ReadByteArray(DecodePointer(params + 16))));
      return true;
  }
  return false;
}

bool EchoServiceStub::AcceptWithReply(
    Message* message,
    std::unique_ptr<MessageReceiverWithStatus> responder) {
  const uint32_t ordinal = message->name();
  // Takes over the responder and is then moved into the reply callback, so the implementation may
  // answer after this method has returned. For an ordinal without a case it is destroyed on the
  // way out.
  auto context =
      std::make_unique<ResponderContext>(*message, std::move(responder));
  switch (ordinal) {
    case kEchoOrdinal:
    case kEchoSyncOrdinal: {
      // Serves both methods. The ordinal is bound by value because the reply must carry the
      // request's own ordinal and the callback may run after the message is gone.
      auto reply = base::BindOnce(
          [](std::unique_ptr<ResponderContext> context, uint32_t ordinal,
             std::vector<uint8_t> data) {
            Message reply = context->CreateReply(ordinal, 24 + data.size());
            WriteBytesParams(reply, data);
            context->SendReply(reply);
          },
          std::move(context), ordinal);
      if (ordinal == kEchoOrdinal)
        impl_->Echo(ReadBytesParams(*message), std::move(reply));
      else
        impl_->EchoSync(ReadBytesParams(*message), std::move(reply));
      return true;
    }
    case kDropReplyOrdinal:
      // An implementation may destroy this callback unrun, as EchoServiceImpl in the worker
      // process does; the context it owns is then destroyed without SendReply having been called.
      impl_->DropReply(base::BindOnce(
          [](std::unique_ptr<ResponderContext> context) {
            Message reply = context->CreateReply(kDropReplyOrdinal, 8);
            WriteEmptyParams(reply);
            context->SendReply(reply);
          },
          std::move(context)));
      return true;
    case kSyncCallBackOrdinal:
      impl_->SyncCallBack(
          ReadU32(message->payload(), 8),
          base::BindOnce(
              [](std::unique_ptr<ResponderContext> context, uint32_t result) {
                Message reply = context->CreateReply(kSyncCallBackOrdinal, 16);
                WriteU32Params(reply, result);
                context->SendReply(reply);
              },
              std::move(context)));
      return true;
  }
  // One-way ordinals end here too; they belong to Accept.
  return false;
}

}  // namespace mojo::test
