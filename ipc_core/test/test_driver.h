// A driver for tests: its objects are heap records that count their
// closings, answer serialize queries with a chosen code, and it hands out
// predictable "random" bytes. Transports and shared memory are not offered.
#ifndef IPC_CORE_TEST_TEST_DRIVER_H_
#define IPC_CORE_TEST_TEST_DRIVER_H_

#include <string.h>

#include <atomic>

#include "ipc_core/ipcz_driver.h"

namespace ipcz::test {

// Gives a node under test driver objects whose handling can be counted afterwards. NewObject puts
// a record on the heap and uses its address as the driver handle; Serialize reads the record's
// preset answer, and Close counts the closing and frees the record, so a handle must not be used
// after it. The random bytes come from a running counter, so the same sequence of calls yields the
// same bytes in each run. The other driver calls answer that they are unimplemented.
class TestDriver : public IpczDriver {
 public:
  // The record behind a handle. It has no owner besides the handle, so a test that never closes
  // the handle leaks it.
  struct Object {
    // What a serialize query answers: 8 (can travel), 10 (only apart from
    // the transport's messages) or anything else (cannot travel).
    IpczResult serialize_answer = IPCZ_RESULT_RESOURCE_EXHAUSTED;
    // Close counts through this pointer without a null test, so it has to be set before then;
    // NewObject does that. The counter belongs to the test and must outlive the object.
    std::atomic<int>* closes = nullptr;
  };

  // The default answer is neither of the two travelling codes, so an object made without a second
  // argument cannot be sent.
  static IpczDriverHandle NewObject(std::atomic<int>& closes,
                                    IpczResult serialize_answer =
                                        IPCZ_RESULT_RESOURCE_EXHAUSTED) {
    return reinterpret_cast<IpczDriverHandle>(
        new Object{serialize_answer, &closes});
  }

  IpczResult Close(IpczDriverHandle handle,
                   uint32_t flags,
                   const void* options) override {
    // Zero is the null handle and no record lies behind it, so it is refused before the cast.
    if (!handle)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    Object* object = reinterpret_cast<Object*>(handle);
    // Counted before the delete, because the pointer to the counter lives in the record itself.
    ++*object->closes;
    delete object;
    return IPCZ_RESULT_OK;
  }
  // Returns only the preset code. The byte and handle outputs stay untouched whichever code that
  // is.
  IpczResult Serialize(IpczDriverHandle handle,
                       IpczDriverHandle transport,
                       uint32_t flags,
                       const void* options,
                       void* data,
                       size_t* num_bytes,
                       IpczDriverHandle* handles,
                       size_t* num_handles) override {
    if (!handle)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    // Null handles return above, so this counts only queries about real objects.
    ++serialize_queries;
    return reinterpret_cast<Object*>(handle)->serialize_answer;
  }
  IpczResult Deserialize(const void*, size_t, const IpczDriverHandle*,
                         size_t, IpczDriverHandle, uint32_t, const void*,
                         IpczDriverHandle*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult CreateTransports(IpczDriverHandle, IpczDriverHandle, uint32_t,
                              const void*, IpczDriverHandle*,
                              IpczDriverHandle*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult ActivateTransport(IpczDriverHandle, IpczHandle,
                               IpczTransportActivityHandler, uint32_t,
                               const void*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult DeactivateTransport(IpczDriverHandle, uint32_t,
                                 const void*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult Transmit(IpczDriverHandle, const void*, size_t,
                      const IpczDriverHandle*, size_t, uint32_t,
                      const void*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult ReportBadActivity(IpczDriverHandle, uintptr_t, uint32_t,
                               const void*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult AllocateSharedMemory(size_t, uint32_t, const void*,
                                  IpczDriverHandle*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult GetSharedMemoryInfo(IpczDriverHandle, uint32_t, const void*,
                                 void*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult DuplicateSharedMemory(IpczDriverHandle, uint32_t, const void*,
                                   IpczDriverHandle*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult MapSharedMemory(IpczDriverHandle, uint32_t, const void*,
                             volatile void**, IpczDriverHandle*) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult SetTransportFrameKey(IpczDriverHandle, const void*,
                                  size_t) override {
    return IPCZ_RESULT_UNIMPLEMENTED;
  }
  IpczResult GenerateRandomBytes(size_t num_bytes,
                                 uint32_t flags,
                                 const void* options,
                                 void* buffer) override {
    if (!num_bytes || !buffer)
      return IPCZ_RESULT_INVALID_ARGUMENT;
    auto* bytes = static_cast<uint8_t*>(buffer);
    // The counter is raised before use and carries on between calls: a fresh driver asked for 3
    // bytes gives 1, 2, 3, and the next call starts at 4. After 255 it wraps to 0.
    for (size_t i = 0; i < num_bytes; ++i)
      bytes[i] = static_cast<uint8_t>(++random_counter);
    return IPCZ_RESULT_OK;
  }

  std::atomic<int> serialize_queries{0};
  uint8_t random_counter = 0;
};

}  // namespace ipcz::test

#endif  // IPC_CORE_TEST_TEST_DRIVER_H_
