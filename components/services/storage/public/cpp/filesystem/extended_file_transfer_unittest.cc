// Extended files that another process opened arrive over a real mojo pipe
// and continue where the sender left them.
#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "components/services/storage/public/mojom/directory.h"
#include "ferrow/components/extended_files/extended_file.h"
#include "ferrow/components/secure_keys/key_encryption_manager.h"
#include "ferrow/components/secure_keys/test/test_key_provider.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/bindings/test/bindings_test_base.h"
#include "mojo/public/cpp/bindings/test/worker_process.h"

namespace storage {
namespace {

using mojom::ExtendedFileKind;
using mojom::OpenMode;
using mojom::ReadAccess;
using mojom::WriteAccess;

// A view, not a copy: the text has to outlive the span, as the string literals passed here do.
std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The test process is the client and a child process serves the directory, both on the same
// temporary directory, so the test can open by name what the child created. worker_ is declared
// after temp_ and therefore destroyed before it.
class ExtendedFileTransferTest : public mojo::test::BindingsTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    // The quotes keep a temporary path with spaces in it one argument.
    pipe_ = worker_.Start(L"storage_service_test_child.exe",
                          L"\"" + temp_.GetPath().value() + L"\"");
    ASSERT_NE(pipe_, 0u);
  }

  // What the file holds, read here with the keys the child uses.
  std::string ReadBack(const char* name) {
    // Declared before the file, which is handed only the raw pointer, so the manager is destroyed
    // after it.
    auto keys = base::MakeSharedRef<ferrow::KeyEncryptionManager>(
        "user", "",
        std::vector<base::SharedRef<ferrow::KeyProvider>>{
            base::MakeSharedRef<ferrow::test::TestKeyProvider>(8, 0x71)});
    ferrow::ExtendedFile file;
    // Accepting either kind lets one helper read both the encrypted and the plain case.
    file.Initialize(temp_.GetPath().AppendUTF8(name),
                    base::File::kOpenExisting | base::File::kRead,
                    ferrow::kEncryptedOrPlain, keys.get(), nullptr,
                    base::OnceClosure());
    EXPECT_TRUE(file.IsValid());
    // EXPECT_TRUE does not stop the helper, so a negative length can still get here. Cast to
    // size_t it would ask for an enormous string; the clamp makes it 0.
    std::string text(
        static_cast<size_t>(std::max<int64_t>(0, file.GetLength())), '\0');
    EXPECT_EQ(file.Read(0, std::span(reinterpret_cast<uint8_t*>(text.data()),
                                     text.size())),
              text.size());
    return text;
  }

  base::TempDirScope temp_;
  mojo::test::WorkerProcess worker_;
  mojo::MojoHandle pipe_ = 0;
};

TEST_F(ExtendedFileTransferTest, FilesContinueAtTheSendersPosition) {
  mojo::Remote<mojom::Directory> directory(
      mojo::PendingRemoteEndpoint(pipe_, 0));
  struct Case {
    const char* name;
    ExtendedFileKind kind;
    ferrow::ExtendedFileKind arrives;
  };
  const Case cases[] = {
      {"block", ExtendedFileKind::kEncrypted,
       ferrow::ExtendedFileKind::kEncrypted},
      {"plain", ExtendedFileKind::kPlain, ferrow::ExtendedFileKind::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::File::Error error = base::File::FILE_ERROR_IO;
    ferrow::ExtendedFile file;
    ASSERT_TRUE(directory->OpenExtendedFile(
        base::FilePath::FromUTF8(c.name), OpenMode::kCreateNew,
        ReadAccess::kRead, WriteAccess::kWrite, c.kind, &error, &file));
    EXPECT_EQ(error, base::File::FILE_OK);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetKind(), c.arrives);
    // The six bytes are "child;", written by the child before it sent the file.
    EXPECT_EQ(file.GetLength(), 6);
    // No seek comes first: the write has to land at offset 6. A position lost on the way would put
    // "parent" at 0, over the child's text, and ReadBack would not find "child;parent".
    ASSERT_EQ(file.WriteAtCurrentPos(Bytes("parent")), 6u);
    // Drops the received file first, so ReadBack judges what reached the disk through an open of
    // its own.
    file = ferrow::ExtendedFile();
    EXPECT_EQ(ReadBack(c.name), "child;parent");
  }
  // A failed open arrives as an empty file with the child's error.
  base::File::Error error = base::File::FILE_OK;
  ferrow::ExtendedFile missing;
  ASSERT_TRUE(directory->OpenExtendedFile(
      base::FilePath::FromUTF8("missing"), OpenMode::kOpenExisting,
      ReadAccess::kRead, WriteAccess::kWrite, ExtendedFileKind::kEncrypted,
      &error, &missing));
  EXPECT_EQ(error, base::File::FILE_ERROR_NOT_FOUND);
  EXPECT_FALSE(missing.IsValid());
  // The child's reason travels only in the separate error; the empty file itself reports the
  // general failure.
  EXPECT_EQ(missing.error_details(), base::File::FILE_ERROR_FAILED);

  directory.reset();
  // After the wait the child is gone, before the fixture's temporary directory is.
  EXPECT_EQ(worker_.WaitForExit(), 0);
}

}  // namespace
}  // namespace storage
