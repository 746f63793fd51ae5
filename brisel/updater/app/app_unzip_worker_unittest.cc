// The `unzip-worker` mode of the built updater: it serves the parent over
// the channel on its command line and ends with 0 when the parent closes;
// without a usable channel or invitation it ends with 75076.
#include "brisel/updater/app/app_unzip_worker.h"

#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/launch_with_retry.h"
#include "base/time/time.h"
#include "brisel/updater/app/app_worker.h"
#include "brisel/updater/app/test/worker_process_launcher.h"
#include "components/services/unzip/public/mojom/unzipper.h"
#include "components/services/unzip/test/unzip_test_files.h"
#include "gtest/gtest.h"
#include "mojo/public/c/system/thunks.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {
namespace {

using test::LaunchWorker;
using test::WaitForExit;

class AppUnzipWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
};

TEST_F(AppUnzipWorkerTest, ServesTheParentAndEndsWhenItCloses) {
  test::LaunchedWorker worker = LaunchWorker("unzip-worker");
  ASSERT_TRUE(worker.process.IsValid());
  ASSERT_NE(worker.pipe, 0u);
  mojo::Remote<unzip::mojom::Unzipper> remote(
      mojo::PendingRemoteEndpoint(worker.pipe, 0));

  const base::FilePath output = temp_.GetPath().AppendUTF8("decoded");
  std::optional<bool> decoded;
  base::RunLoop loop;
  remote->DecodeXz(
      unzip::test::OpenForRead(unzip::test::TestFile("crc32.xz")),
      base::File(output, base::File::kCreateNew | base::File::kWrite),
      base::BindOnce(
          [](std::optional<bool>* out, base::RunLoop* loop, bool got) {
            *out = got;
            loop->Quit();
          },
          &decoded, &loop));
  loop.Run();
  EXPECT_EQ(decoded, true);
  EXPECT_EQ(unzip::test::ReadWholeFile(output),
            unzip::test::ReadWholeFile(unzip::test::TestFile("payload.bin")));
  remote.reset();
  EXPECT_EQ(WaitForExit(worker.process), 0);
}

TEST_F(AppUnzipWorkerTest, WithoutAUsableChannelEndsWith75076) {
  // No switch; values that are no handle, or a pseudo-handle.
  for (const char* value : {"", "abc", "0", "-1", "-5", "-12"}) {
    SCOPED_TRACE(value);
    base::CommandLine command_line = test::WorkerCommandLine("unzip-worker");
    if (*value)
      command_line.AppendSwitchUTF8("mojo-platform-channel-handle", value);
    base::Process worker = base::test::LaunchChild(
        L"app_unzip_worker_unittest", command_line.ToString(),
        base::ProcessLaunchOptions());
    ASSERT_TRUE(worker.IsValid());
    EXPECT_EQ(WaitForExit(worker), kErrorIpcConnect);
  }
}

TEST_F(AppUnzipWorkerTest, AParentThatSendsNoInvitationGets75076) {
  test::LaunchedWorker worker = LaunchWorker("unzip-worker", /*invite=*/false);
  ASSERT_TRUE(worker.process.IsValid());
  EXPECT_EQ(WaitForExit(worker.process), kErrorIpcConnect);
}

}  // namespace
}  // namespace updater
