#include "components/update_client/op_install.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/operation_test_util.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

base::FilePath Fixture(const std::string& name) {
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

// Records what it was handed and copies one unpacked file.
class CopyingInstaller : public CrxInstaller {
 public:
  void Install(const base::FilePath& unpack_path,
               const std::string& public_key,
               std::unique_ptr<InstallParams>,
               ProgressCallback progress,
               Callback done) override {
    this->unpack_path = unpack_path;
    this->public_key = public_key;
    copied = base::ReadFileContents(
        unpack_path.Append(L"bin").Append(L"app.txt"), &contents);
    progress.Run(50);
    std::move(done).Run(Result());
    // Too late: dropped.
    progress.Run(99);
  }
  std::optional<base::FilePath> GetInstalledFile(const std::string&) override {
    return std::nullopt;
  }
  bool Uninstall() override { return false; }

  base::FilePath unpack_path;
  std::string public_key;
  std::string contents;
  bool copied = false;

 private:
  ~CopyingInstaller() override = default;
};

class InstallOperationTest : public testing::Test {
 protected:
  InstallOperationTest() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  OperationResult Run(const std::string& fixture, bool with_cache) {
    const base::FilePath dir = temp_.GetPath().Append(L"download");
    EXPECT_TRUE(base::CreateDirectory(dir));
    input_ = dir.Append(L"package.crx3");
    EXPECT_TRUE(base::CopyFilePath(Fixture(fixture), input_));
    std::string bytes;
    EXPECT_TRUE(base::ReadFileContents(input_, &bytes));
    const std::string hash =
        base::HexEncodeLower(crypto::Sha256HashString(bytes));
    cache_ = base::MakeSharedRef<CrxCache>(
        with_cache ? std::optional(temp_.GetPath().Append(L"cache"))
                   : std::nullopt);
    return test::RunOperation(base::BindOnce(
        &InstallOperation, cache_,
        base::MakeSharedRef<test::InProcessUnzipperFactory>()->Create(),
        VerifierFormat::kCrx3, "appid", "InstallTest", hash,
        std::vector<uint8_t>(), installer_, std::nullopt, false,
        record_.EventRecorder(), record_.StateRecorder(),
        base::BindRepeating(
            [](std::vector<std::string>* order, std::vector<int>* progress,
               int percent) {
              progress->push_back(percent);
              order->push_back("progress");
            },
            &order_, &progress_),
        base::BindRepeating(
            [](std::vector<std::string>* order,
               const CrxInstaller::Result& result) {
              order->push_back(result.result.category == ErrorCategory::kNone
                                   ? "installer ok"
                                   : "installer failed");
            },
            &order_),
        input_));
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::FilePath input_;
  base::SharedRef<CrxCache> cache_;
  base::SharedRef<CopyingInstaller> installer_ =
      base::MakeSharedRef<CopyingInstaller>();
  test::OperationRecord record_;
  std::vector<std::string> order_;
  std::vector<int> progress_;
};

TEST_F(InstallOperationTest, InstallsFromCache) {
  const OperationResult result = Run("rsa.crx3", /*with_cache=*/true);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_EQ(std::get<base::FilePath>(result), input_);
  EXPECT_TRUE(installer_->copied);
  EXPECT_EQ(installer_->contents, "application 1.0\n");
  EXPECT_FALSE(installer_->public_key.empty());
  // The unpack directory is gone after the installer ran.
  EXPECT_FALSE(base::PathExists(installer_->unpack_path));
  EXPECT_EQ(progress_, std::vector<int>{50});
  EXPECT_EQ(order_, (std::vector<std::string>{"progress", "installer ok"}));
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 63);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 1);
  EXPECT_EQ(record_.states,
            std::vector<ComponentState>{ComponentState::kUpdating});
}

TEST_F(InstallOperationTest, UncachedPackageIsInstalledAndDeleted) {
  const OperationResult result = Run("rsa.crx3", /*with_cache=*/false);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_TRUE(installer_->copied);
  EXPECT_FALSE(base::PathExists(input_));
}

TEST_F(InstallOperationTest, UnpackFailureIsReported) {
  const OperationResult result =
      Run("bad_signature.crx3", /*with_cache=*/false);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kUnpack, 2, 7}));
  EXPECT_FALSE(installer_->copied);
  EXPECT_EQ(order_, std::vector<std::string>{"installer failed"});
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 0);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 2);
  EXPECT_EQ(record_.events[0].FindInt("extracode1"), 7);
}

}  // namespace
}  // namespace update_client
