// Memory-mapped patch inputs and output, and the guard that turns an
// in-page error on one of their views (a vanished network share, a full
// disk) into a status instead of a crash.
#ifndef COMPONENTS_ZUCCHINI_MAPPED_FILE_H_
#define COMPONENTS_ZUCCHINI_MAPPED_FILE_H_

#include <windows.h>

#include <stdint.h>

#include <map>
#include <optional>
#include <string>

#include "base/files/file.h"
#include "base/files/memory_mapped_file.h"
#include "components/zucchini/buffer_view.h"

namespace zucchini {

// A whole file mapped read-only; takes over the file.
class MappedInputFile {
 public:
  explicit MappedInputFile(base::File file);
  MappedInputFile(const MappedInputFile&) = delete;
  MappedInputFile& operator=(const MappedInputFile&) = delete;
  ~MappedInputFile();

  bool has_error() const { return !error_.empty() || !buffer_.IsValid(); }
  const std::string& error() const { return error_; }
  ByteView view() const { return ByteView(buffer_.data(), buffer_.length()); }

 private:
  base::MemoryMappedFile buffer_;
  std::string error_;
};

// The output file mapped for reading and writing at exactly `length` bytes,
// carrying the delete-on-close mark until Keep() clears it.
class MappedOutputFile {
 public:
  enum DeletionState : int {
    kKeep = 0,
    kDeleteOnClose = 1,
    kNotMarked = 2,
  };

  MappedOutputFile(base::File file, size_t length);
  MappedOutputFile(const MappedOutputFile&) = delete;
  MappedOutputFile& operator=(const MappedOutputFile&) = delete;
  ~MappedOutputFile();

  bool has_error() const { return !error_.empty() || !buffer_.IsValid(); }
  const std::string& error() const { return error_; }
  MutableByteView view() const {
    return MutableByteView(buffer_.data(), buffer_.length());
  }
  DeletionState deletion_state() const { return state_; }

  // Clears the delete-on-close mark so the file stays.
  [[nodiscard]] bool Keep();

 private:
  base::File file_handle_;
  base::MemoryMappedFile buffer_;
  std::string error_;
  DeletionState state_ = kNotMarked;
};

// The address ranges mapped for one application, and what the last in-page
// error it accepted carried.
class MappedRegionGuard {
 public:
  MappedRegionGuard();
  MappedRegionGuard(const MappedRegionGuard&) = delete;
  MappedRegionGuard& operator=(const MappedRegionGuard&) = delete;
  ~MappedRegionGuard();

  // A range that wraps around or overlaps a registered one is a programming
  // error.
  void Register(ByteView view);
  void Register(uintptr_t begin, uintptr_t end);

  // Whether `record` is an in-page error inside a registered range; records
  // its NTSTATUS and access kind when it is.
  bool Filter(const EXCEPTION_RECORD* record);

  // Runs `body`. When an in-page error that Filter accepts interrupts it,
  // logs the fault and answers kApplyDiskFull or kApplyIoError; otherwise
  // nothing. Objects inside `body` that the fault skipped are not
  // destroyed; callers keep their own objects outside it.
  template <class F>
  std::optional<int> Run(F&& body) {
    return RunImpl(
        [](void* context) {
          (*static_cast<std::remove_reference_t<F>*>(context))();
        },
        &body);
  }

  int32_t status() const { return status_; }
  bool is_write() const { return is_write_; }

 private:
  std::optional<int> RunImpl(void (*function)(void*), void* context);

  // Begin to end of each registered range.
  std::map<uintptr_t, uintptr_t> ranges_;
  int32_t status_ = 0;
  bool is_write_ = false;
};

}  // namespace zucchini

#endif  // COMPONENTS_ZUCCHINI_MAPPED_FILE_H_
