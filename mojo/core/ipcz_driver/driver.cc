#include "mojo/core/ipcz_driver/driver.h"

#include "base/rand_util.h"
#include "mojo/core/driver_object.h"

namespace mojo::core {

namespace {

using ipcz::IpczDriverHandle;
using ipcz::IpczResult;

DriverObject* AsObject(IpczDriverHandle handle) {
  return reinterpret_cast<DriverObject*>(handle);
}

// Transports, shared memory and object serialization for transports come
// with the driver's transports; until then those operations answer 12.
class Driver : public ipcz::IpczDriver {
 public:
  IpczResult Close(IpczDriverHandle handle,
                   uint32_t flags,
                   const void* options) override {
    if (!handle)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    DriverObject* object = AsObject(handle);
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
    if (!handle || !AsObject(handle)->IsSerializable())
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    if (!transport ||
        AsObject(transport)->type() != DriverObjectType::kTransport) {
      return ipcz::IPCZ_RESULT_ABORTED;
    }
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult Deserialize(const void*, size_t, const IpczDriverHandle*, size_t,
                         IpczDriverHandle, uint32_t, const void*,
                         IpczDriverHandle*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult CreateTransports(IpczDriverHandle, IpczDriverHandle, uint32_t,
                              const void*, IpczDriverHandle*,
                              IpczDriverHandle*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult ActivateTransport(IpczDriverHandle, ipcz::IpczHandle,
                               ipcz::IpczTransportActivityHandler, uint32_t,
                               const void*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult DeactivateTransport(IpczDriverHandle, uint32_t,
                                 const void*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult Transmit(IpczDriverHandle, const void*, size_t,
                      const IpczDriverHandle*, size_t, uint32_t,
                      const void*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult ReportBadActivity(IpczDriverHandle, uintptr_t, uint32_t,
                               const void*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult AllocateSharedMemory(size_t, uint32_t, const void*,
                                  IpczDriverHandle*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult GetSharedMemoryInfo(IpczDriverHandle, uint32_t, const void*,
                                 void*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult DuplicateSharedMemory(IpczDriverHandle, uint32_t, const void*,
                                   IpczDriverHandle*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult MapSharedMemory(IpczDriverHandle, uint32_t, const void*,
                             volatile void**, IpczDriverHandle*) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult SetTransportFrameKey(IpczDriverHandle, const void*,
                                  size_t) override {
    return ipcz::IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult GenerateRandomBytes(size_t num_bytes,
                                 uint32_t flags,
                                 const void* options,
                                 void* buffer) override {
    if (!num_bytes || !buffer)
      return ipcz::IPCZ_RESULT_INVALID_ARGUMENT;
    base::FillRandomBytes(buffer, num_bytes);
    return ipcz::IPCZ_RESULT_OK;
  }
};

}  // namespace

ipcz::IpczDriver* GetIpczDriver() {
  static Driver* const driver = new Driver();
  return driver;
}

}  // namespace mojo::core
