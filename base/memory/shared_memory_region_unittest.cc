/*
 * Tests regions, their typed holders and their mappings against real Windows sections. Where it
 * matters the tests ask the system itself, through VirtualQuery, NtQuerySection or a direct
 * DuplicateHandle, so that rights and sizes are confirmed outside the class. Others watch
 * process-wide state: the creation-failure crash key, the mapped address space count and the
 * mapping tracker. That state outlasts a single test, so the address space tests compare with a
 * value read at their start and give back what they reserve.
 */
#include "base/memory/shared_memory_region.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <string_view>

#include "allocator/mapped_address_space.h"
#include "base/debug/crash_annotation.h"
#include "base/debug/crash_logging.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/memory/shared_memory_mapping.h"
#include "base/memory/shared_memory_tracker.h"
#include "base/memory/typed_shared_memory_region.h"
#include "base/test/check_death.h"
#include "gtest/gtest.h"

namespace base {
namespace {

using Mode = SharedMemoryRegion::Mode;

constexpr char kCreationFailureKey[] = "SharedMemoryRegionCreationFailure";

// The value of the creation-failure crash key, as the crash reporter would
// find it in the crash kit's list.
std::string CreationFailureValue() {
  // Walks the linked annotations and compares names, so a key that was never set up ends the loop
  // and gives "<not set>".
  for (debug::CrashAnnotation* annotation =
           debug::CrashAnnotationList::Get()->head();
       annotation; annotation = annotation->link_node()) {
    if (std::string_view(annotation->name()) == kCreationFailureKey) {
      // Copied by its stored size, with no reliance on a terminator.
      return std::string(static_cast<const char*>(annotation->value()),
                         annotation->size());
    }
  }
  return "<not set>";
}

// The info is zeroed, so a failed query gives protection 0 as well as a test failure.
DWORD ProtectionOf(const void* address) {
  MEMORY_BASIC_INFORMATION info = {};
  EXPECT_NE(::VirtualQuery(address, &info, sizeof(info)), 0u);
  return info.Protect;
}

// The section's own size, rounded by the system.
int64_t SectionSize(HANDLE section) {
  // Has the same 24-byte layout as the structure the region code passes to NtQuerySection.
  struct {
    void* base_address;
    ULONG attributes;
    LARGE_INTEGER size;
  } information = {};
  using NtQuerySectionFunction =
      LONG(NTAPI*)(HANDLE, int, void*, SIZE_T, SIZE_T*);
  auto query = reinterpret_cast<NtQuerySectionFunction>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection"));
  EXPECT_GE(query(section, 0, &information, sizeof(information), nullptr), 0);
  return information.size.QuadPart;
}

class SharedMemoryRegionTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the crash keys are set up before each body runs.
  SharedMemoryRegionTest() {
    debug::CrashAnnotationList::Register();
    debug::InitCrashKeyImplementation();
  }
};

TEST_F(SharedMemoryRegionTest, ZeroSizeGivesEmptyRegionAndReason) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 0);
  EXPECT_FALSE(region.IsValid());
  // A refused size gives the default region: the mode asked for, kWritable, is not kept.
  EXPECT_EQ(region.GetMode(), Mode::kReadOnly);
  EXPECT_EQ(region.GetSize(), 0u);
  EXPECT_FALSE(region.GetGuid().has_value());
  EXPECT_EQ(CreationFailureValue(), "size-zero");
}

// 32767 units of 64 KiB make 2147418112 bytes. One byte more would round up to 2147483648, past
// the limit, so it is refused before any system call.
TEST_F(SharedMemoryRegionTest, SizeLimitIsTheLastWhole64KiBBelow2GiB) {
  SharedMemoryRegion too_large =
      SharedMemoryRegion::Create(Mode::kWritable, 2147418113);
  EXPECT_FALSE(too_large.IsValid());
  EXPECT_EQ(CreationFailureValue(), "size-too-large");

  SharedMemoryRegion largest =
      SharedMemoryRegion::Create(Mode::kWritable, 2147418112);
  // The largest size is attempted; the system may still lack the commit.
  // Success writes no reason.
  if (!largest.IsValid()) {
    // Searching backwards from position 0 finds the prefix only at the very start; the error
    // number after it is left open.
    EXPECT_EQ(CreationFailureValue().rfind("create-file-mapping|", 0), 0u);
  } else {
    EXPECT_EQ(largest.GetSize(), 2147418112u);
    // The key still holds the reason from the refused attempt above.
    EXPECT_EQ(CreationFailureValue(), "size-too-large");
  }
}

TEST_F(SharedMemoryRegionTest, SizeIsRoundedForTheSectionOnly) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 1);
  ASSERT_TRUE(region.IsValid());
  EXPECT_EQ(region.GetSize(), 1u);
  EXPECT_EQ(SectionSize(region.GetPlatformHandle()), 65536);
  EXPECT_TRUE(region.MapAt(0, 1, nullptr).has_value());
  // The range is checked against the 1 byte asked for, so a second byte is refused although the
  // section has 65536.
  EXPECT_FALSE(region.MapAt(0, 2, nullptr).has_value());
}

TEST_F(SharedMemoryRegionTest, NewRegionsHaveTheirOwnGuid) {
  SharedMemoryRegion a = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  SharedMemoryRegion b = SharedMemoryRegion::Create(Mode::kUnsafe, 4096);
  ASSERT_TRUE(a.GetGuid() && b.GetGuid());
  EXPECT_NE(*a.GetGuid(), *b.GetGuid());
  EXPECT_EQ(b.GetMode(), Mode::kUnsafe);
}

TEST_F(SharedMemoryRegionTest, NewHandleKeepsOnlyTheReducedRights) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  ASSERT_TRUE(region.IsValid());
  // No right to extend the section or to run code from it.
  HANDLE execute = nullptr;
  // Execute is not among the rights the region's handle keeps, and the section's empty access list
  // stops a duplicate from gaining it.
  EXPECT_FALSE(::DuplicateHandle(
      ::GetCurrentProcess(), region.GetPlatformHandle(), ::GetCurrentProcess(),
      &execute, SECTION_MAP_EXECUTE, FALSE, 0));
}

TEST_F(SharedMemoryRegionTest, WritableMappingIsSeenThroughReadOnlyRegion) {
  WritableSharedMemoryRegion writable(
      SharedMemoryRegion::Create(Mode::kWritable, 4096));
  // This view is made before the conversion and stays mapped through it, so the reader below looks
  // at the same pages while a writer still exists.
  WritableSharedMemoryMapping writer = writable.MapAt(0, 4096);
  ASSERT_TRUE(writer.IsValid());
  EXPECT_EQ(ProtectionOf(writer.memory().data()),
            static_cast<DWORD>(PAGE_READWRITE));
  // Seven bytes: the six letters and the terminator.
  std::memcpy(writer.memory().data(), "shared", 7);

  SharedMemoryRegion region = writable.TakeRegion();
  // Copied now, because the region is moved into its typed holder before the last comparison.
  const RandomToken guid = *region.GetGuid();
  ASSERT_TRUE(region.ConvertToReadOnly());
  EXPECT_EQ(region.GetMode(), Mode::kReadOnly);
  EXPECT_EQ(region.GetGuid(), guid);
  ReadOnlySharedMemoryRegion read_only(std::move(region));

  ReadOnlySharedMemoryMapping reader = read_only.MapAt(0, 4096);
  ASSERT_TRUE(reader.IsValid());
  EXPECT_EQ(std::memcmp(reader.memory().data(), "shared", 7), 0);
  EXPECT_EQ(reader.guid(), guid);
  // The system's own page protection shows that the view was made without write access.
  EXPECT_EQ(ProtectionOf(reader.memory().data()),
            static_cast<DWORD>(PAGE_READONLY));
}

TEST_F(SharedMemoryRegionTest, ReadOnlyHandleCannotMapForWriting) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  ASSERT_TRUE(region.ConvertToReadOnly());
  // Calls Windows directly, because MapAt would pick read access by itself and never put the
  // handle's rights to the test.
  void* view = ::MapViewOfFile(region.GetPlatformHandle(),
                               FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 4096);
  EXPECT_EQ(view, nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Ends the view if the refusal did not happen, so that a failing test leaves nothing mapped.
  if (view)
    ::UnmapViewOfFile(view);
}

TEST_F(SharedMemoryRegionTest, ReadOnlyHandleCannotBeUpgraded) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  ASSERT_TRUE(region.ConvertToReadOnly());
  HANDLE writable = nullptr;
  // This is the same request Take uses as its probe; the system has to refuse it for a converted
  // handle.
  EXPECT_FALSE(::DuplicateHandle(
      ::GetCurrentProcess(), region.GetPlatformHandle(), ::GetCurrentProcess(),
      &writable, FILE_MAP_WRITE, FALSE, 0));
}

TEST_F(SharedMemoryRegionTest, DuplicateKeepsModeSizeAndGuid) {
  // kWritable is left out because duplicating such a region crashes.
  for (Mode mode : {Mode::kReadOnly, Mode::kUnsafe}) {
    SharedMemoryRegion region =
        SharedMemoryRegion::Create(Mode::kWritable, 3000);
    ASSERT_TRUE(mode == Mode::kReadOnly ? region.ConvertToReadOnly()
                                        : region.ConvertToUnsafe());
    SharedMemoryRegion copy = region.Duplicate();
    ASSERT_TRUE(copy.IsValid());
    // The handles differ although they name one section, so each region closes its own.
    EXPECT_NE(copy.GetPlatformHandle(), region.GetPlatformHandle());
    EXPECT_EQ(copy.GetMode(), mode);
    // The size asked for is carried over, not the section's 65536.
    EXPECT_EQ(copy.GetSize(), 3000u);
    EXPECT_EQ(copy.GetGuid(), region.GetGuid());
  }
  // An empty region is turned away before the mode check, so this returns an empty region and does
  // not crash.
  EXPECT_FALSE(SharedMemoryRegion().Duplicate().IsValid());
}

TEST_F(SharedMemoryRegionTest, UnsafeDuplicatesWriteTheSameMemory) {
  UnsafeSharedMemoryRegion first(
      SharedMemoryRegion::Create(Mode::kUnsafe, 4096));
  UnsafeSharedMemoryRegion second(first.region().Duplicate());
  WritableSharedMemoryMapping a = first.MapAt(0, 4096);
  WritableSharedMemoryMapping b = second.MapAt(0, 4096);
  ASSERT_TRUE(a.IsValid() && b.IsValid());
  // Two separate addresses, so the byte written through a can reach b only by way of the shared
  // section.
  EXPECT_NE(a.memory().data(), b.memory().data());
  a.memory()[10] = 0x5a;
  EXPECT_EQ(b.memory()[10], 0x5a);
}

// Validity is tested before the mode. A default region has mode kReadOnly, so with the order
// reversed these calls would crash and not return false.
TEST_F(SharedMemoryRegionTest, ConversionsOfAnInvalidRegionFail) {
  SharedMemoryRegion region;
  EXPECT_FALSE(region.ConvertToReadOnly());
  EXPECT_FALSE(region.ConvertToUnsafe());
}

TEST_F(SharedMemoryRegionTest, PassingTheHandleEndsTheRegion) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  const HANDLE raw = region.GetPlatformHandle();
  win::ScopedHandle handle = region.PassPlatformHandle();
  // The very same handle is passed on, not a duplicate.
  EXPECT_EQ(handle.Get(), raw);
  EXPECT_FALSE(region.IsValid());
}

TEST_F(SharedMemoryRegionTest, TakeAcceptsAMatchingHandle) {
  SharedMemoryRegion region = SharedMemoryRegion::Create(Mode::kWritable, 4096);
  const RandomToken guid = *region.GetGuid();
  // Take can tell a writable handle from a read-only one but not kWritable from kUnsafe, so a
  // handle created as kWritable is accepted here as kUnsafe.
  SharedMemoryRegion::TakeResult result = SharedMemoryRegion::Take(
      region.PassPlatformHandle(), Mode::kUnsafe, 4096, guid);
  EXPECT_FALSE(result.error.has_value());
  ASSERT_TRUE(result.region.IsValid());
  EXPECT_EQ(result.region.GetMode(), Mode::kUnsafe);
  EXPECT_EQ(result.region.GetGuid(), guid);
}

TEST_F(SharedMemoryRegionTest, TakeRefusesBadSizesAndHandles) {
  const RandomToken guid = RandomToken::Create();
  // Zero, one past the limit of 2147483647, and a value whose low 32 bits are 0, which would look
  // empty if it were cut to a DWORD.
  const size_t kBadSizes[] = {0, size_t{1} << 31, size_t{1} << 40};
  for (size_t size : kBadSizes) {
    // A new region for each round, since Take consumes the handle even when it refuses it.
    SharedMemoryRegion region =
        SharedMemoryRegion::Create(Mode::kWritable, 4096);
    SharedMemoryRegion::TakeResult result = SharedMemoryRegion::Take(
        region.PassPlatformHandle(), Mode::kWritable, size, guid);
    EXPECT_FALSE(result.region.IsValid()) << size;
    // Bad input gives an empty region and no error; an error is set only when the rights do not
    // match the mode.
    EXPECT_FALSE(result.error.has_value()) << size;
  }
  // An event is no section.
  win::ScopedHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // The section query fails on an event handle, so the write probe is never reached.
  SharedMemoryRegion::TakeResult result =
      SharedMemoryRegion::Take(std::move(event), Mode::kWritable, 4096, guid);
  EXPECT_FALSE(result.region.IsValid());
  EXPECT_FALSE(result.error.has_value());
}

TEST_F(SharedMemoryRegionTest, TakeRefusesAnImageSection) {
  wchar_t path[MAX_PATH];
  // The running test program serves as the executable file that an image section needs.
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  win::ScopedHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.IsValid());
  win::ScopedHandle image(::CreateFileMappingW(
      file.Get(), nullptr, PAGE_READONLY | SEC_IMAGE, 0, 0, nullptr));
  ASSERT_TRUE(image.IsValid());
  SharedMemoryRegion::TakeResult result = SharedMemoryRegion::Take(
      std::move(image), Mode::kReadOnly, 4096, RandomToken::Create());
  EXPECT_FALSE(result.region.IsValid());
  // No error is set because image sections are refused before the rights are compared.
  EXPECT_FALSE(result.error.has_value());
}

TEST_F(SharedMemoryRegionTest, TakeReportsPermissionMismatches) {
  SharedMemoryRegion writable =
      SharedMemoryRegion::Create(Mode::kWritable, 4096);
  // The handle can write, so the probe succeeds and kReadOnly does not match.
  SharedMemoryRegion::TakeResult as_read_only =
      SharedMemoryRegion::Take(writable.PassPlatformHandle(), Mode::kReadOnly,
                               4096, RandomToken::Create());
  EXPECT_EQ(as_read_only.error,
            SharedMemoryRegion::TakeError::kHandleIsWritable);
  EXPECT_FALSE(as_read_only.region.IsValid());

  SharedMemoryRegion read_only =
      SharedMemoryRegion::Create(Mode::kWritable, 4096);
  ASSERT_TRUE(read_only.ConvertToReadOnly());
  // The reverse case: the converted handle fails the probe, and kWritable does not match.
  SharedMemoryRegion::TakeResult as_writable =
      SharedMemoryRegion::Take(read_only.PassPlatformHandle(), Mode::kWritable,
                               4096, RandomToken::Create());
  EXPECT_EQ(as_writable.error,
            SharedMemoryRegion::TakeError::kHandleIsReadOnly);
  EXPECT_FALSE(as_writable.region.IsValid());
}

TEST_F(SharedMemoryRegionTest, MapAtAnOffsetStartsInsideTheView) {
  WritableSharedMemoryRegion region(
      SharedMemoryRegion::Create(Mode::kWritable, 4096));
  WritableSharedMemoryMapping whole = region.MapAt(0, 4096);
  WritableSharedMemoryMapping part = region.MapAt(100, 10);
  ASSERT_TRUE(whole.IsValid() && part.IsValid());
  // Views begin on a 64 KiB boundary; the data 100 bytes into it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(part.memory().data()) % 65536, 100u);
  EXPECT_EQ(part.size(), 10u);
  // The span ends with the mapped pages: with 4 KiB pages, the 110 bytes mapped become 4096, of
  // which 3996 lie at or after the data.
  EXPECT_GE(part.mapped_size(), 10u);
  // Byte 100 of the whole view and byte 0 of the part are the same byte of the section.
  whole.memory()[100] = 7;
  EXPECT_EQ(part.memory()[0], 7);
}

TEST_F(SharedMemoryRegionTest, BadRangesMapNothing) {
  WritableSharedMemoryRegion region(
      SharedMemoryRegion::Create(Mode::kWritable, 4096));
  const uint64_t before = partition_alloc::GetMappedAddressSpaceForTesting();
  // In order: an empty range, one byte too many, a start at the very end, and a full size shifted
  // by one. The last two wrap: UINT64_MAX + 2 gives 1, and so does 2 + SIZE_MAX in 64 bits.
  const struct {
    uint64_t offset;
    size_t size;
  } kCases[] = {
      {0, 0}, {0, 4097}, {4096, 1}, {1, 4096}, {UINT64_MAX, 2}, {2, SIZE_MAX},
  };
  for (const auto& test_case : kCases) {
    EXPECT_FALSE(region.MapAt(test_case.offset, test_case.size).IsValid())
        << test_case.offset << " " << test_case.size;
  }
  // The range check comes before the reservation, so refused ranges leave the count where it was.
  EXPECT_EQ(partition_alloc::GetMappedAddressSpaceForTesting(), before);
  EXPECT_FALSE(WritableSharedMemoryRegion().MapAt(0, 1).IsValid());
}

TEST_F(SharedMemoryRegionTest, MappingsCountAgainstTheProcessLimit) {
  WritableSharedMemoryRegion region(
      SharedMemoryRegion::Create(Mode::kWritable, 4096));
  const uint64_t before = partition_alloc::GetMappedAddressSpaceForTesting();
  {
    WritableSharedMemoryMapping mapping = region.MapAt(0, 4096);
    ASSERT_TRUE(mapping.IsValid());
    // The count moves in 64 KiB steps, so a view of 4096 bytes costs 65536.
    EXPECT_EQ(partition_alloc::GetMappedAddressSpaceForTesting(),
              before + 65536);
  }
  EXPECT_EQ(partition_alloc::GetMappedAddressSpaceForTesting(), before);

  // Fill the count up to one granule below the limit: one more view would
  // reach it.
  const size_t filler =
      partition_alloc::kMaxMappedAddressSpace - before - 65536;
  ASSERT_TRUE(partition_alloc::ReserveMappedAddressSpace(filler));
  EXPECT_FALSE(region.MapAt(0, 4096).IsValid());
  // The refused reservation adds nothing itself; the count holds just the filler.
  EXPECT_EQ(partition_alloc::GetMappedAddressSpaceForTesting(),
            before + filler);
  // No mapping owns the filler, so it is released by hand. Left in place, it would make later maps
  // in this process fail.
  partition_alloc::ReleaseMappedAddressSpace(filler);
  EXPECT_TRUE(region.MapAt(0, 4096).IsValid());
}

TEST_F(SharedMemoryRegionTest, TrackerListsEveryLiveMapping) {
  // The region is converted inside the lambda because the read-only holder crashes on a kWritable
  // region.
  ReadOnlySharedMemoryRegion region([] {
    SharedMemoryRegion writable =
        SharedMemoryRegion::Create(Mode::kWritable, 5000);
    EXPECT_TRUE(writable.ConvertToReadOnly());
    return writable;
  }());
  SharedMemoryTracker* tracker = SharedMemoryTracker::GetInstance();
  const void* first_address;
  {
    ReadOnlySharedMemoryMapping first = region.MapAt(0, 5000);
    ReadOnlySharedMemoryMapping second = region.MapAt(0, 5000);
    ASSERT_TRUE(first.IsValid() && second.IsValid());
    first_address = first.raw_memory_ptr();
    // The tracker finds entries by address, so two views of one region are listed separately.
    EXPECT_NE(first_address, second.raw_memory_ptr());
    for (const SharedMemoryMapping* mapping : {&first, &second}) {
      std::optional<SharedMemoryTracker::Usage> usage =
          tracker->GetUsageForTesting(mapping->raw_memory_ptr());
      ASSERT_TRUE(usage.has_value());
      // The tracker records the length up to the end of the pages, which is at least the 5000
      // bytes asked for.
      EXPECT_EQ(usage->mapped_size, mapping->mapped_size());
      EXPECT_GE(usage->mapped_size, 5000u);
      EXPECT_EQ(usage->guid, region.region().GetGuid());
    }
    // A moved mapping keeps its entry; the source becomes empty.
    ReadOnlySharedMemoryMapping moved(std::move(first));
    // An empty source matters here: if first still held the view, its destructor would unmap it
    // and remove the entry a second time.
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(moved.raw_memory_ptr(), first_address);
    EXPECT_TRUE(tracker->GetUsageForTesting(first_address).has_value());
  }
  // The entry goes when moved ends with the scope; the address itself is used only as a key and is
  // not read.
  EXPECT_FALSE(tracker->GetUsageForTesting(first_address).has_value());
}

// A mapper that hands out views of its own, for regions whose views must
// come from elsewhere.
class CountingMapper : public SharedMemoryMapper {
 public:
  std::optional<std::span<uint8_t>> Map(HANDLE section,
                                        bool write_allowed,
                                        uint64_t offset,
                                        size_t size) override {
    ++maps;
    last_write_allowed = write_allowed;
    // Forwards to the default mapper, so the views are real and only the calls are counted.
    return GetDefaultMapper()->Map(section, write_allowed, offset, size);
  }
  void Unmap(std::span<uint8_t> mapping) override {
    ++unmaps;
    GetDefaultMapper()->Unmap(mapping);
  }

  int maps = 0;
  int unmaps = 0;
  bool last_write_allowed = false;
};

TEST_F(SharedMemoryRegionTest, GivenMapperMakesAndEndsTheView) {
  // Declared before the mapping and so destroyed after it: the mapping keeps a pointer to the
  // mapper and calls it once more to unmap.
  CountingMapper mapper;
  ReadOnlySharedMemoryRegion region([] {
    SharedMemoryRegion writable =
        SharedMemoryRegion::Create(Mode::kWritable, 4096);
    EXPECT_TRUE(writable.ConvertToReadOnly());
    return writable;
  }());
  {
    ReadOnlySharedMemoryMapping mapping = region.MapAt(0, 4096, &mapper);
    EXPECT_TRUE(mapping.IsValid());
    EXPECT_EQ(mapper.maps, 1);
    // A read-only region asks the mapper for a view without write access.
    EXPECT_FALSE(mapper.last_write_allowed);
  }
  EXPECT_EQ(mapper.unmaps, 1);
}

TEST_F(SharedMemoryRegionTest, MappingOutlivesItsRegion) {
  WritableSharedMemoryMapping mapping;
  {
    WritableSharedMemoryRegion region(
        SharedMemoryRegion::Create(Mode::kWritable, 4096));
    // Move-assigns over an empty mapping, which has nothing to unmap. The region then closes its
    // handle, but Windows keeps a section alive while a view of it is mapped.
    mapping = region.MapAt(0, 4096);
  }
  ASSERT_TRUE(mapping.IsValid());
  // Writes the last byte of the view to show that the whole range is still mapped.
  mapping.memory()[4095] = 1;
  EXPECT_EQ(mapping.memory()[4095], 1);
}

TEST(SharedMemoryRegionDeathTest, ProgrammingErrorsCrash) {
  // A new section has to begin with a writable mode.
  EXPECT_CHECK_DEATH(SharedMemoryRegion::Create(Mode::kReadOnly, 4096));
  // A kWritable region must stay the one holder of write access until it is converted.
  EXPECT_CHECK_DEATH(
      {
        SharedMemoryRegion region =
            SharedMemoryRegion::Create(Mode::kWritable, 4096);
        region.Duplicate();
      });
  // Once a region is kUnsafe, writable duplicates may exist, so it can no longer become read-only.
  EXPECT_CHECK_DEATH(
      {
        SharedMemoryRegion region =
            SharedMemoryRegion::Create(Mode::kUnsafe, 4096);
        region.ConvertToReadOnly();
      });
  // The first conversion leaves the mode at kReadOnly, which the second one refuses.
  EXPECT_CHECK_DEATH(
      {
        SharedMemoryRegion region =
            SharedMemoryRegion::Create(Mode::kWritable, 4096);
        region.ConvertToReadOnly();
        region.ConvertToReadOnly();
      });
  // A typed holder insists on its own mode, and this region was never converted.
  EXPECT_CHECK_DEATH(
      {
        SharedMemoryRegion region =
            SharedMemoryRegion::Create(Mode::kWritable, 4096);
        ReadOnlySharedMemoryRegion holder(std::move(region));
      });
  // Take by itself merely reports the mismatch between the writable handle and kReadOnly; handing
  // that result to a typed holder is what crashes.
  EXPECT_CHECK_DEATH(
      {
        SharedMemoryRegion region =
            SharedMemoryRegion::Create(Mode::kWritable, 4096);
        WritableSharedMemoryRegion holder(SharedMemoryRegion::Take(
            region.PassPlatformHandle(), Mode::kReadOnly, 4096,
            RandomToken::Create()));
      });
}

}  // namespace
}  // namespace base
