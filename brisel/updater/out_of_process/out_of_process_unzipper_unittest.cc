// The out-of-process unzipper with real workers: xz files made by Debian's
// xz decoded by the built updater put where this version's executable is
// looked for, a truncated stream, an output that already exists, workers
// that go without replying or never reply, and the cancel closure before
// and after the reply; zip extraction in this process.
#include "brisel/updater/out_of_process/out_of_process_unzipper.h"

#include <optional>
#include <string>
#include <utility>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "brisel/updater/out_of_process/test/held_image.h"
#include "brisel/updater/out_of_process/test/installed_worker.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace updater {
namespace {

base::FilePath TestFile(const char* name) {
  return base::FilePath::FromUTF8(UNZIP_TEST_DATA_DIR).AppendUTF8(name);
}

std::optional<std::string> ReadText(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileContents(path, &text))
    return std::nullopt;
  return text;
}

// Whether `path` is gone, or goes within a minute: a file deleted while a
// worker still holds it open goes when the worker ends.
bool GoneSoon(const base::FilePath& path) {
  for (int tries = 0; tries < 12000 && base::PathExists(path); ++tries)
    ::Sleep(5);
  return !base::PathExists(path);
}

// Results of one decoding, which answers on a sequence of its own.
struct Outcome {
  base::WaitableEvent done;
  int calls = 0;
  bool result = true;
};

class OutOfProcessUnzipperTest : public testing::Test {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());
  }

  base::FilePath Path(const char* name) {
    return temp_.GetPath().AppendUTF8(name);
  }

  base::OnceClosure Start(const char* input,
                          const char* output,
                          Outcome* outcome) {
    return unzipper_.DecodeXz(TestFile(input), Path(output),
                              base::BindOnce(
                                  [](Outcome* outcome, bool result) {
                                    ++outcome->calls;
                                    outcome->result = result;
                                    outcome->done.Signal();
                                  },
                                  outcome));
  }

  // The result, once the decoding answered and what it posted has run.
  bool DecodeXz(const char* input, const char* output) {
    Outcome outcome;
    Start(input, output, &outcome);
    outcome.done.Wait(FROM_HERE);
    base::ThreadPool::Get()->FlushForTesting();
    EXPECT_EQ(outcome.calls, 1);
    return outcome.result;
  }

  base::test::ScopedThreadPool pool_;
  base::SingleThreadTaskExecutor executor_;
  base::TempDirScope temp_;
  OutOfProcessUnzipper unzipper_{UpdaterScope::kUser};
};

TEST_F(OutOfProcessUnzipperTest, DecodesInARealWorker) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  EXPECT_TRUE(DecodeXz("crc32.xz", "decoded"));
  EXPECT_EQ(ReadText(Path("decoded")), ReadText(TestFile("payload.bin")));

  // A failed decoding leaves nothing of what it wrote.
  EXPECT_FALSE(DecodeXz("truncated.xz", "truncated"));
  EXPECT_FALSE(base::PathExists(Path("truncated")));

  // A file already at the output fails the decoding and stays as it was.
  const std::string kept = "not this decoding's";
  ASSERT_TRUE(base::WriteFile(
      Path("existing"),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kept.data()),
                               kept.size())));
  EXPECT_FALSE(DecodeXz("crc32.xz", "existing"));
  EXPECT_EQ(ReadText(Path("existing")), kept);

  // A missing input fails before any output is made.
  EXPECT_FALSE(DecodeXz("missing.xz", "never"));
  EXPECT_FALSE(base::PathExists(Path("never")));
}

// The unzip worker's start is tried once more too: held for the first start
// only, the decoding succeeds; held for both, it fails.
TEST_F(OutOfProcessUnzipperTest, AFailedStartIsTriedOnceMore) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  using Until = test::HeldImage::Until;
  const struct {
    const char* what;
    Until until;
    bool result;
    size_t failures;
  } kCases[] = {
      {"first start fails", Until::kFirstFailedStart, true, 1},
      {"both starts fail", Until::kDestroyed, false, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    test::HeldImage held(*worker.path(), c.until);
    ASSERT_TRUE(held.held());
    EXPECT_EQ(DecodeXz("crc32.xz", c.what), c.result);
    EXPECT_EQ(held.LinesWith("Failure.").size(), c.failures);
    EXPECT_EQ(held.LinesWith("(0x20) Trying once more.").size(), 1u);
  }
  // Compared whole: the texts are binary.
  EXPECT_TRUE(ReadText(Path("first start fails")) ==
              ReadText(TestFile("payload.bin")));
  EXPECT_FALSE(base::PathExists(Path("both starts fail")));
}

TEST_F(OutOfProcessUnzipperTest, CancelAfterTheReplyChangesNothing) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(UPDATER_EXE));
  ASSERT_TRUE(worker.installed());
  Outcome outcome;
  base::OnceClosure cancel = Start("crc32.xz", "decoded", &outcome);
  outcome.done.Wait(FROM_HERE);
  std::move(cancel).Run();
  base::ThreadPool::Get()->FlushForTesting();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(ReadText(Path("decoded")), ReadText(TestFile("payload.bin")));
}

TEST_F(OutOfProcessUnzipperTest, AWorkerThatGoesOrNeverAnswers) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(MISBEHAVING_WORKER));
  ASSERT_TRUE(worker.installed());
  std::unique_ptr<base::Environment> environment = base::Environment::Create();

  // Gone without a reply: false, and the output it was given is deleted.
  ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", "exit"));
  EXPECT_FALSE(DecodeXz("crc32.xz", "gone"));
  EXPECT_FALSE(base::PathExists(Path("gone")));

  // Never answering: the cancel closure completes it with false, once, and
  // closes the pipe, which ends the worker.
  ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", "hold"));
  Outcome outcome;
  base::OnceClosure cancel = Start("crc32.xz", "held", &outcome);
  // The output exists once the request went out.
  for (int tries = 0; tries < 2000 && !base::PathExists(Path("held")); ++tries)
    ::Sleep(5);
  ASSERT_TRUE(base::PathExists(Path("held")));
  std::move(cancel).Run();
  outcome.done.Wait(FROM_HERE);
  base::ThreadPool::Get()->FlushForTesting();
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(GoneSoon(Path("held")));
  environment->UnSetVar("MISBEHAVING_WORKER");
}

// Seeded damage to a worker's reply: each decoding completes once, and a
// false one leaves no output.
TEST_F(OutOfProcessUnzipperTest, DamagedRepliesCompleteOnce) {
  test::InstalledWorker worker(base::FilePath::FromUTF8(MISBEHAVING_WORKER));
  ASSERT_TRUE(worker.installed());
  std::unique_ptr<base::Environment> environment = base::Environment::Create();
  ASSERT_TRUE(environment->SetVar("MISBEHAVING_WORKER", "damage"));
  int failed = 0;
  for (int seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE(seed);
    ASSERT_TRUE(
        environment->SetVar("MISBEHAVING_WORKER_SEED", std::to_string(seed)));
    const std::string output = "out" + std::to_string(seed);
    if (!DecodeXz("crc32.xz", output.c_str())) {
      ++failed;
      // Deleted while the worker may still hold it: gone once it ends.
      EXPECT_TRUE(GoneSoon(Path(output.c_str())));
    }
  }
  EXPECT_GT(failed, 0);
  environment->UnSetVar("MISBEHAVING_WORKER");
  environment->UnSetVar("MISBEHAVING_WORKER_SEED");
}

TEST_F(OutOfProcessUnzipperTest, NoProgramToStartFails) {
  test::InstalledWorker nothing(std::nullopt);
  EXPECT_FALSE(DecodeXz("crc32.xz", "decoded"));
  EXPECT_FALSE(base::PathExists(Path("decoded")));
}

TEST_F(OutOfProcessUnzipperTest, UnzipAnswersBeforeItReturns) {
  std::optional<bool> result;
  unzipper_.Unzip(
      TestFile("nested.zip"), Path("tree"),
      base::BindOnce([](std::optional<bool>* out, bool got) { *out = got; },
                     &result));
  EXPECT_EQ(result, true);
  EXPECT_EQ(ReadText(Path("tree").AppendUTF8("a\\b\\c.txt"))->size(), 3900u);
}

}  // namespace
}  // namespace updater
