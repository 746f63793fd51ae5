/*
 * Owns a system message object together with the view of its data. The writing constructors all
 * run CreateMessage, which puts a version-3 header at offset 0; the payload is then allocated
 * behind it through the buffer. SerializeHandles has to run before TakeMojoMessage, which closes
 * the system handles and drops the endpoint handles the message still holds. On receipt,
 * CreateFromMessageHandle takes over the object with its data and system handles, and
 * DeserializeAssociatedEndpointHandles turns interface ids into endpoint handles.
 */
#include "mojo/public/cpp/bindings/message.h"

#include <string.h>

#include <atomic>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/rand_util.h"
#include "base/time/time.h"
#include "base/trace_event/trace_event.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/associated_group_controller.h"

namespace mojo {

namespace {

// Adds 7 and clears the low three bits: 20 becomes 27 and then 24, while 24 becomes 31 and ends at
// 24 again.
constexpr size_t Align8(size_t n) {
  return (n + 7) & ~size_t{7};
}

// XORs one random base, fixed for the process, with an atomic counter, so values stay distinct
// across threads until the counter wraps after 2^32 calls.
uint32_t NextTraceNonce() {
  static const uint64_t base = base::RandomUint64();
  static std::atomic<uint32_t> counter{0};
  return static_cast<uint32_t>(base ^ counter.fetch_add(1));
}

// About one message in a thousand records its creation time.
int64_t SampledCreationTime() {
  if (!base::TimeTicks::IsHighResolution() || !base::ShouldSampleMetric(0.001))
    return 0;
  return base::TimeTicks::Now().since_origin().InMicroseconds();
}

// Zero entries are skipped, and clearing the list keeps a second call from closing the same
// handles again.
void CloseAll(std::vector<MojoHandle>& handles) {
  for (MojoHandle handle : handles) {
    if (handle)
      MojoClose(handle);
  }
  handles.clear();
}

}  // namespace

Message::Message() = default;

Message::Message(uint32_t name, uint32_t flags, size_t estimated_payload_size) {
  CreateMessage(name, flags, 0, 0, 0, nullptr, estimated_payload_size);
}

Message::Message(uint32_t name,
                 uint32_t flags,
                 size_t payload_size,
                 size_t payload_interface_id_count,
                 std::vector<MojoHandle>* handles,
                 size_t estimated_payload_size) {
  CreateMessage(name, flags, payload_size, payload_interface_id_count, 0,
                handles, estimated_payload_size);
}

Message::Message(uint32_t name,
                 uint32_t flags,
                 size_t payload_size,
                 size_t payload_interface_id_count,
                 uint32_t creation_flags,
                 std::vector<MojoHandle>* handles,
                 size_t estimated_payload_size) {
  CreateMessage(name, flags, payload_size, payload_interface_id_count,
                creation_flags, handles, estimated_payload_size);
}

// Appends the fixed part and its handles in one call, then allocates only the header from it,
// leaving the cursor at 56. The payload and then the id array are allocated by the caller, and at
// the sizes given here they fit without growth.
void Message::CreateMessage(uint32_t name,
                            uint32_t flags,
                            size_t payload_size,
                            size_t payload_interface_id_count,
                            uint32_t creation_flags,
                            std::vector<MojoHandle>* handles,
                            size_t estimated_payload_size) {
  const int64_t creation_time = SampledCreationTime();
  const uint32_t trace_nonce = NextTraceNonce();
  auto* category = TRACE_EVENT_CATEGORY("disabled-by-default-mojom");
  const bool traced = category->is_enabled();
  if (traced) {
    base::trace_event::TracedDictionary args;
    args.Add("name", static_cast<int64_t>(name));
    args.Add("flags", static_cast<int64_t>(flags));
    args.Add("trace_nonce", static_cast<int64_t>(trace_nonce));
    args.Add("flow_out",
             static_cast<int64_t>((uint64_t{name} << 32) | trace_nonce));
    base::trace_event::EmitTraceEvent(
        category, base::trace_event::TraceEventPhase::kBegin,
        "mojo::Message::Message", std::move(args));
  }

  const MojoOptions options = {sizeof(MojoOptions), creation_flags};
  MojoCreateMessage(&options, &handle_);

  // A payload of 20 bytes takes 24, and three interface ids take 8 + 12 = 20, padded to 24, so the
  // total is 56 + 24 + 24 = 104.
  size_t total = kMessageHeaderV3Size + Align8(payload_size);
  if (payload_interface_id_count > 0)
    total += Align8(8 + 4 * payload_interface_id_count);
  CHECK_LE(total, 0xFFFFFFF8u);
  // With no payload and an estimate of 100, the reserve is 156, padded to 160. It is only a hint:
  // a refused or oversized reservation is passed over, because the buffer can still grow later.
  if (estimated_payload_size > payload_size) {
    const uint64_t reserve =
        Align8(total + estimated_payload_size - payload_size);
    uint32_t ignored = 0;
    if (reserve <= 0xFFFFFFF8u)
      MojoReserveMessageCapacity(handle_, static_cast<uint32_t>(reserve),
                                 &ignored);
  }
  void* data = nullptr;
  uint32_t capacity = 0;
  const uint32_t num_handles =
      handles ? static_cast<uint32_t>(handles->size()) : 0;
  CHECK_EQ(MojoAppendMessageData(handle_, static_cast<uint32_t>(total),
                                 handles ? handles->data() : nullptr,
                                 num_handles, nullptr, &data, &capacity),
           MOJO_RESULT_OK);
  if (handles)
    handles->clear();  // the message object owns them now
  // The cursor starts at 0 although `total` bytes are committed, so allocations up to `total` hand
  // out bytes the message object already has.
  buffer_ = MessageBuffer(handle_, total, data, capacity);
  memset(data, 0, capacity);

  const size_t header_offset =
      AllocateInMessageBuffer(buffer_, kMessageHeaderV3Size);
  DCHECK_EQ(header_offset, 0u);
  // Growing the buffer may move the header, so this pointer must not be kept across a later
  // allocation.
  MessageHeader* header = mutable_header();
  header->num_bytes = kMessageHeaderV3Size;
  header->version = 3;
  header->name = name;
  header->flags = flags;
  header->trace_nonce = trace_nonce;
  // The payload starts right after the header.
  header->payload = kMessageHeaderV3Size - offsetof(MessageHeader, payload);
  header->creation_time_us = creation_time;
  serialized_ = true;
  if (traced) {
    base::trace_event::EmitTraceEvent(category,
                                      base::trace_event::TraceEventPhase::kEnd,
                                      "mojo::Message::Message");
  }
}

// The source is left without handles, so its destructor has nothing to close or destroy.
Message::Message(Message&& other) noexcept
    : handle_(std::exchange(other.handle_, 0)),
      buffer_(std::move(other.buffer_)),
      handles_(std::move(other.handles_)),
      associated_endpoint_handles_(
          std::move(other.associated_endpoint_handles_)),
      receiver_connection_group_(
          std::exchange(other.receiver_connection_group_, nullptr)),
      serialized_(std::exchange(other.serialized_, false)),
      interface_name_(std::exchange(other.interface_name_, nullptr)) {
  other.handles_.clear();
  other.associated_endpoint_handles_.clear();
}

Message& Message::operator=(Message&& other) noexcept {
  if (this != &other) {
    Reset();
    handle_ = std::exchange(other.handle_, 0);
    buffer_ = std::move(other.buffer_);
    handles_ = std::move(other.handles_);
    other.handles_.clear();
    associated_endpoint_handles_ =
        std::move(other.associated_endpoint_handles_);
    other.associated_endpoint_handles_.clear();
    receiver_connection_group_ =
        std::exchange(other.receiver_connection_group_, nullptr);
    serialized_ = std::exchange(other.serialized_, false);
    interface_name_ = std::exchange(other.interface_name_, nullptr);
  }
  return *this;
}

Message::~Message() {
  receiver_connection_group_ = nullptr;
  associated_endpoint_handles_.clear();
  CloseAll(handles_);
  if (handle_)
    MojoDestroyMessage(std::exchange(handle_, 0));
}

// Also drops the buffer view, which would otherwise point into the destroyed message object.
void Message::Reset() {
  receiver_connection_group_ = nullptr;
  associated_endpoint_handles_.clear();
  CloseAll(handles_);
  if (handle_)
    MojoDestroyMessage(std::exchange(handle_, 0));
  buffer_ = MessageBuffer();
  serialized_ = false;
  interface_name_ = nullptr;
}

Message Message::CreateFromMessageHandle(MojoMessageHandle* handle) {
  uintptr_t context = 0;
  // Every message of this system carries only serialized data (answer 5).
  MojoGetMessageContext(*handle, nullptr, &context);
  void* data = nullptr;
  uint32_t num_bytes = 0;
  uint32_t num_handles = 0;
  std::vector<MojoHandle> handles;
  // This call offers no room for handles. Success means there are none; the exhausted answer
  // reports their count, and a second call fetches them into a list of that size.
  MojoResult result = MojoGetMessageData(*handle, nullptr, &data, &num_bytes,
                                         nullptr, &num_handles);
  if (result == MOJO_RESULT_RESOURCE_EXHAUSTED) {
    handles.resize(num_handles);
    result = MojoGetMessageData(*handle, nullptr, &data, &num_bytes,
                                handles.data(), &num_handles);
    // Only what the core filled in is ours.
    handles.resize(result == MOJO_RESULT_OK ? num_handles : 0);
  }
  if (result != MOJO_RESULT_OK) {
    CloseAll(handles);
    return Message();
  }
  Message message;
  message.handle_ = std::exchange(*handle, 0);
  message.buffer_ = MessageBuffer(data, num_bytes);
  message.handles_ = std::move(handles);
  message.serialized_ = true;
  return message;
}

const uint8_t* Message::payload() const {
  if (!data())
    return nullptr;
  // Versions 0 and 1 have no payload pointer; their payload directly follows the header.
  if (version() < 2)
    return data() + header()->num_bytes;
  if (!header()->payload)
    return nullptr;
  // The stored value counts from its own field: CreateMessage writes 24 into the field at offset
  // 32, so the payload begins at byte 56.
  return data() + offsetof(MessageHeader, payload) + header()->payload;
}

uint32_t Message::payload_num_bytes() const {
  const uint8_t* start = payload();
  if (!start)
    return 0;
  if (version() < 2)
    return static_cast<uint32_t>(data_num_bytes() - header()->num_bytes);
  // The payload ends where the id array begins, or else at the end of the data, so padding counts:
  // 20 bytes written through the buffer are reported as 24.
  const uint8_t* end =
      header()->payload_interface_ids
          ? data() + offsetof(MessageHeader, payload_interface_ids) +
                header()->payload_interface_ids
          : data() + data_num_bytes();
  return static_cast<uint32_t>(end - start);
}

uint32_t Message::payload_num_interface_ids() const {
  const uint32_t* ids = payload_interface_ids();
  // The element count is the second half of the array header, directly before the first id.
  return ids ? ids[-1] : 0;
}

const uint32_t* Message::payload_interface_ids() const {
  if (!data() || version() < 2 || !header()->payload_interface_ids)
    return nullptr;
  // The array header {num_bytes, num_elements} precedes the ids.
  return reinterpret_cast<const uint32_t*>(
      data() + offsetof(MessageHeader, payload_interface_ids) +
      header()->payload_interface_ids + 8);
}

// With system handles alone, they are attached in place. With endpoint handles, the message is
// rebuilt at its full size in a new object, which takes the system handles, and the id array goes
// behind the payload.
void Message::SerializeHandles(AssociatedGroupController* group_controller) {
  if (handles_.empty() && associated_endpoint_handles_.empty())
    return;
  if (associated_endpoint_handles_.empty()) {
    CHECK(buffer_.AttachHandles(&handles_));
    return;
  }
  const size_t n = associated_endpoint_handles_.size();
  // Keeps the array's byte count within 32 bits: the largest n allowed, 0x3FFFFFFD, gives 8 + 4 *
  // n = 0xFFFFFFFC, and one more would wrap to 0.
  CHECK_LT(n, 0x3FFFFFFEu);
  const uint32_t size = payload_num_bytes();
  Message rebuilt(name(), flags(), size, n, 0, &handles_, 0);
  // The constructor leaves both ids zero and draws a new nonce, so these are carried over; keeping
  // the nonce keeps GetTraceId unchanged.
  rebuilt.mutable_header()->interface_id = interface_id();
  rebuilt.mutable_header()->trace_nonce = trace_nonce();
  if (version() != 0)
    rebuilt.mutable_header()->request_id = header()->request_id;
  rebuilt.receiver_connection_group_ = receiver_connection_group_;
  // Moved across first, because the assignment to `*this` below resets this message and would drop
  // them.
  rebuilt.associated_endpoint_handles_ =
      std::move(associated_endpoint_handles_);
  associated_endpoint_handles_.clear();
  // The copy must come before the assignment, which destroys the object that payload() points
  // into.
  const size_t payload_offset = AllocateInMessageBuffer(rebuilt.buffer_, size);
  if (size)
    memcpy(rebuilt.buffer_.data() + payload_offset, payload(), size);
  *this = std::move(rebuilt);

  // With three ids behind a 24-byte payload, the array lands at 80 and its byte count is 20. The
  // pointer field at offset 40 then holds 80 - 40 = 40, and the ids start at 88.
  const size_t array = AllocateInMessageBuffer(buffer_, 8 + 4 * n);
  buffer_.Write<uint32_t>(array, static_cast<uint32_t>(8 + 4 * n));
  buffer_.Write<uint32_t>(array + 4, static_cast<uint32_t>(n));
  buffer_.WritePointer(offsetof(MessageHeader, payload_interface_ids), array);
  for (size_t i = 0; i < n; ++i) {
    const InterfaceId id = group_controller->AssociateEndpoint(
        std::move(associated_endpoint_handles_[i]));
    buffer_.Write<uint32_t>(array + 8 + 4 * i, id);
  }
  associated_endpoint_handles_.clear();
}

MojoMessageHandle Message::TakeMojoMessage() {
  // Sealing needs the buffer's link to the object, so it comes first; zeroing handle_ then keeps
  // Reset from destroying what is returned.
  buffer_.Seal();
  const MojoMessageHandle handle = std::exchange(handle_, 0);
  Reset();
  return handle;
}

bool Message::DeserializeAssociatedEndpointHandles(
    AssociatedGroupController* group_controller) {
  if (!serialized_)
    return true;
  associated_endpoint_handles_.clear();
  const uint32_t n = payload_num_interface_ids();
  if (n == 0)
    return true;
  auto* ids = const_cast<uint32_t*>(payload_interface_ids());
  bool result = true;
  associated_endpoint_handles_.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ScopedInterfaceEndpointHandle handle =
        group_controller->CreateLocalEndpointHandle(ids[i]);
    // An invalid id is no failure, but a valid id without a valid handle is. The loop still goes
    // on, so each id gets its entry, in order, and is struck out.
    if (IsValidInterfaceId(ids[i]) && !handle.IsValid())
      result = false;
    associated_endpoint_handles_.push_back(std::move(handle));
    // Claimed once only.
    ids[i] = kInvalidInterfaceId;
  }
  return result;
}

void Message::SerializeIfNecessary() {
  // A failed precondition means the message is already serialized, and it stays as it is.
  if (MojoSerializeMessage(handle_, nullptr) ==
      MOJO_RESULT_FAILED_PRECONDITION) {
    return;
  }
  // Emptied before Reset, which would otherwise destroy the object about to be read again.
  MojoMessageHandle handle = std::exchange(handle_, 0);
  Reset();
  *this = CreateFromMessageHandle(&handle);
  // Still set only if the data could not be taken; this message is then empty.
  if (handle)
    MojoDestroyMessage(handle);
}

void Message::NotifyBadMessage(std::string_view error) {
  MojoNotifyBadMessage(handle_, error.data(),
                       static_cast<uint32_t>(error.size()), nullptr);
}

}  // namespace mojo
