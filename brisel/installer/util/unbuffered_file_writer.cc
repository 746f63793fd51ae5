/*
 * Creates a file, collects its whole content in memory and writes it out with unbuffered I/O.
 * Create opens the file, settles on a sector size and allocates a buffer of whole sectors. The
 * caller then copies data into FreeSpace and reports each amount through MarkWritten, which moves
 * the start of the free space on. Commit pads and writes the buffer, restores the exact length,
 * lifts the delete mark and closes the file, so it can succeed only once. Failures in Create and
 * Commit are logged, counted and returned as Windows error codes. The test hooks and the
 * report-once flag are shared by all writers in the process.
 */
#include "brisel/installer/util/unbuffered_file_writer.h"

#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "allocator/allocator_shim.h"
#include "base/check.h"
#include "base/logging.h"
#include "base/metrics/histogram_functions.h"

namespace installer {
namespace {

constexpr char kHistogramPrefix[] = "Setup.Install.UnbufferedFileWriter.";
// Used whenever the drive gives no usable answer, and also the largest size accepted.
constexpr uint32_t kDefaultSectorSize = 4096;

UnbufferedFileWriter::DriveQuery g_drive_query = &QueryDriveInfo;
UnbufferedFileWriter::WriteWatcher g_write_watcher = nullptr;
std::atomic<bool> g_sector_size_reported{false};

// Logs `what` with the text of `error` and counts it in its histogram.
DWORD Fail(const char* what, const char* histogram, DWORD error) {
  ::SetLastError(error);
  // PLOG appends the text of the thread's last error, which is why `error` was stored there first.
  PLOG(ERROR) << what;
  base::UmaHistogramSparse(std::string(kHistogramPrefix) + histogram + ".Error",
                           static_cast<int32_t>(error));
  return error;
}

void FreeAligned(void* address) {
  partition_alloc::AllocatorShimAlignedFree(address);
}

void FreeVirtual(void* address) {
  // MEM_RELEASE requires a size of 0 and frees the whole reservation.
  CHECK(::VirtualFree(address, 0, MEM_RELEASE));
}

void ReportSectorSize(const DriveInfo& info, const SectorSize& size) {
  // The exchange returns the old value, so only the first caller gets past this, even when several
  // writers start at once.
  if (g_sector_size_reported.exchange(true))
    return;
  // The 5 is the exclusive upper bound and must grow with SectorSizeOutcome.
  base::UmaHistogramExactLinear(
      std::string(kHistogramPrefix) + "DeterminePhysicalSectorSizeResult",
      static_cast<int>(size.outcome), 5);
  // Records what the drive said, even when that size was rejected.
  if (info.bytes_per_physical_sector) {
    base::UmaHistogramSparse(
        std::string(kHistogramPrefix) + "PhysicalSectorSize",
        static_cast<int32_t>(*info.bytes_per_physical_sector));
  }
  switch (size.outcome) {
    case SectorSizeOutcome::kReported:
      break;
    case SectorSizeOutcome::kQueryFailed:
      ::SetLastError(info.error);
      PLOG(ERROR) << "Failed to get drive info; assuming 4KiB sector size.";
      break;
    case SectorSizeOutcome::kNoSize:
      LOG(ERROR) << "Failed to determine physical sector size; assuming 4KiB.";
      break;
    case SectorSizeOutcome::kTooLarge:
      // Safe to dereference: ClassifySectorSize returns this outcome only after finding a non-zero
      // size.
      LOG(ERROR) << "Device reported " << *info.bytes_per_physical_sector
                 << " bytes per sector, which is highly unusual; trying with "
                    "4KiB.";
      break;
    case SectorSizeOutcome::kNotPowerOfTwo:
      LOG(ERROR) << "Device reported " << *info.bytes_per_physical_sector
                 << " bytes per sector, which is not a power of two; trying "
                    "with 4KiB.";
      break;
  }
}

}  // namespace

// Turns the drive's answer into a size that is always a power of two and at most 4096. For example
// 512 is used as it is, while 8192 gives kTooLarge and 4096.
SectorSize ClassifySectorSize(const DriveInfo& info) {
  if (info.error != 0)
    return {SectorSizeOutcome::kQueryFailed, kDefaultSectorSize};
  if (!info.bytes_per_physical_sector || *info.bytes_per_physical_sector == 0)
    return {SectorSizeOutcome::kNoSize, kDefaultSectorSize};
  const uint32_t bytes = *info.bytes_per_physical_sector;
  // A power of two has a single bit set, so clearing the lowest bit leaves 0. This test precedes
  // the limit check, so 5000 counts as kNotPowerOfTwo and not as kTooLarge.
  if ((bytes & (bytes - 1)) != 0)
    return {SectorSizeOutcome::kNotPowerOfTwo, kDefaultSectorSize};
  if (bytes > kDefaultSectorSize)
    return {SectorSizeOutcome::kTooLarge, kDefaultSectorSize};
  return {SectorSizeOutcome::kReported, bytes};
}

DriveInfo QueryDriveInfo(const base::FilePath& path) {
  DriveInfo info;
  // "\\.\C:" for a path on drive C:, "\\.\server" would not be a volume and
  // fails like any other refused query.
  const std::wstring& value = path.value();
  const size_t end = value.find_first_of(L"\\/");
  const std::wstring volume = L"\\\\.\\" + value.substr(0, end);
  // An access mask of 0 is enough to query device properties and does not ask for read or write
  // rights on the volume.
  HANDLE handle =
      ::CreateFileW(volume.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    info.error = ::GetLastError();
    return info;
  }
  STORAGE_PROPERTY_QUERY query = {};
  query.PropertyId = StorageAccessAlignmentProperty;
  query.QueryType = PropertyStandardQuery;
  STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR descriptor = {};
  DWORD returned = 0;
  if (!::DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query,
                         sizeof(query), &descriptor, sizeof(descriptor),
                         &returned, nullptr)) {
    // A reply too short to contain the field leaves both members unset, which is later classified
    // as kNoSize.
    info.error = ::GetLastError();
  } else if (returned >= offsetof(STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR,
                                  BytesPerPhysicalSector) +
                             sizeof(descriptor.BytesPerPhysicalSector)) {
    info.bytes_per_physical_sector = descriptor.BytesPerPhysicalSector;
  }
  ::CloseHandle(handle);
  return info;
}

void UnbufferedFileWriter::SetDriveQueryForTesting(DriveQuery query) {
  // Null restores the real query, so the pointer can be called without a check.
  g_drive_query = query ? query : &QueryDriveInfo;
}

void UnbufferedFileWriter::SetWriteWatcherForTesting(WriteWatcher watcher) {
  g_write_watcher = watcher;
}

void UnbufferedFileWriter::ResetSectorSizeReportForTesting() {
  g_sector_size_reported = false;
}

UnbufferedFileWriter::UnbufferedFileWriter(base::File file,
                                           uint32_t sector_size)
    : file_(std::move(file)), sector_size_(sector_size) {}

UnbufferedFileWriter::~UnbufferedFileWriter() {
  ReleaseBuffer();
}

std::variant<std::unique_ptr<UnbufferedFileWriter>, DWORD>
UnbufferedFileWriter::Create(const base::FilePath& path, int64_t size) {
  CHECK(!path.empty());
  CHECK_GE(size, 0);
  // CREATE_NEW fails if the file exists, so an existing file is never overwritten. DELETE access
  // is needed to set and clear the delete mark, and FILE_FLAG_NO_BUFFERING is what demands
  // sector-aligned offsets, lengths and addresses.
  HANDLE handle = ::CreateFileW(
      path.value().c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
      CREATE_NEW,
      FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL,
      nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return Fail("CreateFileW failed", "Create", ::GetLastError());
  base::File file(handle);
  // Kept only by a commit.
  file.DeleteOnClose(true);

  const DriveInfo info = g_drive_query(path);
  const SectorSize sector = ClassifySectorSize(info);
  ReportSectorSize(info, sector);

  // From here on the writer owns the file, so an early return destroys it, closing and thereby
  // deleting the file.
  std::unique_ptr<UnbufferedFileWriter> writer(
      new UnbufferedFileWriter(std::move(file), sector.bytes));
  // Rounds up to whole sectors, with at least one so that the buffer is not empty for size 0. With
  // 4096-byte sectors, size 4097 gives 2 sectors and a capacity of 8192.
  const uint64_t sectors = std::max<uint64_t>(
      1, (static_cast<uint64_t>(size) + sector.bytes - 1) / sector.bytes);
  // Keeps the product below from overflowing size_t, which can happen in a 32-bit process.
  if (sectors > SIZE_MAX / sector.bytes)
    return Fail("Allocation failed", "Allocate", ERROR_NOT_ENOUGH_MEMORY);
  const size_t capacity = static_cast<size_t>(sectors * sector.bytes);
  void* buffer = partition_alloc::AllocatorShimAlignedMallocUnchecked(
      capacity, sector.bytes);
  Release release = &FreeAligned;
  // Falls back to the system allocator, whose addresses are multiples of the allocation
  // granularity; the check makes sure that this implies sector alignment.
  if (!buffer) {
    SYSTEM_INFO system_info;
    ::GetSystemInfo(&system_info);
    CHECK_EQ(system_info.dwAllocationGranularity % sector.bytes, 0u);
    buffer = ::VirtualAlloc(nullptr, capacity, MEM_RESERVE | MEM_COMMIT,
                            PAGE_READWRITE);
    release = &FreeVirtual;
  }
  if (!buffer) {
    const DWORD error = ::GetLastError();
    return Fail("Allocation failed", "Allocate",
                error ? error : ERROR_NOT_ENOUGH_MEMORY);
  }
  // The release function must match the allocator that supplied the buffer, so both are stored
  // together.
  writer->buffer_ = static_cast<uint8_t*>(buffer);
  writer->release_ = release;
  writer->capacity_ = capacity;
  return writer;
}

// Shrinks with each MarkWritten, and is empty when the buffer is full or after a successful
// commit. It may exceed the size given to Create because of the rounding.
std::span<uint8_t> UnbufferedFileWriter::FreeSpace() {
  return std::span(buffer_ + data_size_, capacity_ - data_size_);
}

void UnbufferedFileWriter::MarkWritten(size_t n) {
  // data_size_ never exceeds capacity_, so the subtraction cannot wrap.
  CHECK_LE(n, capacity_ - data_size_);
  data_size_ += n;
}

DWORD UnbufferedFileWriter::Commit(std::optional<base::Time> last_modified) {
  CHECK(file_.IsValid());
  // 5000 data bytes with 4096-byte sectors are padded to 8192. This always fits, since the
  // capacity is itself a multiple of the sector size.
  const size_t padded =
      (data_size_ + sector_size_ - 1) / sector_size_ * sector_size_;
  memset(buffer_ + data_size_, 0, padded - data_size_);
  // WriteFile takes a 32-bit length, so large files go out in pieces. Rounding the limit down to
  // whole sectors keeps each following offset and address aligned.
  const size_t max_piece = 0x7FFFFFFFu / sector_size_ * sector_size_;
  while (flushed_ < padded) {
    const size_t piece = std::min(max_piece, padded - flushed_);
    // The file is opened for synchronous I/O, so this structure merely carries the 64-bit write
    // position in two halves.
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(bytes_written_);
    at.OffsetHigh = static_cast<DWORD>(bytes_written_ >> 32);
    if (g_write_watcher)
      g_write_watcher(bytes_written_, piece, buffer_ + flushed_);
    DWORD written = 0;
    if (!::WriteFile(file_.GetHandle(), buffer_ + flushed_,
                     static_cast<DWORD>(piece), &written, &at) ||
        written != piece) {
      const DWORD error = ::GetLastError();
      // A short write can come without an error code; the substitute keeps 0 reserved for success.
      return Fail("Write failed", "Write", error ? error : ERROR_WRITE_FAULT);
    }
    flushed_ += piece;
    bytes_written_ += piece;
  }
  // Cuts off the padding, e.g. from 8192 back to 5000 bytes. Setting the end of file is not bound
  // to sector multiples as writes are.
  if (data_size_ % sector_size_ != 0) {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(data_size_);
    if (!::SetFileInformationByHandle(file_.GetHandle(), FileEndOfFileInfo,
                                      &end, sizeof(end))) {
      return Fail("SetFileInformationByHandle failed", "SetInfo",
                  ::GetLastError());
    }
  }
  // Comes after the data and length are in place, so a failure in any earlier step still leaves
  // the file marked for deletion.
  if (!file_.DeleteOnClose(false))
    return Fail("DeleteOnClose failed", "ClearDelete", ::GetLastError());
  if (last_modified) {
    // The result is not checked: a file without the requested time still counts as committed.
    const FILETIME time = last_modified->ToFileTime();
    ::SetFileTime(file_.GetHandle(), nullptr, nullptr, &time);
  }
  file_.Close();
  ReleaseBuffer();
  return 0;
}

// Does nothing without a buffer, so the destructor can run it after a commit or a failed Create.
void UnbufferedFileWriter::ReleaseBuffer() {
  if (buffer_)
    release_(buffer_);
  buffer_ = nullptr;
  capacity_ = 0;
  data_size_ = 0;
}

}  // namespace installer
