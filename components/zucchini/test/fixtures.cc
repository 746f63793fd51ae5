/*
 * Reads test files into byte vectors, with fixture names resolved against a data directory set at
 * compile time.
 */
#include "components/zucchini/test/fixtures.h"

#include <string>

#include "base/check.h"
#include "base/files/file_util.h"

namespace zucchini::test {

std::vector<uint8_t> ReadBytes(const base::FilePath& path) {
  std::string contents;
  // To the caller an unreadable file looks the same as an empty one.
  if (!base::ReadFileContents(path, &contents))
    return {};
  return std::vector<uint8_t>(contents.begin(), contents.end());
}

std::vector<uint8_t> ReadFixture(std::string_view name) {
  base::FilePath path =
      base::FilePath::FromUTF8(ZUCCHINI_TEST_DATA_DIR).AppendUTF8(name);
  return ReadBytes(path);
}

}  // namespace zucchini::test
