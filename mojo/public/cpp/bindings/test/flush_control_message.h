// The pipe control inputs this system never sends but must accept: pause
// until flushed (tag 1) and the flush marker (tag 2), for tests.
#ifndef MOJO_PUBLIC_CPP_BINDINGS_TEST_FLUSH_CONTROL_MESSAGE_H_
#define MOJO_PUBLIC_CPP_BINDINGS_TEST_FLUSH_CONTROL_MESSAGE_H_

#include <stdint.h>

#include "mojo/public/c/system/types.h"
#include "mojo/public/cpp/bindings/interface_control_messages.h"
#include "mojo/public/cpp/bindings/message.h"
#include "mojo/public/cpp/bindings/serialization.h"

namespace mojo::test {

// `flush_pipe` travels with the message; 0 leaves handle index 0 naming
// nothing.
inline Message BuildFlushControlMessage(uint32_t tag, MojoHandle flush_pipe) {
  Message message(kRunOrClosePipeOrdinal, 0, 48);
  MessageBuffer& buffer = *message.payload_buffer();
  const size_t params = AllocateInMessageBuffer(buffer, 24);
  InitStructHeader24(message, params);
  buffer.Write<uint32_t>(params + 8, 16);
  buffer.Write<uint32_t>(params + 12, tag);
  const size_t flush = AllocateInMessageBuffer(buffer, 16);
  InitStructHeader16(message, flush);
  buffer.WritePointer(params + 16, flush);
  if (flush_pipe)
    SerializeHandle(flush_pipe, message, flush + 8);
  message.set_interface_id(kInvalidInterfaceId);
  return message;
}

}  // namespace mojo::test

#endif  // MOJO_PUBLIC_CPP_BINDINGS_TEST_FLUSH_CONTROL_MESSAGE_H_
