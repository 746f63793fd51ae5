#include "allocator/partition_address_space.h"

#include "allocator/page_allocator.h"
#include "gtest/gtest.h"

namespace partition_alloc {
namespace {

constexpr size_t k2M = kSuperPageSize;

TEST(PartitionAddressSpaceTest, PoolsAreAlignedAndShadowed) {
  InitializePartitionAddressSpace();
  InitializePartitionAddressSpace();  // Only once.
  const internal::PoolVariables& pools = internal::g_pools;
  EXPECT_EQ(pools.regular_base % (2 * kPoolSize), 0u);
  EXPECT_EQ(pools.brp_base, pools.regular_base + kPoolSize);
  EXPECT_EQ(GetPool(pools.regular_base), kRegularPoolHandle);
  EXPECT_EQ(GetPool(pools.regular_base + kPoolSize - 1), kRegularPoolHandle);
  EXPECT_EQ(GetPool(pools.brp_base), kBRPPoolHandle);
  EXPECT_EQ(GetPool(pools.brp_base + kPoolSize - 1), kBRPPoolHandle);
  EXPECT_EQ(GetPool(pools.brp_base + kPoolSize), kNullPoolHandle);
  EXPECT_EQ(GetPool(pools.regular_base - 1), kNullPoolHandle);
  // The k-th super page of either pool: metadata in the k-th shadow slice.
  const uintptr_t k = 5;
  EXPECT_EQ(MetadataPage(pools.regular_base + k * k2M + 123, kRegularPoolHandle),
            pools.shadow_base + k * k2M + 0x1000);
  EXPECT_EQ(MetadataPage(pools.brp_base + k * k2M, kBRPPoolHandle),
            pools.shadow_base + k * k2M + 0x3000);
  EXPECT_EQ(pools.metadata_offset[kConfigurablePoolHandle], 0x1000u);
  EXPECT_EQ(pools.shadow_base % 0x10000, 0u);
}

// Pool 3 is never set by the program, so the tests borrow its record over a
// reservation of their own.
class AddressPoolManagerTest : public testing::Test {
 protected:
  static constexpr size_t kPages = 16;
  void SetUp() override {
    base_ = AllocPages(kPages * k2M, k2M, PageAccessibility::kInaccessible);
    ASSERT_NE(base_, 0u);
    AddressPoolManager::Get().AddPool(kConfigurablePoolHandle, base_,
                                      kPages * k2M);
  }
  void TearDown() override {
    AddressPoolManager::Get().ResetPoolForTesting(kConfigurablePoolHandle);
    FreePages(base_, kPages * k2M);
  }
  AddressPoolManager& manager() { return AddressPoolManager::Get(); }
  uintptr_t base_ = 0;
};

TEST_F(AddressPoolManagerTest, FirstFitAndRequestedAddresses) {
  const pool_handle pool = kConfigurablePoolHandle;
  uintptr_t a = manager().Reserve(pool, 0, k2M);
  uintptr_t b = manager().Reserve(pool, 0, 3 * k2M);
  EXPECT_EQ(a, base_);
  EXPECT_EQ(b, base_ + k2M);
  EXPECT_EQ(manager().FirstFreeIndexForTesting(pool), 4u);
  // A requested run that is free is taken as asked.
  uintptr_t c = manager().Reserve(pool, base_ + 10 * k2M, 2 * k2M);
  EXPECT_EQ(c, base_ + 10 * k2M);
  // A requested run that is taken falls back to first fit.
  uintptr_t d = manager().Reserve(pool, base_ + 11 * k2M, k2M);
  EXPECT_EQ(d, base_ + 4 * k2M);
  // Freeing lowers the first-free index so first fit finds the hole.
  manager().Free(pool, a, k2M);
  EXPECT_EQ(manager().FirstFreeIndexForTesting(pool), 0u);
  EXPECT_EQ(manager().Reserve(pool, 0, k2M), base_);
  // A run that fits nowhere gives 0; a run that fits after taken pages is
  // found beyond them.
  EXPECT_EQ(manager().Reserve(pool, 0, 6 * k2M), 0u);
  EXPECT_EQ(manager().Reserve(pool, 0, 5 * k2M), base_ + 5 * k2M);
  EXPECT_EQ(manager().Reserve(pool, 0, 4 * k2M), base_ + 12 * k2M);
  EXPECT_EQ(manager().Reserve(pool, 0, k2M), 0u);
}

TEST_F(AddressPoolManagerTest, FreeDecommits) {
  const pool_handle pool = kConfigurablePoolHandle;
  uintptr_t a = manager().Reserve(pool, 0, k2M);
  ASSERT_TRUE(SetSystemPagesAccess(a, 0x1000, PageAccessibility::kReadWrite));
  *reinterpret_cast<volatile int*>(a) = 7;
  manager().Free(pool, a, k2M);
  MEMORY_BASIC_INFORMATION info = {};
  ASSERT_EQ(::VirtualQuery(reinterpret_cast<void*>(a), &info, sizeof(info)),
            sizeof(info));
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
}

TEST(AddressPoolManagerDeathTest, AddPoolLimits) {
  uintptr_t base = AllocPages(kPoolSize + k2M, k2M,
                              PageAccessibility::kInaccessible);
  ASSERT_NE(base, 0u);
  AddressPoolManager& manager = AddressPoolManager::Get();
  manager.AddPool(kConfigurablePoolHandle, base, kPoolSize);
  manager.ResetPoolForTesting(kConfigurablePoolHandle);
  EXPECT_DEATH(manager.AddPool(kConfigurablePoolHandle, base, kPoolSize + k2M),
               "length < kPoolSize");
  EXPECT_DEATH(manager.AddPool(kConfigurablePoolHandle, base + 0x1000, k2M),
               "base % kSuperPageSize");
  EXPECT_DEATH(manager.AddPool(4, base, k2M), "handle >= 1");
  manager.AddPool(kConfigurablePoolHandle, base, k2M);
  EXPECT_DEATH(manager.AddPool(kConfigurablePoolHandle, base, k2M),
               "pool.base == 0");
  manager.ResetPoolForTesting(kConfigurablePoolHandle);
  FreePages(base, kPoolSize + k2M);
}

TEST(PartitionRandomTest, XorShiftSequenceAndHints) {
  // Values computed independently with python3 from the recurrence.
  uint64_t state[2] = {0x123456789ABCDEF0, 0x0FEDCBA987654321};
  EXPECT_EQ(NextRandom32(state), 0x3182a02au);
  EXPECT_EQ(NextRandom32(state), 0x1c4f9497u);
  EXPECT_EQ(NextRandom32(state), 0x965e347cu);
  for (int i = 0; i < 100; ++i) {
    const uintptr_t hint = RandomPlacementHint();
    EXPECT_EQ(hint % 0x10000, 0u);
    EXPECT_GE(hint, 0x80000000u);
    EXPECT_LT(hint, 0x800000000000u + 0x80000000u);
  }
}

}  // namespace
}  // namespace partition_alloc
