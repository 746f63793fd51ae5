// The envelope of a serialized driver object and the travel of the Windows
// handles inside it: the sender either duplicates each handle into the
// receiver's process, or writes its own value for the receiver to take out
// of the sender's process.
#include <windows.h>

#include <string.h>

#include <string>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/win/nt_object.h"
#include "ipc_core/node_message.h"
#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/transport.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"

namespace mojo::core {

namespace {

enum class HandleTransferMode : uint8_t {
  kSenderProcessHandles = 0,
  kReceiverProcessHandles = 1,
};

struct SerializedObjectHeader {
  uint32_t header_size;
  uint32_t object_type;
  uint32_t handle_count;
  uint8_t transfer_mode;
  uint8_t zero[3];
};
static_assert(sizeof(SerializedObjectHeader) == 16);

// Handles pushed into a peer must be of a kind the peer may receive.
void CheckHandleType(HANDLE handle) {
  if (!base::FeatureList::IsEnabled(base::features::kMojoHandleTypeProtections))
    return;
  std::wstring type;
  CHECK(base::win::GetObjectTypeName(handle, &type) >= 0);
  CHECK(type == L"Section" || type == L"File" || type == L"Directory" ||
        type == L"DxgkSharedResource");
}

bool IsPlausibleHandleValue(uint64_t value) {
  return value != 0 && static_cast<uint32_t>(value) < 0xFFFFFFF4u;
}

HANDLE AsHandle(uint64_t value) {
  return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

// The target of a push: the peer, or this process when the peer is marked
// as this process.
HANDLE PeerProcessHandle(const base::Process& process) {
  return process.IsCurrent() ? ::GetCurrentProcess() : process.Handle();
}

}  // namespace

ipcz::IpczResult Transport::SerializeObject(DriverObject& object,
                                            void* data,
                                            size_t* num_bytes,
                                            size_t* num_handles) const {
  size_t object_bytes = 0;
  size_t handle_count = 0;
  if (!object.GetSerializedDimensions(this, &object_bytes, &handle_count))
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  if (handle_count > 0 && own_type_ == NodeType::kNonBroker &&
      peer_type_ == NodeType::kNonBroker &&
      !(peer_process_.IsValid() && trusted_by_peer_) &&
      !peer_process_.IsCurrent()) {
    return ipcz::IPCZ_RESULT_PERMISSION_DENIED;
  }
  const size_t capacity = num_bytes ? *num_bytes : 0;
  const size_t needed =
      sizeof(SerializedObjectHeader) + 8 * handle_count + object_bytes;
  if (num_bytes)
    *num_bytes = needed;
  if (num_handles)
    *num_handles = 0;
  if (capacity < needed || !data)
    return ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED;

  HandleTransferMode mode = HandleTransferMode::kSenderProcessHandles;
  if (peer_process_.IsValid() && push_handles_to_peer_ &&
      (own_type_ == NodeType::kBroker || trusted_by_peer_)) {
    mode = HandleTransferMode::kReceiverProcessHandles;
  }
  uint8_t* const bytes = static_cast<uint8_t*>(data);
  SerializedObjectHeader header = {};
  header.header_size = sizeof(header);
  header.object_type = static_cast<uint32_t>(object.type());
  header.handle_count = static_cast<uint32_t>(handle_count);
  header.transfer_mode = static_cast<uint8_t>(mode);
  memcpy(bytes, &header, sizeof(header));
  memset(bytes + sizeof(header), 0, 8 * handle_count);

  std::vector<base::win::ScopedHandle> handles(handle_count);
  uint8_t* const object_data = bytes + sizeof(header) + 8 * handle_count;
  if (!object.Serialize(this, {object_data, object_bytes}, handles))
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;

  ipcz::IpczResult result = ipcz::IPCZ_RESULT_OK;
  for (size_t i = 0; i < handle_count; ++i) {
    uint64_t value = 0;
    if (mode == HandleTransferMode::kReceiverProcessHandles) {
      if (check_handle_types_ && handles[i].IsValid())
        CheckHandleType(handles[i].Get());
      // The source is closed whatever the outcome.
      HANDLE duplicate = nullptr;
      if (handles[i].IsValid() &&
          ::DuplicateHandle(::GetCurrentProcess(), handles[i].Take(),
                            PeerProcessHandle(peer_process_), &duplicate, 0,
                            FALSE,
                            DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
        value = reinterpret_cast<uintptr_t>(duplicate);
      } else {
        result = ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
        continue;
      }
    } else {
      // Stays open here until the receiver takes it out of this process.
      value = reinterpret_cast<uintptr_t>(handles[i].Take());
    }
    memcpy(bytes + sizeof(header) + 8 * i, &value, 8);
  }
  return result;
}

ipcz::IpczResult Transport::DeserializeObject(
    std::span<const uint8_t> data,
    ipcz::Ref<DriverObject>* object) const {
  if (data.size() < sizeof(SerializedObjectHeader))
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  SerializedObjectHeader header;
  memcpy(&header, data.data(), sizeof(header));
  if (header.header_size < sizeof(header) || header.header_size > data.size() ||
      header.transfer_mode > 1 || header.object_type > 8) {
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  }
  switch (static_cast<DriverObjectType>(header.object_type)) {
    case DriverObjectType::kSharedBufferMapping:
    case DriverObjectType::kTrap:
    case DriverObjectType::kInvitation:
      return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
    default:
      if (header.object_type == 8)
        return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  const size_t after_header = data.size() - header.header_size;
  if (after_header / 8 < header.handle_count)
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  const auto mode = static_cast<HandleTransferMode>(header.transfer_mode);
  const uint8_t* const values = data.data() + header.header_size;
  auto value_at = [values](size_t i) {
    uint64_t value;
    memcpy(&value, values + 8 * i, 8);
    return value;
  };

  // Takes over the handle named by value i; invalid when refused.
  auto take = [&](uint64_t value) -> base::win::ScopedHandle {
    if (!IsPlausibleHandleValue(value))
      return {};
    if (mode == HandleTransferMode::kReceiverProcessHandles) {
      if (peer_type_ != NodeType::kBroker && !peer_is_trusted_ &&
          !peer_process_.IsCurrent()) {
        return {};
      }
      // A peer invited as untrusted could otherwise name any handle of this
      // process and have it taken over (and closed); its handles are only
      // ever duplicated out of its own process. The named value is left
      // alone.
      if (check_handle_types_ && !peer_process_.IsCurrent())
        return {};
      DWORD flags = 0;
      if (!::GetHandleInformation(AsHandle(value), &flags))
        return {};
      return base::win::ScopedHandle(AsHandle(value));
    }
    if (!peer_process_.IsValid())
      return {};
    HANDLE duplicate = nullptr;
    if (!::DuplicateHandle(PeerProcessHandle(peer_process_), AsHandle(value),
                           ::GetCurrentProcess(), &duplicate, 0, FALSE,
                           DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE)) {
      return {};
    }
    return base::win::ScopedHandle(duplicate);
  };

  std::vector<base::win::ScopedHandle> handles;
  handles.reserve(header.handle_count);
  for (size_t i = 0; i < header.handle_count; ++i) {
    base::win::ScopedHandle handle = take(value_at(i));
    if (!handle.IsValid()) {
      // The handles meant for us that will not be delivered are closed:
      // those taken so far close with `handles`, the rest here.
      for (size_t j = i + 1; j < header.handle_count; ++j)
        take(value_at(j)).Close();
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    }
    handles.push_back(std::move(handle));
  }

  const std::span<const uint8_t> object_data =
      data.subspan(header.header_size + 8 * size_t{header.handle_count});
  ipcz::Ref<DriverObject> built;
  switch (static_cast<DriverObjectType>(header.object_type)) {
    case DriverObjectType::kTransport:
      built = DeserializeTransport(object_data, handles, *this);
      break;
    case DriverObjectType::kSharedBuffer:
      built = DeserializeSharedBuffer(object_data, handles);
      break;
    case DriverObjectType::kWrappedPlatformHandle:
      built = DeserializeWrappedPlatformHandle(object_data, handles);
      break;
    case DriverObjectType::kDataPipe:
      built = DataPipe::Deserialize(object_data, handles);
      break;
    default:
      // Transmissible handles are not rebuilt.
      break;
  }
  // Handles not used by the object close with `handles`.
  if (!built)
    return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
  *object = std::move(built);
  return ipcz::IPCZ_RESULT_OK;
}

void Transport::CloseHandlesOfDroppedMessage(
    std::span<const uint8_t> data) const {
  ipcz::NodeMessage::VisitSerializedObjects(
      data, [this](std::span<const uint8_t> object) {
        SerializedObjectHeader header;
        if (object.size() < sizeof(header))
          return;
        memcpy(&header, object.data(), sizeof(header));
        if (header.header_size < sizeof(header) ||
            header.header_size > object.size() ||
            (object.size() - header.header_size) / 8 < header.handle_count) {
          return;
        }
        for (uint32_t i = 0; i < header.handle_count; ++i) {
          uint64_t value;
          memcpy(&value, object.data() + header.header_size + 8 * i, 8);
          if (!IsPlausibleHandleValue(value))
            continue;
          if (header.transfer_mode ==
                  static_cast<uint8_t>(
                      HandleTransferMode::kReceiverProcessHandles) &&
              !peer_process_.IsCurrent()) {
            // Already pushed into the peer: closed there.
            if (peer_process_.IsValid()) {
              ::DuplicateHandle(peer_process_.Handle(), AsHandle(value),
                                nullptr, nullptr, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE);
            }
          } else {
            // Our own value, left open for the receiver to take.
            ::CloseHandle(AsHandle(value));
          }
        }
      });
}

}  // namespace mojo::core
