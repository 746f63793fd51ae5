// The bindings' copy of the core's table of entry points and one thunk per
// entry the bindings reach. Entry k (from 1) sits at byte 8 * k and is
// present when the table's size word exceeds 8 * k: a thunk calls a present
// entry, answers 12 for a table that is too short, and ends the process when
// no table was ever installed.
#ifndef MOJO_PUBLIC_C_SYSTEM_THUNKS_H_
#define MOJO_PUBLIC_C_SYSTEM_THUNKS_H_

#include <stddef.h>
#include <stdint.h>

#include "mojo/public/c/system/types.h"

namespace mojo {

using MojoInvitationErrorHandler = void (*)(uintptr_t context,
                                            const void* details);

// The layout is a contract with the core: MojoSetSystemThunks copies raw bytes, so a field's
// position, not its name, decides which core function it calls. Inserting or removing a field
// shifts the ones after it onto the wrong functions. Slots the bindings do not call are held by
// const void* fillers, which keep the numbering and cannot be called by accident.
struct MojoSystemThunks {
  // Length of the table in bytes, this word included. It takes four bytes, and the pointers'
  // 8-byte alignment adds four of padding, so entry 1 starts at byte 8. Once installed it is at
  // most sizeof(MojoSystemThunks).
  uint32_t size;
  // Fills bytes 8 to 23, which puts Close at byte 24.
  const void* entries_1_2[2];
  MojoResult (*Close)(MojoHandle handle);
  MojoResult (*QueryHandleSignalsState)(MojoHandle handle,
                                        MojoHandleSignalsState* state);
  MojoResult (*CreateMessagePipe)(const void* options,
                                  MojoHandle* end0,
                                  MojoHandle* end1);
  // Entry 6 takes the message before the options, while entry 7 takes them the other way round;
  // the thunks keep the same orders.
  MojoResult (*WriteMessage)(MojoHandle pipe,
                             MojoMessageHandle message,
                             const void* options);
  MojoResult (*ReadMessage)(MojoHandle pipe,
                            const void* options,
                            MojoMessageHandle* message);
  MojoResult (*FuseMessagePipes)(MojoHandle a,
                                 MojoHandle b,
                                 const void* options);
  MojoResult (*CreateMessage)(const void* options, MojoMessageHandle* message);
  MojoResult (*DestroyMessage)(MojoMessageHandle message);
  // Entry 11 starts at byte 88 and ends at 96, so a table of 96 bytes has this entry as its last.
  MojoResult (*SerializeMessage)(MojoMessageHandle message,
                                 const void* options);
  MojoResult (*AppendMessageData)(MojoMessageHandle message,
                                  uint32_t additional_payload_size,
                                  const MojoHandle* handles,
                                  uint32_t num_handles,
                                  const void* options,
                                  void** buffer,
                                  uint32_t* buffer_size);
  MojoResult (*GetMessageData)(MojoMessageHandle message,
                               const void* options,
                               void** buffer,
                               uint32_t* num_bytes,
                               MojoHandle* handles,
                               uint32_t* num_handles);
  // Holds bytes 112 to 119. Without it GetMessageContext would slide from byte 120 to 112 and call
  // whatever the core keeps in entry 14.
  const void* entry_14;
  MojoResult (*GetMessageContext)(MojoMessageHandle message,
                                  const void* options,
                                  uintptr_t* context);
  MojoResult (*NotifyBadMessage)(MojoMessageHandle message,
                                 const char* error,
                                 uint32_t error_num_bytes,
                                 const void* options);
  // Twelve slots, bytes 136 to 231, so CreateTrap lands on byte 232. To name one of them, split
  // the array so that the counts still add up to twelve: naming entry 20 leaves three slots before
  // it and eight after.
  const void* entries_17_28[12];
  MojoResult (*CreateTrap)(MojoTrapEventHandler handler,
                           const void* options,
                           MojoHandle* trap);
  MojoResult (*AddTrigger)(MojoHandle trap,
                           MojoHandle handle,
                           MojoHandleSignals signals,
                           MojoTriggerCondition condition,
                           uintptr_t context,
                           const void* options);
  MojoResult (*RemoveTrigger)(MojoHandle trap,
                              uintptr_t context,
                              const void* options);
  MojoResult (*ArmTrap)(MojoHandle trap,
                        const void* options,
                        uint32_t* num_blocking_events,
                        MojoTrapEvent* blocking_events);
  MojoResult (*WrapPlatformHandle)(const void* platform_handle,
                                   const void* options,
                                   MojoHandle* handle);
  MojoResult (*UnwrapPlatformHandle)(MojoHandle handle,
                                     const void* options,
                                     void* platform_handle);
  // Bytes 280 to 295, with CreateInvitation following at 296.
  const void* entries_35_36[2];
  MojoResult (*CreateInvitation)(const void* options, MojoHandle* invitation);
  // Entries 38 and 39 have the same parameter list, so swapping them would still compile and pass
  // the asserts below, yet attach calls would reach the extract function. Their order has to be
  // kept by hand.
  MojoResult (*AttachMessagePipeToInvitation)(MojoHandle invitation,
                                              const void* name,
                                              uint32_t name_num_bytes,
                                              const void* options,
                                              MojoHandle* pipe);
  MojoResult (*ExtractMessagePipeFromInvitation)(MojoHandle invitation,
                                                 const void* name,
                                                 uint32_t name_num_bytes,
                                                 const void* options,
                                                 MojoHandle* pipe);
  MojoResult (*SendInvitation)(MojoHandle invitation,
                               const void* process,
                               const void* transport_endpoint,
                               MojoInvitationErrorHandler error_handler,
                               uintptr_t error_handler_context,
                               const void* options);
  MojoResult (*AcceptInvitation)(const void* transport_endpoint,
                                 const void* options,
                                 MojoHandle* invitation);
  // Bytes 336 to 343, which keeps QueryQuota at 344.
  const void* entry_42;
  MojoResult (*QueryQuota)(MojoHandle handle,
                           uint32_t type,
                           const void* options,
                           uint64_t* limit,
                           uint64_t* usage);
  // Bytes 352 to 367, ahead of the last entry at 368.
  const void* entries_44_45[2];
  // Ends at byte 376, the end of the struct. A further entry belongs after this one, and the size
  // assert has to grow by 8 with it; older tables then simply lack it.
  MojoResult (*ReserveMessageCapacity)(MojoMessageHandle message,
                                       uint32_t payload_buffer_size,
                                       uint32_t* buffer_size);
};
// Eight bytes for the size word and its padding plus 46 slots of eight make 376. This also ties
// the layout to 8-byte pointers: with 4-byte ones the build stops here.
static_assert(sizeof(MojoSystemThunks) == 8 + 46 * 8);
// The offset checks sit at intervals, so the first that fails shows which stretch of fields was
// miscounted.
static_assert(offsetof(MojoSystemThunks, Close) == 8 * 3);
static_assert(offsetof(MojoSystemThunks, AppendMessageData) == 8 * 12);
static_assert(offsetof(MojoSystemThunks, NotifyBadMessage) == 8 * 16);
// Guards the longest filler: with eleven slots instead of twelve, CreateTrap would sit at byte 224
// and fail here, while NotifyBadMessage would still pass.
static_assert(offsetof(MojoSystemThunks, CreateTrap) == 8 * 29);
static_assert(offsetof(MojoSystemThunks, UnwrapPlatformHandle) == 8 * 34);
static_assert(offsetof(MojoSystemThunks, CreateInvitation) == 8 * 37);
static_assert(offsetof(MojoSystemThunks, QueryQuota) == 8 * 43);
// Together with the size check, this leaves room for no entry after 46.
static_assert(offsetof(MojoSystemThunks, ReserveMessageCapacity) == 8 * 46);

// Copies the core's table (its size word first) into the bindings' table;
// the start-up of IPC does this once, before any thunk is called. A table
// longer than this one is cut to the entries known here.
void MojoSetSystemThunks(const void* table);
// The installed table, for tests that stand in a table of their own.
const MojoSystemThunks& MojoGetSystemThunks();

// With the start-up's table installed, handle 0 gives MOJO_RESULT_INVALID_ARGUMENT, which comes
// from the core and not from the thunk.
MojoResult MojoClose(MojoHandle handle);
// Read state only after MOJO_RESULT_OK. Either end of a new pipe can be queried at once.
MojoResult MojoQueryHandleSignalsState(MojoHandle handle,
                                       MojoHandleSignalsState* state);
// The two ends are separate handles, and closing one does not close the other.
MojoResult MojoCreateMessagePipe(const void* options,
                                 MojoHandle* end0,
                                 MojoHandle* end1);
MojoResult MojoWriteMessage(MojoHandle pipe,
                            MojoMessageHandle message,
                            const void* options);
MojoResult MojoReadMessage(MojoHandle pipe,
                           const void* options,
                           MojoMessageHandle* message);
MojoResult MojoFuseMessagePipes(MojoHandle a,
                                MojoHandle b,
                                const void* options);
MojoResult MojoCreateMessage(const void* options, MojoMessageHandle* message);
MojoResult MojoDestroyMessage(MojoMessageHandle message);
MojoResult MojoSerializeMessage(MojoMessageHandle message, const void* options);
// handles points to num_handles values; the thunk passes both on without checking that they agree.
MojoResult MojoAppendMessageData(MojoMessageHandle message,
                                 uint32_t additional_payload_size,
                                 const MojoHandle* handles,
                                 uint32_t num_handles,
                                 const void* options,
                                 void** buffer,
                                 uint32_t* buffer_size);
MojoResult MojoGetMessageData(MojoMessageHandle message,
                              const void* options,
                              void** buffer,
                              uint32_t* num_bytes,
                              MojoHandle* handles,
                              uint32_t* num_handles);
MojoResult MojoGetMessageContext(MojoMessageHandle message,
                                 const void* options,
                                 uintptr_t* context);
// The error text travels with its length in error_num_bytes, which the caller has to supply; the
// thunk does not measure the string.
MojoResult MojoNotifyBadMessage(MojoMessageHandle message,
                                const char* error,
                                uint32_t error_num_bytes,
                                const void* options);
MojoResult MojoCreateTrap(MojoTrapEventHandler handler,
                          const void* options,
                          MojoHandle* trap);
// The context is a plain integer wide enough for a pointer. The same value given to
// MojoRemoveTrigger picks out the trigger to remove, so keep it distinct within one trap.
MojoResult MojoAddTrigger(MojoHandle trap,
                          MojoHandle handle,
                          MojoHandleSignals signals,
                          MojoTriggerCondition condition,
                          uintptr_t context,
                          const void* options);
MojoResult MojoRemoveTrigger(MojoHandle trap,
                             uintptr_t context,
                             const void* options);
MojoResult MojoArmTrap(MojoHandle trap,
                       const void* options,
                       uint32_t* num_blocking_events,
                       MojoTrapEvent* blocking_events);
// platform_handle is untyped here and in MojoUnwrapPlatformHandle, so the compiler accepts a
// pointer to the wrong struct without complaint.
MojoResult MojoWrapPlatformHandle(const void* platform_handle,
                                  const void* options,
                                  MojoHandle* handle);
MojoResult MojoUnwrapPlatformHandle(MojoHandle handle,
                                    const void* options,
                                    void* platform_handle);
MojoResult MojoCreateInvitation(const void* options, MojoHandle* invitation);
// The name is a run of bytes with an explicit length, not a terminated string. The other side has
// to extract with the same bytes and the same length.
MojoResult MojoAttachMessagePipeToInvitation(MojoHandle invitation,
                                             const void* name,
                                             uint32_t name_num_bytes,
                                             const void* options,
                                             MojoHandle* pipe);
MojoResult MojoExtractMessagePipeFromInvitation(MojoHandle invitation,
                                                const void* name,
                                                uint32_t name_num_bytes,
                                                const void* options,
                                                MojoHandle* pipe);
// error_handler_context comes back as the handler's first argument, so whatever it points to must
// outlive the last call the handler can get.
MojoResult MojoSendInvitation(MojoHandle invitation,
                              const void* process,
                              const void* transport_endpoint,
                              MojoInvitationErrorHandler error_handler,
                              uintptr_t error_handler_context,
                              const void* options);
MojoResult MojoAcceptInvitation(const void* transport_endpoint,
                                const void* options,
                                MojoHandle* invitation);
// limit and usage are 64-bit outputs, and they stay unset when the table has no entry 43.
MojoResult MojoQueryQuota(MojoHandle handle,
                          uint32_t type,
                          const void* options,
                          uint64_t* limit,
                          uint64_t* usage);
MojoResult MojoReserveMessageCapacity(MojoMessageHandle message,
                                      uint32_t payload_buffer_size,
                                      uint32_t* buffer_size);

}  // namespace mojo

#endif  // MOJO_PUBLIC_C_SYSTEM_THUNKS_H_
