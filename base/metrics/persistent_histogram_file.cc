/*
 * Keeps histograms in a file by mapping it into memory and building the global histogram allocator
 * over that mapping. CreateWithActiveFileInDir shifts the last run's files first and then hands
 * the active path to MapHistogramFile, which opens, checks and installs it. Ownership of the
 * mapping passes into the segment and from there into the global allocator.
 */
#include "base/metrics/persistent_histogram_file.h"

#include <windows.h>

#include <string>
#include <utility>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/location.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {

// The base part is built before mapped_file_, so it reads data() and length() while `file` still
// owns the mapping. Its page size of 0 makes the whole segment one page.
FileBackedPersistentMemoryAllocator::FileBackedPersistentMemoryAllocator(
    std::unique_ptr<MemoryMappedFile> file,
    size_t max_size,
    uint64_t id,
    std::string_view name,
    AccessMode access_mode)
    : PersistentMemoryAllocator(file->data(),
                                max_size ? max_size : file->length(),
                                0,
                                id,
                                name,
                                access_mode),
      mapped_file_(std::move(file)) {}

FileBackedPersistentMemoryAllocator::~FileBackedPersistentMemoryAllocator() =
    default;

// static
bool FileBackedPersistentMemoryAllocator::AcceptsMappedFile(
    const MemoryMappedFile& file,
    bool read_only) {
  // A writable 100-byte file is refused because 100 % 8 is 4; read-only, the same file passes.
  const uintptr_t address = reinterpret_cast<uintptr_t>(file.data());
  return address != 0 && address % kAllocAlignment == 0 &&
         file.length() >= kSegmentMinSize && file.length() <= kSegmentMaxSize &&
         (read_only || file.length() % kAllocAlignment == 0);
}

void FileBackedPersistentMemoryAllocator::FlushPartial(size_t length,
                                                       bool sync) {
  if (access_mode() == kReadOnly)
    return;
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  ::FlushViewOfFile(data(), length);
}

PersistentHistogramFileNames GetPersistentHistogramFileNames(
    const FilePath& directory,
    std::string_view name) {
  const std::string text(name);
  return PersistentHistogramFileNames{
      directory.AppendUTF8(text).AddExtension(L".pma"),
      directory.AppendUTF8(text + "-active").AddExtension(L".pma"),
      directory.AppendUTF8(text + "-spare").AddExtension(L".pma")};
}

bool MapHistogramFile(const FilePath& path,
                      size_t size,
                      uint64_t id,
                      std::string_view name,
                      bool exclusive_write) {
  uint32_t flags =
      File::kOpenAlways | File::kRead | File::kWrite | File::kShareDelete;
  if (exclusive_write)
    flags |= File::kExclusiveWrite;
  File file(path, flags);
  if (!file.IsValid())
    return false;
  // Read before the move below: only a new file is extended to `size`, and only a new file is
  // deleted on failure.
  const bool created = file.created();
  auto mapped = std::make_unique<MemoryMappedFile>();
  const bool mapped_ok =
      created
          ? mapped->Initialize(std::move(file),
                               MemoryMappedFile::Region{0, size},
                               MemoryMappedFile::kReadWriteExtend)
          : mapped->Initialize(std::move(file), MemoryMappedFile::kReadWrite);
  if (!mapped_ok ||
      !FileBackedPersistentMemoryAllocator::AcceptsMappedFile(*mapped, false)) {
    // The mapping has to go first, as Windows refuses to delete a file that is still mapped.
    mapped.reset();
    if (created)
      DeleteFile(path);
    return false;
  }
  auto global = std::make_unique<GlobalHistogramAllocator>(
      std::make_unique<FileBackedPersistentMemoryAllocator>(
          std::move(mapped), 0, id, name,
          PersistentMemoryAllocator::kReadWrite));
  GlobalHistogramAllocator* installed = global.get();
  GlobalHistogramAllocator::Set(std::move(global));
  installed->SetPersistentLocation(path);
  return true;
}

bool CreateWithActiveFileInDir(const FilePath& directory,
                               size_t size,
                               uint64_t id,
                               std::string_view name) {
  const PersistentHistogramFileNames files =
      GetPersistentHistogramFileNames(directory, name);
  File::Error error = File::FILE_OK;
  // A base file that the last run's active file cannot replace is stale.
  if (!ReplaceFile(files.active, files.base, &error))
    DeleteFile(files.base);
  // An active file still present could not be moved, and mapping it would mix two runs.
  if (PathExists(files.active))
    return false;
  // Failure is fine here, since MapHistogramFile then creates the file. A spare keeps its own
  // length: 128 KiB stays 128 KiB even when `size` is 64 KiB.
  if (!files.spare.empty())
    ReplaceFile(files.spare, files.active, &error);
  return MapHistogramFile(files.active, size, id, name, false);
}

}  // namespace base
