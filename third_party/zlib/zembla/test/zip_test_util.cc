/*
 * Gives archive tests their fixture bytes, in-memory input and output, and a directory listing.
 * MemorySource keeps one position that ReadBytes advances and Seek replaces, while MemoryWriter
 * collects appended bytes and notes the calls it received in public fields for a test to inspect.
 */
#include "third_party/zlib/zembla/test/zip_test_util.h"

#include <string.h>

#include <algorithm>

#include "base/files/file_enumerator.h"
#include "base/files/file_util.h"
#include "gtest/gtest.h"

namespace zip::test {

base::FilePath TestDataPath(std::string_view name) {
  return base::FilePath::FromUTF8(ZIP_TEST_DATA_DIR).AppendUTF8(name);
}

std::string ReadTestData(std::string_view name) {
  std::string contents;
  // A failed EXPECT_TRUE does not stop the test, so the caller goes on with the returned string.
  EXPECT_TRUE(base::ReadFileContents(TestDataPath(name), &contents)) << name;
  return contents;
}

int64_t MemorySource::ReadBytes(char* data, int64_t size) {
  // Clamps to what is left: with 10 bytes and position 8, a request for 5 copies 2 and the next
  // returns 0.
  const int64_t count =
      std::min<int64_t>(size, static_cast<int64_t>(data_.size()) - position_);
  if (count <= 0)
    return 0;
  memcpy(data, data_.data() + position_, static_cast<size_t>(count));
  position_ += count;
  return count;
}

bool MemorySource::Seek(int64_t position) {
  if (position < 0 || position > static_cast<int64_t>(data_.size()))
    return false;
  position_ = position;
  return true;
}

bool MemoryWriter::Prepare() {
  prepared = true;
  return prepare_result;
}

bool MemoryWriter::Append(std::span<const uint8_t> bytes) {
  // Comparing with the room left avoids a sum that could wrap. A span that does not fit is refused
  // whole: with limit 10 and 8 bytes held, 3 more add nothing.
  if (bytes.size() > limit_ - data.size())
    return false;
  data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return true;
}

void MemoryWriter::SetLastModified(base::Time time) {
  times_set = true;
  last_modified = time;
}

void MemoryWriter::Discard() {
  discarded = true;
  data.clear();
}

std::vector<std::string> ListTree(const base::FilePath& root) {
  std::vector<std::string> paths;
  base::FileEnumerator enumerator(
      root, true,
      base::FileEnumerator::kFiles | base::FileEnumerator::kDirectories);
  const size_t prefix = root.value().size() + 1;
  for (base::FilePath path = enumerator.Next(); !path.empty();
       path = enumerator.Next()) {
    std::string relative = path.UnifySeparators(L'/').ToUTF8().substr(prefix);
    if (base::DirectoryExists(path))
      relative.push_back('/');
    paths.push_back(std::move(relative));
  }
  // Sorting makes the result independent of the enumeration order.
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace zip::test
