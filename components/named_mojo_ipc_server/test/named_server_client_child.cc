// The callers of the named server tests.
//   named_server_client_child.exe peer NAME [EVENT]: connects to the server
//     NAME (after signalling the event EVENT once its pipe end is open, when
//     given), joins a PeerConnection, sends "hello" and expects "server got:
//     hello". Exit 0 on that reply, 2 when no connection, 3 when the server
//     closed the pipe without a reply.
//   named_server_client_child.exe invite NAME: the same, accepting an
//     invitation instead.
//   named_server_client_child.exe garbage NAME SEED COUNT: connects COUNT
//     times, each time writing a seeded damage of a genuine connection start
//     in its place and closing. Exit 0 once all were written.
#include <windows.h>

#include <stdint.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/platform/test/raw_message.h"
#include "mojo/public/cpp/system/invitation.h"

namespace {

mojo::PlatformChannelEndpoint Dial(const std::wstring& name) {
  mojo::NamedChannelOptions options;
  options.server_name = name;
  return mojo::ConnectToNamedServer(options);
}

int Converse(mojo::MojoHandle pipe) {
  if (!pipe) {
    return 2;
  }
  if (!mojo::test::WriteText(pipe, "hello")) {
    return 3;
  }
  const std::optional<std::string> reply = mojo::test::ReadText(pipe);
  mojo::MojoClose(pipe);
  if (!reply) {
    return 3;
  }
  return *reply == "server got: hello" ? 0 : 4;
}

bool WriteAll(HANDLE pipe, const std::vector<uint8_t>& bytes) {
  OVERLAPPED write = {};
  write.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  bool ok = ::WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()),
                        nullptr, &write) ||
            ::GetLastError() == ERROR_IO_PENDING;
  ok = ok && ::GetOverlappedResult(pipe, &write, &written, TRUE);
  ::CloseHandle(write.hEvent);
  return ok;
}

// What a genuine client writes first: its side of a PeerConnection over a
// channel of our own, read from the other end.
std::vector<uint8_t> GenuineStart() {
  mojo::PlatformChannel channel = mojo::CreateChannel();
  mojo::PeerConnection connection;
  const HANDLE reader = channel.remote_endpoint().platform_handle().GetHandle();
  const mojo::MojoHandle pipe = connection.Connect(channel.TakeLocalEndpoint());
  std::vector<uint8_t> bytes(4096);
  OVERLAPPED read = {};
  read.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD count = 0;
  if (!::ReadFile(reader, bytes.data(), static_cast<DWORD>(bytes.size()),
                  nullptr, &read) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    count = 0;
  } else if (!::GetOverlappedResult(reader, &read, &count, TRUE)) {
    count = 0;
  }
  ::CloseHandle(read.hEvent);
  bytes.resize(count);
  mojo::MojoClose(pipe);
  return bytes;
}

std::vector<uint8_t> Damage(const std::vector<uint8_t>& genuine,
                            std::mt19937& random) {
  std::vector<uint8_t> bytes = genuine;
  switch (random() % 4) {
    case 0:  // some bytes changed
      for (int i = 0, n = 1 + random() % 8; i < n && !bytes.empty(); ++i) {
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      }
      break;
    case 1:  // cut short
      bytes.resize(bytes.empty() ? 0 : random() % bytes.size());
      break;
    case 2:  // grown with noise
      for (int i = 0, n = 1 + random() % 64; i < n; ++i) {
        bytes.push_back(static_cast<uint8_t>(random()));
      }
      break;
    default:  // noise alone
      bytes.resize(1 + random() % 256);
      for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(random());
      }
      break;
  }
  if (bytes.empty()) {
    bytes.push_back(0);
  }
  return bytes;
}

int Garbage(const std::wstring& name, uint32_t seed, int count) {
  const std::vector<uint8_t> genuine = GenuineStart();
  if (genuine.empty()) {
    return 5;
  }
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    // As the real dialers do, a connection that failed is tried again: the
    // server makes its next instance only after taking the last caller.
    mojo::PlatformChannelEndpoint endpoint;
    for (int attempt = 0; attempt < 100 && !endpoint.is_valid(); ++attempt) {
      endpoint = Dial(name);
      if (!endpoint.is_valid()) {
        ::Sleep(10);
      }
    }
    if (!endpoint.is_valid()) {
      return 2;
    }
    if (!WriteAll(endpoint.platform_handle().GetHandle(),
                  Damage(genuine, random))) {
      return 6;
    }
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    return 90;
  }
  const std::wstring mode = argv[1];
  const std::wstring name = argv[2];
  mojo::test::InitIpcForTesting();
  int exit_code = 92;
  {
    if (mode == L"peer") {
      mojo::PlatformChannelEndpoint endpoint = Dial(name);
      if (argc > 3) {
        HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
        if (event) {
          ::SetEvent(event);
        }
      }
      mojo::PeerConnection connection;
      exit_code = endpoint.is_valid()
                      ? Converse(connection.Connect(std::move(endpoint)))
                      : 2;
    } else if (mode == L"invite") {
      mojo::PlatformChannelEndpoint endpoint = Dial(name);
      exit_code = endpoint.is_valid()
                      ? Converse(mojo::AcceptInvitation(std::move(endpoint)))
                      : 2;
    } else if (mode == L"garbage" && argc == 5) {
      exit_code =
          Garbage(name, static_cast<uint32_t>(_wtoi(argv[3])), _wtoi(argv[4]));
    }
  }
  // The node's links close with the process.
  ::ExitProcess(exit_code);
}
