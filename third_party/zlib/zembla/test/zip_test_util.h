// Helpers of the archive tests: the build-time fixtures, an in-memory byte
// source and entry writer, and a listing of what a directory holds.
#ifndef THIRD_PARTY_ZLIB_ZEMBLA_TEST_ZIP_TEST_UTIL_H_
#define THIRD_PARTY_ZLIB_ZEMBLA_TEST_ZIP_TEST_UTIL_H_

#include <stdint.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace zip::test {

base::FilePath TestDataPath(std::string_view name);
// The fixture's bytes; a test failure when it cannot be read.
std::string ReadTestData(std::string_view name);

// Serves a byte string, as the unzip service's descrambling source would.
class MemorySource : public ZipByteSource {
 public:
  explicit MemorySource(std::string data) : data_(std::move(data)) {}

  int64_t ReadBytes(char* data, int64_t size) override;
  bool Seek(int64_t position) override;
  int64_t GetPosition() override { return position_; }
  int64_t GetLength() override { return static_cast<int64_t>(data_.size()); }

 private:
  std::string data_;
  int64_t position_ = 0;
};

// Keeps what the reader wrote, and which calls it made; refuses to hold
// more than `limit` bytes.
class MemoryWriter : public EntryWriter {
 public:
  explicit MemoryWriter(size_t limit = SIZE_MAX) : limit_(limit) {}

  bool Prepare() override;
  bool Append(std::span<const uint8_t> data) override;
  void SetLastModified(base::Time time) override;
  void Discard() override;

  bool prepare_result = true;
  bool prepared = false;
  bool discarded = false;
  bool times_set = false;
  base::Time last_modified;
  std::string data;

 private:
  size_t limit_;
};

// Every path below `root`, relative with "/" separators, directories with a
// trailing "/", sorted.
std::vector<std::string> ListTree(const base::FilePath& root);

}  // namespace zip::test

#endif  // THIRD_PARTY_ZLIB_ZEMBLA_TEST_ZIP_TEST_UTIL_H_
