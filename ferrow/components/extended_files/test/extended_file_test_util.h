// Shared set-up of the extended-file tests: a temporary directory and a key
// encryption manager over one test provider.
#ifndef FERROW_COMPONENTS_EXTENDED_FILES_TEST_EXTENDED_FILE_TEST_UTIL_H_
#define FERROW_COMPONENTS_EXTENDED_FILES_TEST_EXTENDED_FILE_TEST_UTIL_H_

#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "ferrow/components/extended_files/extended_file.h"
#include "ferrow/components/secure_keys/key_encryption_manager.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "gtest/gtest.h"

namespace ferrow::test {

// Gives extended-file tests a fresh directory, a key manager and helpers that open a file or read
// back its raw bytes. gtest builds a new fixture object for each test, so directory, provider and
// managers are not shared between tests. `SetUp` has to succeed before `Path` gives a usable
// location.
inline constexpr uint32_t kCreateReadWrite =
    base::File::kCreateAlways | base::File::kRead | base::File::kWrite;
// Fails on a missing file and keeps the content of an existing one, which `kCreateReadWrite` would
// empty.
inline constexpr uint32_t kOpenReadWrite =
    base::File::kOpenExisting | base::File::kRead | base::File::kWrite;

class ExtendedFileTestBase : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.CreateUniqueTempDir()); }

  base::FilePath Path(const wchar_t* name) const {
    return dir_.GetPath().Append(name);
  }

  // Opened with no runner and no completion, as the zip reader opens.
  ExtendedFile OpenFile(const base::FilePath& path,
                        uint32_t file_flags,
                        uint32_t flags,
                        const KeyEncryptionManager* keys) {
    ExtendedFile file;
    // Nothing is checked here, so a test must examine the returned file itself to learn whether it
    // opened.
    file.Initialize(path, file_flags, flags, keys, nullptr,
                    base::OnceClosure());
    return file;
  }

  std::string Contents(const base::FilePath& path) const {
    std::string contents;
    // Reads the stored bytes without going through `ExtendedFile`, so nothing is decrypted on the
    // way.
    EXPECT_TRUE(base::ReadFileContents(path, &contents));
    return contents;
  }

  // Managers made here share `provider_` and differ only in their user ids.
  base::SharedRef<KeyEncryptionManager> MakeKeys(std::string user_id,
                                                 std::string second_user_id) {
    return base::MakeSharedRef<KeyEncryptionManager>(
        std::move(user_id), std::move(second_user_id),
        std::vector<base::SharedRef<KeyProvider>>{provider_});
  }

  base::TempDirScope dir_;
  base::SharedRef<TestKeyProvider> provider_ =
      base::MakeSharedRef<TestKeyProvider>(4, 0x5C);
  // Must stay declared after `provider_`: members are initialised in declaration order, and
  // `MakeKeys` reads that one.
  base::SharedRef<KeyEncryptionManager> keys_ = MakeKeys("user-1", "user-2");
};

// Copies nothing, so the text must outlive the span.
inline std::span<const uint8_t> AsBytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace ferrow::test

#endif  // FERROW_COMPONENTS_EXTENDED_FILES_TEST_EXTENDED_FILE_TEST_UTIL_H_
