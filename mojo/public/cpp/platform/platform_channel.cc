/*
 * Makes a connected pair of pipe ends in one process and carries one of them to a child.
 * CreateChannel creates the server end under a random name, opens the client end by that name and
 * confirms the connection before wrapping both; failures there end the process. For a launch, the
 * remote end's handle is listed for inheritance and its value written as signed decimal text. The
 * child turns the text back into an endpoint, where bad input gives an invalid endpoint instead of
 * ending the process.
 */
#include "mojo/public/cpp/platform/platform_channel.h"

#include <windows.h>

#include <stdint.h>

#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/immediate_crash.h"
#include "base/location.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/scoped_handle.h"

namespace mojo {

namespace {

// Ends the process with the thread's last Windows error in the message.
[[noreturn]] void FailWithLastError(const base::Location& location) {
  logging::CheckFailure::PCheck(location);
  base::ImmediateCrash();
}

std::wstring MakeLocalChannelName() {
  return kLocalChannelPipePrefix + MakeRandomPipeNamePart();
}

// Returns a valid handle or ends the process. One instance and the first-instance flag together
// make creation fail, rather than join a pipe that already has this name.
base::win::ScopedHandle CreateServerEnd(const std::wstring& name) {
  base::win::ScopedHandle server(::CreateNamedPipeW(
      name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 5000,
      nullptr));
  if (!server.IsValid()) {
    FailWithLastError(FROM_HERE);
  }
  return server;
}

// Unlike CreateServerEnd, hands a failure back, since CreateChannel reads the last error to decide
// on a second try.
base::win::ScopedHandle OpenClientEnd(const std::wstring& name) {
  // Not inheritable: only the launch that is handed this end lets its own
  // child inherit it.
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
  return base::win::ScopedHandle(::CreateFileW(
      name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
      nullptr));
}

}  // namespace

std::wstring MakeRandomPipeNamePart() {
  return std::to_wstring(::GetCurrentProcessId()) + L"." +
         std::to_wstring(base::PlatformThread::CurrentThreadId()) + L"." +
         std::to_wstring(base::RandomUint64());
}

PlatformChannel::PlatformChannel(PlatformChannelEndpoint local,
                                 PlatformChannelEndpoint remote)
    : local_(std::move(local)), remote_(std::move(remote)) {}

PlatformChannel CreateChannel() {
  std::wstring name = MakeLocalChannelName();
  base::win::ScopedHandle server = CreateServerEnd(name);
  base::win::ScopedHandle client = OpenClientEnd(name);
  // One retry, and for a busy pipe alone; other errors, or a second failure, end the process
  // below. Assigning the new server end closes the old one.
  if (!client.IsValid() && ::GetLastError() == ERROR_PIPE_BUSY) {
    // Another process holds a pipe of this name: once more, elsewhere.
    name = MakeLocalChannelName();
    server = CreateServerEnd(name);
    client = OpenClientEnd(name);
    if (client.IsValid()) {
      base::debug::DumpWithoutCrashing(
          base::Location("CreateChannel", __FILE__, __LINE__), base::Days(1));
    }
  }
  if (!client.IsValid()) {
    FailWithLastError(FROM_HERE);
  }
  // The client is already connected, so the call must say so.
  if (::ConnectNamedPipe(server.Get(), nullptr)) {
    base::ImmediateCrash();
  }
  // A return of zero is the expected outcome here, and ERROR_PIPE_CONNECTED is the one error that
  // confirms the pair is joined.
  if (::GetLastError() != ERROR_PIPE_CONNECTED) {
    FailWithLastError(FROM_HERE);
  }
  return PlatformChannel(
      PlatformChannelEndpoint(PlatformHandle::FromOwnedHandle(server)),
      PlatformChannelEndpoint(PlatformHandle::FromOwnedHandle(client)));
}

void PlatformChannel::PassRemoteEndpointOnCommandLine(
    base::ProcessLaunchOptions* options,
    base::CommandLine* command_line) {
  // The options receive the bare handle without ownership, so the remote end must stay open until
  // the launch is done. An inherited handle has the same value in the child, which is why the
  // number can be passed as text.
  const HANDLE handle = remote_.platform_handle().GetHandle();
  options->inherited_handles.push_back(handle);
  command_line->AppendSwitchUTF8(
      kHandleSwitch, HandleValueText(reinterpret_cast<uintptr_t>(handle)));
}

std::string PlatformChannel::HandleValueText(uint64_t value) {
  // Going through int32_t keeps the text within what the reader's StringToInt accepts: 0xFFFFFF00
  // becomes -256, where 4294967040 would overflow an int.
  return base::NumberToString(
      static_cast<int32_t>(static_cast<uint32_t>(value)));
}

PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromCommandLine(
    const base::CommandLine& command_line) {
  return RecoverPassedEndpointFromString(
      command_line.GetSwitchValueASCII(kHandleSwitch));
}

PlatformChannelEndpoint PlatformChannel::RecoverPassedEndpointFromString(
    std::string_view value) {
  int number = 0;
  if (value.empty() || !base::StringToInt(value, &number)) {
    return PlatformChannelEndpoint();
  }
  // Sign extension undoes the shortening: -256 becomes 0xFFFFFFFFFFFFFF00. -1 becomes all ones,
  // the value of INVALID_HANDLE_VALUE, and is refused below.
  const uint64_t handle_value =
      static_cast<uint64_t>(static_cast<int64_t>(number));
  if (!PlatformHandle::IsValidHandleValue(handle_value)) {
    return PlatformChannelEndpoint();
  }
  SystemPlatformHandle record;
  record.type = kSystemPlatformHandleTypeWindows;
  record.value = handle_value;
  return PlatformChannelEndpoint(
      PlatformHandle::FromSystemPlatformHandle(record));
}

}  // namespace mojo
