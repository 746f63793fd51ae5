/*
 * Runs the decoding step on real files in temporary directories, and with a fake unzipper that
 * answers from inside its own call. The fixture's Run() copies test data into a fresh directory,
 * because the step deletes its input and, on failure, the directory as well. The fake shares a
 * record with the test, which can thus see what was asked for and when the fake was destroyed. A
 * last test leaves the step out and feeds damaged streams to the decoder under a time limit.
 */
#include "components/update_client/op_xz.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/threading/platform_thread_for_testing.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/operation_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

base::FilePath Fixture(const std::string& name) {
  // The empty wide literal joins with the macro's literal and makes the whole path wide.
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

class XzOperationTest : public testing::Test {
 protected:
  // EXPECT and not ASSERT: a fatal assertion returns from its function, which a constructor does
  // not allow.
  XzOperationTest() { EXPECT_TRUE(temp_.CreateUniqueTempDir()); }

  // Runs the step on a copy of `fixture` in a directory of its own.
  OperationResult Run(const std::string& fixture) {
    // A directory below temp_, so that a failing step can delete it without taking temp_ itself
    // away.
    dir_ = temp_.GetPath().Append(L"download");
    EXPECT_TRUE(base::CreateDirectory(dir_));
    input_ = dir_.Append(L"package.xz");
    EXPECT_TRUE(base::CopyFilePath(Fixture(fixture), input_));
    // The last parameter of XzOperation, the callback, is left open for RunOperation to fill in.
    return test::RunOperation(base::BindOnce(
        &XzOperation,
        base::MakeSharedRef<test::InProcessUnzipperFactory>()->Create(),
        record_.EventRecorder(), record_.StateRecorder(), false, input_));
  }

  // Destroyed last, since members go in reverse order: the pool ends while the executor still
  // exists.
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
  // Compared with the uncompressed fixture, so the decoded bytes are checked and not just the
  // presence of a file.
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
  // The directory can vanish below only because the input has gone as well as the output.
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

// Records the decodings it is asked for and answers `success` from inside
// its own call; notes whether it was destroyed before that call returned.
class SynchronousUnzipper : public Unzipper {
 public:
  // Held through a shared_ptr by both the test and the unzipper, so it can still be read after the
  // unzipper is destroyed.
  struct Record {
    std::vector<base::FilePath> inputs;
    bool destroyed = false;
    bool destroyed_inside_call = false;
  };
  SynchronousUnzipper(std::shared_ptr<Record> record, bool success)
      : record_(std::move(record)), success_(success) {}
  ~SynchronousUnzipper() override { record_->destroyed = true; }

  void Unzip(const base::FilePath&,
             const base::FilePath&,
             UnzipCompleteCallback callback) override {
    // The step under test decodes and does not unzip, so this merely answers failure.
    std::move(callback).Run(false);
  }
  base::OnceClosure DecodeXz(const base::FilePath& input,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override {
    // Held on the stack: `this` may be gone once the callback has run.
    std::shared_ptr<Record> record = record_;
    record->inputs.push_back(input);
    // Writes an output on success alone, as the step hands that path on without looking at the
    // file.
    if (success_) {
      test::WriteText(output, "decoded");
    }
    std::move(callback).Run(success_);
    // Reads the flag right after the callback. Had the callback released the unzipper directly,
    // the destructor would have set destroyed by now and this would record true.
    record->destroyed_inside_call = record->destroyed;
    return base::BindOnce([] {});
  }

 private:
  std::shared_ptr<Record> record_;
  const bool success_;
};

TEST_F(XzOperationTest, SynchronousCompletionKeepsTheUnzipperUntilItReturns) {
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    auto unzipper_record = std::make_shared<SynchronousUnzipper::Record>();
    // Both rounds use this directory. The first leaves its decoded_xz behind, so the failing round
    // starts with an output for the step to remove.
    const base::FilePath dir = temp_.GetPath().Append(L"sync");
    ASSERT_TRUE(base::CreateDirectory(dir));
    const base::FilePath input = dir.Append(L"package.xz");
    test::WriteText(input, "xz");
    const OperationResult result = test::RunOperation(base::BindOnce(
        &XzOperation,
        std::make_unique<SynchronousUnzipper>(unzipper_record, success),
        record_.EventRecorder(), record_.StateRecorder(), false, input));
    EXPECT_EQ(std::holds_alternative<base::FilePath>(result), success);
    EXPECT_EQ(unzipper_record->inputs, std::vector<base::FilePath>{input});
    EXPECT_FALSE(unzipper_record->destroyed_inside_call);
    // Already true when the result arrives, because the step releases the unzipper before it goes
    // on to report.
    EXPECT_TRUE(unzipper_record->destroyed);
    EXPECT_FALSE(base::PathExists(input));
  }
}

// The first step of a pipeline gets an empty path. An "xz" there once
// decoded into, and deleted from, the process's current directory; now it
// fails without asking the unzipper or touching a file.
TEST_F(XzOperationTest, EmptyOrForeignInputFailsWithoutTouchingFiles) {
  const base::FilePath cwd = temp_.GetPath().Append(L"cwd");
  ASSERT_TRUE(base::CreateDirectory(cwd));
  // These two carry the names a relative input would lead to: the output file and the input
  // itself. Their contents show afterwards whether either was overwritten or deleted.
  test::WriteText(cwd.Append(L"decoded_xz"), "kept");
  test::WriteText(cwd.Append(L"package.xz"), "kept");
  {
    test::ScopedCurrentDirectory in_cwd(cwd);
    ASSERT_TRUE(in_cwd.ok());
    for (const wchar_t* input : {L"", L"package.xz", L".", L"C:\\"}) {
      SCOPED_TRACE(base::FilePath(input).ToUTF8());
      auto unzipper_record = std::make_shared<SynchronousUnzipper::Record>();
      // A record for each round, so the count of one event below holds for this input alone.
      test::OperationRecord record;
      const OperationResult result = test::RunOperation(base::BindOnce(
          &XzOperation,
          std::make_unique<SynchronousUnzipper>(unzipper_record, true),
          record.EventRecorder(), record.StateRecorder(), false,
          base::FilePath(input)));
      ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
      EXPECT_EQ(std::get<CategorizedError>(result),
                (CategorizedError{ErrorCategory::kUnpack, 27, 0}));
      EXPECT_TRUE(unzipper_record->inputs.empty());
      ASSERT_EQ(record.events.size(), 1u);
      EXPECT_EQ(record.events[0].FindInt("eventtype"), 60);
      EXPECT_EQ(record.events[0].FindInt("errorcode"), 27);
    }
  }
  // Read after the block has ended, when in_cwd is gone and before temp_ is cleaned up.
  std::string contents;
  EXPECT_TRUE(base::ReadFileContents(cwd.Append(L"decoded_xz"), &contents));
  EXPECT_EQ(contents, "kept");
  EXPECT_TRUE(base::ReadFileContents(cwd.Append(L"package.xz"), &contents));
  EXPECT_EQ(contents, "kept");
}

// Decodes `input` on a thread of its own: a decoder that spins is a failure
// of this test, not a hang of the suite.
std::optional<bool> DecodeWithinTimeLimit(const base::FilePath& input,
                                          const base::FilePath& output) {
  // Shared with the thread, which may outlive this function after a timeout and still set the
  // value; a promise on the stack would be gone by then.
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  base::PlatformThreadHandle thread;
  if (!base::test::StartThread(
          [done, input, output] {
            done->set_value(test::DecodeXzFile(input, output));
          },
          &thread)) {
    ADD_FAILURE() << "No thread to decode on";
    // An empty optional equals neither true nor false, so a missing thread or a timeout fails the
    // caller's comparison whichever outcome it expects.
    return std::nullopt;
  }
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Joining a decoder that spins would block forever, so the thread is let go. It holds its own
    // copies of the paths and the promise.
    base::PlatformThread::Detach(thread);
    return std::nullopt;
  }
  base::PlatformThread::Join(thread);
  return result.get();
}

// Streams made by xz and then damaged (chunks that claim more bytes than
// they hold, flipped bits in chunk headers, chunk data cut out, streams
// ending inside a chunk) each end with a failure, never in a loop that
// makes no progress.
TEST(XzDecodeTest, DamagedStreamsFailInTime) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  std::string decoded, original;
  const base::FilePath intact = temp.GetPath().Append(L"intact");
  // The undamaged stream comes first: if the decoder rejected everything, the failures expected
  // below would prove nothing.
  ASSERT_EQ(DecodeWithinTimeLimit(Fixture("chunks.xz"), intact),
            std::optional<bool>(true));
  ASSERT_TRUE(base::ReadFileContents(intact, &decoded));
  ASSERT_TRUE(base::ReadFileContents(Fixture("chunks.txt"), &original));
  // Compared inside EXPECT_TRUE, so a mismatch does not print both contents in full.
  EXPECT_TRUE(decoded == original);

  std::string list;
  ASSERT_TRUE(base::ReadFileContents(Fixture("damaged_xz.txt"), &list));
  std::istringstream names(list);
  int count = 0;
  for (std::string name; std::getline(names, name);) {
    if (name.empty()) {
      continue;
    }
    SCOPED_TRACE(name);
    ++count;
    const base::FilePath output = temp.GetPath().AppendUTF8(name + ".out");
    // A quick refusal is the one outcome accepted here: decoding successfully gives true and
    // running out of time gives an empty optional, and both differ from false.
    EXPECT_EQ(DecodeWithinTimeLimit(Fixture(name), output),
              std::optional<bool>(false));
  }
  // Guards against an empty or shortened list, with which the loop would pass after checking
  // little or nothing.
  EXPECT_GE(count, 30);
}

}  // namespace
}  // namespace update_client
