#include "components/update_client/action_runner.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "components/update_client/test/operation_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Answers GetInstalledFile with one fixed value whatever path is asked for; an empty value plays
// an application that lacks the file. The other methods are there to satisfy the interface.
class FileInstaller : public CrxInstaller {
 public:
  explicit FileInstaller(std::optional<base::FilePath> file) : file_(file) {}
  void Install(const base::FilePath&,
               const std::string&,
               std::unique_ptr<InstallParams>,
               ProgressCallback,
               Callback done) override {
    std::move(done).Run(Result());
  }
  std::optional<base::FilePath> GetInstalledFile(const std::string&) override {
    return file_;
  }
  bool Uninstall() override { return false; }

 private:
  ~FileInstaller() override = default;
  const std::optional<base::FilePath> file_;
};

// Keeps what it was called with and answers at once, on the caller's thread. The codes 7 and 9
// differ and are not zero, so both appear in the event and a mix-up of the two would show.
class FailingHandler : public ActionHandler {
 public:
  void Handle(const base::FilePath& action,
              const std::string& session_id,
              Callback callback) override {
    handled = action;
    session = session_id;
    std::move(callback).Run(false, 7, 9);
  }
  base::FilePath handled;
  std::string session;

 private:
  ~FailingHandler() override = default;
};

class RunActionTest : public testing::Test {
 protected:
  // Runs the step with a fixed input path, which the tests expect back as the result. Events and
  // states add up in record_ over the calls of one test.
  OperationResult Run(base::SharedRef<ActionHandler> handler,
                      base::SharedRef<CrxInstaller> installer) {
    return test::RunOperation(base::BindOnce(
        &RunActionOperation, handler, installer, "action.exe", "{session}",
        record_.EventRecorder(), record_.StateRecorder(),
        base::FilePath(L"C:\\in")));
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  test::OperationRecord record_;
};

// The first pair has no handler and the second no file. The second uses the failing handler on
// purpose: had it been called, it would have left an event.
TEST_F(RunActionTest, MissingHandlerOrFileStillSucceedsWithoutEvent) {
  auto with_file =
      base::MakeSharedRef<FileInstaller>(base::FilePath(L"C:\\app\\a.exe"));
  auto without_file = base::MakeSharedRef<FileInstaller>(std::nullopt);
  // The first element spells out its pair type, from which the type of the braced list is deduced;
  // the second is then converted to it.
  for (const auto& [handler, installer] :
       {std::pair<base::SharedRef<ActionHandler>, base::SharedRef<CrxInstaller>>(
            nullptr, with_file),
        {base::MakeSharedRef<FailingHandler>(), without_file}}) {
    const OperationResult result = Run(handler, installer);
    ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
    EXPECT_EQ(std::get<base::FilePath>(result), base::FilePath(L"C:\\in"));
  }
  // Covers both runs together: no event from either, and one kRun state from each.
  EXPECT_TRUE(record_.events.empty());
  EXPECT_EQ(record_.states,
            (std::vector<ComponentState>{ComponentState::kRun,
                                         ComponentState::kRun}));
}

TEST_F(RunActionTest, FailedActionReportsEventAndGoesOn) {
  auto handler = base::MakeSharedRef<FailingHandler>();
  const OperationResult result = Run(
      handler,
      base::MakeSharedRef<FileInstaller>(base::FilePath(L"C:\\app\\a.exe")));
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  EXPECT_EQ(handler->handled, base::FilePath(L"C:\\app\\a.exe"));
  EXPECT_EQ(handler->session, "{session}");
  ASSERT_EQ(record_.events.size(), 1u);
  // Literal numbers pin what the event carries, so changing the value of kEventAction fails here.
  EXPECT_EQ(record_.events[0].FindInt("eventtype"), 42);
  EXPECT_EQ(record_.events[0].FindInt("eventresult"), 0);
  EXPECT_EQ(record_.events[0].FindInt("errorcode"), 7);
  EXPECT_EQ(record_.events[0].FindInt("extracode1"), 9);
}

// Answers from a thread of the pool, as a handler that runs a process
// would.
class PoolHandler : public ActionHandler {
 public:
  // Moves the callback into a pool task, so the answer does not come from the thread that called
  // Handle.
  void Handle(const base::FilePath&,
              const std::string&,
              Callback callback) override {
    base::PostTaskOnPool(FROM_HERE, base::BindOnce(
                                        [](Callback callback) {
                                          std::move(callback).Run(true, 0, 0);
                                        },
                                        std::move(callback)));
  }

 private:
  ~PoolHandler() override = default;
};

TEST_F(RunActionTest, CompletionFromAnotherThreadReachesTheComponentSequence) {
  // Taken before the step starts, as the sequence on which its event has to arrive.
  auto main = base::CurrentSequencedTaskRunner();
  std::vector<bool> on_main;
  const OperationResult result = test::RunOperation(base::BindOnce(
      &RunActionOperation, base::MakeSharedRef<PoolHandler>(),
      base::MakeSharedRef<FileInstaller>(base::FilePath(L"C:\\app\\a.exe")),
      "action.exe", "{session}",
      base::BindRepeating(
          [](base::SharedRef<base::SequenceTaskRunner> main,
             std::vector<bool>* on_main, base::Value::Dict event) {
            EXPECT_EQ(event.FindInt("eventresult"), 1);
            // Records where the event callback ran; running it directly on the pool thread would
            // store false.
            on_main->push_back(main->RunsTasksInCurrentSequence());
          },
          main, &on_main),
      record_.StateRecorder(), base::FilePath(L"C:\\in")));
  ASSERT_TRUE(std::holds_alternative<base::FilePath>(result));
  // Checks two things at once: exactly one event came, and it came on the starting sequence.
  EXPECT_EQ(on_main, std::vector<bool>{true});
}

}  // namespace
}  // namespace update_client
