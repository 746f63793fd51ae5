// The system API: one table of 46 functions headed by its size. The
// embedder copies it into the live table once the node exists; callers call
// slot n only when the size word exceeds 8 * n.
#ifndef MOJO_CORE_SYSTEM_THUNKS_H_
#define MOJO_CORE_SYSTEM_THUNKS_H_

#include <stdint.h>

#include "mojo/core/core_message.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

using O = const void*;  // an options record, or null

// The order and number of fields are the contract with callers, who find a slot by its offset. New
// slots can go only at the end; moving or removing one would send existing callers to the wrong
// function.
struct SystemThunks {
  // Size of the whole table in bytes, this word included. With 376 here, slot 46 at offset 368 is
  // present, and a slot 47 at offset 376 is not.
  uint64_t size;
  void (*Reserved1)();
  int64_t (*GetTimeNow)();
  MojoResult (*Close)(MojoHandle handle);
  MojoResult (*QuerySignals)(MojoHandle handle, SignalsState* state);
  MojoResult (*CreateMessagePipe)(O options, MojoHandle* a, MojoHandle* b);
  // Takes the message over in every case. After a refusal the caller still has its pipe handle but
  // no longer the message.
  MojoResult (*WriteMessage)(MojoHandle pipe, MojoMessageHandle message, O options);
  MojoResult (*ReadMessage)(MojoHandle pipe, O options, MojoMessageHandle* message);
  // Neither handle may be used again after the call, even if it fails, provided both were
  // non-zero.
  MojoResult (*FuseMessagePipes)(MojoHandle a, MojoHandle b, O options);
  MojoResult (*CreateMessage)(O options, MojoMessageHandle* message);
  MojoResult (*DestroyMessage)(MojoMessageHandle message);
  MojoResult (*SerializeMessage)(MojoMessageHandle message, O options);
  // The handles array is only read, and the buffer and its size come back through the last two
  // pointers. The flags in the options include MOJO_APPEND_MESSAGE_DATA_FLAG_COMMIT_SIZE.
  MojoResult (*AppendMessageData)(MojoMessageHandle message,
                                  uint32_t additional_payload_size,
                                  const MojoHandle* handles,
                                  uint32_t num_handles,
                                  O options,
                                  void** buffer,
                                  uint32_t* buffer_size);
  MojoResult (*GetMessageData)(MojoMessageHandle message,
                               O options,
                               void** buffer,
                               uint32_t* num_bytes,
                               MojoHandle* handles,
                               uint32_t* num_handles);
  MojoResult (*SetMessageContext)(MojoMessageHandle message,
                                  uintptr_t context,
                                  MessageSerializer serializer,
                                  MessageDestructor destructor,
                                  O options);
  MojoResult (*GetMessageContext)(MojoMessageHandle message,
                                  O options,
                                  uintptr_t* context);
  MojoResult (*ReportBadMessage)(MojoMessageHandle message,
                                 const char* error,
                                 uint32_t error_num_bytes,
                                 O options);
  // Options may be null; a capacity of 0 in them stands for the default one.
  MojoResult (*CreateDataPipe)(O options, MojoHandle* producer, MojoHandle* consumer);
  MojoResult (*WriteData)(MojoHandle producer, const void* elements,
                          uint32_t* num_bytes, O options);
  // Pairs with EndWriteData on the same producer handle. Options, when given, must have a size
  // word of at least 8.
  MojoResult (*BeginWriteData)(MojoHandle producer, O options, void** buffer,
                               uint32_t* buffer_num_bytes);
  MojoResult (*EndWriteData)(MojoHandle producer, uint32_t num_bytes_written,
                             O options);
  MojoResult (*ReadData)(MojoHandle consumer, O options, void* elements,
                         uint32_t* num_bytes);
  // Pairs with EndReadData on the same consumer handle; the buffer is for reading only.
  MojoResult (*BeginReadData)(MojoHandle consumer, O options,
                              const void** buffer, uint32_t* buffer_num_bytes);
  MojoResult (*EndReadData)(MojoHandle consumer, uint32_t num_bytes_read,
                            O options);
  MojoResult (*CreateSharedBuffer)(uint64_t num_bytes, O options, MojoHandle* buffer);
  MojoResult (*DuplicateBuffer)(MojoHandle buffer, O options, MojoHandle* new_buffer);
  // The view is independent of the buffer handle, which may be closed first. It lasts until its
  // exact address is given to UnmapBuffer.
  MojoResult (*MapBuffer)(MojoHandle buffer, uint64_t offset, uint64_t num_bytes,
                          O options, void** address);
  MojoResult (*UnmapBuffer)(void* address);
  // The caller must set the size word of the record to 16 or more before the call, because it is
  // checked as input. Only the size field is written.
  MojoResult (*GetBufferInfo)(MojoHandle buffer, O options, void* info);
  MojoResult (*CreateTrap)(TrapEventHandler handler, O options, MojoHandle* trap);
  MojoResult (*AddTrigger)(MojoHandle trap, MojoHandle handle, uint32_t signals,
                           uint32_t condition, uint64_t context, O options);
  MojoResult (*RemoveTrigger)(MojoHandle trap, uint64_t context, O options);
  // Both outputs may be null when the caller does not want the events that keep the trap from
  // being armed.
  MojoResult (*ArmTrap)(MojoHandle trap, O options, uint32_t* num_events,
                        TriggerEvent* events);
  MojoResult (*WrapPlatformHandle)(const void* record, O options, MojoHandle* handle);
  // Consumes the handle on success. The record's size word is checked on the way in, so it has to
  // be filled in even though the record is an output.
  MojoResult (*UnwrapPlatformHandle)(MojoHandle handle, O options, void* record);
  // Takes one or two records and an access mode from 0 to 2. Once the plain argument checks have
  // passed, the platform handles are consumed even if the call then fails.
  MojoResult (*WrapSharedMemoryRegion)(const void* records, uint32_t num_records,
                                       uint64_t num_bytes, const void* guid,
                                       uint32_t access_mode, O options,
                                       MojoHandle* handle);
  // On input num_records holds the room in records; on output it is 1 once the pointers have
  // passed their checks. The platform handle written to the record belongs to the caller, who must
  // close it or wrap it again.
  MojoResult (*UnwrapSharedMemoryRegion)(MojoHandle handle, O options,
                                         void* records, uint32_t* num_records,
                                         uint64_t* num_bytes, void* guid,
                                         uint32_t* access_mode);
  MojoResult (*CreateInvitation)(O options, MojoHandle* invitation);
  MojoResult (*AttachMessagePipeToInvitation)(MojoHandle invitation,
                                              const void* name,
                                              uint32_t name_num_bytes,
                                              O options, MojoHandle* pipe);
  MojoResult (*ExtractMessagePipeFromInvitation)(MojoHandle invitation,
                                                 const void* name,
                                                 uint32_t name_num_bytes,
                                                 O options, MojoHandle* pipe);
  // Consumes the invitation only when it returns MOJO_RESULT_OK.
  MojoResult (*SendInvitation)(MojoHandle invitation, const void* process,
                               const void* transport_endpoint,
                               void (*error_handler)(uintptr_t, const void*),
                               uintptr_t error_handler_context, O options);
  MojoResult (*AcceptInvitation)(const void* transport_endpoint, O options,
                                 MojoHandle* invitation);
  MojoResult (*Reserved42)();
  // Limit and usage may each be null. The limit comes back as 0.
  MojoResult (*QueryQuota)(MojoHandle handle, uint32_t type, O options,
                           uint64_t* limit, uint64_t* usage);
  void (*Reserved44)();
  MojoResult (*SetDefaultProcessErrorHandler)(ProcessErrorHandler handler,
                                              O options);
  MojoResult (*ReserveMessageCapacity)(MojoMessageHandle message,
                                       uint32_t payload_buffer_size,
                                       uint32_t* buffer_size);
};
// One size word and 46 pointers of 8 bytes: 8 + 46 * 8 = 376. This fails to compile if a slot is
// added or dropped, or if the target has 32-bit pointers.
static_assert(sizeof(SystemThunks) == 376);

// The returned table is shared and constant; a caller that needs a table it can change copies it.
const SystemThunks* GetSystemThunks();

}  // namespace mojo::core

#endif  // MOJO_CORE_SYSTEM_THUNKS_H_
