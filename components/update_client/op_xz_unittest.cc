#include "components/update_client/op_xz.h"

#include <string>
#include <variant>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/operation_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

base::FilePath Fixture(const std::string& name) {
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

class XzOperationTest : public testing::Test {
 protected:
  XzOperationTest() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  // Runs the step on a copy of `fixture` in a directory of its own.
  OperationResult Run(const std::string& fixture) {
    dir_ = temp_.GetPath().Append(L"download");
    EXPECT_TRUE(base::CreateDirectory(dir_));
    input_ = dir_.Append(L"package.xz");
    EXPECT_TRUE(base::CopyFilePath(Fixture(fixture), input_));
    return test::RunOperation(base::BindOnce(
        &XzOperation,
        base::MakeSharedRef<test::InProcessUnzipperFactory>()->Create(),
        record_.EventRecorder(), record_.StateRecorder(), false, input_));
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::FilePath dir_;
  base::FilePath input_;
  test::OperationRecord record_;
};

TEST_F(XzOperationTest, DecodesBesideInputAndDeletesInput) {
  const OperationResult result = Run("rsa.crx3.xz");
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  const base::FilePath output = std::get<base::FilePath>(result);
  EXPECT_EQ(output, dir_.Append(L"decoded_xz"));
  std::string decoded, original;
  ASSERT_TRUE(base::ReadFileContents(output, &decoded));
  ASSERT_TRUE(base::ReadFileContents(Fixture("rsa.crx3"), &original));
  EXPECT_EQ(decoded, original);
  EXPECT_FALSE(base::PathExists(input_));
  ASSERT_EQ(record_.states.size(), 1u);
  EXPECT_EQ(record_.states[0], ComponentState::kDecompressing);
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 60);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 1);
}

TEST_F(XzOperationTest, FailureRemovesInputAndOutput) {
  const OperationResult result = Run("truncated.xz");
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kUnpack, 27, 0}));
  EXPECT_FALSE(base::PathExists(input_));
  EXPECT_FALSE(base::PathExists(dir_.Append(L"decoded_xz")));
  // The directory went with its last file.
  EXPECT_FALSE(base::PathExists(dir_));
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 60);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 0);
  EXPECT_EQ(record_.events[0].FindInt("errorcat"), 2);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 27);
}

}  // namespace
}  // namespace update_client
