/*
 * Keeps a block of bytes in a mapped temporary file or on the process heap, depending on how its
 * size compares with kMappedScratchThreshold. The sizing constructor and ReadFrom both try the
 * file first for large sizes and turn to the heap when the file cannot be had. A valid mapped_
 * takes precedence over heap_ in the accessors, so the heap path runs only while mapped_ is not
 * initialized. Ownership of the scratch file moves into mapped_, whose destruction lets the system
 * delete it.
 */
#include "third_party/puffin/scratch_buffer.h"

#include <windows.h>

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/logging.h"

namespace puffin {
namespace {

// A temporary file that disappears with its last handle; invalid when it
// cannot be made.
base::File CreateScratchFile() {
  base::FilePath temp_path;
  if (!base::CreateTemporaryFile(&temp_path)) {
    PLOG(ERROR) << "Failed to create a temporary file for memory-mapping";
    return base::File();
  }
  base::File file(temp_path, base::File::kOpenAlways | base::File::kRead |
                                 base::File::kWrite | base::File::kTemporary |
                                 base::File::kDeleteOnClose |
                                 base::File::kShareDelete);
  if (!file.IsValid()) {
    PLOG(ERROR) << "Failed to open temporary file for memory-mapping";
    // With no handle opened, delete-on-close never took effect, so the file has to be removed by
    // name.
    base::DeleteFile(temp_path);
  }
  return file;
}

}  // namespace

// Blocks come from HeapAlloc on the process heap and must go back to that heap, not to delete. The
// leading :: picks the Win32 function over this struct of the same name.
void ScratchBuffer::HeapFree::operator()(uint8_t* block) const {
  ::HeapFree(::GetProcessHeap(), 0, block);
}

ScratchBuffer::ScratchBuffer() = default;

ScratchBuffer::ScratchBuffer(size_t size) {
  if (size >= kMappedScratchThreshold && MapTemporaryFile(size))
    return;
  AllocateOnHeap(size);
}

ScratchBuffer::~ScratchBuffer() = default;

// static
std::unique_ptr<ScratchBuffer> ScratchBuffer::ReadFrom(ByteStream* stream,
                                                       uint64_t size,
                                                       size_t chunk) {
  // A zero chunk would keep the read loops from ever advancing.
  if (size > SIZE_MAX || chunk == 0)
    return nullptr;
  const size_t length = static_cast<size_t>(size);
  std::unique_ptr<ScratchBuffer> buffer(new ScratchBuffer());
  if (length >= kMappedScratchThreshold) {
    // Tells a failed stream, which is final, from a failed file, which the heap can still make up
    // for.
    bool read_failed = false;
    if (buffer->ReadThroughTemporaryFile(stream, length, chunk, &read_failed))
      return buffer;
    // The stream is read again from the start onto the heap.
    if (read_failed || !stream->Seek(0))
      return nullptr;
  }
  if (!buffer->ReadOntoHeap(stream, length, chunk))
    return nullptr;
  return buffer;
}

bool ScratchBuffer::MapTemporaryFile(size_t size) {
  base::File file = CreateScratchFile();
  if (!file.IsValid())
    return false;
  // The new file is empty, so the extending mode grows it to `size`, and the added bytes read as
  // zero.
  if (!mapped_.Initialize(std::move(file), {0, size},
                          base::MemoryMappedFile::kReadWriteExtend)) {
    PLOG(ERROR) << "Failed to memory-map temporary file";
    return false;
  }
  return true;
}

bool ScratchBuffer::AllocateOnHeap(size_t size) {
  // Not the language's allocation, which ends the process when it fails.
  heap_.reset(static_cast<uint8_t*>(::HeapAlloc(
      ::GetProcessHeap(), HEAP_ZERO_MEMORY, std::max<size_t>(size, 1))));
  // A size of 0 still allocates one byte, so data() is non-null and differs from a failure, while
  // the recorded size stays 0.
  heap_size_ = heap_ ? size : 0;
  if (!heap_)
    LOG(ERROR) << "Failed to allocate " << size << " bytes of scratch memory";
  return heap_ != nullptr;
}

bool ScratchBuffer::ReadThroughTemporaryFile(ByteStream* stream,
                                             size_t size,
                                             size_t chunk,
                                             bool* read_failed) {
  base::File file = CreateScratchFile();
  if (!file.IsValid())
    return false;
  std::vector<uint8_t> piece(std::min(chunk, size));
  for (size_t offset = 0; offset < size; offset += piece.size()) {
    const size_t length = std::min(piece.size(), size - offset);
    if (!stream->Read(piece.data(), length)) {
      *read_failed = true;
      return false;
    }
    if (!file.WriteAtCurrentPosAndCheck(std::span(piece.data(), length))) {
      PLOG(ERROR) << "Failed to write the temporary file for memory-mapping";
      return false;
    }
  }
  // The loop has already written exactly `size` bytes, so nothing needs extending here.
  if (!mapped_.Initialize(std::move(file), {0, size},
                          base::MemoryMappedFile::kReadWrite)) {
    PLOG(ERROR) << "Failed to memory-map temporary file";
    return false;
  }
  return true;
}

bool ScratchBuffer::ReadOntoHeap(ByteStream* stream,
                                 size_t size,
                                 size_t chunk) {
  // The block doubles as the reads succeed, up to `size`.
  size_t capacity = std::min(size, chunk);
  if (!AllocateOnHeap(capacity))
    return false;
  for (size_t offset = 0; offset < size;) {
    if (offset == capacity) {
      // Comparing with what is left avoids overflow in the doubling. For size 150000 and chunk
      // 65536 the capacity goes 65536, 131072, 150000.
      const size_t grown = capacity > (size - capacity) ? size : 2 * capacity;
      auto* block = static_cast<uint8_t*>(::HeapReAlloc(
          ::GetProcessHeap(), HEAP_ZERO_MEMORY, heap_.get(), grown));
      if (!block) {
        LOG(ERROR) << "Failed to allocate " << grown
                   << " bytes of scratch memory";
        return false;
      }
      // HeapReAlloc has already moved or reused the old block, so a plain reset would free it a
      // second time. On failure the old block stays with heap_.
      heap_.release();
      heap_.reset(block);
      capacity = grown;
      heap_size_ = capacity;
    }
    const size_t length = std::min({chunk, size - offset, capacity - offset});
    if (!stream->Read(heap_.get() + offset, length))
      return false;
    offset += length;
  }
  return true;
}

}  // namespace puffin
