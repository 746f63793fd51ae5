// The two control messages every interface endpoint understands besides
// its mojom methods: "run" asks the peer to act and answer (a version
// query, a flush); "run or close pipe" tells the peer something one-way,
// and the peer closes the pipe when it cannot accept it.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGES_H_
#define MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGES_H_

#include <stdint.h>

#include <optional>

#include "mojo/public/cpp/bindings/message.h"

namespace mojo {

class ValidationContext;

inline constexpr uint32_t kRunMessageOrdinal = 0xFFFFFFFF;
inline constexpr uint32_t kRunOrClosePipeOrdinal = 0xFFFFFFFE;

inline bool IsControlMessage(const Message* message) {
  return message->name() >= kRunOrClosePipeOrdinal;
}

// Both members are empty structs.
struct RunInput {
  enum Tag : uint32_t { kVersionQuery = 0, kFlushRequest = 1 };
  Tag tag = kVersionQuery;
};

// The one member, `VersionResult`.
struct RunOutput {
  uint32_t version = 0;
};

struct RunOrClosePipeInput {
  enum Tag : uint32_t {
    kVersionRequirement = 0,
    kIdleTrackingRequest = 1,
    kMessageAck = 2,
    kIdleNotice = 3,
  };
  Tag tag = kVersionRequirement;
  uint32_t required_version = 0;
  int64_t idle_timeout_us = 0;
};

// Requests and the run reply, laid out as the peer expects: the 24-byte
// params struct, then its union's member.
Message BuildRunMessage(const RunInput& input);
Message BuildRunOrClosePipeMessage(const RunOrClosePipeInput& input);
Message BuildRunResponseMessage(uint64_t request_id,
                                const std::optional<RunOutput>& output);

// Each checks the kind, the ordinal and the payload, reporting failures
// through `context`; on success the decoded value is stored.
bool ReadRunMessage(Message* message,
                    ValidationContext* context,
                    RunInput* input);
bool ReadRunOrClosePipeMessage(Message* message,
                               ValidationContext* context,
                               RunOrClosePipeInput* input);
bool ReadRunResponseMessage(Message* message,
                            ValidationContext* context,
                            std::optional<RunOutput>* output);

}  // namespace mojo

#endif  // MOJO_PUBLIC_CPP_BINDINGS_INTERFACE_CONTROL_MESSAGES_H_
