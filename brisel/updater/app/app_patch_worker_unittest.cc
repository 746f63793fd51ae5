// The `patch-worker` mode of the built updater: zucchini patches made by
// the project's writer, applied in the worker with both outcomes, then the
// worker's end with 0; without a channel it ends with 75076.
#include "brisel/updater/app/app_patch_worker.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/files/file.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "brisel/updater/app/app_worker.h"
#include "brisel/updater/app/test/worker_process_launcher.h"
#include "components/services/patch_service/public/mojom/file_patcher.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

// The executor is declared before the directory and so outlives it; the replies the tests wait for
// are delivered on it.
class AppPatchWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  base::FilePath Path(const std::string& name) {
    return temp_.GetPath().AppendUTF8(name);
  }
  // Opens a new handle on each call, because the files are handed over with each request; the
  // patch is opened once per case this way.
  base::File Read(const std::string& name) {
    return base::File(Path(name),
                      base::File::kOpenExisting | base::File::kRead);
  }

  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
};

// Two calls go to one worker: the right old image gives kApplyOk, an unrelated one of the same
// size gives kApplyOldImageMismatch. The failure must not end the worker, which is expected to
// exit with 0 afterwards.
TEST_F(AppPatchWorkerTest, AppliesZucchiniPatchesAndEndsWhenTheParentCloses) {
  const std::vector<uint8_t> old_image = zucchini::test::RandomBytes(30000, 11);
  std::vector<uint8_t> new_image = old_image;
  // Rewrites bytes 100 to 899 and leaves the length at 30000. The cast keeps the low eight bits,
  // so index 256 writes 0 and index 300 writes 44.
  for (size_t i = 100; i < 900; ++i)
    new_image[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(base::WriteFile(Path("old"), old_image));
  ASSERT_TRUE(
      base::WriteFile(Path("other"), zucchini::test::RandomBytes(30000, 12)));
  ASSERT_TRUE(base::WriteFile(
      Path("patch"), zucchini::test::WritePatch(zucchini::test::View(old_image),
                                                zucchini::test::View(new_image),
                                                zucchini::kExeNoOp)));

  test::LaunchedWorker worker = test::LaunchWorker("patch-worker");
  ASSERT_TRUE(worker.process.IsValid());
  ASSERT_NE(worker.pipe, 0u);
  mojo::Remote<patch::mojom::FilePatcher> remote(
      mojo::PendingRemoteEndpoint(worker.pipe, 0));
  for (const auto& [old_name, output, expected] :
       {std::tuple{"old", "new", zucchini::kApplyOk},
        std::tuple{"other", "new2", zucchini::kApplyOldImageMismatch}}) {
    SCOPED_TRACE(old_name);
    // Stays empty until the reply arrives, so a missing value cannot equal the expected code.
    std::optional<int32_t> status;
    base::RunLoop loop;
    // kCreateNew needs a name that is not taken, so each case has its own output. The reply writes
    // through pointers to locals, which stay valid because this iteration waits in loop.Run until
    // the reply quits the loop.
    remote->PatchFileZucchini(
        Read(old_name), Read("patch"),
        base::File(Path(output), base::File::kCreateNew | base::File::kRead |
                                     base::File::kWrite |
                                     base::File::kCanDeleteOnClose),
        base::BindOnce(
            [](std::optional<int32_t>* out, base::RunLoop* loop, int32_t got) {
              *out = got;
              loop->Quit();
            },
            &status, &loop));
    loop.Run();
    EXPECT_EQ(status, expected);
  }
  // One byte more than expected: a longer output would be read as 30001 bytes and fail the size
  // check instead of being cut to fit.
  std::vector<uint8_t> written(new_image.size() + 1);
  EXPECT_EQ(base::ReadFileToSpan(Path("new"), written),
            std::optional<uint64_t>(new_image.size()));
  written.resize(new_image.size());
  EXPECT_EQ(written, new_image);
  // A failed patch leaves no output behind.
  EXPECT_FALSE(base::PathExists(Path("new2")));
  // Closing the parent's end is what tells the worker to finish, so it has to come before the
  // wait.
  remote.reset();
  EXPECT_EQ(test::WaitForExit(worker.process), 0);
}

// Starts the child directly instead of through LaunchWorker, so it gets no pipe to connect to and
// gives up with kErrorIpcConnect.
TEST_F(AppPatchWorkerTest, WithoutAChannelEndsWith75076) {
  base::CommandLine command_line = test::WorkerCommandLine("patch-worker");
  base::Process worker = base::test::LaunchChild(L"app_patch_worker_unittest",
                                                 command_line.ToString(),
                                                 base::ProcessLaunchOptions());
  ASSERT_TRUE(worker.IsValid());
  EXPECT_EQ(test::WaitForExit(worker), kErrorIpcConnect);
}

}  // namespace
}  // namespace updater
