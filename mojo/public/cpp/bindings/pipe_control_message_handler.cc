/*
 * Checks and dispatches control messages in two passes: CheckParams validates the whole parameter
 * tree, and only then are values read from the payload at fixed offsets. Accept reports failures
 * and hands the decoded event or flush pipe to the delegate, except that a flush marker ends here.
 * PeekPeerEndpointClosed uses the same check and reader with reports suppressed, to learn just the
 * endpoint id. The readers do no checks of their own, so they depend on that order.
 */
#include "mojo/public/cpp/bindings/pipe_control_message_handler.h"

#include <string.h>

#include <vector>

#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/serialization.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {
namespace {

// Union tags as stored in the message. CheckParams refuses other values, so a new tag needs a case
// both there and in Accept.
enum Tag : uint32_t {
  kPeerEndpointClosed = 0,
  kPauseUntilFlushed = 1,
  kFlushMarker = 2,
};

// Copies the bytes out, which avoids alignment and aliasing trouble. There is no bounds check: the
// range must already be validated.
template <typename T>
T LoadAt(const void* data, size_t offset = 0) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof(value));
  return value;
}

// Offsets are relative to the field that holds them. A null pointer, stored as 0, would lead back
// to the field itself, so rule out null first.
const uint8_t* Follow(const uint8_t* field) {
  return field + LoadAt<uint64_t>(field);
}

// The record holds its code at +8 and a required description pointer at +16. The null check has to
// come before Follow.
bool ValidateReason(const void* record, ValidationContext* context) {
  if (!ValidateStructHeader(record, 24, context))
    return false;
  const auto* field = static_cast<const uint8_t*>(record) + 16;
  if (!ValidatePointerNonNullable(field, 2, context))
    return false;
  ValidationDepthScope depth(context);
  if (!ValidateEncodedPointer(field, context))
    return false;
  return ValidateByteArray(Follow(field), context);
}

// The id is at +8 and the reason pointer at +16; `true` lets the reason be null.
bool ValidateEvent(const void* event, ValidationContext* context) {
  if (!ValidateStructHeader(event, 24, context))
    return false;
  return ValidatePointerField(static_cast<const uint8_t*>(event) + 16, true, 2,
                              ValidateReason, context);
}

// The field at +8 is an index into the message's handles, not a handle. It is claimed only once it
// is known to be present.
bool ValidateFlush(const void* flush, ValidationContext* context) {
  if (!ValidateStructHeader(flush, 16, context))
    return false;
  const auto* field = static_cast<const uint8_t*>(flush) + 8;
  return CheckNonNullableHandle(field, 1, context) &&
         ClaimHandle(field, context);
}

// After the 8-byte header comes a 16-byte inline union: size at +8, tag at +12, pointer at +16. A
// size of 0 encodes a null union, so it is tested before the tag is read.
bool CheckParams(const uint8_t* params, ValidationContext* context) {
  if (!params) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  if (!ValidateStructHeader(params, 24, context))
    return false;
  const uint8_t* const data = params + 8;
  if (LoadAt<uint32_t>(data) == 0) {
    ReportFieldValidationError(context, ValidationError::kUnexpectedNullPointer,
                               "null", 1);
    return false;
  }
  const uint32_t tag = LoadAt<uint32_t>(data, 4);
  const uint8_t* const field = data + 8;
  switch (tag) {
    case kPeerEndpointClosed:
      return ValidatePointerField(field, false, 1, ValidateEvent, context);
    case kPauseUntilFlushed:
    case kFlushMarker:
      // Field numbers in reports are the tag plus one, so a null pointer under tag 2 is reported
      // as field 3.
      return ValidatePointerField(field, false, static_cast<int>(tag) + 1,
                                  ValidateFlush, context);
    default:
      ReportValidationError(context, ValidationError::kUnknownUnionTag,
                            "unknown tag in RunOrClosePipeInput");
      return false;
  }
}

// Holds copies, the description included, so it does not depend on the payload once read.
struct PeerEndpointClosed {
  InterfaceId id;
  std::optional<DisconnectReason> reason;
};

// Of validated params.
PeerEndpointClosed ReadPeerEndpointClosed(const uint8_t* params) {
  const uint8_t* event = Follow(params + 16);
  PeerEndpointClosed result{LoadAt<uint32_t>(event, 8), std::nullopt};
  // A zero offset means no reason was given, and `reason` stays empty.
  if (LoadAt<uint64_t>(event, 16) != 0) {
    const uint8_t* record = Follow(event + 16);
    result.reason =
        DisconnectReason{LoadAt<uint32_t>(record, 8),
                         std::string(ReadByteArray(Follow(record + 16)))};
  }
  return result;
}

}  // namespace

PipeControlMessageHandler::PipeControlMessageHandler(
    PipeControlDelegate* delegate)
    : delegate_(delegate) {}

PipeControlMessageHandler::~PipeControlMessageHandler() = default;

bool PipeControlMessageHandler::IsPipeControl(const Message* message) {
  return !IsValidInterfaceId(message->interface_id());
}

std::optional<InterfaceId> PipeControlMessageHandler::PeekPeerEndpointClosed(
    const Message* message) {
  if (message->interface_id() != kInvalidInterfaceId ||
      message->name() != kRunOrClosePipeOrdinal || !message->payload()) {
    return std::nullopt;
  }
  const uint8_t* payload = message->payload();
  const uint32_t size = message->payload_num_bytes();
  std::vector<uint64_t> aligned;
  // Validation needs 8-byte alignment, so a misaligned payload is copied into words. The size is
  // rounded up, 20 bytes to 3 words, but the context still gets the exact size, which keeps the
  // padding out of range.
  if (reinterpret_cast<uintptr_t>(payload) % 8 != 0) {
    aligned.resize((size + 7) / 8);
    memcpy(aligned.data(), payload, size);
    payload = reinterpret_cast<const uint8_t*>(aligned.data());
  }
  // No handles: inputs that carry one fail here.
  ValidationContext context(payload, size, 0, 0, nullptr, {});
  // The message's own check reports it, once, if it is bad.
  context.SuppressReports();
  // The tag at +12 may be read only after CheckParams has confirmed that the params are there.
  if (!CheckParams(payload, &context) ||
      LoadAt<uint32_t>(payload, 12) != kPeerEndpointClosed) {
    return std::nullopt;
  }
  return ReadPeerEndpointClosed(payload).id;
}

bool PipeControlMessageHandler::Accept(Message* message) {
  ValidationContext context(message->payload(), message->payload_num_bytes(),
                            message->handles()->size(), 0, message,
                            description_);
  // A different ordinal is refused without a validation report.
  if (message->name() != kRunOrClosePipeOrdinal)
    return false;
  if (!ValidateMessageIsRequestWithoutResponse(message, &context))
    return false;
  const uint8_t* params = message->payload();
  if (!CheckParams(params, &context))
    return false;
  switch (LoadAt<uint32_t>(params, 12)) {
    case kPeerEndpointClosed: {
      PeerEndpointClosed event = ReadPeerEndpointClosed(params);
      return delegate_->OnPeerEndpointClosed(event.id, event.reason);
    }
    case kPauseUntilFlushed: {
      // The flush struct stores a handle index at +8. TakeHandleAt moves that handle out of the
      // message, and the delegate then owns it.
      const MojoHandle pipe =
          TakeHandleAt(LoadAt<uint32_t>(Follow(params + 16), 8), *message);
      return delegate_->WaitForFlushToComplete(pipe);
    }
    case kFlushMarker: {
      // The peer watches for this end's closure.
      const MojoHandle pipe =
          TakeHandleAt(LoadAt<uint32_t>(Follow(params + 16), 8), *message);
      if (pipe)
        MojoClose(pipe);
      return true;
    }
  }
  return false;
}

}  // namespace mojo
