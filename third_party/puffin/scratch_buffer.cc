#include "third_party/puffin/scratch_buffer.h"

#include <utility>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"

namespace puffin {

ScratchBuffer::ScratchBuffer(size_t size) {
  if (size >= kMappedScratchThreshold && MapTemporaryFile(size))
    return;
  heap_.resize(size);
}

ScratchBuffer::~ScratchBuffer() = default;

bool ScratchBuffer::MapTemporaryFile(size_t size) {
  base::FilePath temp_path;
  if (!base::CreateTemporaryFile(&temp_path)) {
    PLOG(ERROR) << "Failed to create a temporary file for memory-mapping";
    return false;
  }
  base::File file(temp_path, base::File::kOpenAlways | base::File::kRead |
                                 base::File::kWrite | base::File::kTemporary |
                                 base::File::kDeleteOnClose |
                                 base::File::kShareDelete);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Failed to open temporary file for memory-mapping";
    base::DeleteFile(temp_path);
    return false;
  }
  if (!mapped_.Initialize(std::move(file), {0, size},
                          base::MemoryMappedFile::kReadWriteExtend)) {
    PLOG(ERROR) << "Failed to memory-map temporary file";
    return false;
  }
  return true;
}

}  // namespace puffin
