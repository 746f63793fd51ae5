/*
 * Tests the notifier by calling it directly: order of delivery, the filter on registered paths,
 * changes to lists and queues from inside a call, and what is logged at destruction. The fixture
 * builds a service over a JSON store in a temporary directory and points a separate notifier at
 * it. Observers write their name and the event into one shared log, so a test can compare the
 * whole sequence as strings. Observers are locals of the test body and must leave the fixture's
 * notifier before the body ends, since the notifier outlives them.
 */
#include "components/prefs/pref_notifier_impl.h"

#include <memory>
#include <string>
#include <vector>

#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/test/scoped_log_capture.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/prefs/test/pref_test_util.h"
#include "gtest/gtest.h"

namespace prefs {
namespace {

using test::LogHas;
using test::RecordingPrefObserver;

class PrefNotifierImplTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // Only these two paths are registered; the notifier drops a change to any other.
    registry_->RegisterIntegerPref("a", 0);
    registry_->RegisterIntegerPref("b", 0);
    PrefServiceFactory factory;
    factory.set_user_prefs(base::MakeSharedRef<JsonPrefStore>(
        temp_dir_.GetPath().Append(L"prefs.json"), env_.file_runner()));
    service_ = factory.Create(registry_);
    // The service has a notifier of its own, so what the service does is not announced through
    // this one.
    notifier_.SetPrefService(service_.get());
  }

  base::TempDirScope temp_dir_;
  test::ManualStoreEnvironment env_;
  base::SharedRef<PrefRegistry> registry_ = base::MakeSharedRef<PrefRegistry>();
  std::unique_ptr<PrefService> service_;
  // A notifier of its own, told the service for its registration lookups.
  PrefNotifierImpl notifier_;
  std::vector<std::string> log_;
};

TEST_F(PrefNotifierImplTest, AllPreferenceObserversComeFirstInOrderOfAdding) {
  RecordingPrefObserver all1("all1", &log_);
  RecordingPrefObserver all2("all2", &log_);
  RecordingPrefObserver a1("a1", &log_);
  RecordingPrefObserver a2("a2", &log_);
  // Added in an order that follows neither the names nor the grouping: a path observer goes in
  // first, yet both all-preference observers must be told before it.
  notifier_.AddPrefObserver("a", &a2);
  notifier_.AddAllPrefsObserver(&all2);
  notifier_.AddPrefObserver("a", &a1);
  notifier_.AddAllPrefsObserver(&all1);
  notifier_.NotifyPrefChanged("a");
  // Nobody observes b by path, so only the two all-preference observers hear of it.
  notifier_.NotifyPrefChanged("b");
  EXPECT_EQ((std::vector<std::string>{"all2:changed:a", "all1:changed:a",
                                      "a2:changed:a", "a1:changed:a",
                                      "all2:changed:b", "all1:changed:b"}),
            log_);
  notifier_.RemoveAllPrefsObserver(&all1);
  notifier_.RemoveAllPrefsObserver(&all2);
  notifier_.RemovePrefObserver("a", &a1);
  notifier_.RemovePrefObserver("a", &a2);
  log_.clear();
  // The list for a still exists but is empty now, so the lookup succeeds and the walk tells
  // nobody.
  notifier_.NotifyPrefChanged("a");
  EXPECT_TRUE(log_.empty());
}

TEST_F(PrefNotifierImplTest, UnregisteredPathsReachNobody) {
  RecordingPrefObserver all("all", &log_);
  RecordingPrefObserver path("path", &log_);
  notifier_.AddAllPrefsObserver(&all);
  // Adding does not ask whether the path is registered. The list is made all the same, and only
  // the check at firing time keeps both observers from being told.
  notifier_.AddPrefObserver("unregistered", &path);
  notifier_.NotifyPrefChanged("unregistered");
  EXPECT_TRUE(log_.empty());
  notifier_.RemovePrefObserver("unregistered", &path);
  notifier_.RemoveAllPrefsObserver(&all);
}

TEST_F(PrefNotifierImplTest, RemovingFromAPathNeverObservedDoesNothing) {
  RecordingPrefObserver observer("o", &log_);
  // Neither this path nor b below ever gets a list, so both removals return at the lookup. The one
  // on b must also leave the observer's entry under a alone.
  notifier_.RemovePrefObserver("never", &observer);
  notifier_.AddPrefObserver("a", &observer);
  notifier_.RemovePrefObserver("b", &observer);
  notifier_.NotifyPrefChanged("a");
  EXPECT_EQ(std::vector<std::string>{"o:changed:a"}, log_);
  notifier_.RemovePrefObserver("a", &observer);
}

// Removes itself while being told.
class SelfRemovingObserver : public PrefObserver {
 public:
  explicit SelfRemovingObserver(PrefNotifierImpl* notifier)
      : notifier_(notifier) {}
  void OnPrefChanged(PrefService*, std::string_view path) override {
    ++calls;
    notifier_->RemovePrefObserver(path, this);
  }
  int calls = 0;

 private:
  PrefNotifierImpl* const notifier_;
};

TEST_F(PrefNotifierImplTest, AnObserverMayRemoveItselfWhileTold) {
  SelfRemovingObserver self(&notifier_);
  RecordingPrefObserver after("after", &log_);
  notifier_.AddPrefObserver("a", &self);
  notifier_.AddPrefObserver("a", &after);
  // In the first round self leaves the list in the middle of the walk, and the observer behind it
  // must still be reached. The second round shows that self is gone: one call for it against two
  // log entries for the other.
  notifier_.NotifyPrefChanged("a");
  notifier_.NotifyPrefChanged("a");
  EXPECT_EQ(1, self.calls);
  EXPECT_EQ((std::vector<std::string>{"after:changed:a", "after:changed:a"}),
            log_);
  notifier_.RemovePrefObserver("a", &after);
}

TEST_F(PrefNotifierImplTest, ALoadCallbackQueuedWhileRunningWaitsForTheNext) {
  std::vector<std::string> runs;
  notifier_.AddLoadCallback(base::BindOnce(
      [](std::vector<std::string>* runs, PrefNotifierImpl* notifier,
         bool succeeded) {
        runs->push_back(std::string("first:") + (succeeded ? "ok" : "failed"));
        notifier->AddLoadCallback(base::BindOnce(
            [](std::vector<std::string>* runs, bool succeeded) {
              runs->push_back(std::string("second:") +
                              (succeeded ? "ok" : "failed"));
            },
            runs));
      },
      &runs, &notifier_));
  // The first announcement runs the first callback, which queues the second. That one must get the
  // false of the next announcement, not the true of this one, and the third announcement finds the
  // queue empty.
  notifier_.NotifyStoresLoaded(true);
  EXPECT_EQ(std::vector<std::string>{"first:ok"}, runs);
  notifier_.NotifyStoresLoaded(false);
  EXPECT_EQ((std::vector<std::string>{"first:ok", "second:failed"}), runs);
  notifier_.NotifyStoresLoaded(true);
  EXPECT_EQ(2u, runs.size());
}

TEST_F(PrefNotifierImplTest, ServiceEndIsToldToAllThenToEachPath) {
  RecordingPrefObserver all("all", &log_);
  RecordingPrefObserver a("a", &log_);
  RecordingPrefObserver b("b", &log_);
  notifier_.AddPrefObserver("a", &a);
  notifier_.AddPrefObserver("b", &b);
  notifier_.AddAllPrefsObserver(&all);
  notifier_.NotifyServiceDestroyed();
  // Asserted, because the checks below index the log up to entry 2.
  ASSERT_EQ(3u, log_.size());
  EXPECT_EQ("all:destroyed", log_[0]);
  // The per-path lists come in map order.
  EXPECT_TRUE((log_[1] == "a:destroyed" && log_[2] == "b:destroyed") ||
              (log_[1] == "b:destroyed" && log_[2] == "a:destroyed"));
  // Being told of the end takes no observer off its list, so each is still removed by hand.
  notifier_.RemoveAllPrefsObserver(&all);
  notifier_.RemovePrefObserver("a", &a);
  notifier_.RemovePrefObserver("b", &b);
}

TEST_F(PrefNotifierImplTest, LeftoversAtShutdownAreReportedNotFatal) {
  RecordingPrefObserver forgotten("forgotten", &log_);
  base::test::ScopedLogCapture log;
  {
    // The inner scope destroys the notifier while the capture is still active and the forgotten
    // observer still exists.
    PrefNotifierImpl notifier;
    notifier.AddLoadCallback(base::BindOnce([](bool) {}));
    notifier.AddAllPrefsObserver(&forgotten);
  }
  EXPECT_TRUE(LogHas(log, logging::LOGGING_WARNING,
                     "Init observer found at shutdown."));
  EXPECT_TRUE(
      LogHas(log, logging::LOGGING_ERROR, "Check failed: observers_.empty()"));
}

}  // namespace
}  // namespace prefs
