/*
 * Builds and parses the two control messages by writing and reading their fields at fixed byte
 * offsets. The builders share WriteParams, which lays down the params struct and the union's
 * member, and then fill in the member's own value. The readers check the message kind, then the
 * ordinal, then pass the payload to ValidateParams; values are read only after it succeeds,
 * because ReadAt and Member check no bounds. Both directions must agree on the layout: union size
 * at 8, tag at 12, member pointer at 16.
 */
#include "mojo/public/cpp/bindings/interface_control_messages.h"

#include <string.h>

#include "mojo/public/cpp/bindings/message_buffer.h"
#include "mojo/public/cpp/bindings/validation_context.h"
#include "mojo/public/cpp/bindings/validation_util.h"

namespace mojo {
namespace {

// An 8-byte struct header (size, version) and a 16-byte inline union (size, tag, 8-byte pointer):
// 8 + 16 = 24.
constexpr uint32_t kParamsSize = 24;

// memcpy avoids the alignment and aliasing trouble of reading through a cast pointer. The caller
// must already know that `offset + sizeof(T)` bytes are there.
template <typename T>
T ReadAt(const void* data, size_t offset = 0) {
  T value;
  memcpy(&value, static_cast<const uint8_t*>(data) + offset, sizeof(value));
  return value;
}

// The params struct holding an inline union with `tag` whose member of
// `member_size` bytes follows; answers the member's offset.
size_t WriteParams(Message& message, uint32_t tag, uint32_t member_size) {
  MessageBuffer& buffer = *message.payload_buffer();
  // Positions are kept as offsets, not addresses, so they stay meaningful if the second allocation
  // moves the storage.
  const size_t params = AllocateInMessageBuffer(buffer, kParamsSize);
  buffer.Write<uint32_t>(params, kParamsSize);
  buffer.Write<uint32_t>(params + 4, 0);
  buffer.Write<uint32_t>(params + 8, 16);
  buffer.Write<uint32_t>(params + 12, tag);
  const size_t member = AllocateInMessageBuffer(buffer, member_size);
  buffer.Write<uint32_t>(member, member_size);
  buffer.Write<uint32_t>(member + 4, 0);
  // Member() decodes this field as its own address plus the stored value: a member right behind
  // the 24-byte struct lies 24 - 16 = 8 bytes on.
  buffer.WritePointer(params + 16, member);
  return member;
}

// The union at `params + 8`: its tag must be below `tag_count`, and its
// member, of `member_size(tag)` bytes in version 0, present.
bool ValidateParams(const uint8_t* params,
                    bool nullable,
                    uint32_t tag_count,
                    uint32_t (*member_size)(uint32_t tag),
                    const char* unknown_tag_text,
                    ValidationContext* context) {
  if (!params) {
    ReportValidationError(context, ValidationError::kIllegalMemoryRange);
    return false;
  }
  if (!ValidateStructHeader(params, kParamsSize, context))
    return false;
  const uint8_t* const data = params + 8;
  // A union size of zero encodes null; the tag and the pointer are then not looked at.
  if (ReadAt<uint32_t>(data) == 0) {
    if (nullable)
      return true;
    ReportFieldValidationError(context, ValidationError::kUnexpectedNullPointer,
                               "null", 1);
    return false;
  }
  const uint32_t tag = ReadAt<uint32_t>(data, 4);
  // Must come before `member_size(tag)` and the pointer are used. With a `tag_count` of 4, tags 0
  // to 3 pass and 4 is reported.
  if (tag >= tag_count) {
    ReportValidationError(context, ValidationError::kUnknownUnionTag,
                          unknown_tag_text);
    return false;
  }
  const uint8_t* const field = data + 8;
  if (!ValidatePointerNonNullable(field, static_cast<int>(tag) + 1, context))
    return false;
  ValidationDepthScope depth(context);
  if (!ValidateEncodedPointer(field, context))
    return false;
  // The target may be computed only now that the encoded pointer has been validated.
  return ValidateStructHeader(field + ReadAt<uint64_t>(field), member_size(tag),
                              context);
}

// Call only after ValidateParams accepted a non-null union; for a null one the pointer was never
// checked.
const uint8_t* Member(const uint8_t* params) {
  const uint8_t* field = params + 16;
  return field + ReadAt<uint64_t>(field);
}

uint32_t RunInputSize(uint32_t) {
  return 8;
}
// An 8-byte header and the 4-byte version, padded to a multiple of 8.
uint32_t RunOutputSize(uint32_t) {
  return 16;
}
// Tags 0 and 1 carry a value behind the 8-byte header, a padded uint32_t or an int64_t; tags 2 and
// 3 are a header alone. The comparison depends on the order of the enum.
uint32_t RunOrClosePipeInputSize(uint32_t tag) {
  return tag <= RunOrClosePipeInput::kIdleTrackingRequest ? 16 : 8;
}

}  // namespace

Message BuildRunMessage(const RunInput& input) {
  // The params struct and an empty member: 24 + 8 = 32 bytes.
  Message message(kRunMessageOrdinal, kMessageExpectsResponse, 32);
  WriteParams(message, input.tag, 8);
  return message;
}

Message BuildRunOrClosePipeMessage(const RunOrClosePipeInput& input) {
  Message message(kRunOrClosePipeOrdinal, 0, 40);
  const uint32_t size = RunOrClosePipeInputSize(input.tag);
  const size_t member = WriteParams(message, input.tag, size);
  MessageBuffer& buffer = *message.payload_buffer();
  // The value starts right behind the member's 8-byte header. The other two tags have no room for
  // one and write nothing more.
  if (input.tag == RunOrClosePipeInput::kVersionRequirement)
    buffer.Write<uint32_t>(member + 8, input.required_version);
  else if (input.tag == RunOrClosePipeInput::kIdleTrackingRequest)
    buffer.Write<int64_t>(member + 8, input.idle_timeout_us);
  return message;
}

Message BuildRunResponseMessage(uint64_t request_id,
                                const std::optional<RunOutput>& output) {
  Message message(kRunMessageOrdinal, kMessageIsResponse, 40);
  // The asking endpoint finds its waiting responder by this id.
  message.set_request_id(request_id);
  if (output) {
    const size_t member = WriteParams(message, 0, 16);
    message.payload_buffer()->Write<uint32_t>(member + 8, output->version);
  } else {
    // A null union: all 16 bytes zero.
    MessageBuffer& buffer = *message.payload_buffer();
    const size_t params = AllocateInMessageBuffer(buffer, kParamsSize);
    // Only the struct size is written; the rest relies on the allocation being zero-filled, and
    // the zero at `params + 8` is what the reader takes for null.
    buffer.Write<uint32_t>(params, kParamsSize);
  }
  return message;
}

bool ReadRunMessage(Message* message,
                    ValidationContext* context,
                    RunInput* input) {
  if (!ValidateMessageIsRequestExpectingResponse(message, context))
    return false;
  if (message->name() != kRunMessageOrdinal)
    return false;
  const uint8_t* params = message->payload();
  if (!ValidateParams(params, false, 2, RunInputSize, "unknown tag in RunInput",
                      context)) {
    return false;
  }
  input->tag = static_cast<RunInput::Tag>(ReadAt<uint32_t>(params, 12));
  return true;
}

bool ReadRunOrClosePipeMessage(Message* message,
                               ValidationContext* context,
                               RunOrClosePipeInput* input) {
  if (!ValidateMessageIsRequestWithoutResponse(message, context))
    return false;
  if (message->name() != kRunOrClosePipeOrdinal)
    return false;
  const uint8_t* params = message->payload();
  if (!ValidateParams(params, false, 4, RunOrClosePipeInputSize,
                      "unknown tag in RunOrClosePipeInput", context)) {
    return false;
  }
  *input = RunOrClosePipeInput();
  input->tag =
      static_cast<RunOrClosePipeInput::Tag>(ReadAt<uint32_t>(params, 12));
  // Only the field that belongs to the tag is read; the other keeps its default from the reset
  // above, so a reused `input` holds no stale value.
  if (input->tag == RunOrClosePipeInput::kVersionRequirement)
    input->required_version = ReadAt<uint32_t>(Member(params), 8);
  else if (input->tag == RunOrClosePipeInput::kIdleTrackingRequest)
    input->idle_timeout_us = ReadAt<int64_t>(Member(params), 8);
  return true;
}

bool ReadRunResponseMessage(Message* message,
                            ValidationContext* context,
                            std::optional<RunOutput>* output) {
  if (!ValidateMessageIsResponse(message, context))
    return false;
  if (message->name() != kRunMessageOrdinal)
    return false;
  const uint8_t* params = message->payload();
  // Unlike the requests, a reply may hold a null union, which stands for "no output".
  if (!ValidateParams(params, true, 1, RunOutputSize,
                      "unknown tag in RunOutput", context)) {
    return false;
  }
  // Cleared first, so that a null union leaves the optional empty even if the caller passed in a
  // filled one.
  output->reset();
  if (ReadAt<uint32_t>(params, 8) != 0)
    *output = RunOutput{ReadAt<uint32_t>(Member(params), 8)};
  return true;
}

}  // namespace mojo
