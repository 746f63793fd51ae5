/*
 * Checks the byte count on hand-built pipelines first, then the whole operation with a faked
 * amount of free space. The fixture's Run() binds that amount into the space callback and gathers
 * events in record_, so a test can set the space one byte around the limit and see both the result
 * and what was reported.
 */
#include "components/update_client/op_space_check.h"

#include <stdint.h>

#include <limits>
#include <variant>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/operation_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// One op is changed and pushed three times; push_back copies it, so later changes leave the
// earlier entries alone.
ProtocolPipeline Pipeline(int64_t download, int64_t crx) {
  ProtocolPipeline pipeline;
  ProtocolOperation op;
  op.type = "download";
  op.size = download;
  pipeline.operations.push_back(op);
  op.type = "zucc";
  op.size = 1000;  // counts for nothing
  pipeline.operations.push_back(op);
  op.type = "crx3";
  op.size = crx;
  pipeline.operations.push_back(op);
  return pipeline;
}

TEST(SpaceCheckTest, RequiredBytes) {
  EXPECT_EQ(RequiredBytes(Pipeline(100, 100)), 200);
  // The sizes differ, so the package counts twice: 40 + 100 + 100.
  EXPECT_EQ(RequiredBytes(Pipeline(40, 100)), 240);
  EXPECT_EQ(RequiredBytes(Pipeline(0, 0)), 0);
}

// Sizes of the response sum without wrapping: a pipeline too large to count
// requires the most there is, never a negative amount.
TEST(SpaceCheckTest, RequiredBytesSaturate) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  ProtocolPipeline two_downloads = Pipeline(kMax, 0);
  // Two downloads of kMax overflow while the downloads are still being summed, before the package
  // size is added.
  two_downloads.operations.push_back(two_downloads.operations[0]);
  // kMax / 2 + 1 is 2^62, and twice that is 2^63, one past kMax. The case just below the end adds
  // 1 + 1 to kMax - 2 and lands on kMax without overflowing.
  const struct {
    const char* what;
    ProtocolPipeline pipeline;
    int64_t required;
  } cases[] = {
      {"equal sizes", Pipeline(kMax, kMax), kMax},
      {"twice the package", Pipeline(1, kMax / 2 + 1), kMax},
      {"two downloads", two_downloads, kMax},
      {"just below the end", Pipeline(kMax - 2, 1), kMax},
      {"negative sizes", Pipeline(kMin, kMin), kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RequiredBytes(c.pipeline), c.required);
  }
}

class SpaceCheckOperationTest : public testing::Test {
 protected:
  OperationResult Run(const ProtocolPipeline& pipeline, int64_t available) {
    return test::RunOperation(base::BindOnce(
        &SpaceCheckOperation, pipeline,
        base::BindRepeating(
            [](int64_t available, const base::FilePath& path) {
              // Measured on a directory that exists.
              EXPECT_FALSE(path.empty());
              return available;
            },
            available),
        record_.EventRecorder(), base::FilePath(L"C:\\in")));
  }

  // Declared first and so destroyed last, after the pool and the record.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  test::OperationRecord record_;
};

TEST_F(SpaceCheckOperationTest, EnoughSpacePassesInputOn) {
  // 240 is exactly what 40 and 100 require, so this pins the limit from the passing side.
  const OperationResult result = Run(Pipeline(40, 100), 240);
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_EQ(std::get<base::FilePath>(result), base::FilePath(L"C:\\in"));
  EXPECT_TRUE(record_.events.empty());
}

TEST_F(SpaceCheckOperationTest, TooLittleSpaceFails) {
  // One byte short of the 240 required.
  const OperationResult result = Run(Pipeline(40, 100), 239);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kDownload, 13, 0}));
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 14);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 0);
  EXPECT_EQ(record_.events[0].FindInt("errorcat"), 1);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 13);
}

// The requirement stops at the maximum, so one byte less is too little. A wrapped sum would be -2,
// and the check would pass.
TEST_F(SpaceCheckOperationTest, SizesBeyondTheRangeFail) {
  const OperationResult result =
      Run(Pipeline(std::numeric_limits<int64_t>::max(),
                   std::numeric_limits<int64_t>::max()),
          std::numeric_limits<int64_t>::max() - 1);
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kDownload, 13, 0}));
}

TEST_F(SpaceCheckOperationTest, NothingRequiredPassesWithNoSpace) {
  EXPECT_TRUE(std::holds_alternative<base::FilePath>(Run(Pipeline(0, 0), 0)));
}

}  // namespace
}  // namespace update_client
