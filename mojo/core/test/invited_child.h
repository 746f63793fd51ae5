// The start of a worker test program: it opens the named pipe that the test
// serves, starts this process's non-broker node with its I/O thread,
// accepts the invitation sent over the pipe and extracts the pipe attached
// under the 4-byte name 0.
#ifndef MOJO_CORE_TEST_INVITED_CHILD_H_
#define MOJO_CORE_TEST_INVITED_CHILD_H_

#include <windows.h>

#include <stdint.h>

#include <string>

#include "base/threading/thread.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/frame_cipher.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/system_thunks.h"

namespace mojo::core::test {

// 0 with `*attached` set, or the program's exit code for the step that
// failed: 91 the pipe, 92 the node, 93 `io`, 94 the invitation, 95 the
// attached pipe.
inline int AcceptInvitationOnPipe(const std::wstring& pipe_name,
                                  base::Thread& io,
                                  MojoHandle* attached) {
  const HANDLE pipe =
      ::CreateFileW(pipe_name.c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return 91;
  SetFrameCipherOnForTesting(false);
  if (!InitIpczDriverNode({0, 1, 0}))
    return 92;
  if (!io.StartWithOptions(base::Thread::Options(base::MessagePumpType::kIo, 0)))
    return 93;
  SetIoTaskRunner(io.task_runner());

  const SystemThunks& t = *GetSystemThunks();
  PlatformHandleRecord record = {sizeof(record), kPlatformHandleKindWindows,
                                 reinterpret_cast<uint64_t>(pipe)};
  const TransportEndpointRecord endpoint = {sizeof(endpoint), 0, 1, 0,
                                            &record};
  MojoHandle invitation = 0;
  if (t.AcceptInvitation(&endpoint, nullptr, &invitation) != MOJO_RESULT_OK)
    return 94;
  const uint32_t slot0 = 0;
  const MojoResult extracted = t.ExtractMessagePipeFromInvitation(
      invitation, &slot0, 4, nullptr, attached);
  t.Close(invitation);
  return extracted == MOJO_RESULT_OK ? 0 : 95;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_INVITED_CHILD_H_
