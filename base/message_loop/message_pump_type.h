// The kinds of message pump a thread's task executor can be driven by.
#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_

#include <cstdint>

namespace base {

enum class MessagePumpType : int32_t {
  // Waits on an event for tasks only.
  kDefault = 0,
  // Also dispatches window messages.
  kUi = 1,
  // Made by a factory the caller supplies.
  kCustom = 2,
  // Also completes I/O through a completion port.
  kIo = 3,
};

}  // namespace base

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_TYPE_H_
