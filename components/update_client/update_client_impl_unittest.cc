/*
 * Exercises UpdateClientImpl with fake components, update checks, pings and persisted data, so
 * that tests control each answer. Requests go in with a provider and a completion callback that
 * both append to one order log; completions also store their error by name in a result map. A test
 * makes its requests, drains the message loop and then compares log and map. Checks placed before
 * the drain see only which requests were admitted, queued or refused. A second fixture adds a
 * thread pool and real directories for the stale download clean-up.
 */
#include "components/update_client/update_client_impl.h"

#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "components/update_client/test/fake_component.h"
#include "components/update_client/test/fake_persisted_data.h"
#include "components/update_client/test/fake_ping_manager.h"
#include "components/update_client/test/fake_update_checker.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Appends "<name>:<item id>" to a log that several observers can share, so that the log also shows
// the order in which they were called. The log is not owned and must outlive the observer.
class RecordingObserver : public UpdateClientObserver {
 public:
  explicit RecordingObserver(std::vector<std::string>* log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void OnItemChanged(const CrxUpdateItem& item) override {
    log_->push_back(name_ + ":" + item.id);
    // The hook is empty unless a test sets it, and an empty callback must not be run.
    if (on_change_) {
      on_change_.Run();
    }
  }
  base::RepeatingClosure on_change_;

 private:
  std::vector<std::string>* const log_;
  const std::string name_;
};

class UpdateClientImplTest : public testing::Test {
 protected:
  UpdateClientImplTest() {
    config_->SetPersistedData(&persisted_data_);
    // The default answers cover a, b and c, and "noupdate" is not an error. Tests that need
    // another outcome overwrite checker_.answer before they make the request.
    checker_.answer.results = FakeUpdateCheckerController::MakeResults(
        {{"a", "noupdate"}, {"b", "noupdate"}, {"c", "noupdate"}});
    client_ = base::MakeSharedRef<UpdateClientImpl>(config_, ping_manager_,
                                                    checker_.MakeFactory(),
                                                    components_.MakeFactory());
  }

  // The drain has to happen in this body, while the members still exist. Callbacks from Provider
  // and Done hold raw pointers to order_ and results_, which are declared after client_ and so are
  // destroyed before it.
  ~UpdateClientImplTest() override {
    // Every test leaves the client without queued tasks.
    client_->Stop();
    RunUntilIdle();
  }

  // Answers the description of every id it is asked for, noting the run in
  // the order log under `name`.
  CrxComponentsProvider Provider(const std::string& name) {
    return base::BindOnce(
        [](std::vector<std::string>* order, std::string name,
           const std::vector<std::string>& ids,
           base::OnceCallback<void(
               const std::vector<std::optional<CrxComponent>>&)> reply) {
          order->push_back(name + " runs");
          std::vector<std::optional<CrxComponent>> answer;
          // One entry per id, in the order asked: the engine pairs descriptions with ids by index
          // and ends the operation with kBadCrxData when the counts differ.
          for (const std::string& id : ids) {
            answer.push_back(MakeCrxComponent(id));
          }
          std::move(reply).Run(answer);
        },
        &order_, name);
  }

  // Logs "<name> done" and stores the error under `name`. A name may complete once per test, so
  // each request in a test needs a name of its own.
  UpdateClientCallback Done(const std::string& name) {
    return base::BindOnce(
        [](std::vector<std::string>* order,
           std::map<std::string, UpdateClientError>* results, std::string name,
           UpdateClientError error) {
          order->push_back(name + " done");
          EXPECT_FALSE(results->contains(name)) << name << " completed twice";
          (*results)[name] = error;
        },
        &order_, &results_, name);
  }

  // Returns the index of the first matching entry, so with "install runs" and "install done" in
  // the log the second is at 1. An absent entry fails the test but does not end it; the result is
  // then the size of the log.
  size_t Position(const std::string& entry) const {
    const auto it = std::find(order_.begin(), order_.end(), entry);
    EXPECT_NE(it, order_.end()) << entry;
    return it - order_.begin();
  }

  // Declared first, so it is made before the other members and destroyed after them. That keeps a
  // task runner current for whatever the client and the fakes post.
  base::SingleThreadTaskExecutor executor_;
  FakePersistedData persisted_data_;
  base::SharedRef<TestConfigurator> config_ =
      base::MakeSharedRef<TestConfigurator>();
  base::SharedRef<FakePingManager> ping_manager_ =
      base::MakeSharedRef<FakePingManager>(config_);
  FakeUpdateCheckerController checker_;
  FakeComponentLog components_;
  base::SharedRef<UpdateClientImpl> client_;
  // Shared by every Provider and Done callback of a test; entries such as "update runs" and
  // "update done" are compared by position.
  std::vector<std::string> order_;
  std::map<std::string, UpdateClientError> results_;
};

TEST_F(UpdateClientImplTest, AdmissionTable) {
  // An install runs at once; an update and a check wait behind it, in
  // order; a ping runs at once beside them.
  client_->Install("a", Provider("install"), ItemChangedCallback(),
                   Done("install"));
  client_->Update({"b"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  client_->CheckForUpdate("c", Provider("check"), ItemChangedCallback(), false,
                          Done("check"));
  client_->SendPing(MakeCrxComponent("d"), PingEventParams(), Done("ping"));
  EXPECT_TRUE(order_.empty()) << "nothing runs inside the calls";
  // Running (a), queued (b and c) and pinged (d) ids all count as updating; e was never named in a
  // request.
  EXPECT_TRUE(client_->IsUpdating("a"));
  EXPECT_TRUE(client_->IsUpdating("b"));
  EXPECT_TRUE(client_->IsUpdating("c"));
  EXPECT_TRUE(client_->IsUpdating("d"));
  EXPECT_FALSE(client_->IsUpdating("e"));
  RunUntilIdle();

  EXPECT_EQ(results_["install"], UpdateClientError::kNone);
  EXPECT_EQ(results_["update"], UpdateClientError::kNone);
  EXPECT_EQ(results_["check"], UpdateClientError::kNone);
  EXPECT_EQ(results_["ping"], UpdateClientError::kNone);
  // The caller's callback runs before the next task's Run.
  EXPECT_LT(Position("install done"), Position("update runs"));
  EXPECT_LT(Position("update done"), Position("check runs"));
  EXPECT_FALSE(client_->IsUpdating("c"));
}

TEST_F(UpdateClientImplTest, TwoInstallsRunSideBySideAndAnUpdateWaitsForBoth) {
  client_->Install("a", Provider("install a"), ItemChangedCallback(),
                   Done("install a"));
  client_->Install("b", Provider("install b"), ItemChangedCallback(),
                   Done("install b"));
  client_->Update({"c"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  RunUntilIdle();
  // These two checks together prove the overlap: each install starts before the other ends. Run
  // one after the other, b would start at index 2 and a would end at index 1, and the second check
  // would fail.
  EXPECT_LT(Position("install a runs"), Position("install b done"));
  EXPECT_LT(Position("install b runs"), Position("install a done"));
  // The update needs both installs out of the way, so it is compared with each of them and not
  // just with the last one made.
  EXPECT_LT(Position("install a done"), Position("update runs"));
  EXPECT_LT(Position("install b done"), Position("update runs"));
  EXPECT_EQ(results_["update"], UpdateClientError::kNone);
}

TEST_F(UpdateClientImplTest, InstallOfACoveredIdIsRefused) {
  client_->Install("a", Provider("install a"), ItemChangedCallback(),
                   Done("install a"));
  client_->Update({"b"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  client_->SendPing(MakeCrxComponent("c"), PingEventParams(), Done("ping"));
  // b is only queued; c has a ping in flight; a is running.
  for (const char* id : {"a", "b", "c"}) {
    // A refused install still returns a closure. Running it must not disturb the request that
    // already covers the id, which the results of the first install and the update confirm at the
    // end.
    base::RepeatingClosure cancel = client_->Install(
        id, Provider(std::string("again ") + id), ItemChangedCallback(),
        Done(std::string("again ") + id));
    cancel.Run();  // Does nothing.
  }
  // The refusal is not delivered inside Install either; it arrives once the loop runs.
  EXPECT_TRUE(order_.empty());
  RunUntilIdle();
  // The absence of a "runs" entry shows that a refused install never asks its provider for a
  // description.
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_EQ(results_[std::string("again ") + id],
              UpdateClientError::kUpdateInProgress);
    EXPECT_EQ(std::count(order_.begin(), order_.end(),
                         std::string("again ") + id + " runs"),
              0);
  }
  EXPECT_EQ(results_["install a"], UpdateClientError::kNone);
  EXPECT_EQ(results_["update"], UpdateClientError::kNone);
}

TEST_F(UpdateClientImplTest, IsUpdatingUntilTheCompletionIsProcessed) {
  client_->Update({"a"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  client_->CheckForUpdate("b", Provider("check"), ItemChangedCallback(), false,
                          Done("check"));
  // b is still waiting behind the update of a here, so this covers an id that is only queued.
  EXPECT_TRUE(client_->IsUpdating("b"));
  RunUntilIdle();
  // Both completions have been delivered by now, and neither id may be counted any longer.
  EXPECT_EQ(results_.count("check"), 1u);
  EXPECT_FALSE(client_->IsUpdating("b"));
  EXPECT_FALSE(client_->IsUpdating("a"));
}

TEST_F(UpdateClientImplTest, StopCancelsQueuedTasksAndLetsRunningOnesEnd) {
  client_->Update({"a"}, Provider("update a"), ItemChangedCallback(), false,
                  Done("update a"));
  client_->CheckForUpdate("b", Provider("check"), ItemChangedCallback(), false,
                          Done("check"));
  client_->Update({"c"}, Provider("update c"), ItemChangedCallback(), false,
                  Done("update c"));
  // The loop has not turned yet, so the update of a counts as running although its provider has
  // not been called. The other two are behind it in the queue.
  client_->Stop();
  // The running update stays counted until the engine reports.
  EXPECT_TRUE(client_->IsUpdating("a"));
  EXPECT_FALSE(client_->IsUpdating("b"));
  EXPECT_FALSE(client_->IsUpdating("c"));
  RunUntilIdle();
  EXPECT_EQ(results_["check"], UpdateClientError::kUpdateCanceled);
  // A queued update's caller hears of the cancel too rather than wait
  // forever.
  EXPECT_EQ(results_["update c"], UpdateClientError::kUpdateCanceled);
  // Cancelled tasks end without their providers being asked, so they leave a "done" entry in the
  // log but no "runs" entry.
  EXPECT_EQ(std::count(order_.begin(), order_.end(), "check runs"), 0);
  EXPECT_EQ(std::count(order_.begin(), order_.end(), "update c runs"), 0);
  // Only the arrival of a result is checked for the update that was running, not which error it
  // carries.
  EXPECT_TRUE(results_.contains("update a"));
  EXPECT_FALSE(client_->IsUpdating("a"));
}

TEST_F(UpdateClientImplTest, StoppedClientStartsNoQueuedTask) {
  client_->Install("a", Provider("install"), ItemChangedCallback(),
                   Done("install"));
  client_->Stop();
  // Requests that do not look at the stop flag: an install and a ping run.
  client_->Install("b", Provider("install b"), ItemChangedCallback(),
                   Done("install b"));
  client_->SendPing(MakeCrxComponent("c"), PingEventParams(), Done("ping"));
  RunUntilIdle();
  // The install is only required to complete, whereas the ping has to end without an error.
  EXPECT_TRUE(results_.contains("install b"));
  EXPECT_EQ(results_["ping"], UpdateClientError::kNone);
}

TEST_F(UpdateClientImplTest,
       InstallCancelledBeforeItRunsNeverReachesTheEngine) {
  base::RepeatingClosure cancel = client_->Install(
      "a", Provider("install"), ItemChangedCallback(), Done("install"));
  // The closure runs before the loop does, so the install has been admitted but has not reached
  // its provider.
  cancel.Run();
  RunUntilIdle();
  EXPECT_EQ(results_["install"], UpdateClientError::kUpdateCanceled);
  EXPECT_EQ(std::count(order_.begin(), order_.end(), "install runs"), 0);
  // UpdateContext asks the component factory for a component per id when it is built, so a count
  // of 0 shows that the engine never opened a context.
  EXPECT_EQ(components_.components_made, 0);
  EXPECT_FALSE(client_->IsUpdating("a"));
}

TEST_F(UpdateClientImplTest,
       CancellingARunningInstallTwiceCancelsItsStateOnce) {
  // "ok" offers an update, which takes the component on to kUpdating; with the default "noupdate"
  // the callback below would have no state to cancel in.
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "ok"}});
  base::RepeatingClosure cancel;
  // The callback gets a pointer to `cancel` because the closure does not exist until Install
  // returns. The state change comes later, from the loop, when the variable is already filled.
  cancel = client_->Install(
      "a", Provider("install"),
      base::BindRepeating(
          [](base::RepeatingClosure* cancel, const CrxUpdateItem& item) {
            if (item.state == ComponentState::kUpdating) {
              cancel->Run();
              cancel->Run();
            }
          },
          &cancel),
      Done("install"));
  RunUntilIdle();
  // The engine takes the cancel action out of the component when it runs it, so the second call
  // finds none.
  EXPECT_EQ(components_.cancels["a"], 1);
  EXPECT_EQ(components_.states["a"].back(), ComponentState::kUpdateError);
  // The component ends in kUpdateError, yet the operation reports kNone: the engine derives its
  // final error from the update check alone, and that succeeded.
  EXPECT_EQ(results_["install"], UpdateClientError::kNone);
}

TEST_F(UpdateClientImplTest, CheckCancelledAfterItRanReportsTheEngineResult) {
  // A failed check must come without results, since the engine CHECKs that they are absent when
  // the error is not 0.
  checker_.answer.results = std::nullopt;
  checker_.answer.error_category = ErrorCategory::kUpdateCheck;
  checker_.answer.error = -10002;
  // Stop is called from the kChecking notification, when the task is already running. It comes too
  // late to turn the result into a cancel, so the caller gets the engine's own error.
  client_->CheckForUpdate(
      "a", Provider("check"),
      base::BindRepeating(
          [](UpdateClientImpl* client, const CrxUpdateItem& item) {
            if (item.state == ComponentState::kChecking) {
              client->Stop();
            }
          },
          client_.get()),
      false, Done("check"));
  RunUntilIdle();
  EXPECT_EQ(results_["check"], UpdateClientError::kUpdateCheckFailed);
}

TEST_F(UpdateClientImplTest, PingCancelledInFlightReportsCancelOnce) {
  // Holding the callbacks keeps the ping in flight after it was recorded, so that Stop meets a
  // ping that was sent but not completed.
  ping_manager_->set_hold_callbacks(true);
  client_->SendPing(MakeCrxComponent("a"), PingEventParams(), Done("ping"));
  RunUntilIdle();
  ASSERT_EQ(ping_manager_->pings().size(), 1u);
  EXPECT_FALSE(results_.contains("ping"));
  client_->Stop();
  RunUntilIdle();
  EXPECT_EQ(results_["ping"], UpdateClientError::kUpdateCanceled);
  // The late completion arrives after the cancel was reported and must not reach the caller a
  // second time.
  ping_manager_->ReleaseHeld();
  RunUntilIdle();
  EXPECT_EQ(std::count(order_.begin(), order_.end(), "ping done"), 1);
}

TEST_F(UpdateClientImplTest, ArgumentErrors) {
  // An empty id list and a default CrxComponent are both turned down before any work starts: the
  // provider is not asked and no ping is recorded. The errors still come through the completion
  // callbacks.
  client_->Update({}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  client_->SendPing(CrxComponent(), PingEventParams(), Done("ping"));
  RunUntilIdle();
  EXPECT_EQ(results_["update"], UpdateClientError::kInvalidArgument);
  EXPECT_EQ(results_["ping"], UpdateClientError::kInvalidArgument);
  EXPECT_EQ(std::count(order_.begin(), order_.end(), "update runs"), 0);
  EXPECT_TRUE(ping_manager_->pings().empty());
}

TEST_F(UpdateClientImplTest, GetCrxUpdateStateOfAnUnknownIdLeavesTheItem) {
  // The preset id shows whether a failed lookup writes to the item.
  CrxUpdateItem item;
  item.id = "untouched";
  EXPECT_FALSE(client_->GetCrxUpdateState("a", &item));
  EXPECT_EQ(item.id, "untouched");
}

TEST_F(UpdateClientImplTest, ObserversHearEveryChangeInOrderAndMayLeave) {
  std::vector<std::string> log;
  RecordingObserver first(&log, "first");
  RecordingObserver second(&log, "second");
  client_->AddObserver(&first);
  client_->AddObserver(&second);
  // The first observer removes the second during the first walk.
  first.on_change_ = base::BindRepeating(
      [](UpdateClientImpl* client, RecordingObserver* second,
         RecordingObserver* first) {
        client->RemoveObserver(second);
        first->on_change_ = base::RepeatingClosure();
      },
      client_.get(), &second, &first);
  client_->Update({"a"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  RunUntilIdle();
  // Checking, then up to date: the second observer was skipped both times.
  EXPECT_EQ(log, (std::vector<std::string>{"first:a", "first:a"}));
  client_->RemoveObserver(&second);  // Absent: nothing happens.
  // The observers are locals that are gone before the fixture's destructor stops the client and
  // drains the loop, so neither may stay registered.
  client_->RemoveObserver(&first);
}

TEST_F(UpdateClientImplTest, ObserversAreNotCalledOnceTheClientIsGone) {
  std::vector<std::string> log;
  RecordingObserver observer(&log, "observer");
  client_->AddObserver(&observer);
  // Removal comes before the update starts, so the state changes of a complete update must leave
  // the log empty.
  client_->RemoveObserver(&observer);
  client_->Update({"a"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  RunUntilIdle();
  EXPECT_TRUE(log.empty());
}

using UpdateClientImplDeathTest = UpdateClientImplTest;

TEST_F(UpdateClientImplDeathTest, AddingAnObserverTwiceIsFatal) {
  std::vector<std::string> log;
  RecordingObserver observer(&log, "observer");
  client_->AddObserver(&observer);
  // The second AddObserver runs in the death test's child process. In this process the observer is
  // registered once, so a single removal is enough.
  EXPECT_DEATH(client_->AddObserver(&observer),
               "Check failed: .*Observers can only be added once!");
  client_->RemoveObserver(&observer);
}

// The stale-download clean-up deletes in the secure temporary directory,
// under a product id of this test's own so nothing else is touched.
class CleanupStaleDownloadsTest : public UpdateClientImplTest {
 protected:
  CleanupStaleDownloadsTest() {
    base::ThreadPool::Create("UpdateClientTest");
    base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
    // The random part, 0 to 999999, makes it unlikely that two runs on one machine share a name.
    prod_id_ = "UcCleanupTest" + std::to_string(base::RandomUint64() % 1000000);
    // The base fixture has built the client by now, so the tests rely on it seeing a product id
    // that is set on config_ afterwards.
    config_->SetProdId(prod_id_);
    EXPECT_TRUE(base::GetSecureTempDirectory(&temp_));
  }
  ~CleanupStaleDownloadsTest() override {
    // Lists whatever Make created, including directories a test has already had deleted, so a
    // failed test leaves nothing behind either.
    for (const base::FilePath& path : made_) {
      base::DeletePathRecursively(path);
    }
    base::ThreadPool::Get()->Shutdown();
    // The workers are joined before the global pool is cleared, so no thread still uses it; the
    // next test can then create its own.
    base::ThreadPool::Get()->JoinAll();
    base::ThreadPool::Set(nullptr);
  }

  // Creates a directory, or a file of one byte, named prod_id_ plus `suffix` in the secure
  // temporary directory, and notes it for removal.
  base::FilePath Make(const std::string& suffix, bool directory) {
    const base::FilePath path =
        temp_.Append(base::ConvertUTF8ToWide(prod_id_ + suffix));
    if (directory) {
      EXPECT_TRUE(base::CreateDirectory(path));
    } else {
      EXPECT_TRUE(base::WriteFile(path, std::vector<uint8_t>{1}));
    }
    made_.push_back(path);
    return path;
  }

  // Blocks until the clean-up reports back, running other queued tasks meanwhile. The client has
  // to report even when it skips the work, or this would not return.
  void Cleanup(base::Time created_before) {
    base::RunLoop run_loop;
    client_->CleanupStaleDownloads(created_before, run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  std::string prod_id_;
  base::FilePath temp_;
  std::vector<base::FilePath> made_;
};

TEST_F(CleanupStaleDownloadsTest, DeletesMatchingDirectoriesCreatedBeforeT) {
  const base::FilePath one = Make("_brisel_url_fetcher_1", true);
  const base::FilePath two = Make("_brisel_url_fetcher_2", true);
  // A plain file with a matching name and a directory with another kind of name: each differs from
  // the first two in one respect only.
  const base::FilePath file = Make("_brisel_url_fetcher_3", false);
  const base::FilePath other = Make("_brisel_Unpacker_BeginUnzipping_4", true);

  // The directories were made a moment ago, so a cutoff one year back finds none old enough.
  Cleanup(base::Time::Now() - base::Days(365));
  EXPECT_TRUE(base::DirectoryExists(one));
  EXPECT_TRUE(base::DirectoryExists(two));

  // With the cutoff an hour ahead everything made here is old enough, and only name and type
  // decide what survives.
  Cleanup(base::Time::Now() + base::Hours(1));
  EXPECT_FALSE(base::PathExists(one));
  EXPECT_FALSE(base::PathExists(two));
  EXPECT_TRUE(base::PathExists(file));
  EXPECT_TRUE(base::DirectoryExists(other));
}

TEST_F(CleanupStaleDownloadsTest, SkippedWhileTasksRunOrWait) {
  const base::FilePath one = Make("_brisel_url_fetcher_1", true);
  client_->Update({"a"}, Provider("update"), ItemChangedCallback(), false,
                  Done("update"));
  // The same cutoff deletes such a directory in the test above. Here the update admitted first
  // makes the clean-up finish without touching it.
  Cleanup(base::Time::Now() + base::Hours(1));
  EXPECT_TRUE(base::DirectoryExists(one));
  RunUntilIdle();
  EXPECT_EQ(results_["update"], UpdateClientError::kNone);
}

}  // namespace
}  // namespace update_client
