// The values of the system API as the bindings see them: handles, results,
// signals and the trap event record. They match the core's table entry for
// entry, since the bindings reach the core only through that table.
#ifndef MOJO_PUBLIC_C_SYSTEM_TYPES_H_
#define MOJO_PUBLIC_C_SYSTEM_TYPES_H_

#include <stdint.h>

namespace mojo {

using MojoHandle = uint64_t;
using MojoMessageHandle = uint64_t;
using MojoResult = uint32_t;

inline constexpr MojoResult MOJO_RESULT_OK = 0;
inline constexpr MojoResult MOJO_RESULT_CANCELLED = 1;
inline constexpr MojoResult MOJO_RESULT_UNKNOWN = 2;
inline constexpr MojoResult MOJO_RESULT_INVALID_ARGUMENT = 3;
inline constexpr MojoResult MOJO_RESULT_NOT_FOUND = 5;
inline constexpr MojoResult MOJO_RESULT_ALREADY_EXISTS = 6;
inline constexpr MojoResult MOJO_RESULT_RESOURCE_EXHAUSTED = 8;
inline constexpr MojoResult MOJO_RESULT_FAILED_PRECONDITION = 9;
inline constexpr MojoResult MOJO_RESULT_UNIMPLEMENTED = 12;
inline constexpr MojoResult MOJO_RESULT_BUSY = 16;
inline constexpr MojoResult MOJO_RESULT_SHOULD_WAIT = 17;

using MojoHandleSignals = uint32_t;
inline constexpr MojoHandleSignals MOJO_HANDLE_SIGNAL_READABLE = 1;
inline constexpr MojoHandleSignals MOJO_HANDLE_SIGNAL_WRITABLE = 2;
inline constexpr MojoHandleSignals MOJO_HANDLE_SIGNAL_PEER_CLOSED = 4;
inline constexpr MojoHandleSignals MOJO_HANDLE_SIGNAL_PEER_REMOTE = 16;

struct MojoHandleSignalsState {
  MojoHandleSignals satisfied_signals;
  MojoHandleSignals satisfiable_signals;
};

using MojoTriggerCondition = uint32_t;
inline constexpr MojoTriggerCondition
    MOJO_TRIGGER_CONDITION_SIGNALS_UNSATISFIED = 0;
inline constexpr MojoTriggerCondition MOJO_TRIGGER_CONDITION_SIGNALS_SATISFIED =
    1;

struct MojoTrapEvent {
  uint32_t struct_size;
  uint32_t flags;
  uintptr_t trigger_context;
  MojoResult result;
  MojoHandleSignalsState signals_state;
};
static_assert(sizeof(MojoTrapEvent) == 32);
// The event is delivered inside a system API call made by this thread.
inline constexpr uint32_t MOJO_TRAP_EVENT_FLAG_WITHIN_API_CALL = 1;
using MojoTrapEventHandler = void (*)(const MojoTrapEvent* event);

// The options record every entry may take: its size and a flags word.
struct MojoOptions {
  uint32_t struct_size = sizeof(MojoOptions);
  uint32_t flags = 0;
};
inline constexpr uint32_t MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE = 1;

}  // namespace mojo

#endif  // MOJO_PUBLIC_C_SYSTEM_TYPES_H_
