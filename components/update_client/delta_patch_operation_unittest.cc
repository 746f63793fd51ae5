/*
 * Runs both patch operations against a real CrxCache in a temporary directory and checks the
 * result, the recorded events and the files left on disk. A test first stores a previous package,
 * then writes a patch file, then calls Run, which reads the patch path from patch_. One test uses
 * a real Zucchini patch; the others use FakePatcher, whose answer is chosen by the test, to reach
 * each outcome cheaply. The numeric codes are spelled out so that a changed error or event value
 * shows up as a failure.
 */
#include "components/update_client/delta_patch_operation.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/operation_test_util.h"
#include "components/zucchini/test/patch_writer.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// HexEncode gives upper-case digits, so an expected hash built from this alone also checks that
// the comparison ignores case.
std::string Hash(const std::string& bytes) {
  return base::HexEncode(crypto::Sha256HashString(bytes));
}

std::string Lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(c));
  }
  return text;
}

// Writes "patched" into a valid output and answers `status`; an output
// that could not be opened gets status 3.
class FakePatcher : public Patcher {
 public:
  // The counter is optional and not owned; it must outlive the patcher.
  explicit FakePatcher(int status, int* calls = nullptr)
      : status_(status), calls_(calls) {}
  void PatchPuffPatch(bool,
                      base::File old_file,
                      base::File patch_file,
                      base::File output_file,
                      PatchCompleteCallback callback) override {
    Patch(std::move(old_file), std::move(patch_file), std::move(output_file),
          std::move(callback));
  }
  void PatchZucchini(bool,
                     base::File old_file,
                     base::File patch_file,
                     base::File output_file,
                     PatchCompleteCallback callback) override {
    Patch(std::move(old_file), std::move(patch_file), std::move(output_file),
          std::move(callback));
  }

 private:
  // Both formats share this body, so the tests tell them apart by success status, output mode and
  // event type.
  void Patch(base::File old_file,
             base::File patch_file,
             base::File output_file,
             PatchCompleteCallback callback) {
    // Counted before the files are looked at, so a call with invalid files still shows.
    if (calls_) {
      ++*calls_;
    }
    int status = status_;
    if (!old_file.IsValid() || !patch_file.IsValid() ||
        !output_file.IsValid()) {
      status = 3;
    } else {
      output_file.WriteAtCurrentPos("patched", 7);
    }
    // Answering from a posted task means this function has returned and its three files are closed
    // before the operation hashes the output and deletes the patch.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), status));
  }
  const int status_;
  int* const calls_;
};

// Members are destroyed in reverse order: the fixture's cache reference goes before the temporary
// directory, and the thread pool and executor go last.
class DeltaPatchOperationTest : public testing::Test {
 protected:
  DeltaPatchOperationTest() {
    EXPECT_TRUE(temp_.CreateUniqueTempDir());
    cache_ = base::MakeSharedRef<CrxCache>(temp_.GetPath().Append(L"cache"));
  }

  // Puts `previous` into the cache under the hash of its contents.
  std::string CachePrevious(const std::string& previous) {
    const base::FilePath dir = temp_.GetPath().Append(L"prev");
    EXPECT_TRUE(base::CreateDirectory(dir));
    const base::FilePath file = dir.Append(L"prev.crx3");
    test::WriteText(file, previous);
    // Lower case here, while Hash gives upper case: the returned string is both the cache key and
    // the value to pass as the previous hash.
    const std::string hash = Lower(Hash(previous));
    base::RunLoop run_loop;
    cache_->Put(file, "appid", hash,
                base::BindOnce(
                    [](base::RepeatingClosure quit, const CrxCacheResult& r) {
                      EXPECT_TRUE(r.ok());
                      quit.Run();
                    },
                    run_loop.MakeQuitCallback()));
    // Put answers asynchronously, so wait here; otherwise the operation could look up the package
    // before it is stored.
    run_loop.Run();
    return hash;
  }

  // Creates the directory again when needed, since a failed run removes it, and sets patch_ for
  // the next Run.
  base::FilePath WritePatch(const std::string& contents) {
    const base::FilePath dir = temp_.GetPath().Append(L"download");
    EXPECT_TRUE(base::CreateDirectory(dir));
    patch_ = dir.Append(L"patch");
    test::WriteText(patch_, contents);
    return patch_;
  }

  // Always runs in the background mode and takes its input from patch_, so set that first, through
  // WritePatch or directly.
  OperationResult Run(bool puff,
                      std::unique_ptr<Patcher> patcher,
                      const std::string& previous_hash,
                      const std::string& expected_hash) {
    return test::RunOperation(base::BindOnce(
        puff ? &PuffOperation : &ZuccOperation, cache_, std::move(patcher),
        record_.EventRecorder(), record_.StateRecorder(), previous_hash,
        expected_hash, false, patch_));
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::SharedRef<CrxCache> cache_;
  base::FilePath patch_;
  test::OperationRecord record_;
};

TEST_F(DeltaPatchOperationTest, RealZucchiniPatch) {
  const std::string old_image(5000, 'a');
  std::string new_image = old_image;
  // The replacement is exactly 20 characters, so the image stays at 5000 bytes and the later
  // content does not shift. The tail then adds 10, giving 5010, so the patch has to cover both a
  // change in place and growth.
  new_image.replace(100, 20, "a different stretch!");
  new_image += "and a tail";
  const std::string previous = CachePrevious(old_image);
  const std::vector<uint8_t> patch = zucchini::test::WritePatch(
      zucchini::ByteView(reinterpret_cast<const uint8_t*>(old_image.data()),
                         old_image.size()),
      zucchini::ByteView(reinterpret_cast<const uint8_t*>(new_image.data()),
                         new_image.size()),
      zucchini::kExeNoOp);
  WritePatch(std::string(patch.begin(), patch.end()));
  const OperationResult result =
      Run(false, base::MakeSharedRef<test::InProcessPatcherFactory>()->Create(),
          previous, Hash(new_image));
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  const base::FilePath output = std::get<base::FilePath>(result);
  EXPECT_EQ(output, patch_.DirName().Append(L"delta_patch_out"));
  std::string contents;
  ASSERT_TRUE(base::ReadFileContents(output, &contents));
  EXPECT_EQ(contents, new_image);
  // The patch is removed after success too, while the output beside it stays.
  EXPECT_FALSE(base::PathExists(patch_));
  EXPECT_EQ(record_.states,
            std::vector<ComponentState>{ComponentState::kPatching});
  ASSERT_EQ(record_.events.size(), 1u);
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 61);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 1);
}

TEST_F(DeltaPatchOperationTest, StatusesAndHashes) {
  // The status is what the fake patcher answers, and the error is what the operation should
  // report. The last number in an error is that status when the patcher failed, so zucc with
  // status 1 expects 14 and 1; a hash mismatch carries 0.
  struct Case {
    bool puff;
    int status;
    bool lower_case_hash;
    bool wrong_hash;
    std::optional<CategorizedError> error;
    int event_type;
  } cases[] = {
      {true, 1, false, false, std::nullopt, 62},
      {true, 1, true, false, std::nullopt, 62},
      // Puffin's success is 1: its 0 is a failure.
      {true, 0, false, false, CategorizedError{ErrorCategory::kUnpack, 14, 0},
       62},
      {false, 0, true, false, std::nullopt, 61},
      {false, 1, false, false, CategorizedError{ErrorCategory::kUnpack, 14, 1},
       61},
      {false, 0, false, true, CategorizedError{ErrorCategory::kUnpack, 28, 0},
       61},
  };
  const std::string previous = CachePrevious("previous package");
  for (const Case& c : cases) {
    // The record adds up over runs, so without this the count of one event would fail from the
    // second case on.
    record_.events.clear();
    WritePatch("patch");
    std::string expected = c.wrong_hash ? Hash("other") : Hash("patched");
    if (c.lower_case_hash) {
      expected = Lower(expected);
    }
    const OperationResult result = Run(
        c.puff, std::make_unique<FakePatcher>(c.status), previous, expected);
    EXPECT_FALSE(base::PathExists(patch_));
    const base::FilePath output = patch_.DirName().Append(L"delta_patch_out");
    if (!c.error) {
      ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
      EXPECT_EQ(std::get<base::FilePath>(result), output);
      // Left in place, the output of the fourth case would block the fifth, also zucc: its open
      // would fail and the status would be 3 instead of 1.
      ASSERT_TRUE(base::DeleteFile(output));
    } else {
      ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
      EXPECT_EQ(std::get<CategorizedError>(result), *c.error);
      EXPECT_FALSE(base::PathExists(output));
    }
    ASSERT_EQ(record_.events.size(), 1u);
    EXPECT_EQ(record_.events[0].FindInt("eventtype"), c.event_type);
  }
}

TEST_F(DeltaPatchOperationTest, ZuccDoesNotReplaceExistingOutputPuffDoes) {
  const std::string previous = CachePrevious("previous package");
  for (bool puff : {true, false}) {
    WritePatch("patch");
    const base::FilePath output = patch_.DirName().Append(L"delta_patch_out");
    // This text is 9 bytes and the fake writes 7. Were puff to open the file without truncating
    // it, the result would be "patcheder" and the hash check would fail.
    test::WriteText(output, "left over");
    const OperationResult result =
        Run(puff, std::make_unique<FakePatcher>(puff ? 1 : 0), previous,
            Hash("patched"));
    if (puff) {
      EXPECT_TRUE(std::holds_alternative<base::FilePath>(result));
      base::DeleteFile(output);
    } else {
      ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
      // The patch and the previous package open normally; the refused output alone makes the fake
      // answer 3, which arrives as the extra code.
      EXPECT_EQ(std::get<CategorizedError>(result),
                (CategorizedError{ErrorCategory::kUnpack, 14, 3}));
    }
  }
}

TEST_F(DeltaPatchOperationTest, MissingPreviousPackageFailsAtOnce) {
  WritePatch("patch");
  const OperationResult result =
      Run(false, std::make_unique<FakePatcher>(0), Lower(Hash("absent")),
          Hash("patched"));
  ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
  // The code comes from the cache lookup. Reaching the patcher without a previous package would
  // have given 14 with status 3 instead.
  EXPECT_EQ(std::get<CategorizedError>(result),
            (CategorizedError{ErrorCategory::kUnpack, 23, 0}));
  EXPECT_FALSE(base::PathExists(patch_));
  // The patch was the only file in its directory, so the directory goes with it.
  EXPECT_FALSE(base::PathExists(patch_.DirName()));
}

// A patch step at the head of a pipeline gets an empty path. It once opened
// (and for "puff" replaced) "delta_patch_out" in the process's current
// directory; now it fails without reaching the cache, the patcher or a file.
TEST_F(DeltaPatchOperationTest,
       EmptyOrForeignPatchPathFailsWithoutTouchingFiles) {
  // Stored so that a lookup would succeed: an error of 14 rather than 23 then shows that the path
  // itself was refused.
  const std::string previous = CachePrevious("previous package");
  const base::FilePath cwd = temp_.GetPath().Append(L"cwd");
  ASSERT_TRUE(base::CreateDirectory(cwd));
  // Both names matter: the first is where an output for a relative path would land, the second is
  // a real file that the input "patch" would open.
  test::WriteText(cwd.Append(L"delta_patch_out"), "kept");
  test::WriteText(cwd.Append(L"patch"), "kept");
  {
    test::ScopedCurrentDirectory in_cwd(cwd);
    ASSERT_TRUE(in_cwd.ok());
    for (bool puff : {true, false}) {
      // An empty path, a bare relative name and a drive root, each tried with both formats.
      for (const wchar_t* input : {L"", L"patch", L"C:\\"}) {
        SCOPED_TRACE(testing::Message()
                     << puff << " " << base::FilePath(input).ToUTF8());
        record_.events.clear();
        patch_ = base::FilePath(input);
        int calls = 0;
        const OperationResult result =
            Run(puff, std::make_unique<FakePatcher>(puff ? 1 : 0, &calls),
                previous, Hash("patched"));
        ASSERT_TRUE(std::holds_alternative<CategorizedError>(result));
        // The extra code is 0 because no patcher ran; a fake given unopened files would have left
        // 3 here.
        EXPECT_EQ(std::get<CategorizedError>(result),
                  (CategorizedError{ErrorCategory::kUnpack, 14, 0}));
        EXPECT_EQ(calls, 0);
        ASSERT_EQ(record_.events.size(), 1u);
        EXPECT_EQ(record_.events[0].FindInt("eventtype"), puff ? 62 : 61);
        EXPECT_EQ(record_.events[0].FindInt("errorcode"), 14);
      }
    }
  }
  // Checked after all six runs: a puff run that got through would have overwritten the first file,
  // and the clean-up would have deleted the second.
  for (const wchar_t* name : {L"delta_patch_out", L"patch"}) {
    std::string contents;
    EXPECT_TRUE(base::ReadFileContents(cwd.Append(name), &contents));
    EXPECT_EQ(contents, "kept");
  }
}

}  // namespace
}  // namespace update_client
