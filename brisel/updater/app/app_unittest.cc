#include "brisel/updater/app/app.h"

#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/values.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/updater_helper.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// What a mode does, step by step; the test's app records each step.
struct Script {
  int initialize_result = 0;
  // Codes given to Shutdown from inside FirstTaskRun, in order.
  std::vector<int> shutdowns_in_first_task;
  // Codes given to Shutdown from a task posted by FirstTaskRun.
  std::vector<int> shutdowns_in_posted_task;
  // A task posted by FirstTaskRun after its Shutdown calls.
  bool post_task_after_shutdown = false;
};

class ScriptedApp : public App {
 public:
  explicit ScriptedApp(Script script) : script_(std::move(script)) {}

  std::vector<std::string> steps;

 private:
  ~ScriptedApp() override = default;

  int Initialize() override {
    steps.push_back("Initialize");
    return script_.initialize_result;
  }
  void Uninitialize() override { steps.push_back("Uninitialize"); }
  void FirstTaskRun() override {
    steps.push_back("FirstTaskRun");
    if (!script_.shutdowns_in_posted_task.empty()) {
      base::CurrentSequencedTaskRunner()->PostTask(
          FROM_HERE,
          base::BindOnce(
              [](base::SharedRef<ScriptedApp> app) {
                app->steps.push_back("posted");
                for (int code : app->script_.shutdowns_in_posted_task) {
                  app->Shutdown(code);
                }
              },
              base::SharedRef<ScriptedApp>(this)));
    }
    for (int code : script_.shutdowns_in_first_task) {
      Shutdown(code);
    }
    if (script_.post_task_after_shutdown) {
      base::CurrentSequencedTaskRunner()->PostTask(
          FROM_HERE, base::BindOnce(
                         [](base::SharedRef<ScriptedApp> app) {
                           app->steps.push_back("after shutdown");
                         },
                         base::SharedRef<ScriptedApp>(this)));
    }
  }

  const Script script_;
};

std::vector<std::string> ShutdownLines(
    const std::vector<base::test::ScopedLogCapture::Line>& lines) {
  std::vector<std::string> result;
  for (const auto& [severity, text] : lines) {
    if (text.rfind("Shutdown: ", 0) == 0) {
      result.push_back(text);
    }
  }
  return result;
}

struct RunCase {
  const char* name;
  Script script;
  int expected_code;
  std::vector<std::string> expected_steps;
  std::vector<std::string> expected_log;
};

TEST(AppTest, RunAndShutdownFollowTheExitCodeProtocol) {
  const RunCase cases[] = {
      {"initialize fails: nothing else runs",
       {.initialize_result = 3},
       3,
       {"Initialize"},
       {}},
      {"shutdown twice: the first code wins, the second only logs",
       {.shutdowns_in_first_task = {3, 5}},
       3,
       {"Initialize", "FirstTaskRun", "Uninitialize"},
       {"Shutdown: 3", "Shutdown: 5"}},
      {"shutdown inside FirstTaskRun: posted tasks still run first",
       {.shutdowns_in_first_task = {0}, .post_task_after_shutdown = true},
       0,
       {"Initialize", "FirstTaskRun", "after shutdown", "Uninitialize"},
       {"Shutdown: 0"}},
      {"shutdown from a later task",
       {.shutdowns_in_posted_task = {75075}},
       75075,
       {"Initialize", "FirstTaskRun", "posted", "Uninitialize"},
       {"Shutdown: 75075"}},
      {"a negative code is kept as it is",
       {.shutdowns_in_posted_task = {-1, 2}},
       -1,
       {"Initialize", "FirstTaskRun", "posted", "Uninitialize"},
       {"Shutdown: -1", "Shutdown: 2"}},
  };
  for (const RunCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    base::SingleThreadTaskExecutor executor;
    test::ScopedVerboseLogging verbose;
    base::test::ScopedLogCapture capture;
    auto app = base::MakeSharedRef<ScriptedApp>(test_case.script);
    EXPECT_EQ(app->Run(), test_case.expected_code);
    EXPECT_EQ(app->steps, test_case.expected_steps);
    EXPECT_EQ(ShutdownLines(capture.lines), test_case.expected_log);
  }
}

// A shutdown before the run only logs, and the run that follows still
// waits for its own shutdown.
TEST(AppTest, ShutdownBeforeRunIsIgnored) {
  base::SingleThreadTaskExecutor executor;
  auto app =
      base::MakeSharedRef<ScriptedApp>(Script{.shutdowns_in_posted_task = {7}});
  app->Shutdown(4);
  EXPECT_EQ(app->Run(), 7);
}

// Holds the closure of OnAppShutdown, as a flush in progress would, until
// the test lets it run.
class HoldingHelper : public UpdaterHelper {
 public:
  void OnLoggingInitialized() override {}
  void SetDeviceCrashKey() override {}
  void SetIdentityCrashKeys(prefs::PrefService*) override {}
  void OnUpdateContextCreated(update_client::Configurator&,
                              const update_client::UpdateContext&) override {}
  void OnUpdateServiceCreated(base::SharedRef<UpdateService>,
                              NetworkFetcherCreateCallback,
                              prefs::PrefService*) override {}
  void OnAppShutdown(base::OnceClosure done) override {
    ++shutdown_calls;
    held = std::move(done);
  }
  void ReleaseUpdateService() override {}
  OtelLogRecordSink* GetOtelLoggerHolder() override { return nullptr; }

  int shutdown_calls = 0;
  base::OnceClosure held;
};

class ScopedHelperSlot {
 public:
  explicit ScopedHelperSlot(UpdaterHelper* helper) { SetUpdaterHelper(helper); }
  ~ScopedHelperSlot() { SetUpdaterHelper(nullptr); }
};

// An app whose first task shuts down with 9 and then keeps posting probes
// that record whether the hook's flush is still held.
class FlushingApp : public App {
 public:
  explicit FlushingApp(HoldingHelper* helper) : helper_(helper) {}

  int probes_while_held = 0;

 private:
  ~FlushingApp() override = default;

  void FirstTaskRun() override {
    Shutdown(9);
    Shutdown(1);
    Probe();
  }

  void Probe() {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::SharedRef<FlushingApp> app) {
                         // The loop must not quit while the flush runs: let
                         // it finish after a few turns.
                         if (++app->probes_while_held < 3) {
                           app->Probe();
                           return;
                         }
                         std::move(app->helper_->held).Run();
                       },
                       base::SharedRef<FlushingApp>(this)));
  }

  HoldingHelper* const helper_;
};

TEST(AppTest, MakerHookRunsTheQuitAfterItsFlush) {
  base::SingleThreadTaskExecutor executor;
  HoldingHelper helper;
  ScopedHelperSlot slot(&helper);
  auto app = base::MakeSharedRef<FlushingApp>(&helper);
  EXPECT_EQ(app->Run(), 9);
  EXPECT_EQ(helper.shutdown_calls, 1);
  EXPECT_EQ(app->probes_while_held, 3);
}

}  // namespace
}  // namespace updater
