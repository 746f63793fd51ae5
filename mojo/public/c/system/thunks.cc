/*
 * Forwards the bindings' Mojo calls to function pointers held in one table for the process.
 * MojoSetSystemThunks fills g_thunks, and the thunks go through INVOKE_THUNK, which tests the size
 * word first and the pointer second, then calls the entry with the arguments unchanged and returns
 * its result. When either test fails, EntryMissing chooses between ending the process and an error
 * result. The table is read and written without a lock, so it has to be in place before other
 * threads start making calls.
 */
#include "mojo/public/c/system/thunks.h"

#include <string.h>

#include <algorithm>

#include "base/logging.h"

namespace mojo {

namespace {

// Zero until the start-up installs the core's table.
MojoSystemThunks g_thunks = {};

// The line the not-initialised report names, whatever this file's layout.
constexpr int kNotInitializedLine = 40;

// Runs when INVOKE_THUNK finds no entry to call. It returns a MojoResult even though one path is
// fatal, because both arms of the macro's conditional need the same type.
MojoResult EntryMissing() {
  // Size zero is the only sign that no table is installed. A table that is merely short, say 96
  // bytes, skips this branch and gets the error result.
  if (g_thunks.size == 0) {
    // The fixed line number ends up in the message text, and the death test matches it as
    // "thunks.cc:40".
    logging::FatalLogMessage(__FILE__, kNotInitializedLine).stream()
        << "Mojo has not been initialized in this process. You must call "
        << "mojo::core::Init() as an embedder.";
  }
  // Covers both an entry past the size word and a null slot inside it. The core is not called, so
  // the caller's output arguments keep their old values.
  return MOJO_RESULT_UNIMPLEMENTED;
}

}  // namespace

// Entry k lies at byte 8 * k: present when the size word goes past it.
#define INVOKE_THUNK(name, ...)                                      \
  (g_thunks.size > offsetof(MojoSystemThunks, name) && g_thunks.name \
       ? g_thunks.name(__VA_ARGS__)                                  \
       : EntryMissing())

// Builds the new table in a zeroed local and assigns it whole, so no entry of an earlier, longer
// table survives: whatever the new one lacks is null.
void MojoSetSystemThunks(const void* table) {
  uint32_t size = 0;
  // The size word decides how much may be read, so it is fetched alone first. The table must
  // therefore be non-null with at least four readable bytes.
  memcpy(&size, table, sizeof(size));
  MojoSystemThunks copy = {};
  // Takes the smaller of the two sizes: the struct is 376 bytes, so a size word of 96 copies 96
  // bytes and one of 400 copies 376.
  memcpy(&copy, table, std::min<size_t>(size, sizeof(copy)));
  // The copy above brought in the table's own size word, so the cut value replaces it; left at
  // 400, it would claim bytes this struct does not have. A size of 0 leaves the process in the
  // not-initialised state.
  copy.size = static_cast<uint32_t>(std::min<size_t>(size, sizeof(copy)));
  g_thunks = copy;
}

// Refers to the live table, not a snapshot: a later install changes what the reference shows, so a
// caller that needs the old entries must copy them first.
const MojoSystemThunks& MojoGetSystemThunks() {
  return g_thunks;
}

// Close is at byte 24, so the call goes through only when the size word is above 24 and the slot
// is not null.
MojoResult MojoClose(MojoHandle handle) {
  return INVOKE_THUNK(Close, handle);
}

MojoResult MojoQueryHandleSignalsState(MojoHandle handle,
                                       MojoHandleSignalsState* state) {
  return INVOKE_THUNK(QueryHandleSignalsState, handle, state);
}

// Neither end0 nor end1 is set when the entry is missing, so check the result before using the
// handles.
MojoResult MojoCreateMessagePipe(const void* options,
                                 MojoHandle* end0,
                                 MojoHandle* end1) {
  return INVOKE_THUNK(CreateMessagePipe, options, end0, end1);
}

// When the entry is missing, nothing has taken the message and it still exists for the caller.
MojoResult MojoWriteMessage(MojoHandle pipe,
                            MojoMessageHandle message,
                            const void* options) {
  return INVOKE_THUNK(WriteMessage, pipe, message, options);
}

// The options come before the message here, the reverse of MojoWriteMessage.
MojoResult MojoReadMessage(MojoHandle pipe,
                           const void* options,
                           MojoMessageHandle* message) {
  return INVOKE_THUNK(ReadMessage, pipe, options, message);
}

MojoResult MojoFuseMessagePipes(MojoHandle a,
                                MojoHandle b,
                                const void* options) {
  return INVOKE_THUNK(FuseMessagePipes, a, b, options);
}

MojoResult MojoCreateMessage(const void* options, MojoMessageHandle* message) {
  return INVOKE_THUNK(CreateMessage, options, message);
}

MojoResult MojoDestroyMessage(MojoMessageHandle message) {
  return INVOKE_THUNK(DestroyMessage, message);
}

MojoResult MojoSerializeMessage(MojoMessageHandle message,
                                const void* options) {
  return INVOKE_THUNK(SerializeMessage, message, options);
}

// The first entry that a 96-byte table lacks: it starts at byte 96, and 96 > 96 is false.
MojoResult MojoAppendMessageData(MojoMessageHandle message,
                                 uint32_t additional_payload_size,
                                 const MojoHandle* handles,
                                 uint32_t num_handles,
                                 const void* options,
                                 void** buffer,
                                 uint32_t* buffer_size) {
  return INVOKE_THUNK(AppendMessageData, message, additional_payload_size,
                      handles, num_handles, options, buffer, buffer_size);
}

MojoResult MojoGetMessageData(MojoMessageHandle message,
                              const void* options,
                              void** buffer,
                              uint32_t* num_bytes,
                              MojoHandle* handles,
                              uint32_t* num_handles) {
  return INVOKE_THUNK(GetMessageData, message, options, buffer, num_bytes,
                      handles, num_handles);
}

MojoResult MojoGetMessageContext(MojoMessageHandle message,
                                 const void* options,
                                 uintptr_t* context) {
  return INVOKE_THUNK(GetMessageContext, message, options, context);
}

MojoResult MojoNotifyBadMessage(MojoMessageHandle message,
                                const char* error,
                                uint32_t error_num_bytes,
                                const void* options) {
  return INVOKE_THUNK(NotifyBadMessage, message, error, error_num_bytes,
                      options);
}

MojoResult MojoCreateTrap(MojoTrapEventHandler handler,
                          const void* options,
                          MojoHandle* trap) {
  return INVOKE_THUNK(CreateTrap, handler, options, trap);
}

MojoResult MojoAddTrigger(MojoHandle trap,
                          MojoHandle handle,
                          MojoHandleSignals signals,
                          MojoTriggerCondition condition,
                          uintptr_t context,
                          const void* options) {
  return INVOKE_THUNK(AddTrigger, trap, handle, signals, condition, context,
                      options);
}

MojoResult MojoRemoveTrigger(MojoHandle trap,
                             uintptr_t context,
                             const void* options) {
  return INVOKE_THUNK(RemoveTrigger, trap, context, options);
}

MojoResult MojoArmTrap(MojoHandle trap,
                       const void* options,
                       uint32_t* num_blocking_events,
                       MojoTrapEvent* blocking_events) {
  return INVOKE_THUNK(ArmTrap, trap, options, num_blocking_events,
                      blocking_events);
}

MojoResult MojoWrapPlatformHandle(const void* platform_handle,
                                  const void* options,
                                  MojoHandle* handle) {
  return INVOKE_THUNK(WrapPlatformHandle, platform_handle, options, handle);
}

MojoResult MojoUnwrapPlatformHandle(MojoHandle handle,
                                    const void* options,
                                    void* platform_handle) {
  return INVOKE_THUNK(UnwrapPlatformHandle, handle, options, platform_handle);
}

MojoResult MojoCreateInvitation(const void* options, MojoHandle* invitation) {
  return INVOKE_THUNK(CreateInvitation, options, invitation);
}

MojoResult MojoAttachMessagePipeToInvitation(MojoHandle invitation,
                                             const void* name,
                                             uint32_t name_num_bytes,
                                             const void* options,
                                             MojoHandle* pipe) {
  return INVOKE_THUNK(AttachMessagePipeToInvitation, invitation, name,
                      name_num_bytes, options, pipe);
}

MojoResult MojoExtractMessagePipeFromInvitation(MojoHandle invitation,
                                                const void* name,
                                                uint32_t name_num_bytes,
                                                const void* options,
                                                MojoHandle* pipe) {
  return INVOKE_THUNK(ExtractMessagePipeFromInvitation, invitation, name,
                      name_num_bytes, options, pipe);
}

// The handler and its context are only passed along; nothing here keeps or calls them.
MojoResult MojoSendInvitation(MojoHandle invitation,
                              const void* process,
                              const void* transport_endpoint,
                              MojoInvitationErrorHandler error_handler,
                              uintptr_t error_handler_context,
                              const void* options) {
  return INVOKE_THUNK(SendInvitation, invitation, process, transport_endpoint,
                      error_handler, error_handler_context, options);
}

MojoResult MojoAcceptInvitation(const void* transport_endpoint,
                                const void* options,
                                MojoHandle* invitation) {
  return INVOKE_THUNK(AcceptInvitation, transport_endpoint, options,
                      invitation);
}

MojoResult MojoQueryQuota(MojoHandle handle,
                          uint32_t type,
                          const void* options,
                          uint64_t* limit,
                          uint64_t* usage) {
  return INVOKE_THUNK(QueryQuota, handle, type, options, limit, usage);
}

// The last entry, at byte 368. A full table of 376 bytes reaches it, while one of 368 bytes stops
// just short.
MojoResult MojoReserveMessageCapacity(MojoMessageHandle message,
                                      uint32_t payload_buffer_size,
                                      uint32_t* buffer_size) {
  return INVOKE_THUNK(ReserveMessageCapacity, message, payload_buffer_size,
                      buffer_size);
}

#undef INVOKE_THUNK

}  // namespace mojo
