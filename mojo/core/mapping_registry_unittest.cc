#include "mojo/core/mapping_registry.h"

#include <windows.h>

#include "base/memory/shared_memory_region.h"
#include "gtest/gtest.h"
#include "mojo/core/ipcz_driver/shared_buffer.h"

namespace mojo::core {
namespace {

using Mode = base::SharedMemoryRegion::Mode;

bool ViewIsMapped(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  return ::VirtualQuery(address, &info, sizeof(info)) != 0 &&
         info.State == MEM_COMMIT && info.Type == MEM_MAPPED;
}

// A second mapping under an address already registered is dropped and the
// first stays until it is removed.
TEST(MappingRegistryTest, ASecondEntryForOneAddressKeepsTheFirst) {
  ipcz::Ref<SharedBuffer> buffer = SharedBuffer::Create(
      base::SharedMemoryRegion::Create(Mode::kUnsafe, 4096));
  ipcz::Ref<SharedBufferMapping> first = buffer->MapWhole();
  ipcz::Ref<SharedBufferMapping> second = buffer->MapWhole();
  ASSERT_TRUE(first && second);
  void* const address = first->address();
  void* const second_address = second->address();
  MappingRegistry registry;
  EXPECT_TRUE(registry.Insert(address, std::move(first)));
  EXPECT_FALSE(registry.Insert(address, std::move(second)));
  // The refused mapping had its last reference dropped: its view is gone.
  EXPECT_FALSE(ViewIsMapped(second_address));
  EXPECT_TRUE(ViewIsMapped(address));
  EXPECT_TRUE(registry.Remove(address));
  EXPECT_FALSE(ViewIsMapped(address));
  EXPECT_FALSE(registry.Remove(address));
}

TEST(MappingRegistryTest, TheProcessHasOneRegistry) {
  EXPECT_EQ(&MappingRegistry::Get(), &MappingRegistry::Get());
  int never_mapped = 0;
  EXPECT_FALSE(MappingRegistry::Get().Remove(&never_mapped));
}

}  // namespace
}  // namespace mojo::core
