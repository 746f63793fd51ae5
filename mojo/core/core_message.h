// A message of the system API: a payload buffer, attached handles and, for a
// message serialized only when it must leave the process, a context with its
// serializer. A message handle is the message's address; whoever holds it
// owns the message, and one thread uses it at a time.
#ifndef MOJO_CORE_CORE_MESSAGE_H_
#define MOJO_CORE_CORE_MESSAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "ipc_core/handle_object.h"
#include "mojo/core/scoped_ipcz_handle.h"
#include "mojo/core/system_records.h"

namespace mojo::core {

using MessageSerializer = void (*)(MojoMessageHandle message,
                                   uintptr_t context);
using MessageDestructor = void (*)(uintptr_t context);

class CoreMessage {
 public:
  CoreMessage();
  CoreMessage(const CoreMessage&) = delete;
  CoreMessage& operator=(const CoreMessage&) = delete;
  // Closes the attached handles and the parcel; runs the destructor.
  ~CoreMessage();

  static CoreMessage* FromHandle(MojoMessageHandle handle) {
    return reinterpret_cast<CoreMessage*>(handle);
  }
  MojoMessageHandle handle() { return reinterpret_cast<MojoMessageHandle>(this); }

  MojoResult ReserveCapacity(uint32_t capacity, uint32_t* buffer_capacity);
  MojoResult AppendData(uint32_t additional_bytes,
                        const MojoHandle* handles,
                        uint32_t num_handles,
                        uint32_t flags,
                        void** buffer,
                        uint32_t* buffer_size);
  MojoResult GetData(uint32_t flags,
                     void** buffer,
                     uint32_t* num_bytes,
                     MojoHandle* handles,
                     uint32_t* num_handles);
  MojoResult SetContext(uintptr_t context,
                        MessageSerializer serializer,
                        MessageDestructor destructor);
  MojoResult GetContext(uintptr_t* context);
  MojoResult Serialize();
  MojoResult ReportBad(const char* text, uint32_t length);

  // Writing and reading through a pipe end. `Write` consumes `message`.
  static MojoResult Write(MojoHandle pipe, std::unique_ptr<CoreMessage> message);
  static MojoResult Read(MojoHandle pipe, MojoMessageHandle* message);

  // Fills this new message from a received parcel.
  void AdoptParcel(ipcz::IpczHandle parcel);
  void AttachDataPipePortals();
  // When this received message only carries a boxed message, that message.
  std::unique_ptr<CoreMessage> UnwrapBoxedMessage();

  bool has_context() const { return context_ != 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  const std::vector<ipcz::IpczHandle>& handles() const { return handles_; }

  // The serializer and destroyer ipcz calls for a boxed message.
  static ipcz::IpczResult SerializeBoxed(uint64_t object,
                                         uint32_t flags,
                                         const void* options,
                                         void* data,
                                         size_t* num_bytes,
                                         ipcz::IpczHandle* handles,
                                         size_t* num_handles);
  static void DestroyBoxed(uint64_t object, uint32_t flags, const void* options);

 private:
  ScopedIpczHandle parcel_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  std::vector<ipcz::IpczHandle> handles_;
  bool handles_taken_ = false;
  bool committed_ = false;
  uintptr_t context_ = 0;
  MessageSerializer serializer_ = nullptr;
  MessageDestructor destructor_ = nullptr;
};

}  // namespace mojo::core

#endif  // MOJO_CORE_CORE_MESSAGE_H_
