/*
 * Creates, adopts, converts and maps shared-memory sections. Regions come from Create, which makes
 * a section and keeps a handle with reduced rights, or from Take, which checks a given handle's
 * rights against the mode asked for. The mode then steers the rest: Duplicate refuses kWritable,
 * both conversions demand it, and MapAt asks for write access unless the mode is kReadOnly. MapAt
 * reserves address space before it maps, and the SharedMemoryMapping that receives the view gives
 * it back at its end.
 */
#include "base/memory/shared_memory_region.h"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "allocator/mapped_address_space.h"
#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/feature_list.h"
#include "base/features.h"
#include "base/memory/shared_memory_mapper.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "base/threading/platform_thread.h"
#include "base/win/windows_version.h"

namespace base {

namespace {

// Sections are made in whole 64 KiB units and never reach 2 GiB.
constexpr size_t kSectionSizeUnit = 65536;
constexpr size_t kMaxSectionSize = 2147483647;

// SECTION_MAP_READ | SECTION_MAP_WRITE | SECTION_QUERY | READ_CONTROL: the
// rights a new section keeps; the others are dropped.
constexpr DWORD kReducedSectionAccess = 0x20007;
// SECTION_QUERY | FILE_MAP_READ.
constexpr DWORD kReadOnlySectionAccess = 5;

// With a 50 ms sleep before each retry, the waiting adds up to about 1.25 seconds.
constexpr int kCommitLimitRetries = 25;

// NtQuerySection's basic information (class 0).
struct SectionBasicInformation {
  void* base_address;
  ULONG attributes;
  LARGE_INTEGER size;
};
// The system writes this layout: 8 bytes of address, 4 of attributes, 4 of padding, then the size
// at offset 16.
static_assert(sizeof(SectionBasicInformation) == 24);
constexpr ULONG kSectionImage = 0x1000000;

using NtQuerySectionFunction = LONG(NTAPI*)(HANDLE section,
                                            int information_class,
                                            void* information,
                                            SIZE_T length,
                                            SIZE_T* result_length);

// Looked up once and kept. Null when the export is not found, which Take treats as a refusal.
NtQuerySectionFunction GetNtQuerySection() {
  static const NtQuerySectionFunction function =
      reinterpret_cast<NtQuerySectionFunction>(
          ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySection"));
  return function;
}

// The reason goes into the crash key, so the next crash report carries it;
// nothing is logged.
void ReportCreationFailure(std::string_view reason,
                           std::optional<DWORD> error = std::nullopt) {
  static debug::CrashKeyString* const key = debug::AllocateCrashKey(
      "SharedMemoryRegionCreationFailure", debug::Size32);
  if (!error) {
    debug::SetCrashKey(key, reason);
    return;
  }
  const std::string code = NumberToString(*error);
  // Error 1455 from the section call, for example, gives "create-file-mapping|1455".
  debug::SetCrashKey(key, ConcatStrings({reason, "|", code}));
}

// Returns null on failure and leaves the cause in GetLastError. With DUPLICATE_SAME_ACCESS in
// options, access is ignored.
HANDLE DuplicateWithinProcess(HANDLE handle, DWORD access, DWORD options) {
  HANDLE duplicate = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(),
                         &duplicate, access, FALSE, options)) {
    return nullptr;
  }
  return duplicate;
}

size_t AllocationGranularity() {
  return win::WindowsVersionInfo::Get().allocation_granularity();
}

}  // namespace

SharedMemoryRegion::SharedMemoryRegion() = default;

SharedMemoryRegion::SharedMemoryRegion(win::ScopedHandle handle,
                                       Mode mode,
                                       size_t size,
                                       const RandomToken& guid)
    : handle_(std::move(handle)), mode_(mode), size_(size), guid_(guid) {}

SharedMemoryRegion::SharedMemoryRegion(SharedMemoryRegion&&) noexcept = default;
SharedMemoryRegion& SharedMemoryRegion::operator=(
    SharedMemoryRegion&&) noexcept = default;
SharedMemoryRegion::~SharedMemoryRegion() = default;

// static
SharedMemoryRegion SharedMemoryRegion::Create(Mode mode, size_t size) {
  if (size == 0) {
    ReportCreationFailure("size-zero");
    return SharedMemoryRegion();
  }
  // Leaves room for the rounding below: 2147483647 - 65535 = 2147418112 is the largest size
  // accepted, exactly 32767 units.
  if (size > kMaxSectionSize - (kSectionSizeUnit - 1)) {
    ReportCreationFailure("size-too-large");
    return SharedMemoryRegion();
  }
  // Rounds up to a whole unit: 1 gives 65536, 65536 stays, 65537 gives 131072.
  const size_t rounded_size =
      (size + kSectionSizeUnit - 1) & ~(kSectionSizeUnit - 1);
  // A section that starts read-only could never be filled; read-only regions are made by
  // ConvertToReadOnly.
  CHECK(mode != Mode::kReadOnly);

  // An empty access list: nobody may open the section with more rights than
  // a handle already grants, so a read-only handle cannot be upgraded.
  alignas(ACL) uint8_t acl_buffer[8];
  ACL* const acl = reinterpret_cast<ACL*>(acl_buffer);
  if (!::InitializeAcl(acl, sizeof(acl_buffer), ACL_REVISION)) {
    ReportCreationFailure("init-acl", ::GetLastError());
    return SharedMemoryRegion();
  }
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeSecurityDescriptor(&descriptor,
                                      SECURITY_DESCRIPTOR_REVISION)) {
    ReportCreationFailure("init-security-desc", ::GetLastError());
    return SharedMemoryRegion();
  }
  // The list must be present but empty. A null list here would grant everyone full access instead
  // of none.
  if (!::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    ReportCreationFailure("set-security-desc", ::GetLastError());
    return SharedMemoryRegion();
  }
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};

  const auto create = [&] {
    // A stale ERROR_ALREADY_EXISTS must not be taken for this call's.
    ::SetLastError(ERROR_SUCCESS);
    // INVALID_HANDLE_VALUE backs the section with the paging file, and without a name it cannot be
    // opened by one. The high half of the size can be 0 because the limit is below 2 GiB.
    return ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes,
                                PAGE_READWRITE, 0,
                                static_cast<DWORD>(rounded_size), nullptr);
  };
  HANDLE section = create();
  if (!section && ::GetLastError() == ERROR_COMMITMENT_LIMIT &&
      FeatureList::IsEnabled(features::kRetryCreateFileMappingOnCommitLimit)) {
    // Commit may become free while waiting. The loop ends on the first success, or on a different
    // error, which waiting would not cure.
    for (int attempt = 0; attempt < kCommitLimitRetries && !section;
         ++attempt) {
      PlatformThread::Sleep(Milliseconds(50));
      section = create();
      if (!section && ::GetLastError() != ERROR_COMMITMENT_LIMIT)
        break;
    }
  }
  if (!section) {
    ReportCreationFailure("create-file-mapping", ::GetLastError());
    return SharedMemoryRegion();
  }

  // The full-rights handle is closed whether or not this succeeds, so the region never holds more
  // than the reduced rights.
  HANDLE reduced = DuplicateWithinProcess(section, kReducedSectionAccess, 0);
  // Read at once, because closing the section may overwrite it.
  const DWORD last_error = ::GetLastError();
  win::CloseHandleVerified(section);
  if (!reduced) {
    ReportCreationFailure("duplicate-handle", last_error);
    return SharedMemoryRegion();
  }
  win::ScopedHandle reduced_handle(reduced);
  if (last_error == ERROR_ALREADY_EXISTS) {
    ReportCreationFailure("already-exists");
    return SharedMemoryRegion();
  }
  return SharedMemoryRegion(std::move(reduced_handle), mode, size,
                            RandomToken::Create());
}

// static
SharedMemoryRegion::TakeResult SharedMemoryRegion::Take(
    win::ScopedHandle handle,
    Mode mode,
    size_t size,
    const RandomToken& guid) {
  if (!handle.IsValid() || size == 0 || size > kMaxSectionSize)
    return {SharedMemoryRegion(), std::nullopt};

  const NtQuerySectionFunction query = GetNtQuerySection();
  SectionBasicInformation information = {};
  // A negative status is a failure, as for a handle that is not a section or lacks the query
  // right. Image sections hold executable files, not plain data.
  if (!query ||
      query(handle.Get(), 0, &information, sizeof(information), nullptr) < 0 ||
      (information.attributes & kSectionImage)) {
    return {SharedMemoryRegion(), std::nullopt};
  }

  // Finds out whether the handle can write by asking for a writable copy. For sections made by
  // Create, the empty access list makes this fail on a read-only handle.
  HANDLE probe = DuplicateWithinProcess(handle.Get(), FILE_MAP_WRITE, 0);
  const bool is_read_only = probe == nullptr;
  if (probe)
    win::CloseHandleVerified(probe);
  if (is_read_only && mode != Mode::kReadOnly)
    return {SharedMemoryRegion(), TakeError::kHandleIsReadOnly};
  if (!is_read_only && mode == Mode::kReadOnly)
    return {SharedMemoryRegion(), TakeError::kHandleIsWritable};
  return {SharedMemoryRegion(std::move(handle), mode, size, guid),
          std::nullopt};
}

SharedMemoryRegion SharedMemoryRegion::Duplicate() const {
  if (!IsValid())
    return SharedMemoryRegion();
  // A second writable handle would survive ConvertToReadOnly and could still change data that
  // readers take as fixed.
  CHECK(mode_ != Mode::kWritable);
  HANDLE duplicate =
      DuplicateWithinProcess(handle_.Get(), 0, DUPLICATE_SAME_ACCESS);
  if (!duplicate)
    return SharedMemoryRegion();
  // The guid can be read without a check, since Create and Take both set one on a valid region.
  return SharedMemoryRegion(win::ScopedHandle(duplicate), mode_, size_, *guid_);
}

bool SharedMemoryRegion::ConvertToReadOnly() {
  if (!IsValid())
    return false;
  CHECK(mode_ == Mode::kWritable);
  // Taken out of the region first, so that a failed duplication leaves it invalid and not still
  // writable.
  win::ScopedHandle writable(handle_.Take());
  HANDLE read_only =
      DuplicateWithinProcess(writable.Get(), kReadOnlySectionAccess, 0);
  // Ends this handle's write access; views already mapped for writing stay writable.
  writable.Close();
  if (!read_only)
    return false;
  handle_.Set(read_only);
  mode_ = Mode::kReadOnly;
  return true;
}

bool SharedMemoryRegion::ConvertToUnsafe() {
  if (!IsValid())
    return false;
  CHECK(mode_ == Mode::kWritable);
  // The handle already has the rights kUnsafe needs, so the mode is all that changes.
  mode_ = Mode::kUnsafe;
  return true;
}

win::ScopedHandle SharedMemoryRegion::PassPlatformHandle() {
  return win::ScopedHandle(handle_.Take());
}

std::optional<std::span<uint8_t>> SharedMemoryRegion::MapAt(
    uint64_t offset,
    size_t size,
    SharedMemoryMapper* mapper) const {
  uint64_t end;
  // The sum is checked for overflow before it is compared: offset UINT64_MAX with size 2 would
  // wrap to 1 and seem to lie inside the region.
  if (!IsValid() || size == 0 || __builtin_add_overflow(offset, size, &end) ||
      end > size_) {
    return std::nullopt;
  }
  // Reserved before the map and released below if that fails. On success it stays counted until
  // SharedMemoryMapping::Unmap releases the same size.
  if (!partition_alloc::ReserveMappedAddressSpace(size))
    return std::nullopt;

  const uint64_t granularity = AllocationGranularity();
  // Views can begin only at multiples of the granularity. With 65536, offset 65636 maps from 65536
  // with an adjustment of 100, and a size of 10 asks for 110 bytes.
  const uint64_t aligned_offset = offset & ~(granularity - 1);
  const size_t adjustment = static_cast<size_t>(offset - aligned_offset);

  if (!mapper)
    mapper = SharedMemoryMapper::GetDefaultMapper();
  std::optional<std::span<uint8_t>> view =
      mapper->Map(handle_.Get(), mode_ != Mode::kReadOnly, aligned_offset,
                  size + adjustment);
  if (!view) {
    partition_alloc::ReleaseMappedAddressSpace(size);
    return std::nullopt;
  }
  CHECK(view->size() >= adjustment);
  // Skips the bytes below the requested offset, so the caller's data starts at the front of the
  // span.
  return view->subspan(adjustment);
}

}  // namespace base
