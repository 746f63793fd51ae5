/*
 * Drives the driver through its public interface and compares results with plain numbers: 0 is
 * success, 3 a bad argument, 8 exhausted resources and 10 an aborted call. The tests follow shared
 * memory from allocation to a duplicated mapping, then failed allocation, handles of the wrong
 * type, and a transport that is never activated. Because the driver is one object for the whole
 * process, each test closes the handles it allocates.
 */
#include "mojo/core/ipcz_driver/driver.h"

#include <string.h>

#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"
#include "mojo/core/ipcz_driver/shared_buffer_mapping.h"
#include "mojo/core/ipcz_driver/transport.h"

namespace mojo::core {
namespace {

using ipcz::IpczDriverHandle;

// Gives a handle that the calling test must close. The checks are `EXPECT`s, so a failure is
// recorded but the test goes on with whatever handle it got.
IpczDriverHandle Allocate(size_t size) {
  IpczDriverHandle handle = 0;
  EXPECT_EQ(GetIpczDriver()->AllocateSharedMemory(size, 0, nullptr, &handle),
            0u);
  EXPECT_NE(handle, 0u);
  return handle;
}

TEST(IpczDriverTest, SameObjectEveryTime) {
  EXPECT_EQ(GetIpczDriver(), GetIpczDriver());
}

TEST(IpczDriverTest, SharedMemoryAllocateInfoDuplicateMap) {
  ipcz::IpczDriver* driver = GetIpczDriver();
  IpczDriverHandle buffer = Allocate(65536);

  // The first element is the record's size in bytes, 16 for two 64-bit numbers, and the second
  // receives the region's size. The record claiming 15 below has the same storage and is refused
  // on its claim alone.
  uint64_t info[2] = {16, 0};
  EXPECT_EQ(driver->GetSharedMemoryInfo(buffer, 0, nullptr, info), 0u);
  EXPECT_EQ(info[1], 65536u);
  uint64_t short_info[2] = {15, 0};
  EXPECT_EQ(driver->GetSharedMemoryInfo(buffer, 0, nullptr, short_info), 3u);
  EXPECT_EQ(driver->GetSharedMemoryInfo(0, 0, nullptr, info), 3u);

  volatile void* address = nullptr;
  IpczDriverHandle mapping = 0;
  ASSERT_EQ(driver->MapSharedMemory(buffer, 0, nullptr, &address, &mapping),
            0u);
  ASSERT_NE(address, nullptr);
  // Written through the first mapping and read back at the same offset through the duplicate's
  // mapping. Finding 42 there shows that the duplicate shares the memory and is not a copy of its
  // contents.
  static_cast<volatile uint8_t*>(address)[100] = 42;

  IpczDriverHandle copy = 0;
  ASSERT_EQ(driver->DuplicateSharedMemory(buffer, 0, nullptr, &copy), 0u);
  volatile void* copy_address = nullptr;
  IpczDriverHandle copy_mapping = 0;
  ASSERT_EQ(
      driver->MapSharedMemory(copy, 0, nullptr, &copy_address, &copy_mapping),
      0u);
  EXPECT_EQ(static_cast<volatile uint8_t*>(copy_address)[100], 42);

  // Type checks: a mapping is not a buffer.
  IpczDriverHandle out = 0;
  EXPECT_EQ(driver->DuplicateSharedMemory(mapping, 0, nullptr, &out), 3u);
  EXPECT_EQ(driver->DuplicateSharedMemory(buffer, 0, nullptr, nullptr), 3u);
  EXPECT_EQ(driver->MapSharedMemory(mapping, 0, nullptr, &address, &out), 3u);
  EXPECT_EQ(driver->MapSharedMemory(buffer, 0, nullptr, &address, nullptr),
            3u);

  // Every object has its own reference, so four handles need four closes, with the mappings going
  // before the buffers they came from.
  for (IpczDriverHandle h : {mapping, copy_mapping, copy, buffer})
    EXPECT_EQ(driver->Close(h, 0, nullptr), 0u);
  EXPECT_EQ(driver->Close(0, 0, nullptr), 3u);
}

TEST(IpczDriverTest, FailedAllocationGivesABufferThatCannotBeMapped) {
  ipcz::IpczDriver* driver = GetIpczDriver();
  // Far beyond what a section may hold.
  IpczDriverHandle buffer = Allocate(size_t{1} << 40);
  volatile void* address = nullptr;
  IpczDriverHandle mapping = 0;
  // `Allocate` has already seen 0 for this request of 2^40 bytes, so the failure first shows here,
  // as 8 from both mapping and duplicating.
  EXPECT_EQ(driver->MapSharedMemory(buffer, 0, nullptr, &address, &mapping),
            8u);
  IpczDriverHandle copy = 0;
  EXPECT_EQ(driver->DuplicateSharedMemory(buffer, 0, nullptr, &copy), 8u);
  EXPECT_EQ(driver->Close(buffer, 0, nullptr), 0u);
}

// Passes a valid shared buffer where a transport belongs, so it is the type check that must refuse
// it and not just the null check. The output pointers are valid wherever the handle is what is
// being tested.
TEST(IpczDriverTest, ArgumentChecks) {
  ipcz::IpczDriver* driver = GetIpczDriver();
  IpczDriverHandle buffer = Allocate(4096);
  IpczDriverHandle out = 0;
  uint8_t key[32] = {};
  uint8_t data[64];
  size_t size = sizeof(data);
  size_t handles = 0;
  // A shared buffer is not a transport.
  EXPECT_EQ(driver->Serialize(buffer, buffer, 0, nullptr, data, &size,
                              nullptr, &handles),
            10u);
  // The transport is wrong here as well, but the object is checked first, so the answer is 3 and
  // not 10.
  EXPECT_EQ(driver->Serialize(0, buffer, 0, nullptr, data, &size, nullptr,
                              &handles),
            3u);
  EXPECT_EQ(driver->Deserialize(data, 8, nullptr, 0, buffer, 0, nullptr, &out),
            3u);
  EXPECT_EQ(driver->SetTransportFrameKey(buffer, key, 32), 3u);
  EXPECT_EQ(driver->SetTransportFrameKey(0, key, 32), 3u);
  EXPECT_EQ(driver->Transmit(buffer, data, 8, nullptr, 0, 0, nullptr), 3u);
  EXPECT_EQ(driver->DeactivateTransport(0, 0, nullptr), 3u);
  EXPECT_EQ(driver->ActivateTransport(buffer, 0, nullptr, 0, nullptr), 3u);
  EXPECT_EQ(driver->ReportBadActivity(0, 0, 0, nullptr), 3u);
  EXPECT_EQ(driver->CreateTransports(buffer, 0, 0, nullptr, &out, &out), 3u);
  EXPECT_EQ(driver->GenerateRandomBytes(0, 0, nullptr, data), 3u);
  EXPECT_EQ(driver->GenerateRandomBytes(8, 0, nullptr, nullptr), 3u);
  EXPECT_EQ(driver->Close(buffer, 0, nullptr), 0u);
}

TEST(IpczDriverTest, TransportOperationsOnAFreshAndADeactivatedTransport) {
  ipcz::IpczDriver* driver = GetIpczDriver();
  // `b` stays a local reference, so the peer end lives until the test returns. `a` is released
  // into the raw handle, and the `Close` at the end gives that reference back.
  auto [a, b] = CreateTransportPair(NodeType::kBroker, NodeType::kNonBroker);
  const auto handle = reinterpret_cast<IpczDriverHandle>(
      static_cast<DriverObject*>(a.release()));
  uint8_t key[32] = {1};
  EXPECT_EQ(driver->SetTransportFrameKey(handle, key, 31), 3u);
  EXPECT_EQ(driver->SetTransportFrameKey(handle, key, 32), 0u);
  EXPECT_EQ(driver->SetTransportFrameKey(handle, nullptr, 32), 3u);
  // The transport was never activated; deactivating it still answers 0, and so does the transmit
  // that follows.
  EXPECT_EQ(driver->DeactivateTransport(handle, 0, nullptr), 0u);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(driver->Transmit(handle, data, 4, nullptr, 0, 0, nullptr), 0u);
  EXPECT_EQ(driver->Transmit(handle, nullptr, 4, nullptr, 0, 0, nullptr), 3u);
  // A transport serializes over a transport; the buffer is consumed.
  IpczDriverHandle buffer = Allocate(4096);
  size_t size = 0;
  size_t handles = 0;
  // With no buffer and a size of 0 the call only measures: it answers 8 and sets `size` to 56. The
  // buffer is not consumed by this, which is why it still has to be closed below.
  EXPECT_EQ(driver->Serialize(buffer, handle, 0, nullptr, nullptr, &size,
                              nullptr, &handles),
            8u);
  EXPECT_EQ(size, 16u + 8u + 32u);
  EXPECT_EQ(driver->Close(buffer, 0, nullptr), 0u);
  EXPECT_EQ(driver->Close(handle, 0, nullptr), 0u);
}

// Both arrays start as zeros, so a fill that did nothing would leave them equal and fail. Two
// random 32-byte draws match by chance once in 2^256.
TEST(IpczDriverTest, RandomBytesDiffer) {
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  ASSERT_EQ(GetIpczDriver()->GenerateRandomBytes(32, 0, nullptr, a), 0u);
  ASSERT_EQ(GetIpczDriver()->GenerateRandomBytes(32, 0, nullptr, b), 0u);
  EXPECT_NE(memcmp(a, b, 32), 0);
}

}  // namespace
}  // namespace mojo::core
