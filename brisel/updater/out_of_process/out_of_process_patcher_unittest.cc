// The out-of-process patcher with real workers: the built updater put where
// this version's executable is looked for in the user scope, zucchini
// patches made by the project's writer applied in it with both outcomes,
// two at once; and workers that fail their parent: one killed while it
// holds the request, one that answers a status no patch has, none at all.
#include "brisel/updater/out_of_process/out_of_process_patcher.h"

#include <stdint.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/out_of_process/test/held_image.h"
#include "brisel/updater/out_of_process/test/installed_worker.h"
#include "brisel/updater/out_of_process/worker_launcher.h"
#include "components/zucchini/image_utils.h"
#include "components/zucchini/test/fixtures.h"
#include "components/zucchini/test/patch_writer.h"
#include "components/zucchini/zucchini_apply.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

// A failed read is not reported here; the comparison with the expected bytes has to show it.
std::vector<uint8_t> ReadBytes(const base::FilePath& path) {
  std::string text;
  base::ReadFileContents(path, &text);
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Gives each test a directory with three files: "old", a "patch" that turns it into new_image_,
// and "other", an image the patch was not made for. The tests choose which program stands in the
// worker's place.
class OutOfProcessPatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    const std::vector<uint8_t> old_image =
        zucchini::test::RandomBytes(30000, 11);
    new_image_ = old_image;
    // Rewrites 800 bytes, 100 to 899, with the low eight bits of their index: byte 300 becomes 300
    // - 256 = 44.
    for (size_t i = 100; i < 900; ++i)
      new_image_[i] = static_cast<uint8_t>(i);
    ASSERT_TRUE(base::WriteFile(Path("old"), old_image));
    // As long as "old" but with other contents, so the patch has to be refused for the bytes and
    // not for the length.
    ASSERT_TRUE(
        base::WriteFile(Path("other"), zucchini::test::RandomBytes(30000, 12)));
    ASSERT_TRUE(base::WriteFile(
        Path("patch"),
        zucchini::test::WritePatch(zucchini::test::View(old_image),
                                   zucchini::test::View(new_image_),
                                   zucchini::kExeNoOp)));
  }

  base::FilePath Path(const std::string& name) {
    return temp_.GetPath().AppendUTF8(name);
  }
  base::File Read(const std::string& name) {
    return base::File(Path(name),
                      base::File::kOpenExisting | base::File::kRead);
  }
  // As the update client opens a zucchini output: the service deletes it
  // on close when the patch fails.
  base::File Write(const std::string& name) {
    // kCreateNew fails when the file is there already, so each patch within a test needs an output
    // name of its own.
    return base::File(Path(name), base::File::kCreateNew | base::File::kRead |
                                      base::File::kWrite |
                                      base::File::kExclusiveWrite |
                                      base::File::kShareDelete |
                                      base::File::kCanDeleteOnClose);
  }

  // Zucchini `old` + patch -> `output` through a new patcher; the status.
  int PatchZucchini(const std::string& old_name,
                    const std::string& output,
                    bool foreground = true) {
    OutOfProcessPatcher patcher(UpdaterScope::kUser);
    std::optional<int> status;
    base::RunLoop loop;
    patcher.PatchZucchini(
        foreground, Read(old_name), Read("patch"), Write(output),
        base::BindOnce(
            [](std::optional<int>* out, base::RunLoop* loop, int got) {
              // Each operation may complete only once; a second call while the loop runs would
              // find the status already set.
              EXPECT_FALSE(out->has_value());
              *out = got;
              loop->Quit();
            },
            &status, &loop));
    // When no worker can be started, the callback has run before this line. A loop that was told
    // to quit beforehand returns at once, so that case does not hang.
    loop.Run();
    // -1 stands for no completion. It lies outside the statuses the tests accept, so it cannot
    // pass for an answer.
    return status.value_or(-1);
  }

  // The pool and this thread's executor are there before SetUp() starts IPC and, as members are
  // destroyed in reverse order, outlast the temporary directory.
  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
  std::vector<uint8_t> new_image_;
};

TEST(WorkerCommandLineTest, HoldsTheModeAndTheSystemScopeOnly) {
  const base::FilePath exe(L"C:\\u\\updater.exe");
  const base::CommandLine user =
      MakeWorkerCommandLine(exe, "patch-worker", UpdaterScope::kUser);
  EXPECT_EQ(user.GetProgram(), exe);
  EXPECT_TRUE(user.HasSwitch("patch-worker"));
  EXPECT_FALSE(user.HasSwitch("system"));
  // The exact count makes any further switch fail the test: one switch in the user scope, two with
  // "system".
  EXPECT_EQ(user.GetSwitches().size(), 1u);
  const base::CommandLine system =
      MakeWorkerCommandLine(exe, "unzip-worker", UpdaterScope::kSystem);
  EXPECT_TRUE(system.HasSwitch("unzip-worker"));
  EXPECT_TRUE(system.HasSwitch("system"));
  EXPECT_EQ(system.GetSwitches().size(), 2u);
}

TEST_F(OutOfProcessPatcherTest, AppliesInARealWorkerWithBothOutcomes) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  EXPECT_EQ(PatchZucchini("old", "new"), zucchini::kApplyOk);
  EXPECT_EQ(ReadBytes(Path("new")), new_image_);
  // A background patch runs the same, at idle priority.
  EXPECT_EQ(PatchZucchini("old", "new_background", /*foreground=*/false),
            zucchini::kApplyOk);
  // The patch is sound but "other" is not the image it was made from, so the worker runs normally
  // and answers with an error status, which must arrive unchanged.
  EXPECT_EQ(PatchZucchini("other", "mismatch"),
            zucchini::kApplyOldImageMismatch);
  // Write() had created this file, so its absence shows that it was deleted, not that it was never
  // made.
  EXPECT_FALSE(base::PathExists(Path("mismatch")));
}

// A worker's start that fails (its image held without sharing, as a
// scanner may hold a new file) is tried once more: after one failure the
// patch applies; after two it gives 75073. Each failure is logged with the
// system's error.
TEST_F(OutOfProcessPatcherTest, AFailedStartIsTriedOnceMore) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  using Until = test::HeldImage::Until;
  // In the first case the image is let go after one failed start, so the second start succeeds. In
  // the second it stays held through both, and the last failure line announces no further try.
  // 0x20 is the Windows error for a sharing violation.
  const struct {
    const char* what;
    Until until;
    int status;
    std::vector<std::string> failures;  // how each failure line ends
  } kCases[] = {
      {"first start fails",
       Until::kFirstFailedStart,
       zucchini::kApplyOk,
       {"(0x20) Trying once more."}},
      {"both starts fail",
       Until::kDestroyed,
       kErrorWorkerLaunchFailed,
       {"(0x20) Trying once more.", "(0x20)"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::HeldImage held(*worker.path(), c.until);
    ASSERT_TRUE(held.held());
    // The case's description is also its output name, which keeps the names distinct and lets the
    // check after the loop find the first case's output.
    EXPECT_EQ(PatchZucchini("old", c.what), c.status);
    const std::vector<std::string> lines = held.LinesWith("Failure.");
    // Has to stop the test on a mismatch, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(lines.size(), c.failures.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(c.failures[i])) << lines[i];
    }
  }
  EXPECT_TRUE(ReadBytes(Path("first start fails")) == new_image_);
}

// Two operations of one patcher wait at the same time. One must succeed and the other be refused,
// so a status delivered to the wrong callback would show.
TEST_F(OutOfProcessPatcherTest, TwoAtOnceEachCompleteTheirOwn) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  OutOfProcessPatcher patcher(UpdaterScope::kUser);
  std::optional<int> first, second;
  base::RunLoop loop;
  int pending = 2;
  // Both callbacks share the counter: it goes from 2 to 1 with the first completion and to 0 with
  // the second, which alone ends the loop, whichever patch finishes first.
  auto done = [](std::optional<int>* out, int* pending, base::RunLoop* loop,
                 int got) {
    *out = got;
    if (--*pending == 0)
      loop->Quit();
  };
  patcher.PatchZucchini(true, Read("old"), Read("patch"), Write("first"),
                        base::BindOnce(done, &first, &pending, &loop));
  patcher.PatchZucchini(true, Read("other"), Read("patch"), Write("second"),
                        base::BindOnce(done, &second, &pending, &loop));
  loop.Run();
  EXPECT_EQ(first, zucchini::kApplyOk);
  EXPECT_EQ(second, zucchini::kApplyOldImageMismatch);
  EXPECT_EQ(ReadBytes(Path("first")), new_image_);
}

TEST_F(OutOfProcessPatcherTest, AWorkerThatFailsItsParentGives75035) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(MISBEHAVING_WORKER));
  ASSERT_TRUE(worker.installed());
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  // Each behaviour is set in the environment before its worker is started. All three must end
  // alike for the caller: even the reply with status 11, one above the highest status
  // DamagedRepliesCompleteOnce accepts, has to count as a lost worker and not be passed on.
  for (const char* behaviour : {"crash", "exit", "reply11"}) {
    SCOPED_TRACE(behaviour);
    ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", behaviour));
    EXPECT_EQ(PatchZucchini("old", std::string("out_") + behaviour),
              kErrorWorkerDisconnected);
  }
  // The variable belongs to the whole test process, so it is removed before other tests start
  // workers.
  environment->UnSetVar("MISBEHAVING_WORKER");
}

// The worker reports its own priority as the patch status, 1 for idle and 0 otherwise. This works
// because the patcher passes on a puffin status as it came.
TEST_F(OutOfProcessPatcherTest, ABackgroundPatchRunsAtIdlePriority) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(MISBEHAVING_WORKER));
  ASSERT_TRUE(worker.installed());
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", "priority"));
  for (const bool foreground : {false, true}) {
    SCOPED_TRACE(foreground);
    OutOfProcessPatcher patcher(UpdaterScope::kUser);
    std::optional<int> idle;
    base::RunLoop loop;
    patcher.PatchPuffPatch(
        foreground, Read("old"), Read("patch"),
        Write(foreground ? "fore" : "back"),
        base::BindOnce(
            [](std::optional<int>* out, base::RunLoop* loop, int got) {
              *out = got;
              loop->Quit();
            },
            &idle, &loop));
    loop.Run();
    EXPECT_EQ(idle, foreground ? 0 : 1);
  }
  environment->UnSetVar("MISBEHAVING_WORKER");
}

// Seeded damage to a worker's reply: each patch completes once, with a
// status the service can answer or with 75035.
TEST_F(OutOfProcessPatcherTest, DamagedRepliesCompleteOnce) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(MISBEHAVING_WORKER));
  ASSERT_TRUE(worker.installed());
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", "damage"));
  int answered = 0, disconnected = 0;
  for (int seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    // Every patch starts a new worker, so each one meets the seed set just before it.
    ASSERT_TRUE(
        environment->SetVar("MISBEHAVING_WORKER_SEED", std::to_string(seed)));
    const int status = PatchZucchini("old", "out" + std::to_string(seed));
    if (status == kErrorWorkerDisconnected) {
      ++disconnected;
    } else {
      // A damaged reply may still be readable, but its status must then be within 0 to 10. That
      // each patch completes once is checked in the fixture's PatchZucchini().
      EXPECT_GE(status, 0);
      EXPECT_LE(status, 10);
      ++answered;
    }
  }
  // Both outcomes must occur among the 40 seeds; otherwise the damage would have tested only one
  // of the two paths.
  EXPECT_GT(answered, 0);
  EXPECT_GT(disconnected, 0);
  environment->UnSetVar("MISBEHAVING_WORKER");
  environment->UnSetVar("MISBEHAVING_WORKER_SEED");
}

TEST_F(OutOfProcessPatcherTest, NoProgramToStartGives75073) {
  test::InstalledWorker nothing(std::nullopt);
  // The path is known although no program is there. That makes the expected error the failed
  // launch, 75073, and not 75071, which stands for a scope with no executable path.
  ASSERT_TRUE(nothing.path());
  EXPECT_EQ(PatchZucchini("old", "new"), kErrorWorkerLaunchFailed);
}

}  // namespace
}  // namespace updater
