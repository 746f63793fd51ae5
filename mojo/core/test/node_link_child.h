// The parent side of a node link to node_link_test_child.exe: starts the
// child on a new named pipe, makes the link (this node the broker, side A)
// with a route on sublink 0, and hands the child the link's primary buffer
// in a `BrokerWelcome`, standing in for the connection handshake.
#ifndef MOJO_CORE_TEST_NODE_LINK_CHILD_H_
#define MOJO_CORE_TEST_NODE_LINK_CHILD_H_

#include <windows.h>

#include <string.h>

#include <span>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/process/process.h"
#include "base/synchronization/waitable_event.h"
#include "base/test/transient_start.h"
#include "base/win/scoped_handle.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "ipc_core/router_transfer_descriptor.h"
#include "mojo/core/ipcz_driver/transport.h"

namespace mojo::core::test {

// Blocks until `router` has an inbound parcel or its peer is closed. A
// waiter that polls instead competes for the cores with everything else
// that runs; under load each hop then waits for a time slice.
inline void WaitForParcelOrClosure(ipcz::Router& router) {
  // The event lives on this stack frame and reaches the handler as the trap's context, because a
  // lambda that converts to a plain function pointer cannot capture it.
  base::WaitableEvent event;
  // The threshold is 0 parcels and the flag asks for more than that, so a single queued parcel is
  // enough to fire the trap.
  const ipcz::TrapConditions conditions = {
      sizeof(conditions),
      ipcz::IPCZ_TRAP_ABOVE_MIN_LOCAL_PARCELS | ipcz::IPCZ_TRAP_PEER_CLOSED, 0,
      0};
  auto handler = [](const ipcz::TrapEvent* event) {
    reinterpret_cast<base::WaitableEvent*>(event->context)->Signal();
  };
  // Only a trap that was installed will signal the event. On any other result, such as a condition
  // that already holds, waiting could last forever, so the function returns and the caller asks
  // the router again.
  if (router.InstallTrap(conditions, handler,
                         reinterpret_cast<uint64_t>(&event), nullptr,
                         nullptr) == ipcz::IPCZ_RESULT_OK) {
    event.Wait(FROM_HERE);
  }
}

// A parcel on sublink 0 that carries `descriptors` for `portals` portals.
inline ipcz::NodeMessage TransferOf(
    uint64_t sequence_number,
    std::span<const ipcz::RouterTransferDescriptor> descriptors,
    size_t portals) {
  ipcz::NodeMessage message = ipcz::NodeMessage::Build(
      *ipcz::FindNodeMessageKind(ipcz::node_message_id::kParcelTransfer));
  message.Write<uint64_t>(16, sequence_number);
  message.Write<uint32_t>(28, 1);
  // The portal count and the descriptor count are independent, so a test can build a parcel in
  // which they disagree.
  if (portals) {
    const std::vector<uint32_t> types(portals, 0);
    // The message refers to an array by its offset, which goes into a fixed field. For 3 portals
    // this allocates 3 elements of 4 bytes, and the copy below fills 12 bytes.
    const uint32_t offset = *message.AllocateArray(4, types.size());
    message.Write<uint32_t>(52, offset);
    memcpy(message.MutableArrayData(offset), types.data(), types.size() * 4);
  }
  if (!descriptors.empty()) {
    const uint32_t offset = *message.AllocateArray(
        sizeof(ipcz::RouterTransferDescriptor), descriptors.size());
    message.Write<uint32_t>(56, offset);
    memcpy(message.MutableArrayData(offset), descriptors.data(),
           descriptors.size_bytes());
  }
  return message;
}

// What the parent holds of a started child. `router` is the parent's end of the route on sublink
// 0. In "echo" mode the child runs until that route closes, so closing `router` is what lets it
// exit.
struct NodeLinkChild {
  base::Process process;
  ipcz::NodeName name;
  ipcz::Ref<ipcz::NodeLink> link;
  ipcz::Ref<ipcz::Router> router;
};

// `mode` is the child's first argument (see node_link_test_child.cc).
inline NodeLinkChild StartNodeLinkChild(ipcz::IpczDriver* driver,
                                        const ipcz::Ref<ipcz::Node>& broker,
                                        const wchar_t* mode = L"echo") {
  static int serial = 0;
  // The process id keeps test processes that run side by side apart, and the serial keeps the
  // children of one process apart: the second child of process 1234 gets a name ending in
  // "1234.2".
  const std::wstring pipe = L"\\\\.\\pipe\\node_link_child." +
                            std::to_wstring(::GetCurrentProcessId()) + L"." +
                            std::to_wstring(++serial);
  // The pipe must exist before the child starts, because the child opens it once and exits with 91
  // if that fails. One instance is allowed, so a second client cannot join.
  base::win::ScopedHandle server(::CreateNamedPipeW(
      pipe.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
      nullptr));
  CHECK(server.IsValid());
  wchar_t exe[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe);
  // The child program is looked for next to the running test: the last backslash is kept and the
  // file name after it replaced. Without a backslash `npos + 1` wraps to 0 and the prefix is
  // empty.
  path = path.substr(0, path.find_last_of(L'\\') + 1) +
         L"node_link_test_child.exe";
  std::wstring command =
      L"\"" + path + L"\" " + mode + L" " + pipe;
  // `CreateProcessW` may write into the command line it is given, so the messages use a copy.
  const std::wstring shown = command;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  CHECK(transient_start::StartWithRetry(
      L"node_link_child", shown.c_str(),
      [&] {
        return ::CreateProcessW(nullptr, command.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &info);
      }))
      << "cannot start " << shown << ": error " << ::GetLastError();
  ::CloseHandle(info.hThread);
  NodeLinkChild child;
  child.process = base::Process(info.hProcess);
  OVERLAPPED connect = {};
  connect.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // An overlapped connect returns false even when all is well. `ERROR_IO_PENDING` means that the
  // child has yet to open the pipe, so wait for it; if it was quicker than this call the error is
  // `ERROR_PIPE_CONNECTED` and there is nothing to wait for.
  if (!::ConnectNamedPipe(server.Get(), &connect) &&
      ::GetLastError() == ERROR_IO_PENDING) {
    DWORD ignored = 0;
    ::GetOverlappedResult(server.Get(), &connect, &ignored, TRUE);
  }
  ::CloseHandle(connect.hEvent);

  ipcz::Ref<Transport> transport =
      Transport::Create(NodeType::kBroker, NodeType::kNonBroker,
                        std::move(server), child.process.Duplicate(), false);
  // `release` gives up the reference without dropping it, and the `OwnedDriverHandle` takes it
  // over.
  auto link_transport =
      ipcz::MakeRef<ipcz::LinkTransport>(ipcz::OwnedDriverHandle(
          driver, reinterpret_cast<ipcz::IpczDriverHandle>(
                      static_cast<DriverObject*>(transport.release()))));
  ipcz::NodeLinkMemory::PrimaryBuffer primary =
      ipcz::NodeLinkMemory::AllocateMemory(driver);
  CHECK(primary.mapping.is_valid());
  // Both sides must work on the same memory: the clone goes to the child in the welcome, while
  // this side's mapping moves into `memory`.
  ipcz::DriverSharedMemory for_child = primary.memory.Clone();
  ipcz::Ref<ipcz::NodeLinkMemory> memory = ipcz::NodeLinkMemory::Create(
      broker, ipcz::LinkSide::kA, 0, std::move(primary.mapping));
  child.name = broker->MakeRandomName();
  // The link stays inactive until the route on sublink 0 is bound at the end.
  child.link = ipcz::NodeLink::Create(
      broker, ipcz::LinkSide::kA, broker->GetAssignedName(), child.name,
      ipcz::NodeType::kNonBroker, 0, 0, link_transport, memory,
      /*activate=*/false);
  CHECK(broker->RegisterConnection(child.name, {child.link, {}}));

  ipcz::NodeMessage welcome = ipcz::NodeMessage::Build(
      *ipcz::FindNodeMessageKind(ipcz::node_message_id::kBrokerWelcome));
  // `Welcome::OnBrokerWelcome` in the child reads these same offsets: 8 for the broker's name, 24
  // for its own, 48 for the buffer and 56 for the features. Change both sides together.
  welcome.Write<ipcz::NodeName>(8, broker->GetAssignedName());
  welcome.Write<ipcz::NodeName>(24, child.name);
  welcome.Write<uint32_t>(44, 1);
  // The field holds the index of the attached object, which the child passes to
  // `TakeDriverObject`.
  welcome.Write<uint32_t>(48,
                          welcome.AppendDriverObject(for_child.TakeMemory()));
  welcome.Write<uint32_t>(56, welcome.WriteFeatureMask(0));
  CHECK(link_transport->Transmit(welcome) == ipcz::IPCZ_RESULT_OK);

  child.router = ipcz::MakeRef<ipcz::Router>();
  // The child binds the same sublink with the same initial state as side B; the two ends must
  // agree on number and state and differ in side.
  child.router->AttachOutwardLink(child.link->BindSublink(
      0, memory->GetInitialRouterLinkState(0), ipcz::LinkType::kCentral,
      ipcz::LinkSide::kA, child.router));
  // Activation comes last, since the child may send as soon as it has the welcome, as it does in
  // "far" mode, and its parcels need a router on sublink 0.
  child.link->Activate();
  return child;
}

}  // namespace mojo::core::test

#endif  // MOJO_CORE_TEST_NODE_LINK_CHILD_H_
