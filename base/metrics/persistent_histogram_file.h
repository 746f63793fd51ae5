// The histogram files of a crash handler started with a metrics directory:
// a persistent segment over a memory-mapped ".pma" file, and the rotation of
// the base, active and spare files of a name.
#ifndef BASE_METRICS_PERSISTENT_HISTOGRAM_FILE_H_
#define BASE_METRICS_PERSISTENT_HISTOGRAM_FILE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>

#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

// A segment over a mapped file, which it owns.
class FileBackedPersistentMemoryAllocator : public PersistentMemoryAllocator {
 public:
  // A `max_size` of 0 means the file's length.
  FileBackedPersistentMemoryAllocator(std::unique_ptr<MemoryMappedFile> file,
                                      size_t max_size,
                                      uint64_t id,
                                      std::string_view name,
                                      AccessMode access_mode);
  ~FileBackedPersistentMemoryAllocator() override;

  // A mapping that a segment can take: 8-aligned, 64 bytes to 1 GiB long,
  // and, unless read-only, a multiple of 8 long.
  static bool AcceptsMappedFile(const MemoryMappedFile& file, bool read_only);

  // Always blocks, whatever `sync` says.
  void FlushPartial(size_t length, bool sync) override;

 private:
  const std::unique_ptr<MemoryMappedFile> mapped_file_;
};

// The base file D\N.pma, the active file D\N-active.pma and the spare file
// D\N-spare.pma of a directory D and a name N.
struct PersistentHistogramFileNames {
  FilePath base;
  FilePath active;
  FilePath spare;
};
PersistentHistogramFileNames GetPersistentHistogramFileNames(
    const FilePath& directory,
    std::string_view name);

// Maps `path` (created at `size` bytes when missing) and installs a global
// histogram allocator over it; false, with a file it created deleted, when
// that cannot be done.
bool MapHistogramFile(const FilePath& path,
                      size_t size,
                      uint64_t id,
                      std::string_view name,
                      bool exclusive_write);

// The last run's active file becomes the base file, a prepared spare the
// new active file (else a fresh one is made), which is then mapped as the
// global allocator's.
bool CreateWithActiveFileInDir(const FilePath& directory,
                               size_t size,
                               uint64_t id,
                               std::string_view name);

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_HISTOGRAM_FILE_H_
