/*
 * Fills one constant table with the functions of the system API and hands out its address. A call
 * enters through a slot, which checks its arguments, finds the object a handle stands for and
 * passes the work on to it. Message slots work on a CoreMessage; data pipes, traps, shared
 * buffers, wrapped handles and invitations are driver objects, looked up by handle and checked for
 * their type before any cast. Message pipes have no driver object, so their handles go on to ipcz
 * or CoreMessage. The functions keep no state of their own: views made by MapBuffer are held in
 * the shared MappingRegistry until UnmapBuffer takes them out.
 */
#include "mojo/core/system_thunks.h"

#include <string.h>

#include <memory>

#include "base/check.h"
#include "base/check_op.h"
#include "base/immediate_crash.h"
#include "base/time/time.h"
#include "mojo/core/core_ipcz.h"
#include "mojo/core/core_message.h"
#include "mojo/core/ipcz_driver/data_pipe.h"
#include "mojo/core/ipcz_driver/invitation.h"
#include "mojo/core/ipcz_driver/mojo_trap.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/wrapped_platform_handle.h"
#include "mojo/core/mapping_registry.h"

namespace mojo::core {

namespace {

// Gives a plain pointer that owns nothing. WriteMessage and DestroyMessage are the two slots that
// put it under an owner or delete it; the others leave the message with the caller.
CoreMessage* M(MojoMessageHandle message) {
  return CoreMessage::FromHandle(message);
}

// Peeking leaves the handle open and takes no ownership, so the pointer must not be kept past the
// call. The type test has to come before the cast, since a handle of another kind of driver object
// also gives a non-null object.
MojoTrap* AsTrap(MojoHandle handle) {
  DriverObject* object = PeekDriverObject(handle);
  return object && object->type() == DriverObjectType::kTrap
             ? static_cast<MojoTrap*>(object)
             : nullptr;
}

// Null options count as long enough, because they mean defaults. The minimum of 8 covers the size
// and flags words of OptionsHeader, so a record that passes can have its flags read; a size word
// of 4 is refused.
bool OptionsTooShort(O options, uint32_t minimum = 8) {
  return options && static_cast<const OptionsHeader*>(options)->struct_size <
                        minimum;
}

// Both ends of a data pipe are the same driver object type, so the kind is compared as well. A
// consumer handle given to a producer slot therefore yields null, just as a trap or an unknown
// handle does.
DataPipe* AsDataPipe(MojoHandle handle, DataPipe::Kind kind) {
  DriverObject* object = PeekDriverObject(handle);
  if (!object || object->type() != DriverObjectType::kDataPipe)
    return nullptr;
  auto* pipe = static_cast<DataPipe*>(object);
  return pipe->kind() == kind ? pipe : nullptr;
}

SharedBuffer* AsSharedBuffer(MojoHandle handle) {
  DriverObject* object = PeekDriverObject(handle);
  return object && object->type() == DriverObjectType::kSharedBuffer
             ? static_cast<SharedBuffer*>(object)
             : nullptr;
}

// No handle for a short record, a kind other than a Windows handle, 0 and
// the pseudo-handles (compared on their low 32 bits).
base::win::ScopedHandle HandleFromRecord(const PlatformHandleRecord& record) {
  // The limit 0xFFFFFFF4 is -12 as a signed 32-bit number, so the low halves of -12 up to -1 are
  // refused. Comparing only the low half catches these values whether they were sign-extended to
  // 64 bits or not.
  const uint32_t low = static_cast<uint32_t>(record.value);
  if (record.size < sizeof(PlatformHandleRecord) ||
      record.kind != kPlatformHandleKindWindows || record.value == 0 ||
      low >= 0xFFFFFFF4u) {
    return base::win::ScopedHandle();
  }
  // From here the ScopedHandle owns the caller's handle and closes it when dropped, so this must
  // be reached only once the caller is meant to lose it.
  return base::win::ScopedHandle(reinterpret_cast<HANDLE>(record.value));
}

// Moves the handle out into a record for the caller. Take gives up ownership; without it the
// ScopedHandle would close the handle on return and the record would hold a dead value. An invalid
// handle is written as kind 0 and value 0, which HandleFromRecord reads back as no handle.
void WriteRecord(base::win::ScopedHandle handle, PlatformHandleRecord* record) {
  record->size = sizeof(PlatformHandleRecord);
  if (handle.IsValid()) {
    record->kind = kPlatformHandleKindWindows;
    record->value = reinterpret_cast<uintptr_t>(handle.Take());
  } else {
    record->kind = 0;
    record->value = 0;
  }
}

DataPipe* AsProducer(MojoHandle handle) {
  return AsDataPipe(handle, DataPipe::Kind::kProducer);
}

DataPipe* AsConsumer(MojoHandle handle) {
  return AsDataPipe(handle, DataPipe::Kind::kConsumer);
}

// Holds the place of slot 1, so that the slots after it keep their offsets. Calling it ends the
// process.
void Reserved1() {
  base::ImmediateCrash();
}

// Microseconds since the Windows epoch, taken from the wall clock, so the value can jump when the
// system time is changed.
int64_t GetTimeNow() {
  return base::Time::Now().ToDeltaSinceWindowsEpoch().InMicroseconds();
}

MojoResult Close(MojoHandle handle) {
  if (!handle)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // The ipcz result is returned without translation, here and in QuerySignals, so the two sets of
  // result codes have to agree in their numbers.
  return Ipcz().Close(handle, 0, nullptr);
}

// Two kinds of handle have signals. A data-pipe end computes its own; a handle without a driver
// object is taken for a portal, and its signals are built from the ipcz status. The state is left
// unwritten when the portal query fails.
MojoResult QuerySignals(MojoHandle handle, SignalsState* state) {
  if (!handle || !state)
    return MOJO_RESULT_INVALID_ARGUMENT;
  if (DriverObject* object = PeekDriverObject(handle)) {
    // Of the driver objects only data-pipe ends have signals.
    if (object->type() != DriverObjectType::kDataPipe)
      return MOJO_RESULT_INVALID_ARGUMENT;
    // Pending updates from the other end are taken in first, so that the signals reflect what the
    // peer has already done.
    auto* pipe = static_cast<DataPipe*>(object);
    pipe->FlushUpdatesFromPeer();
    return pipe->GetSignals(state) ? MOJO_RESULT_OK
                                   : MOJO_RESULT_INVALID_ARGUMENT;
  }
  // The size word must be set before the call, as ipcz uses it to tell which version of the struct
  // it was given.
  ipcz::PortalStatus status = {sizeof(status)};
  const ipcz::IpczResult result =
      Ipcz().QueryStatus(handle, 0, nullptr, &status);
  if (result != ipcz::IPCZ_RESULT_OK)
    return result;
  const bool peer_closed = status.flags & ipcz::IPCZ_PORTAL_STATUS_PEER_CLOSED;
  const bool dead = status.flags & ipcz::IPCZ_PORTAL_STATUS_DEAD;
  // With the peer open, 54 is writable 2, peer closed 4, peer remote 16 and quota exceeded 32.
  // Once the peer is closed, writable and remote can no longer come, which leaves 4 + 32 = 36.
  // Readable is added until the portal is dead, so an open pipe gives 55 and a closed one with
  // messages still waiting gives 37.
  state->satisfiable_signals =
      (peer_closed ? 36u : 54u) | (dead ? 0u : MOJO_SIGNAL_READABLE);
  // Writable and peer closed exclude each other here. An open pipe with a waiting parcel gives 2 +
  // 1 = 3, and one whose peer has closed gives 4 + 1 = 5 until the last parcel is read.
  state->satisfied_signals =
      (peer_closed ? MOJO_SIGNAL_PEER_CLOSED : MOJO_SIGNAL_WRITABLE) |
      (status.num_local_parcels ? MOJO_SIGNAL_READABLE : 0u);
  return MOJO_RESULT_OK;
}

MojoResult CreateMessagePipe(O, MojoHandle* a, MojoHandle* b) {
  if (!a || !b)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return Ipcz().OpenPortals(GetIpczNode(), 0, nullptr, a, b);
}

MojoResult WriteMessage(MojoHandle pipe, MojoMessageHandle message, O) {
  // The message passes into a unique_ptr before the pipe is looked at, so it is consumed even when
  // the write is refused. Callers must not destroy or reuse it after a failure.
  return CoreMessage::Write(pipe, std::unique_ptr<CoreMessage>(M(message)));
}

MojoResult ReadMessage(MojoHandle pipe, O, MojoMessageHandle* message) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return CoreMessage::Read(pipe, message);
}

// Uses up both handles whether or not the merge works, except when one of them is 0: then nothing
// is touched and the other handle stays open.
MojoResult FuseMessagePipes(MojoHandle a, MojoHandle b, O) {
  if (!a || !b)
    return MOJO_RESULT_INVALID_ARGUMENT;
  if (Ipcz().MergePortals(a, b, 0, nullptr) == ipcz::IPCZ_RESULT_OK)
    return MOJO_RESULT_OK;
  // A failed merge leaves both portals with the caller, so they are closed here to keep the rule
  // that fusing consumes its handles. Whatever the cause, the caller sees the same failure code.
  Ipcz().Close(a, 0, nullptr);
  Ipcz().Close(b, 0, nullptr);
  return MOJO_RESULT_FAILED_PRECONDITION;
}

// The new message has no owner on this side of the API. It lives until the caller passes its
// handle to DestroyMessage or WriteMessage.
MojoResult CreateMessage(O, MojoMessageHandle* message) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  *message = (new CoreMessage())->handle();
  return MOJO_RESULT_OK;
}

MojoResult DestroyMessage(MojoMessageHandle message) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  delete M(message);
  return MOJO_RESULT_OK;
}

MojoResult SerializeMessage(MojoMessageHandle message, O) {
  return message ? M(message)->Serialize() : MOJO_RESULT_INVALID_ARGUMENT;
}

// Null options are read as flags 0. The output pointers are passed on as they came, so the checks
// on them belong to AppendData.
MojoResult AppendMessageData(MojoMessageHandle message,
                             uint32_t additional,
                             const MojoHandle* handles,
                             uint32_t num_handles,
                             O options,
                             void** buffer,
                             uint32_t* buffer_size) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->AppendData(additional, handles, num_handles,
                                OptionsFlags(options), buffer, buffer_size);
}

MojoResult GetMessageData(MojoMessageHandle message,
                          O options,
                          void** buffer,
                          uint32_t* num_bytes,
                          MojoHandle* handles,
                          uint32_t* num_handles) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->GetData(OptionsFlags(options), buffer, num_bytes, handles,
                             num_handles);
}

MojoResult SetMessageContext(MojoMessageHandle message,
                             uintptr_t context,
                             MessageSerializer serializer,
                             MessageDestructor destructor,
                             O) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->SetContext(context, serializer, destructor);
}

MojoResult GetMessageContext(MojoMessageHandle message,
                             O,
                             uintptr_t* context) {
  if (!message || !context)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->GetContext(context);
}

// Reporting does not consume the message; the caller still has to destroy it afterwards.
MojoResult ReportBadMessage(MojoMessageHandle message,
                            const char* error,
                            uint32_t length,
                            O) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->ReportBad(error, length);
}

MojoResult ReserveMessageCapacity(MojoMessageHandle message,
                                  uint32_t capacity,
                                  uint32_t* buffer_size) {
  if (!message)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return M(message)->ReserveCapacity(capacity, buffer_size);
}

MojoResult CreateDataPipe(O options, MojoHandle* producer, MojoHandle* consumer) {
  if (!producer || !consumer)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // Without options the pipe has elements of one byte and the default capacity. A capacity of 0 in
  // the options also means the default, while the element size is taken as given: element size 4
  // with capacity 0 gives CreatePair(4, kDefaultDataPipeCapacity).
  uint32_t element_size = 1;
  uint32_t capacity = kDefaultDataPipeCapacity;
  if (options) {
    const auto* o = static_cast<const DataPipeOptions*>(options);
    element_size = o->element_size;
    if (o->capacity)
      capacity = o->capacity;
  }
  return DataPipe::CreatePair(element_size, capacity, producer, consumer);
}

MojoResult WriteData(MojoHandle producer,
                     const void* elements,
                     uint32_t* num_bytes,
                     O options) {
  DataPipe* pipe = AsProducer(producer);
  if (!pipe || !num_bytes)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return pipe->WriteData(elements, num_bytes, OptionsFlags(options));
}

// First half of a write in place: the caller fills the returned buffer and then reports through
// EndWriteData how many bytes it wrote.
MojoResult BeginWriteData(MojoHandle producer,
                          O options,
                          void** buffer,
                          uint32_t* buffer_num_bytes) {
  DataPipe* pipe = AsProducer(producer);
  if (!pipe || !buffer || !buffer_num_bytes || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  return pipe->BeginWriteData(buffer, buffer_num_bytes);
}

MojoResult EndWriteData(MojoHandle producer, uint32_t num_bytes_written, O) {
  DataPipe* pipe = AsProducer(producer);
  return pipe ? pipe->EndWriteData(num_bytes_written)
              : MOJO_RESULT_INVALID_ARGUMENT;
}

MojoResult ReadData(MojoHandle consumer,
                    O options,
                    void* elements,
                    uint32_t* num_bytes) {
  DataPipe* pipe = AsConsumer(consumer);
  if (!pipe || !num_bytes)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return pipe->ReadData(elements, num_bytes, OptionsFlags(options));
}

MojoResult BeginReadData(MojoHandle consumer,
                         O,
                         const void** buffer,
                         uint32_t* buffer_num_bytes) {
  DataPipe* pipe = AsConsumer(consumer);
  if (!pipe || !buffer || !buffer_num_bytes)
    return MOJO_RESULT_INVALID_ARGUMENT;
  return pipe->BeginReadData(buffer, buffer_num_bytes);
}

// Closes the read begun by BeginReadData and tells the pipe how many of the offered bytes were
// used.
MojoResult EndReadData(MojoHandle consumer, uint32_t num_bytes_read, O) {
  DataPipe* pipe = AsConsumer(consumer);
  return pipe ? pipe->EndReadData(num_bytes_read)
              : MOJO_RESULT_INVALID_ARGUMENT;
}

// The trap is boxed like the other driver objects, so the ordinary Close slot ends it. A null
// handler is refused up front, before a trap exists that would have nothing to call.
MojoResult CreateTrap(TrapEventHandler handler, O, MojoHandle* trap) {
  if (!handler || !trap)
    return MOJO_RESULT_INVALID_ARGUMENT;
  *trap = BoxDriverObject(
      ipcz::Ref<DriverObject>::Adopt(new MojoTrap(handler)));
  return MOJO_RESULT_OK;
}

// Only the trap handle is checked here. The watched handle goes on to MojoTrap::AddTrigger, which
// has to judge it itself.
MojoResult AddTrigger(MojoHandle trap,
                      MojoHandle handle,
                      uint32_t signals,
                      uint32_t condition,
                      uint64_t context,
                      O) {
  MojoTrap* t = AsTrap(trap);
  return t ? t->AddTrigger(handle, signals, condition, context)
           : MOJO_RESULT_INVALID_ARGUMENT;
}

MojoResult RemoveTrigger(MojoHandle trap, uint64_t context, O) {
  MojoTrap* t = AsTrap(trap);
  return t ? t->RemoveTrigger(context) : MOJO_RESULT_INVALID_ARGUMENT;
}

MojoResult ArmTrap(MojoHandle trap,
                   O,
                   uint32_t* num_events,
                   TriggerEvent* events) {
  MojoTrap* t = AsTrap(trap);
  return t ? t->Arm(num_events, events) : MOJO_RESULT_INVALID_ARGUMENT;
}

MojoResult CreateSharedBuffer(uint64_t num_bytes, O, MojoHandle* buffer) {
  if (!buffer)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // The region starts out invalid and stays so if the size does not fit size_t, so an oversized
  // request and a failed creation both end in the one check below. Without the test, the cast
  // could cut a large size down to a small one that succeeds.
  base::SharedMemoryRegion region;
  if (num_bytes <= SIZE_MAX) {
    region = base::SharedMemoryRegion::Create(
        base::SharedMemoryRegion::Mode::kWritable,
        static_cast<size_t>(num_bytes));
  }
  if (!region.IsValid())
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  *buffer = BoxDriverObject(SharedBuffer::Create(std::move(region)));
  return MOJO_RESULT_OK;
}

MojoResult DuplicateBuffer(MojoHandle buffer, O options, MojoHandle* copy) {
  SharedBuffer* b = AsSharedBuffer(buffer);
  if (!b || !copy || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  // Duplicating can change the source buffer too: its first duplicate settles whether it can later
  // be shared as read-only or as writable. The copy handle is written only on success.
  auto [duplicate, result] = b->DuplicateForApi(
      OptionsFlags(options) & MOJO_DUPLICATE_BUFFER_FLAG_READ_ONLY);
  if (result == MOJO_RESULT_OK)
    *copy = BoxDriverObject(std::move(duplicate));
  return result;
}

MojoResult MapBuffer(MojoHandle buffer,
                     uint64_t offset,
                     uint64_t num_bytes,
                     O,
                     void** address) {
  SharedBuffer* b = AsSharedBuffer(buffer);
  if (!b || !address)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // The mapping stays null when the length does not fit size_t or MapRange refuses the range, and
  // both give the same code. The output address is then left as it was.
  ipcz::Ref<SharedBufferMapping> mapping;
  if (num_bytes <= SIZE_MAX)
    mapping = b->MapRange(offset, static_cast<size_t>(num_bytes));
  if (!mapping)
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  *address = mapping->address();
  // The registry keeps the mapping alive after this function returns; otherwise the last reference
  // would go here and the returned address would no longer be mapped. The address is read before
  // the move, because the order in which call arguments are evaluated is not fixed.
  MappingRegistry::Get().Insert(*address, std::move(mapping));
  return MOJO_RESULT_OK;
}

// The address must be exactly the one MapBuffer returned, as it is the key in the registry. A
// second call with it finds nothing and is refused.
MojoResult UnmapBuffer(void* address) {
  return MappingRegistry::Get().Remove(address) ? MOJO_RESULT_OK
                                                : MOJO_RESULT_INVALID_ARGUMENT;
}

MojoResult GetBufferInfo(MojoHandle buffer, O, void* info) {
  SharedBuffer* b = AsSharedBuffer(buffer);
  auto* out = static_cast<BufferInfo*>(info);
  if (!b || !out || out->struct_size < sizeof(BufferInfo))
    return MOJO_RESULT_INVALID_ARGUMENT;
  out->size = b->region().GetSize();
  return MOJO_RESULT_OK;
}

// A record that is long enough but carries no usable handle is still accepted: it gives a box
// around no handle. Only a missing or short record is an error.
MojoResult WrapPlatformHandle(O record, O, MojoHandle* handle) {
  const auto* r = static_cast<const PlatformHandleRecord*>(record);
  if (!r || !handle || r->size < sizeof(PlatformHandleRecord))
    return MOJO_RESULT_INVALID_ARGUMENT;
  *handle =
      BoxDriverObject(WrappedPlatformHandle::Create(HandleFromRecord(*r)));
  return MOJO_RESULT_OK;
}

// Everything is checked before the handle is unboxed, since unboxing consumes it. A refused call
// therefore leaves both the handle and the record unchanged.
MojoResult UnwrapPlatformHandle(MojoHandle handle, O, void* record) {
  auto* r = static_cast<PlatformHandleRecord*>(record);
  DriverObject* object = PeekDriverObject(handle);
  if (!r || r->size < sizeof(PlatformHandleRecord) || !object ||
      object->type() != DriverObjectType::kWrappedPlatformHandle) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  // Holding this reference keeps the object alive while its platform handle is moved out; the
  // empty wrapper is released on return.
  ipcz::Ref<DriverObject> owned = UnboxDriverObject(handle);
  WriteRecord(static_cast<WrappedPlatformHandle*>(owned.get())->TakeHandle(),
              r);
  return MOJO_RESULT_OK;
}

// The identifier travels as two u64, low half first.
struct RegionIdentifier {
  uint64_t low;
  uint64_t high;
};

MojoResult WrapSharedMemoryRegion(const void* records,
                                  uint32_t num_records,
                                  uint64_t num_bytes,
                                  const void* guid,
                                  uint32_t access_mode,
                                  O,
                                  MojoHandle* handle) {
  if (!records || !num_bytes || !guid || !handle)
    return MOJO_RESULT_INVALID_ARGUMENT;
  RegionIdentifier id;
  // Copied byte by byte, so the caller's identifier needs no particular alignment.
  memcpy(&id, guid, sizeof(id));
  // Refused before any record is read, so that the caller keeps its
  // handles.
  if (num_records < 1 || num_records > 2 || access_mode > 2 ||
      (id.low == 0 && id.high == 0)) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  const auto* r = static_cast<const PlatformHandleRecord*>(records);
  base::win::ScopedHandle handles[2];
  // From this loop on the handles in the records belong to this function. If the wrap below fails,
  // the array closes them, so the caller must not close them after that refusal.
  for (uint32_t i = 0; i < num_records; ++i)
    handles[i] = HandleFromRecord(r[i]);
  // The identifier goes in high half first here, the reverse of the order in which it is stored in
  // RegionIdentifier.
  ipcz::Ref<SharedBuffer> buffer = WrapRegionAsSharedBuffer(
      std::span(handles, num_records), num_bytes, id.high, id.low, access_mode);
  if (!buffer)
    return MOJO_RESULT_INVALID_ARGUMENT;
  *handle = BoxDriverObject(std::move(buffer));
  return MOJO_RESULT_OK;
}

// Takes the region out of a buffer and writes its parts to the caller. Until PassRegion runs, a
// refusal leaves the handle usable; after it, the buffer is empty and the handle has to go as
// well.
MojoResult UnwrapSharedMemoryRegion(MojoHandle handle,
                                    O,
                                    void* records,
                                    uint32_t* num_records,
                                    uint64_t* num_bytes,
                                    void* guid,
                                    uint32_t* access_mode) {
  SharedBuffer* buffer = AsSharedBuffer(handle);
  if (!buffer || !records || !num_records || !guid || !num_bytes ||
      !access_mode) {
    return MOJO_RESULT_INVALID_ARGUMENT;
  }
  // The count is both input and output. It is set to 1 before the room is checked, so a caller
  // that passed 0 learns how many records to provide and can try again with the same handle.
  const uint32_t capacity = *num_records;
  *num_records = 1;
  if (capacity == 0)
    return MOJO_RESULT_RESOURCE_EXHAUSTED;
  base::SharedMemoryRegion region = buffer->PassRegion();
  const uint32_t mode = static_cast<uint32_t>(region.GetMode());
  CHECK_LT(mode, 3u);
  // Regions here are smaller than 2 GiB, so the low half is the size.
  *num_bytes = static_cast<uint32_t>(region.GetSize());
  // An absent identifier is written as zero in both halves. Size, mode and identifier are read
  // before PassPlatformHandle below, which takes the handle out of the region.
  const RegionIdentifier id = {region.GetGuid() ? region.GetGuid()->low() : 0,
                               region.GetGuid() ? region.GetGuid()->high() : 0};
  memcpy(guid, &id, sizeof(id));
  *access_mode = mode;
  WriteRecord(region.PassPlatformHandle(),
              static_cast<PlatformHandleRecord*>(records));
  // The emptied buffer goes with its box.
  ipcz::Ref<DriverObject> emptied = UnboxDriverObject(handle);
  return MOJO_RESULT_OK;
}

MojoResult QueryQuota(MojoHandle handle,
                      uint32_t type,
                      O,
                      uint64_t* limit,
                      uint64_t* usage) {
  // The counters start at zero because the rest of the struct is value-initialised. Type 0 reports
  // waiting parcels and type 1 their bytes; any other type reports 0. Either output may be null,
  // and the limit is written as 0, so no quota is ever reported.
  ipcz::PortalStatus status = {sizeof(status)};
  Ipcz().QueryStatus(handle, 0, nullptr, &status);
  if (usage) {
    *usage = type == 0   ? status.num_local_parcels
             : type == 1 ? status.num_local_bytes
                         : 0;
  }
  if (limit)
    *limit = 0;
  return MOJO_RESULT_OK;
}

// Unlike the two other reserved slots this one returns, so a caller can try it and be told that
// there is nothing behind it.
MojoResult Reserved42() {
  return MOJO_RESULT_UNIMPLEMENTED;
}

void Reserved44() {
  base::ImmediateCrash();
}

// The suffix keeps this apart from the SetDefaultProcessErrorHandler it calls, which the table's
// field is named after.
MojoResult SetDefaultProcessErrorHandlerSlot(ProcessErrorHandler handler, O) {
  SetDefaultProcessErrorHandler(handler);
  return MOJO_RESULT_OK;
}

Invitation* AsInvitation(MojoHandle handle) {
  DriverObject* object = PeekDriverObject(handle);
  return object && object->type() == DriverObjectType::kInvitation
             ? static_cast<Invitation*>(object)
             : nullptr;
}

// A null name gives an empty span whatever length came with it, so a null pointer is never paired
// with a non-zero length.
std::span<const uint8_t> NameBytes(const void* name, uint32_t length) {
  return {static_cast<const uint8_t*>(name), name ? length : 0};
}

MojoResult CreateInvitation(O options, MojoHandle* invitation) {
  if (!invitation || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  *invitation = BoxDriverObject(Invitation::Create());
  return MOJO_RESULT_OK;
}

// The name identifies the pipe within the invitation, and the receiving side uses it with
// ExtractMessagePipeFromInvitation. An absent name is passed on as an empty one.
MojoResult AttachMessagePipeToInvitation(MojoHandle invitation,
                                         const void* name,
                                         uint32_t name_length,
                                         O options,
                                         MojoHandle* pipe) {
  Invitation* i = AsInvitation(invitation);
  if (!i || !pipe || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  return i->Attach(NameBytes(name, name_length), pipe);
}

MojoResult ExtractMessagePipeFromInvitation(MojoHandle invitation,
                                            const void* name,
                                            uint32_t name_length,
                                            O options,
                                            MojoHandle* pipe) {
  Invitation* i = AsInvitation(invitation);
  if (!i || !pipe || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  return i->Extract(NameBytes(name, name_length), pipe);
}

// The invitation is consumed only on success. After a failure the handle is still the caller's, to
// send again or to close.
MojoResult SendInvitation(MojoHandle invitation,
                          const void* process,
                          const void* endpoint,
                          void (*error_handler)(uintptr_t, const void*),
                          uintptr_t error_handler_context,
                          O options) {
  Invitation* i = AsInvitation(invitation);
  if (!i)
    return MOJO_RESULT_INVALID_ARGUMENT;
  // The options are passed on whole and unchecked by this function, so Send is the place that
  // reads their size and flags.
  const MojoResult result =
      i->Send(static_cast<const ProcessHandleRecord*>(process),
              static_cast<const TransportEndpointRecord*>(endpoint),
              reinterpret_cast<TransportErrorHandler>(error_handler),
              error_handler_context, options);
  if (result == MOJO_RESULT_OK)
    Ipcz().Close(invitation, 0, nullptr);
  return result;
}

// Takes no invitation handle, as it makes a new one from the endpoint. That handle then serves
// ExtractMessagePipeFromInvitation.
MojoResult AcceptInvitation(const void* endpoint,
                            O options,
                            MojoHandle* invitation) {
  if (!endpoint || !invitation || OptionsTooShort(options))
    return MOJO_RESULT_INVALID_ARGUMENT;
  return Invitation::Accept(
      static_cast<const TransportEndpointRecord*>(endpoint), options,
      invitation);
}

// The entries are matched to the fields of SystemThunks by position alone. Neighbours with the
// same signature, such as AttachMessagePipeToInvitation and ExtractMessagePipeFromInvitation,
// could be swapped without a compile error, so keep the order of the struct.
// ReserveMessageCapacity stands last here, not beside the other message slots.
constexpr SystemThunks kThunks = {
    sizeof(SystemThunks),
    Reserved1,
    GetTimeNow,
    Close,
    QuerySignals,
    CreateMessagePipe,
    WriteMessage,
    ReadMessage,
    FuseMessagePipes,
    CreateMessage,
    DestroyMessage,
    SerializeMessage,
    AppendMessageData,
    GetMessageData,
    SetMessageContext,
    GetMessageContext,
    ReportBadMessage,
    CreateDataPipe,
    WriteData,
    BeginWriteData,
    EndWriteData,
    ReadData,
    BeginReadData,
    EndReadData,
    CreateSharedBuffer,
    DuplicateBuffer,
    MapBuffer,
    UnmapBuffer,
    GetBufferInfo,
    CreateTrap,
    AddTrigger,
    RemoveTrigger,
    ArmTrap,
    WrapPlatformHandle,
    UnwrapPlatformHandle,
    WrapSharedMemoryRegion,
    UnwrapSharedMemoryRegion,
    CreateInvitation,
    AttachMessagePipeToInvitation,
    ExtractMessagePipeFromInvitation,
    SendInvitation,
    AcceptInvitation,
    Reserved42,
    QueryQuota,
    Reserved44,
    SetDefaultProcessErrorHandlerSlot,
    ReserveMessageCapacity,
};

}  // namespace

// The table is a constant with static lifetime, so the pointer stays valid and needs no release.
const SystemThunks* GetSystemThunks() {
  return &kThunks;
}

}  // namespace mojo::core
