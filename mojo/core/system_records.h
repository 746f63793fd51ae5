// Records and codes shared by the slots of the system API table. Records a
// caller passes begin with a u32 size word.
#ifndef MOJO_CORE_SYSTEM_RECORDS_H_
#define MOJO_CORE_SYSTEM_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

namespace mojo::core {

using MojoHandle = uint64_t;
using MojoMessageHandle = uint64_t;
using MojoResult = uint32_t;

inline constexpr MojoResult MOJO_RESULT_OK = 0;
inline constexpr MojoResult MOJO_RESULT_INVALID_ARGUMENT = 3;
inline constexpr MojoResult MOJO_RESULT_NOT_FOUND = 5;
inline constexpr MojoResult MOJO_RESULT_ALREADY_EXISTS = 6;
inline constexpr MojoResult MOJO_RESULT_RESOURCE_EXHAUSTED = 8;
inline constexpr MojoResult MOJO_RESULT_FAILED_PRECONDITION = 9;
inline constexpr MojoResult MOJO_RESULT_OUT_OF_RANGE = 11;
inline constexpr MojoResult MOJO_RESULT_UNIMPLEMENTED = 12;
inline constexpr MojoResult MOJO_RESULT_BUSY = 16;
inline constexpr MojoResult MOJO_RESULT_SHOULD_WAIT = 17;
// Only in trigger events: the trigger was removed.
inline constexpr MojoResult MOJO_RESULT_CANCELLED = 1;

// Signals.
inline constexpr uint32_t MOJO_SIGNAL_READABLE = 1;
inline constexpr uint32_t MOJO_SIGNAL_WRITABLE = 2;
inline constexpr uint32_t MOJO_SIGNAL_PEER_CLOSED = 4;
inline constexpr uint32_t MOJO_SIGNAL_NEW_DATA_READABLE = 8;
inline constexpr uint32_t MOJO_SIGNAL_PEER_REMOTE = 16;
inline constexpr uint32_t MOJO_SIGNAL_QUOTA_EXCEEDED = 32;

struct SignalsState {
  uint32_t satisfied_signals;
  uint32_t satisfiable_signals;
};

// The size and flags words every options record starts with.
struct OptionsHeader {
  uint32_t struct_size;
  uint32_t flags;
};

inline uint32_t OptionsFlags(const void* options) {
  return options ? static_cast<const OptionsHeader*>(options)->flags : 0;
}

// Message option flags.
inline constexpr uint32_t MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE = 1;
inline constexpr uint32_t MOJO_GET_MESSAGE_DATA_FLAG_IGNORE_HANDLES = 1;

// What the buffer-info slot writes: the caller's size word and the 4 bytes
// after it stay as they were.
struct BufferInfo {
  uint32_t struct_size;
  uint32_t reserved;
  uint64_t size;
};
static_assert(sizeof(BufferInfo) == 16);

// Duplicate-buffer option flag.
inline constexpr uint32_t MOJO_DUPLICATE_BUFFER_FLAG_READ_ONLY = 1;

struct ProcessErrorDetails {
  uint32_t struct_size;
  uint32_t error_message_length;
  const char* error_message;
  uint32_t flags;
  uint32_t reserved;
};
static_assert(sizeof(ProcessErrorDetails) == 24);
using ProcessErrorHandler = void (*)(const ProcessErrorDetails* details);

struct TriggerEvent {
  uint32_t struct_size;
  uint32_t flags;
  uint64_t trigger_context;
  MojoResult result;
  SignalsState signals_state;
  uint32_t reserved;
};
static_assert(sizeof(TriggerEvent) == 32);
// Trigger event flag: raised inside a call of the system API or of ipcz.
inline constexpr uint32_t MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL = 1;
using TrapEventHandler = void (*)(const TriggerEvent* event);

// Trigger conditions.
inline constexpr uint32_t MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED = 0;
inline constexpr uint32_t MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED = 1;

}  // namespace mojo::core

#endif  // MOJO_CORE_SYSTEM_RECORDS_H_
