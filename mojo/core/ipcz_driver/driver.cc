/*
 * Implements the driver calls through which ipcz reaches transports, shared memory and random
 * bytes. A call that needs a transport or a shared buffer checks the handle's type tag first, then
 * casts it and hands the work to that object. Calls that make an object release one reference into
 * the output handle; `Close`, or a `Serialize` that succeeds, takes that reference back. The
 * driver class has no fields of its own, so whatever lasts between calls lives in the objects
 * behind the handles.
 */
#include "mojo/core/ipcz_driver/driver.h"

#include <string.h>

#include <memory>
#include <string>
#include <utility>

#include "base/memory/shared_memory_region.h"
#include "base/rand_util.h"
#include "mojo/core/driver_object.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/transport.h"

namespace mojo::core {

namespace {

using ipcz::IpczDriverHandle;
using ipcz::IpczResult;

// A bare cast with no check. It is right only for a handle made from a `DriverObject*`, which is
// why code here that holds a derived pointer converts it to the base before casting to an integer.
DriverObject* AsObject(IpczDriverHandle handle) {
  return reinterpret_cast<DriverObject*>(handle);
}

// The null test has to come first, because `type()` reads the object. Zero therefore answers false
// instead of being dereferenced.
bool IsTransport(IpczDriverHandle handle) {
  return handle && AsObject(handle)->type() == DriverObjectType::kTransport;
}

// Downcasts without looking at the type, so call it only after `IsTransport` has answered true for
// the same handle.
Transport* AsTransport(IpczDriverHandle handle) {
  return static_cast<Transport*>(AsObject(handle));
}

// `release()` gives up the pointer without dropping the reference, so the object stays alive until
// the handle is closed or serialized.
IpczDriverHandle ToHandle(ipcz::Ref<DriverObject> object) {
  return reinterpret_cast<IpczDriverHandle>(object.release());
}

// Joins the check and the cast: null stands both for a zero handle and for an object of another
// type, such as a mapping. Callers need just one test before using the result.
SharedBuffer* AsSharedBuffer(IpczDriverHandle handle) {
  if (!handle || AsObject(handle)->type() != DriverObjectType::kSharedBuffer)
    return nullptr;
  return static_cast<SharedBuffer*>(AsObject(handle));
}

class Driver : public ipcz::IpczDriver {
 public:
  IpczResult Close(IpczDriverHandle handle,
                   uint32_t flags,
                   const void* options) override {
    if (!handle)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    DriverObject* object = AsObject(handle);
    // `Close` must run before the reference goes, since `ReleaseRef` may destroy the object. It
    // also takes effect at once when other references still keep the object alive.
    object->Close();
    object->ReleaseRef();
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult Serialize(IpczDriverHandle handle,
                       IpczDriverHandle transport,
                       uint32_t flags,
                       const void* options,
                       void* data,
                       size_t* num_bytes,
                       IpczDriverHandle* handles,
                       size_t* num_handles) override {
    // The object is checked before the transport, and the two failures differ: a null or
    // unserializable object answers 3, while a handle that is not a transport answers 10.
    if (!handle || !AsObject(handle)->IsSerializable())
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    if (!IsTransport(transport))
      return ipcz::IPCZ_RESULT_ABORTED;
    // The sizes are passed through for the transport to fill, so a caller may ask with no buffer,
    // get 8 and the needed size, and call again. The handle's reference is dropped only on
    // success, which leaves the object usable for that second call.
    const IpczResult result = AsTransport(transport)->SerializeObject(
        *AsObject(handle), data, num_bytes, num_handles);
    // A serialized object is consumed; its resources are in the data now.
    if (result == ipcz::IPCZ_RESULT_OK)
      AsObject(handle)->ReleaseRef();
    return result;
  }
  IpczResult Deserialize(const void* data,
                         size_t num_bytes,
                         const IpczDriverHandle* handles,
                         size_t num_handles,
                         IpczDriverHandle transport,
                         uint32_t flags,
                         const void* options,
                         IpczDriverHandle* handle) override {
    // Every handle travels inside the data on this system.
    if (!IsTransport(transport) || !handle || num_handles != 0 ||
        (!data && num_bytes)) {
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    }
    // The new object is held in a local `Ref` until the result is known. `*handle` is written only
    // on success and keeps its earlier value otherwise.
    ipcz::Ref<DriverObject> object;
    const IpczResult result = AsTransport(transport)->DeserializeObject(
        {static_cast<const uint8_t*>(data), num_bytes}, &object);
    if (result == ipcz::IPCZ_RESULT_OK)
      *handle = ToHandle(std::move(object));
    return result;
  }
  IpczResult CreateTransports(IpczDriverHandle transport0,
                              IpczDriverHandle transport1,
                              uint32_t,
                              const void*,
                              IpczDriverHandle* new_transport0,
                              IpczDriverHandle* new_transport1) override {
    // Both existing transports and both output pointers are checked before anything is made, so a
    // refused call writes neither output.
    if (!IsTransport(transport0) || !IsTransport(transport1) ||
        !new_transport0 || !new_transport1) {
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    }
    auto [n0, n1] = CreateTransportsForIntroduction(
        *AsTransport(transport0), *AsTransport(transport1));
    *new_transport0 = ToHandle(std::move(n0));
    *new_transport1 = ToHandle(std::move(n1));
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult ActivateTransport(IpczDriverHandle transport,
                               ipcz::IpczHandle ipcz_transport,
                               ipcz::IpczTransportActivityHandler handler,
                               uint32_t,
                               const void*) override {
    if (!IsTransport(transport))
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    // `ipcz_transport` is passed on beside the handler as given; this layer neither checks nor
    // interprets either of them.
    AsTransport(transport)->Activate(ipcz_transport, handler);
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult DeactivateTransport(IpczDriverHandle transport,
                                 uint32_t,
                                 const void*) override {
    if (!IsTransport(transport))
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    AsTransport(transport)->Deactivate();
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult Transmit(IpczDriverHandle transport,
                      const void* data,
                      size_t num_bytes,
                      const IpczDriverHandle* handles,
                      size_t num_handles,
                      uint32_t,
                      const void*) override {
    // A null pointer is accepted with a count of zero and refused with any other, so an empty
    // message needs no buffer.
    if (!IsTransport(transport) || (!data && num_bytes) ||
        (!handles && num_handles)) {
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    }
    // Nothing comes back from the transport here, so 0 means that the arguments were accepted, not
    // that the message was delivered. Sending on a deactivated transport answers 0 too.
    AsTransport(transport)->Transmit(
        {static_cast<const uint8_t*>(data), num_bytes}, {handles, num_handles});
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult ReportBadActivity(IpczDriverHandle transport,
                               uintptr_t context,
                               uint32_t,
                               const void*) override {
    if (!IsTransport(transport))
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    // The text was made on the heap by the message layer; freed here.
    std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(context));
    // A context of 0 becomes a null `text`, which is reported as an empty string.
    AsTransport(transport)->ReportBadActivity(text ? *text : std::string());
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult AllocateSharedMemory(size_t num_bytes,
                                  uint32_t flags,
                                  const void* options,
                                  IpczDriverHandle* handle) override {
    if (!handle)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    // A failed creation still gives a buffer; mapping it answers 8.
    ipcz::Ref<SharedBuffer> buffer =
        SharedBuffer::Create(base::SharedMemoryRegion::Create(
            base::SharedMemoryRegion::Mode::kUnsafe, num_bytes));
    *handle = reinterpret_cast<IpczDriverHandle>(
        static_cast<DriverObject*>(buffer.release()));
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult GetSharedMemoryInfo(IpczDriverHandle handle,
                                 uint32_t flags,
                                 const void* options,
                                 void* info) override {
    SharedBuffer* buffer = AsSharedBuffer(handle);
    if (!buffer || !info)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    // The caller's record opens with its own size as a 64-bit number. It is read with `memcpy`
    // because `info` is untyped and may not be aligned.
    uint64_t record_size;
    memcpy(&record_size, info, sizeof(record_size));
    // The answer fills bytes 8 to 15, so a record must claim at least 16 bytes: 15 is refused
    // before anything is written past its end.
    if (record_size < 16)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    const uint64_t region_size = buffer->region().GetSize();
    memcpy(static_cast<uint8_t*>(info) + 8, &region_size, sizeof(region_size));
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult DuplicateSharedMemory(IpczDriverHandle handle,
                                   uint32_t flags,
                                   const void* options,
                                   IpczDriverHandle* new_handle) override {
    SharedBuffer* buffer = AsSharedBuffer(handle);
    if (!buffer || !new_handle)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    // The duplicate is a second region in a new `SharedBuffer`, so each handle is closed on its
    // own. An invalid copy answers 8, which is also what a buffer whose allocation failed gives.
    base::SharedMemoryRegion copy = buffer->DuplicateRegion();
    if (!copy.IsValid())
      return ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED;
    *new_handle = reinterpret_cast<IpczDriverHandle>(static_cast<DriverObject*>(
        SharedBuffer::Create(std::move(copy)).release()));
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult MapSharedMemory(IpczDriverHandle handle,
                             uint32_t flags,
                             const void* options,
                             volatile void** address,
                             IpczDriverHandle* mapping) override {
    SharedBuffer* buffer = AsSharedBuffer(handle);
    // `address` may be null but `mapping` may not: the mapping handle carries the view's
    // reference, and without it the caller could not close the view.
    if (!buffer || !mapping)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    ipcz::Ref<SharedBufferMapping> view = buffer->MapWhole();
    if (!view)
      return ipcz::IPCZ_RESULT_RESOURCE_EXHAUSTED;
    if (address)
      *address = view->address();
    *mapping = reinterpret_cast<IpczDriverHandle>(
        static_cast<DriverObject*>(view.release()));
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult SetTransportFrameKey(IpczDriverHandle transport,
                                  const void* key,
                                  size_t key_size) override {
    // The length must be exactly 32; a key of 31 bytes is refused, not padded. The key is copied
    // into a local first, so the caller's buffer need not outlive the call.
    if (!IsTransport(transport) || !key || key_size != 32)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    FrameKey copy;
    memcpy(copy.data(), key, copy.size());
    AsTransport(transport)->SetFrameKey(copy);
    return ipcz::IPCZ_RESULT_OK;
  }
  IpczResult GenerateRandomBytes(size_t num_bytes,
                                 uint32_t flags,
                                 const void* options,
                                 void* buffer) override {
    // A request for zero bytes is an error here, not a call that does nothing.
    if (!num_bytes || !buffer)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    base::FillRandomBytes(buffer, num_bytes);
    return ipcz::IPCZ_RESULT_OK;
  }
};

}  // namespace

ipcz::IpczDriver* GetIpczDriver() {
  // A function-local static is initialized once even when several threads make the first call
  // together. Holding a pointer means no destructor runs at exit, so late callers still find the
  // object.
  static Driver* const driver = new Driver();
  return driver;
}

}  // namespace mojo::core
