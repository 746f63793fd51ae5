// The far node of the transport tests between two processes. Arguments:
//   serve PIPE  answers frames over a transport on the named pipe PIPE
//   half PIPE   writes the first half of a frame and exits
//   bare PIPE   reads a 4-byte block size once, then echoes each block of
//               that size with one blocking read and one blocking write
// Frames it serves, by first byte: 'e' is echoed; 'o' carries an object
// envelope, which it rebuilds and uses ('o' + what happened); 'r' asks for
// an event sent back in an envelope ('r' + envelope).
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"

namespace mojo::core {
namespace {

ipcz::Ref<Transport>* g_transport;
base::WaitableEvent* g_done;

void Reply(std::string_view text) {
  (*g_transport)
      ->Transmit({reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                 {});
}

std::string UseObject(DriverObject& object) {
  if (object.type() == DriverObjectType::kSharedBuffer) {
    ipcz::Ref<SharedBufferMapping> mapping =
        static_cast<SharedBuffer&>(object).MapWhole();
    if (!mapping)
      return "unmappable";
    char* memory = static_cast<char*>(mapping->address());
    std::string seen(memory, strnlen(memory, 64));
    strcpy(memory + 64, "written by the child");
    seen.insert(0, "buffer:");
    return seen;
  }
  if (object.type() != DriverObjectType::kWrappedPlatformHandle)
    return "unexpected type";
  const HANDLE handle =
      static_cast<WrappedPlatformHandle&>(object).handle().Get();
  if (::SetEvent(handle))
    return "event set";
  DWORD written = 0;
  OVERLAPPED at_start = {};
  if (::WriteFile(handle, "written by the child", 20, &written, &at_start) &&
      written == 20) {
    return "file written";
  }
  return "unusable";
}

ipcz::IpczResult OnActivity(ipcz::IpczHandle,
                            const void* data,
                            size_t size,
                            const ipcz::IpczDriverHandle*,
                            size_t,
                            uint32_t flags,
                            const void*) {
  if (flags != 0) {
    g_done->Signal();
    return ipcz::IPCZ_RESULT_OK;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size == 0)
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  switch (bytes[0]) {
    case 'e':
      Reply({reinterpret_cast<const char*>(bytes), size});
      break;
    case 'o': {
      ipcz::Ref<DriverObject> object;
      const ipcz::IpczResult result =
          (*g_transport)->DeserializeObject({bytes + 1, size - 1}, &object);
      std::string reply(1, 'o');
      if (result == ipcz::IPCZ_RESULT_OK) {
        reply.append(UseObject(*object));
      } else {
        reply.append("refused ");
        reply.append(std::to_string(result));
      }
      Reply(reply);
      break;
    }
    case 'r': {
      ipcz::Ref<WrappedPlatformHandle> event =
          WrappedPlatformHandle::Create(base::win::ScopedHandle(
              ::CreateEventW(nullptr, TRUE, FALSE, nullptr)));
      std::vector<uint8_t> message(1 + 64);
      message[0] = 'r';
      size_t envelope_size = 64;
      if ((*g_transport)
              ->SerializeObject(*event, message.data() + 1, &envelope_size,
                                nullptr) != ipcz::IPCZ_RESULT_OK) {
        Reply("rfailed");
        break;
      }
      message.resize(1 + envelope_size);
      (*g_transport)->Transmit(message, {});
      break;
    }
    default:
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  }
  return ipcz::IPCZ_RESULT_OK;
}

int WriteHalfFrame(HANDLE pipe) {
  // A header announcing 100 bytes, and only 30 of them.
  uint8_t frame[30] = {};
  frame[8] = 24;
  frame[12] = 100;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!::WriteFile(pipe, frame, sizeof(frame), nullptr, &overlapped) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return 91;
  }
  ::GetOverlappedResult(pipe, &overlapped, &written, TRUE);
  return written == sizeof(frame) ? 0 : 91;
}

// Reads exactly `size` bytes with blocking reads; false when the pipe ends.
bool ReadAll(HANDLE pipe, void* data, DWORD size) {
  DWORD done = 0;
  while (done < size) {
    DWORD moved = 0;
    if (!::ReadFile(pipe, static_cast<uint8_t*>(data) + done, size - done,
                    &moved, nullptr) ||
        !moved) {
      return false;
    }
    done += moved;
  }
  return true;
}

// The peer of the bare round trip: the fewest calls a byte-mode pipe allows,
// one read (more only when the block arrives in pieces) and one write.
int EchoBare(HANDLE pipe) {
  uint32_t size = 0;
  if (!ReadAll(pipe, &size, 4) || size > (1u << 20))
    return 0;
  std::vector<uint8_t> block(size);
  for (;;) {
    DWORD written = 0;
    if (!ReadAll(pipe, block.data(), size) ||
        !::WriteFile(pipe, block.data(), size, &written, nullptr) ||
        written != size) {
      return 0;
    }
  }
}

int Run(const std::wstring& mode, const std::wstring& name) {
  const HANDLE pipe = ::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
      mode == L"bare" ? 0 : FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return 91;
  if (mode == L"half")
    return WriteHalfFrame(pipe);
  if (mode == L"bare")
    return EchoBare(pipe);
  if (mode != L"serve")
    return 90;
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid))
    return 91;
  base::Thread io("ipc!");
  if (!io.StartWithOptions(
          base::Thread::Options(base::MessagePumpType::kIo, 0)))
    return 91;
  SetIoTaskRunner(io.task_runner());
  base::WaitableEvent done;
  g_done = &done;
  ipcz::Ref<Transport> transport = Transport::Create(
      NodeType::kNonBroker, NodeType::kBroker, base::win::ScopedHandle(pipe),
      base::Process::Open(server_pid, PROCESS_DUP_HANDLE), false);
  g_transport = &transport;
  transport->Activate(1, &OnActivity);
  done.Wait(FROM_HERE);
  transport->Deactivate();
  io.Stop();
  return 0;
}

}  // namespace
}  // namespace mojo::core

int wmain(int argc, wchar_t** argv) {
  if (argc != 3)
    return 90;
  return mojo::core::Run(argv[1], argv[2]);
}
