/*
 * Drives a real UpdateEngine against fakes for the update checker, the ping manager, the
 * components and the persisted data, then asserts on what those fakes recorded. Most tests fill in
 * checker_.answer and call RunUpdate, which spins a run loop until the completion callback quits
 * it. They then compare the returned error with the recorded checks, component states and pings.
 * Item changes reach the fixture through OnItemChanged, where a test can hook in to act or look
 * while an operation is still under way. One test replaces the fake persisted data with real
 * preferences kept in a file.
 */
#include "components/update_client/update_engine.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/time/time.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/fake_component.h"
#include "components/update_client/test/fake_persisted_data.h"
#include "components/update_client/test/fake_ping_manager.h"
#include "components/update_client/test/fake_update_checker.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

class UpdateEngineTest : public testing::Test {
 protected:
  // The engine is made in the body, once the members it takes have been constructed. It gets an
  // unretained pointer to the fixture, so no item change may be reported after the fixture is
  // gone.
  UpdateEngineTest() {
    config_->SetPersistedData(&persisted_data_);
    engine_ = base::MakeSharedRef<UpdateEngine>(
        config_, checker_.MakeFactory(), ping_manager_,
        base::BindRepeating(&UpdateEngineTest::OnItemChanged,
                            base::Unretained(this)),
        components_.MakeFactory());
  }

  // A provider that answers `crx_components` at once and counts its runs.
  CrxComponentsProvider Provider(
      std::vector<std::optional<CrxComponent>> crx_components) {
    // The reply runs before the provider returns, which is the earliest an answer can arrive. The
    // answer is fixed in advance and `ids` is ignored, so a test can reply with the wrong number
    // of entries or with a description of another id.
    return base::BindOnce(
        [](int* runs, std::vector<std::optional<CrxComponent>> answer,
           const std::vector<std::string>& ids,
           base::OnceCallback<void(
               const std::vector<std::optional<CrxComponent>>&)> reply) {
          ++*runs;
          std::move(reply).Run(answer);
        },
        &provider_runs_, std::move(crx_components));
  }

  // Blocks until the operation completes; an operation that never ran its callback would hang
  // here. The cancel action is stored in cancel_ before the loop starts, so a hook that runs
  // inside the loop can already use it.
  UpdateClientError RunUpdate(
      const std::vector<std::string>& ids,
      std::vector<std::optional<CrxComponent>> crx_components,
      bool is_foreground = false,
      bool is_install = false) {
    base::RunLoop run_loop;
    std::optional<UpdateClientError> result;
    cancel_ = engine_->Update(
        is_foreground, is_install, ids, Provider(std::move(crx_components)),
        ItemChangedCallback(), Capture(&result, &run_loop));
    run_loop.Run();
    return result.value();
  }

  // Both pointers refer to locals of the caller, which must keep them alive until the callback has
  // run. The error is stored before the loop is told to quit, so it can be read as soon as Run
  // returns.
  static UpdateClientCallback Capture(std::optional<UpdateClientError>* result,
                                      base::RunLoop* run_loop) {
    return base::BindOnce(
        [](std::optional<UpdateClientError>* result, base::RunLoop* run_loop,
           UpdateClientError error) {
          EXPECT_FALSE(result->has_value()) << "completed twice";
          *result = error;
          run_loop->Quit();
        },
        result, run_loop);
  }

  // The change is recorded before the hook runs, so a hook finds the change it is called for
  // already at the end of changes_.
  void OnItemChanged(const CrxUpdateItem& item) {
    changes_.push_back({item.id, item.state});
    if (on_item_changed_) {
      on_item_changed_.Run(item);
    }
  }

  // Declared first so that it is constructed before, and destroyed after, the members below it,
  // which may post tasks or hold them.
  base::SingleThreadTaskExecutor executor_;
  // The configurator is given the address of this object, so it is declared ahead of config_ and
  // outlives the fixture's reference to it.
  FakePersistedData persisted_data_;
  base::SharedRef<TestConfigurator> config_ =
      base::MakeSharedRef<TestConfigurator>();
  base::SharedRef<FakePingManager> ping_manager_ =
      base::MakeSharedRef<FakePingManager>(config_);
  FakeUpdateCheckerController checker_;
  FakeComponentLog components_;
  base::SharedRef<UpdateEngine> engine_;
  base::RepeatingClosure cancel_;
  // Counts over the whole test, not per operation; a test that runs several operations sets it
  // back to 0 itself.
  int provider_runs_ = 0;
  std::vector<std::pair<std::string, ComponentState>> changes_;
  // Null unless a test sets it. It runs in the middle of an operation, on each change the engine
  // reports to the fixture.
  base::RepeatingCallback<void(const CrxUpdateItem&)> on_item_changed_;
};

// Matching is exact: a capital letter, as in "OK", or a trailing space, as in "noupdate ", turns a
// known status into an unknown one. Unknown statuses, the empty one included, share the code
// -10016, and `extra` is 0 in every row.
TEST(UpdateEngineStatusTest, StatusToErrorTable) {
  const struct {
    const char* status;
    ErrorCategory category;
    int code;
  } kCases[] = {
      {"noupdate", ErrorCategory::kNone, 0},
      {"ok", ErrorCategory::kNone, 0},
      {"error-unknownApplication", ErrorCategory::kUpdateCheck, -10006},
      {"error-osnotsupported", ErrorCategory::kUpdateCheck, -10009},
      {"error-hwnotsupported", ErrorCategory::kUpdateCheck, -10010},
      {"error-invalidAppId", ErrorCategory::kUpdateCheck, -10008},
      {"restricted", ErrorCategory::kUpdateCheck, -10007},
      {"error-hash", ErrorCategory::kUpdateCheck, -10011},
      {"error-unsupportedprotocol", ErrorCategory::kUpdateCheck, -10012},
      {"error-inexpressible", ErrorCategory::kUpdateCheck, -10015},
      {"error-internal", ErrorCategory::kUpdateCheck, -10013},
      {"", ErrorCategory::kUpdateCheck, -10016},
      {"OK", ErrorCategory::kUpdateCheck, -10016},
      {"Restricted", ErrorCategory::kUpdateCheck, -10016},
      {"error-unknownapplication", ErrorCategory::kUpdateCheck, -10016},
      {"noupdate ", ErrorCategory::kUpdateCheck, -10016},
  };
  for (const auto& c : kCases) {
    const CategorizedError error = StatusToError(c.status);
    EXPECT_EQ(error.category, c.category) << c.status;
    EXPECT_EQ(error.code, c.code) << c.status;
    EXPECT_EQ(error.extra, 0);
  }
}

// The empty list is refused before the provider is asked and before a component is made.
TEST_F(UpdateEngineTest, EmptyIdListIsAnInvalidArgument) {
  EXPECT_EQ(RunUpdate({}, {}), UpdateClientError::kInvalidArgument);
  EXPECT_EQ(provider_runs_, 0);
  EXPECT_EQ(components_.components_made, 0);
}

// Only a background operation is throttled, and only while the stored time lies ahead by no more
// than about a day. Ten minutes and 23 hours ahead give kRetryLater; a day and a minute, two days,
// a past time and a null time all let the operation through. A time too far ahead therefore cannot
// block updates until it is reached.
TEST_F(UpdateEngineTest, ThrottleWindow) {
  const struct {
    std::optional<base::TimeDelta> ahead;
    bool is_foreground;
    bool throttled;
  } kCases[] = {
      {base::Minutes(10), false, true},
      {base::Minutes(10), true, false},
      {base::Hours(23), false, true},
      {base::Days(1) + base::Minutes(1), false, false},
      {base::Days(2), false, false},
      {base::Minutes(-1), false, false},
      {std::nullopt, false, false},
  };
  for (const auto& c : kCases) {
    // Each case stores its own time, so none depends on what the operation of an earlier case left
    // behind.
    persisted_data_.SetThrottleUpdatesUntil(
        c.ahead ? base::Time::Now() + *c.ahead : base::Time());
    checker_.answer.results =
        FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
    provider_runs_ = 0;
    const UpdateClientError error =
        RunUpdate({"a"}, {MakeCrxComponent("a")}, c.is_foreground);
    if (c.throttled) {
      EXPECT_EQ(error, UpdateClientError::kRetryLater);
      // A throttled operation ends before the provider is asked, so the caller is spared
      // describing its applications.
      EXPECT_EQ(provider_runs_, 0);
    } else {
      EXPECT_EQ(error, UpdateClientError::kNone);
      EXPECT_EQ(provider_runs_, 1);
    }
  }
}

// Zero clears the stored time, a positive value stores the current time plus that many seconds,
// and a negative one writes nothing at all. The delay is capped at one day: 200000 seconds would
// be more than two days, yet the stored time is 86400 seconds ahead.
TEST_F(UpdateEngineTest, RetryAfterSetsOrClearsTheThrottle) {
  const struct {
    int retry_after_sec;
    // Null: cleared; otherwise roughly this far ahead.
    std::optional<base::TimeDelta> stored;
    bool written;
  } kCases[] = {
      {0, std::nullopt, true},      {60, base::Seconds(60), true},
      {86400, base::Days(1), true}, {200000, base::Days(1), true},
      {-1, std::nullopt, false},
  };
  for (const auto& c : kCases) {
    // Five days ahead is further than any case stores, so a value left alone can be told from one
    // that was set or cleared.
    const base::Time before_value = base::Time::Now() + base::Days(5);
    persisted_data_.SetThrottleUpdatesUntil(before_value);
    // Read after the test's own write, so that only writes made by the operation are counted
    // below.
    const int writes = persisted_data_.throttle_writes();
    checker_.answer.results =
        FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
    checker_.answer.retry_after_sec = c.retry_after_sec;
    const base::Time start = base::Time::Now();
    // In the foreground, so the five days ahead do not matter.
    EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}, /*is_foreground=*/true),
              UpdateClientError::kNone);
    const base::Time stored = persisted_data_.GetThrottleUpdatesUntil();
    EXPECT_EQ(persisted_data_.throttle_writes(), writes + (c.written ? 1 : 0))
        << c.retry_after_sec;
    if (!c.written) {
      EXPECT_EQ(stored, before_value);
    } else if (!c.stored) {
      EXPECT_TRUE(stored.is_null());
    } else {
      // The engine takes the current time at some moment between `start` and now, so the stored
      // time is bracketed by those two plus the delay instead of being compared for equality.
      EXPECT_GE(stored, start + *c.stored);
      EXPECT_LE(stored, base::Time::Now() + *c.stored);
    }
  }
}

// Descriptions are matched to ids by position, so two entries for three ids cannot be assigned.
// The whole operation fails, and no update check is sent even for the two that were described.
TEST_F(UpdateEngineTest, WrongLengthFromTheProviderIsBadDataAndLeavesNothing) {
  EXPECT_EQ(RunUpdate({"a", "b", "c"},
                      {MakeCrxComponent("a"), MakeCrxComponent("b")}),
            UpdateClientError::kBadCrxData);
  EXPECT_TRUE(checker_.checks.empty());
  CrxUpdateItem item;
  // A marker that shows whether a failed lookup writes to its output.
  item.id = "untouched";
  // The operation's context is gone with its completion.
  EXPECT_FALSE(engine_->GetUpdateState("a", &item));
  EXPECT_EQ(item.id, "untouched");
}

// A null entry means the caller has no description for that id. Its component goes from kNew
// straight to kUpdateError without kChecking, while the other id is checked as usual and the
// operation still succeeds.
TEST_F(UpdateEngineTest, UndescribedIdIsHandledFirstAndNotChecked) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"b", "noupdate"}});
  EXPECT_EQ(RunUpdate({"a", "b"}, {std::nullopt, MakeCrxComponent("b")}),
            UpdateClientError::kNone);
  ASSERT_EQ(checker_.checks.size(), 1u);
  EXPECT_EQ(checker_.checks[0].ids, std::vector<std::string>{"b"});
  EXPECT_EQ(components_.states["a"],
            (std::vector<ComponentState>{ComponentState::kNew,
                                         ComponentState::kUpdateError}));
  // The queue holds the undescribed id first: a is handled to its end
  // before b.
  EXPECT_EQ(components_.ended, (std::vector<std::string>{"a", "b"}));
}

// A description whose id differs from the requested id at its position counts as none. That leaves
// nothing to check, so no update check is made; the component ends in an error but the operation
// itself reports kNone.
TEST_F(UpdateEngineTest, DescriptionOfAnotherIdIsNotChecked) {
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("other")}),
            UpdateClientError::kNone);
  EXPECT_TRUE(checker_.checks.empty());
  EXPECT_EQ(components_.states["a"].back(), ComponentState::kUpdateError);
}

// The code -10007 is what StatusToError gives for "restricted". A refusal of one application stays
// with its component, whereas a failure of the check as a whole becomes the operation's result.
TEST_F(UpdateEngineTest, ErrorStatusGoesToItsComponentAndTheOperationSucceeds) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "restricted"}});
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kNone);
  EXPECT_EQ(components_.check_results["a"],
            (CategorizedError{ErrorCategory::kUpdateCheck, -10007, 0}));
  EXPECT_EQ(components_.check_statuses["a"], "restricted");
}

// An application that was asked about but has no entry in the response gets -10004. Its neighbour,
// which was answered, is not affected.
TEST_F(UpdateEngineTest, AppMissingFromTheResponse) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"b", "noupdate"}});
  EXPECT_EQ(
      RunUpdate({"a", "b"}, {MakeCrxComponent("a"), MakeCrxComponent("b")}),
      UpdateClientError::kNone);
  EXPECT_EQ(components_.check_results["a"],
            (CategorizedError{ErrorCategory::kUpdateCheck, -10004, 0}));
  EXPECT_EQ(components_.check_results["b"], CategorizedError());
}

// The results are applied in order, so the later "noupdate" replaces the earlier "restricted" and
// the component ends up to date.
TEST_F(UpdateEngineTest, LastResultOfARepeatedIdWins) {
  checker_.answer.results = FakeUpdateCheckerController::MakeResults(
      {{"a", "restricted"}, {"a", "noupdate"}});
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kNone);
  EXPECT_EQ(components_.check_statuses["a"], "noupdate");
  EXPECT_EQ(components_.states["a"].back(), ComponentState::kUpToDate);
}

// With no results at all, the checker's category and code are handed unchanged to each component.
// The components are still taken through the queue one after the other, which is why both are
// pinged, in the order of the ids, before the operation reports kUpdateCheckFailed.
TEST_F(UpdateEngineTest, FailedCheckGivesEveryComponentTheErrorAndPingsThem) {
  checker_.answer.results = std::nullopt;
  checker_.answer.error_category = ErrorCategory::kUpdateCheck;
  checker_.answer.error = -10005;
  EXPECT_EQ(
      RunUpdate({"a", "b"}, {MakeCrxComponent("a"), MakeCrxComponent("b")}),
      UpdateClientError::kUpdateCheckFailed);
  for (const char* id : {"a", "b"}) {
    EXPECT_EQ(components_.check_results[id],
              (CategorizedError{ErrorCategory::kUpdateCheck, -10005, 0}));
  }
  ASSERT_EQ(ping_manager_->pings().size(), 2u);
  EXPECT_EQ(ping_manager_->pings()[0].app_id, "a");
  EXPECT_EQ(ping_manager_->pings()[1].app_id, "b");
}

// Follows two updates from check to ping. The extra request parameters of the configurator must
// turn up among the attributes of the check, and the check and both pings must carry the same
// session id, which ties them to one operation.
TEST_F(UpdateEngineTest, UpdatesArePingedOneByOneUnderTheSessionId) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "ok"}, {"b", "ok"}});
  config_->SetExtraRequestParams({{"_zel_deviceid", "ABC"}});
  std::vector<std::string> seen_at_changes;
  EXPECT_EQ(
      RunUpdate({"a", "b"}, {MakeCrxComponent("a"), MakeCrxComponent("b")}),
      UpdateClientError::kNone);
  ASSERT_EQ(checker_.checks.size(), 1u);
  EXPECT_EQ(checker_.checks[0].additional_attributes.at("_zel_deviceid"),
            "ABC");
  const std::string& session_id = checker_.checks[0].session_id;
  // A UUID in text form has 36 characters, and the two braces make 38.
  EXPECT_EQ(session_id.size(), 38u);
  EXPECT_EQ(session_id.front(), '{');
  EXPECT_EQ(session_id.back(), '}');

  const auto& pings = ping_manager_->pings();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].app_id, "a");
  EXPECT_EQ(pings[1].app_id, "b");
  for (const auto& ping : pings) {
    EXPECT_EQ(ping.session_id, session_id);
    ASSERT_EQ(ping.events.size(), 1u);
    // Event type 3 marks the end of an update; an install sends 2 instead. An event result of 1
    // means success.
    EXPECT_EQ(ping.events[0].FindInt("eventtype"), 3);
    EXPECT_EQ(ping.events[0].FindInt("eventresult"), 1);
  }
  // b's update starts only after a has been handled to the end.
  const auto a_updated =
      std::find(changes_.begin(), changes_.end(),
                std::make_pair(std::string("a"), ComponentState::kUpdated));
  const auto b_updating =
      std::find(changes_.begin(), changes_.end(),
                std::make_pair(std::string("b"), ComponentState::kUpdating));
  // A state that never occurred would give end(), and a missing kUpdating of b would then compare
  // as later than a's kUpdated. Both must be found before their positions are compared.
  ASSERT_NE(a_updated, changes_.end());
  ASSERT_NE(b_updating, changes_.end());
  EXPECT_LT(a_updated, b_updating);
}

TEST_F(UpdateEngineTest, InstallPingsCarryTheInstallEvent) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "ok"}});
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}, /*is_foreground=*/true,
                      /*is_install=*/true),
            UpdateClientError::kNone);
  ASSERT_EQ(ping_manager_->pings().size(), 1u);
  EXPECT_EQ(ping_manager_->pings()[0].events[0].FindInt("eventtype"), 2);
}

// The cancel action may be run repeatedly, but the component's own cancel runs once. Cancelling
// does not fail the operation: it still returns kNone, and the cancellation shows in the
// component's final kUpdateError and in the error code of its ping.
TEST_F(UpdateEngineTest, CancelActionRunsEachStateCancelOnlyOnce) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "ok"}});
  // The address of cancel_ is bound, not its value, because RunUpdate fills it in only later, when
  // Update returns.
  on_item_changed_ = base::BindRepeating(
      [](base::RepeatingClosure* cancel, const CrxUpdateItem& item) {
        if (item.state == ComponentState::kUpdating) {
          cancel->Run();
          cancel->Run();
        }
      },
      &cancel_);
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kNone);
  EXPECT_EQ(components_.cancels["a"], 1);
  EXPECT_EQ(components_.states["a"].back(), ComponentState::kUpdateError);
  ASSERT_EQ(ping_manager_->pings().size(), 1u);
  EXPECT_EQ(ping_manager_->pings()[0].events[0].FindInt("errorcode"),
            static_cast<int>(ServiceError::CANCELLED));
}

// The server offers an update, so the component reaches kCanUpdate, but it then ends in
// kUpdateError without passing through kUpdating. This is the normal end of a check: the operation
// returns kNone and no cancel has run.
TEST_F(UpdateEngineTest, CheckOnlyStopsBeforeTheUpdate) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "ok"}});
  base::RunLoop run_loop;
  std::optional<UpdateClientError> result;
  engine_->CheckForUpdate(false, "a", Provider({MakeCrxComponent("a")}),
                          ItemChangedCallback(), Capture(&result, &run_loop));
  run_loop.Run();
  EXPECT_EQ(result, UpdateClientError::kNone);
  EXPECT_EQ(components_.states["a"],
            (std::vector<ComponentState>{
                ComponentState::kNew, ComponentState::kChecking,
                ComponentState::kCanUpdate, ComponentState::kUpdateError}));
  EXPECT_EQ(components_.cancels["a"], 0);
}

// A change goes to the operation's own callback first and then to the one given to the engine's
// constructor. Only kChecking and kUpToDate are reported; the initial kNew is not announced, hence
// four calls and not six.
TEST_F(UpdateEngineTest, CallerObserverSeesEachChangeBeforeTheEngine) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
  std::vector<std::string> order;
  on_item_changed_ = base::BindRepeating(
      [](std::vector<std::string>* order, const CrxUpdateItem&) {
        order->push_back("engine");
      },
      &order);
  base::RunLoop run_loop;
  std::optional<UpdateClientError> result;
  engine_->Update(false, false, {"a"}, Provider({MakeCrxComponent("a")}),
                  base::BindRepeating(
                      [](std::vector<std::string>* order,
                         const CrxUpdateItem&) { order->push_back("caller"); },
                      &order),
                  Capture(&result, &run_loop));
  run_loop.Run();
  ASSERT_EQ(order.size(), 4u);  // checking, up to date, twice each
  EXPECT_EQ(order,
            (std::vector<std::string>{"caller", "engine", "caller", "engine"}));
}

// While an observer runs, the lookup already returns the new state. Once the completion callback
// has run, the context has been dropped and the same id is no longer found.
TEST_F(UpdateEngineTest, GetUpdateStateDuringAndAfterTheOperation) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
  std::vector<ComponentState> seen;
  on_item_changed_ = base::BindRepeating(
      [](UpdateEngine* engine, std::vector<ComponentState>* seen,
         const CrxUpdateItem& item) {
        CrxUpdateItem current;
        // A failed ASSERT returns from this lambda only, so the operation goes on; the missing
        // entry in `seen` would then fail the comparison below as well.
        ASSERT_TRUE(engine->GetUpdateState("a", &current));
        EXPECT_EQ(current.id, "a");
        seen->push_back(current.state);
      },
      engine_.get(), &seen);
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kNone);
  EXPECT_EQ(seen, (std::vector<ComponentState>{ComponentState::kChecking,
                                               ComponentState::kUpToDate}));
  CrxUpdateItem item;
  EXPECT_FALSE(engine_->GetUpdateState("a", &item));
}

// The two descriptions match the two ids in number, so the request is valid. The components are
// keyed by id, so the repeat shares one component, and the check lists the id once.
TEST_F(UpdateEngineTest, RepeatedIdMakesOneComponentCheckedOnce) {
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
  EXPECT_EQ(
      RunUpdate({"a", "a"}, {MakeCrxComponent("a"), MakeCrxComponent("a")}),
      UpdateClientError::kNone);
  EXPECT_EQ(components_.components_made, 1);
  ASSERT_EQ(checker_.checks.size(), 1u);
  EXPECT_EQ(checker_.checks[0].ids, std::vector<std::string>{"a"});
  EXPECT_EQ(components_.states["a"].back(), ComponentState::kUpToDate);
}

// An error code or extra code of zero is left out of the event, while nonzero ones are sent,
// negative values included, such as -5. An empty app command id is left out too. A description
// with an empty version is reported with the previous version "invalid".
TEST_F(UpdateEngineTest, SendPingEventFields) {
  const struct {
    PingEventParams params;
    const char* version;
    std::optional<int> errorcode;
    std::optional<int> extracode1;
    const char* appcommandid;
    const char* previousversion;
  } kCases[] = {
      {{41, 1, 0, 0, 0, ""},
       "1.2.3",
       std::nullopt,
       std::nullopt,
       nullptr,
       "1.2.3"},
      {{41, 0, 3, 7, -5, "cmd"}, "", 7, -5, "cmd", "invalid"},
  };
  for (const auto& c : kCases) {
    base::RunLoop run_loop;
    std::optional<UpdateClientError> result;
    engine_->SendPing(MakeCrxComponent("app", c.version), c.params,
                      Capture(&result, &run_loop));
    run_loop.Run();
    EXPECT_EQ(result, UpdateClientError::kNone);
    const FakePingManager::Ping& ping = ping_manager_->pings().back();
    EXPECT_EQ(ping.app_id, "app");
    EXPECT_EQ(ping.session_id.size(), 38u);
    ASSERT_EQ(ping.events.size(), 1u);
    const base::Value::Dict& event = ping.events[0];
    EXPECT_EQ(event.FindInt("eventtype"), c.params.event_type);
    EXPECT_EQ(event.FindInt("eventresult"), c.params.result);
    EXPECT_EQ(event.FindInt("errorcode"), c.errorcode);
    EXPECT_EQ(event.FindInt("extracode1"), c.extracode1);
    // Absent in both cases, even though the second passes a nonzero error code.
    EXPECT_EQ(event.Find("errorcat"), nullptr);
    const std::string* command = event.FindString("appcommandid");
    if (c.appcommandid) {
      ASSERT_TRUE(command);
      EXPECT_EQ(*command, c.appcommandid);
    } else {
      EXPECT_FALSE(command);
    }
    // The pointer is null when the key is missing, so it is asserted before it is dereferenced.
    ASSERT_TRUE(event.FindString("previousversion"));
    EXPECT_EQ(*event.FindString("previousversion"), c.previousversion);
  }
  // Each ping gets a session of its own.
  const auto& pings = ping_manager_->pings();
  EXPECT_NE(pings[0].session_id, pings[1].session_id);
}

// One description for two ids ends the operation at the earliest point after the provider has
// answered. Even then the callback must not run inside Update, so a caller need not expect to be
// re-entered before it has the cancel action in hand.
TEST_F(UpdateEngineTest, CompletionIsPostedEvenWhenTheProviderAnswersAtOnce) {
  bool completed = false;
  engine_->Update(false, false, {"a", "b"}, Provider({MakeCrxComponent("a")}),
                  ItemChangedCallback(),
                  base::BindOnce([](bool* completed,
                                    UpdateClientError) { *completed = true; },
                                 &completed));
  EXPECT_FALSE(completed);
  RunUntilIdle();
  EXPECT_TRUE(completed);
}

// The throttle goes through the real persisted data into "prefs.json", and a
// later engine over the same file honours it.
TEST_F(UpdateEngineTest, ThrottleIsKeptInThePreferencesFile) {
  // The preference store is given a blocking sequence for its file work. The fixture has no thread
  // pool, so the test starts one here and has to take it down again at the end.
  base::ThreadPool::Create("UpdateEngineTest");
  base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  const base::FilePath file = temp.GetPath().Append(L"prefs.json");
  // Each call builds a new registry and a new service over the same file, so a second call stands
  // in for a restart of the program: only what reached the file survives.
  const auto open_prefs = [&file]() {
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    RegisterUpdateClientPrefs(registry.get());
    prefs::PrefServiceFactory factory;
    factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
        file,
        base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
    return factory.Create(registry);
  };
  // Waits until the pending write is done. Without it, the next service could read the file before
  // the throttle time is in it.
  const auto commit = [](prefs::PrefService* service) {
    base::RunLoop run_loop;
    service->CommitPendingWrite(base::OnceClosure(),
                                run_loop.MakeQuitCallback());
    run_loop.Run();
  };

  std::unique_ptr<prefs::PrefService> service = open_prefs();
  std::unique_ptr<UpdateClientPersistedData> persisted_data =
      CreateUpdateClientPersistedData(
          base::BindRepeating(
              [](std::unique_ptr<prefs::PrefService>* service) {
                // The address of the `service` variable is bound, so the persisted data follows
                // when a new service is put there. Between reset and reopening this returns null.
                return service->get();
              },
              &service),
          nullptr);
  // engine_ was built earlier with the fake in place, so this relies on the engine taking the
  // persisted data from the configurator for each operation.
  config_->SetPersistedData(persisted_data.get());
  checker_.answer.results =
      FakeUpdateCheckerController::MakeResults({{"a", "noupdate"}});
  checker_.answer.retry_after_sec = 600;
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kNone);
  commit(service.get());
  service.reset();

  // A new service reads the time back from the file.
  service = open_prefs();
  const base::Time until = persisted_data->GetThrottleUpdatesUntil();
  // The 600 seconds are ten minutes, counted from a moment already past, so ten minutes from now
  // is a firm upper bound. The lower bound allows a minute for the operation, the write and the
  // reopening.
  EXPECT_GT(until, base::Time::Now() + base::Minutes(9));
  EXPECT_LE(until, base::Time::Now() + base::Minutes(10));
  provider_runs_ = 0;
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}),
            UpdateClientError::kRetryLater);
  EXPECT_EQ(provider_runs_, 0);

  // A retry-after of 0 clears it.
  checker_.answer.retry_after_sec = 0;
  // Has to be in the foreground: the throttle is still in force, and a background operation would
  // be refused before the check that brings the 0.
  EXPECT_EQ(RunUpdate({"a"}, {MakeCrxComponent("a")}, /*is_foreground=*/true),
            UpdateClientError::kNone);
  EXPECT_TRUE(service->GetTime("updateclientthrottleuntil").is_null());
  commit(service.get());

  // The order matters. The configurator must stop pointing at the persisted data before that is
  // destroyed, and the persisted data goes before the service it reaches through its getter. The
  // pool is stopped last, so it is still there while the store is released, and its threads have
  // ended before the temporary directory is removed.
  config_->SetPersistedData(&persisted_data_);
  persisted_data.reset();
  service.reset();
  base::ThreadPool::Get()->Shutdown();
  base::ThreadPool::Get()->JoinAll();
  // Leaves no global pool behind for the tests that follow.
  base::ThreadPool::Set(nullptr);
}

using UpdateEngineDeathTest = UpdateEngineTest;

// A null provider is a programming error and ends the process instead of completing with an error.
// The statement runs in a child process, so the fixture's own engine is not touched. The null item
// callback is not the cause, since other tests pass one without harm.
TEST_F(UpdateEngineDeathTest, AProviderIsRequired) {
  EXPECT_DEATH(engine_->Update(true, false, {"a"}, CrxComponentsProvider(),
                               ItemChangedCallback(),
                               base::BindOnce([](UpdateClientError) {})),
               "Check failed: ");
}

}  // namespace
}  // namespace update_client
