/*
 * Connects two pipe ends within one process by creating a single-instance named pipe under a
 * random name and then opening that name. The server end must come first, since OPEN_EXISTING
 * needs a pipe to find.
 */
#include "mojo/core/platform_channel.h"

#include <windows.h>

#include <stdio.h>

#include <string>

#include "base/rand_util.h"

namespace mojo::core {

std::pair<base::win::ScopedHandle, base::win::ScopedHandle>
CreatePlatformChannel() {
  uint64_t random[2];
  base::FillRandomBytes(random, sizeof(random));
  wchar_t name[96];
  swprintf(name, 96, L"\\\\.\\pipe\\mojo.%lu.%016llx%016llx",
           ::GetCurrentProcessId(),
           static_cast<unsigned long long>(random[0]),
           static_cast<unsigned long long>(random[1]));
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists.
  base::win::ScopedHandle server(::CreateNamedPipeW(
      name,
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_REJECT_REMOTE_CLIENTS, 1,
      4096, 4096, 5000, nullptr));
  if (!server.IsValid())
    return {};
  // SECURITY_ANONYMOUS keeps the server end from impersonating the opener.
  base::win::ScopedHandle client(::CreateFileW(
      name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS | FILE_FLAG_OVERLAPPED,
      nullptr));
  if (!client.IsValid())
    return {};
  return {std::move(server), std::move(client)};
}

}  // namespace mojo::core
