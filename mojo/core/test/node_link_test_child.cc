// The far node of the node link tests between two processes. Arguments:
//   echo PIPE    joins the node of the process serving the named pipe PIPE
//                as its non-broker and sends every parcel of the route on
//                sublink 0 back, objects included, until the route closes.
//   portal PIPE  the same, but for the parcels that come over the portal
//                which the first parcel of that route brings.
//   far PIPE     first sends a few small frames with sequence numbers and
//                final lengths as far ahead as the parent accepts, then
//                echoes like "echo".
// The parent hands over the link's primary buffer in a `BrokerWelcome`
// (this program stands in for the connection handshake).
#include <windows.h>

#include <string>

#include "base/process/process.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"
#include "ipc_core/link_transport.h"
#include "ipc_core/node.h"
#include "ipc_core/node_link.h"
#include "ipc_core/node_link_memory.h"
#include "ipc_core/node_message.h"
#include "ipc_core/node_message_kind.h"
#include "ipc_core/parcel_handle.h"
#include "ipc_core/parcel_queue.h"
#include "ipc_core/remote_router_link.h"
#include "ipc_core/router.h"
#include "mojo/core/ipcz_driver/driver.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/test/node_link_child.h"

namespace mojo::core {
namespace {

using ipcz::MakeRef;
using ipcz::Ref;

// Waits for the welcome, then makes the link and binds the route.
class Welcome : public ipcz::NodeMessageListener {
 public:
  Welcome(Ref<ipcz::Node> node, Ref<ipcz::LinkTransport> transport)
      : node_(std::move(node)), transport_(std::move(transport)) {}

  bool OnBrokerWelcome(ipcz::NodeMessage& message) override {
    const ipcz::NodeName broker = message.Read<ipcz::NodeName>(8);
    const ipcz::NodeName assigned = message.Read<ipcz::NodeName>(24);
    ipcz::DriverSharedMemory memory(
        message.TakeDriverObject(message.Read<uint32_t>(48)));
    Ref<ipcz::NodeLinkMemory> link_memory = ipcz::NodeLinkMemory::Create(
        node_, ipcz::LinkSide::kB, message.ReadFeatureMask(56), memory.Map());
    if (!link_memory)
      return false;
    link_ = ipcz::NodeLink::Create(node_, ipcz::LinkSide::kB, assigned, broker,
                                   ipcz::NodeType::kBroker, 0, 0, transport_,
                                   link_memory, /*activate=*/true);
    node_->RegisterConnection(broker, {link_, link_});
    router_ = MakeRef<ipcz::Router>();
    router_->AttachOutwardLink(link_->BindSublink(
        0, link_memory->GetInitialRouterLinkState(0), ipcz::LinkType::kCentral,
        ipcz::LinkSide::kB, router_));
    ready_.Signal();
    return true;
  }

  Ref<ipcz::Router> WaitForRoute() {
    ready_.Wait(FROM_HERE);
    return router_;
  }
  // Valid once `WaitForRoute` returned.
  ipcz::NodeLink& link() { return *link_; }

 private:
  const Ref<ipcz::Node> node_;
  const Ref<ipcz::LinkTransport> transport_;
  Ref<ipcz::NodeLink> link_;
  Ref<ipcz::Router> router_;
  base::WaitableEvent ready_;
};

// Sends back what arrives, with its objects, until the far end closes.
void Echo(ipcz::Router& router) {
  std::string data(1 << 20, '\0');
  for (;;) {
    size_t num_bytes = data.size();
    ipcz::IpczHandle handles[8];
    size_t num_handles = std::size(handles);
    const ipcz::IpczResult result = router.Get(0, data.data(), &num_bytes,
                                               handles, &num_handles, nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      router.Put({reinterpret_cast<const uint8_t*>(data.data()), num_bytes},
                 {handles, num_handles});
    } else if (result == ipcz::IPCZ_RESULT_UNAVAILABLE) {
      test::WaitForParcelOrClosure(router);
    } else {
      return;
    }
  }
}

// The portal that the first parcel on `router` brings; null if it has
// none.
Ref<ipcz::Router> WaitForPortal(ipcz::Router& router) {
  for (;;) {
    ipcz::IpczHandle handle = 0;
    size_t num_handles = 1;
    size_t num_bytes = 0;
    const ipcz::IpczResult result = router.Get(
        ipcz::IPCZ_GET_PARTIAL, nullptr, &num_bytes, &handle, &num_handles,
        nullptr);
    if (result == ipcz::IPCZ_RESULT_OK) {
      Ref<ipcz::HandleObject> object = ipcz::HandleObject::TakeFromHandle(
          num_handles == 1 ? handle : ipcz::IPCZ_INVALID_HANDLE);
      if (!object || object->type() != ipcz::HandleObjectType::kPortal)
        return nullptr;
      return Ref<ipcz::Router>::Adopt(
          static_cast<ipcz::Router*>(object.release()));
    }
    if (result != ipcz::IPCZ_RESULT_UNAVAILABLE)
      return nullptr;
    base::PlatformThread::Sleep(base::Milliseconds(0));
  }
}

// What a hostile peer sends in a few frames of a few hundred bytes: two
// parcels far ahead on sublink 0, whose portals open routes on sublinks
// 100 and up, half of them with closed peers announcing a far final length,
// and closures with a far final length for the other half.
void SendFarNumbers(ipcz::NodeLink& link) {
  constexpr uint64_t kFar = ipcz::ParcelQueue::kMaxSequenceGap;
  constexpr uint64_t kPortals = 4;
  for (uint64_t group : {0, 1}) {
    ipcz::RouterTransferDescriptor descriptors[kPortals];
    for (uint64_t i = 0; i < kPortals; ++i) {
      descriptors[i].link_sublink = 100 + group * kPortals + i;
      if (group == 0) {
        descriptors[i].flags = ipcz::RouterTransferDescriptor::kPeerClosed;
        descriptors[i].peer_final_length = kFar;
      }
    }
    ipcz::NodeMessage parcel =
        test::TransferOf(kFar - group, descriptors, kPortals);
    link.Transmit(parcel);
  }
  for (uint64_t i = 0; i < kPortals; ++i) {
    ipcz::NodeMessage closure = ipcz::NodeMessage::Build(
        *ipcz::FindNodeMessageKind(ipcz::node_message_id::kRouteClosure));
    closure.Write<uint64_t>(8, 100 + kPortals + i);
    closure.Write<uint64_t>(16, kFar);
    link.Transmit(closure);
  }
}

int Run(const std::wstring& mode, const std::wstring& name) {
  if (mode != L"echo" && mode != L"portal" && mode != L"far")
    return 90;
  const HANDLE pipe =
      ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (pipe == INVALID_HANDLE_VALUE)
    return 91;
  ULONG server_pid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &server_pid))
    return 91;
  base::Thread io("ipc!");
  if (!io.StartWithOptions(
          base::Thread::Options(base::MessagePumpType::kIo, 0)))
    return 91;
  SetIoTaskRunner(io.task_runner());
  ipcz::IpczDriver* driver = GetIpczDriver();
  auto node = MakeRef<ipcz::Node>(ipcz::NodeType::kNonBroker, driver, nullptr);
  ipcz::Ref<Transport> transport = Transport::Create(
      NodeType::kNonBroker, NodeType::kBroker, base::win::ScopedHandle(pipe),
      base::Process::Open(server_pid, PROCESS_DUP_HANDLE), false);
  auto link_transport = MakeRef<ipcz::LinkTransport>(ipcz::OwnedDriverHandle(
      driver, reinterpret_cast<ipcz::IpczDriverHandle>(
                  static_cast<DriverObject*>(transport.release()))));
  auto welcome = MakeRef<Welcome>(node, link_transport);
  link_transport->set_listener(
      Ref<ipcz::NodeMessageListener>::Share(welcome.get()));
  if (link_transport->Activate() != ipcz::IPCZ_RESULT_OK)
    return 92;
  Ref<ipcz::Router> router = welcome->WaitForRoute();
  int exit_code = 0;
  if (mode == L"portal") {
    if (Ref<ipcz::Router> portal = WaitForPortal(*router)) {
      Echo(*portal);
      portal->Close();
    } else {
      exit_code = 93;
    }
  } else {
    if (mode == L"far")
      SendFarNumbers(welcome->link());
    Echo(*router);
  }
  router->Close();
  node->Close();
  io.Stop();
  return exit_code;
}

}  // namespace
}  // namespace mojo::core

int wmain(int argc, wchar_t** argv) {
  if (argc != 3)
    return 90;
  return mojo::core::Run(argv[1], argv[2]);
}
