#include "brisel/updater/app/service_clients.h"

#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_log_capture.h"
#include "base/time/time.h"
#include "base/version.h"
#include "brisel/updater/app/test/scripted_update_service.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/update_service_internal.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using Result = UpdateService::Result;

constexpr base::TimeDelta kShortTimeout = base::Milliseconds(20);

class WithServiceTimeoutTest : public testing::Test {
 protected:
  WithServiceTimeoutTest() {
    server_->version = base::Version("1.2.3");
    UpdateState state;
    state.app_id = "app";
    state.state = UpdateState::State::kInstalling;
    server_->default_progress.states = {state};
    server_->default_progress.result = Result::kSuccess;
  }

  // Runs until `done` answers true; a call that never ends fails the case
  // after 10 s.
  bool RunUntil(base::RepeatingCallback<bool()> done) {
    const base::TimeTicks deadline = base::TimeTicks::Now() + base::Seconds(10);
    while (!done.Run()) {
      if (base::TimeTicks::Now() > deadline) {
        ADD_FAILURE() << "what the case waited for did not come in 10 s";
        return false;
      }
      base::RunLoop loop;
      executor_.task_runner()->PostTask(FROM_HERE, loop.MakeQuitCallback());
      loop.Run();
    }
    return true;
  }

  base::SingleThreadTaskExecutor executor_;
  base::SharedRef<test::ScriptedUpdateService> server_ =
      base::MakeSharedRef<test::ScriptedUpdateService>();
};

// A server that stalls: every call ends with the value of a lost connection
// once the time-out passes, logged; what the server says later is dropped.
TEST_F(WithServiceTimeoutTest, AStalledServerEndsEachCallWithTheFallback) {
  server_->stalled = true;
  base::SharedRef<UpdateService> service =
      WithServiceTimeout(server_, kShortTimeout);
  base::test::ScopedLogCapture log;

  std::vector<base::Version> versions;
  std::vector<int> registrations;
  std::vector<Result> installs;
  int reports = 0;
  service->GetVersion(base::BindOnce(
      [](std::vector<base::Version>* out, const base::Version& version) {
        out->push_back(version);
      },
      &versions));
  service->RegisterApp(
      RegistrationRequest(),
      base::BindOnce(
          [](std::vector<int>* out, int result) { out->push_back(result); },
          &registrations));
  RegistrationRequest app;
  app.app_id = "app";
  service->Install(
      app, "", "", UpdateService::Priority::kForeground, "",
      base::BindRepeating([](int* reports, const UpdateState&) { ++*reports; },
                          &reports),
      base::BindOnce([](std::vector<Result>* out,
                        Result result) { out->push_back(result); },
                     &installs));
  RunUntil(base::BindRepeating(
      [](std::vector<base::Version>* v, std::vector<int>* r,
         std::vector<Result>* i) {
        return !v->empty() && !r->empty() && !i->empty();
      },
      &versions, &registrations, &installs));
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_FALSE(versions[0].IsValid());
  EXPECT_EQ(registrations, std::vector<int>{75035});
  EXPECT_EQ(installs, std::vector<Result>{Result::kIPCConnectionFailed});
  EXPECT_TRUE(log.Contains(
      "The update service did not answer GetVersion within 0.02 s."));
  EXPECT_TRUE(
      log.Contains("The update service did not answer Install within 0.02 s."));
  // The server may still be preparing the install: it is told to cancel.
  EXPECT_EQ(server_->cancelled, std::vector<std::string>{"app"});
  EXPECT_TRUE(log.Contains("Cancelling the installs of app."));

  // The server wakes up: its late replies and reports reach nobody.
  server_->stalled = false;
  server_->SendStalled();
  bool flushed = false;
  server_->GetVersion(base::BindOnce(
      [](bool* flushed, const base::Version&) { *flushed = true; }, &flushed));
  RunUntil(
      base::BindRepeating([](bool* flushed) { return *flushed; }, &flushed));
  EXPECT_EQ(versions.size(), 1u);
  EXPECT_EQ(registrations.size(), 1u);
  EXPECT_EQ(installs.size(), 1u);
  EXPECT_EQ(reports, 0);
}

// A server that answers in time is passed through, and a call whose server
// reports that it runs the installer runs on, silent, well past the limit:
// such work may report nothing for minutes.
TEST_F(WithServiceTimeoutTest, AServerThatAnswersOrReportsIsWaitedFor) {
  base::SharedRef<UpdateService> service =
      WithServiceTimeout(server_, kShortTimeout);
  std::optional<base::Version> version;
  service->GetVersion(base::BindOnce([](std::optional<base::Version>* out,
                                        const base::Version& v) { *out = v; },
                                     &version));
  RunUntil(base::BindRepeating(
      [](std::optional<base::Version>* v) { return v->has_value(); },
      &version));
  EXPECT_EQ(*version, base::Version("1.2.3"));

  // The report comes at once, the result only well after the time-out.
  server_->progress["app"].states = server_->default_progress.states;
  server_->progress["app"].result = Result::kSuccess;
  server_->answer_on_cancel = true;
  RegistrationRequest app;
  app.app_id = "app";
  int reports = 0;
  std::optional<Result> install;
  service->Install(
      app, "", "", UpdateService::Priority::kForeground, "",
      base::BindRepeating([](int* reports, const UpdateState&) { ++*reports; },
                          &reports),
      base::BindOnce([](std::optional<Result>* out, Result r) { *out = r; },
                     &install));
  RunUntil(base::BindRepeating([](int* reports) { return *reports == 1; },
                               &reports));
  // Past the time-out (a task due after it runs after it): the call is
  // still open.
  bool waited = false;
  executor_.task_runner()->PostDelayedTask(
      FROM_HERE, base::BindOnce([](bool* waited) { *waited = true; }, &waited),
      kShortTimeout * 3);
  RunUntil(base::BindRepeating([](bool* waited) { return *waited; }, &waited));
  EXPECT_FALSE(install);
  service->CancelInstalls("app");
  RunUntil(base::BindRepeating(
      [](std::optional<Result>* install) { return install->has_value(); },
      &install));
  EXPECT_EQ(*install, Result::kUpdateCanceled);
}

// Each report is a sign of life from which the limit counts again: a server
// that reports and then goes silent is given up after the limit, and told
// to cancel, while one that keeps reporting is waited for as long as it
// does, many limits long.
TEST_F(WithServiceTimeoutTest, TheLimitCountsFromTheLastReport) {
  UpdateState downloading;
  downloading.app_id = "app";
  downloading.state = UpdateState::State::kDownloading;
  server_->progress["app"].states = {downloading};
  server_->answer_on_cancel = true;
  constexpr base::TimeDelta kLimit = base::Milliseconds(200);
  base::SharedRef<UpdateService> service = WithServiceTimeout(server_, kLimit);
  RegistrationRequest app;
  app.app_id = "app";

  for (const bool keeps_reporting : {true, false}) {
    SCOPED_TRACE(keeps_reporting ? "keeps reporting" : "goes silent");
    server_->cancelled.clear();
    base::test::ScopedLogCapture log;
    int reports = 0;
    std::optional<Result> install;
    const base::TimeTicks start = base::TimeTicks::Now();
    service->Install(
        app, "", "", UpdateService::Priority::kForeground, "",
        base::BindRepeating(
            [](int* reports, const UpdateState&) { ++*reports; }, &reports),
        base::BindOnce([](std::optional<Result>* out, Result r) { *out = r; },
                       &install));
    ASSERT_TRUE(RunUntil(base::BindRepeating(
        [](int* reports) { return *reports == 1; }, &reports)));
    // Reports a quarter of the limit apart, for twice the limit: each is
    // due before the limit counted from the one before it could end the
    // call, however late the loop runs them.
    constexpr int kMoreReports = 8;
    if (keeps_reporting) {
      for (int i = 1; i <= kMoreReports; ++i) {
        executor_.task_runner()->PostDelayedTask(
            FROM_HERE,
            base::BindOnce([](const UpdateService::StateChangeCallback& report,
                              const UpdateState& state) { report.Run(state); },
                           server_->last_install_states, downloading),
            kLimit / 4 * i);
      }
      bool waited = false;
      executor_.task_runner()->PostDelayedTask(
          FROM_HERE,
          base::BindOnce([](bool* waited) { *waited = true; }, &waited),
          kLimit / 4 * kMoreReports);
      ASSERT_TRUE(RunUntil(
          base::BindRepeating([](bool* waited) { return *waited; }, &waited)));
      EXPECT_FALSE(install) << "a reporting install was cut";
      EXPECT_TRUE(server_->cancelled.empty());
      service->CancelInstalls("app");
    }
    ASSERT_TRUE(RunUntil(base::BindRepeating(
        [](std::optional<Result>* install) { return install->has_value(); },
        &install)));
    if (keeps_reporting) {
      EXPECT_EQ(*install, Result::kUpdateCanceled);
      EXPECT_EQ(reports, 1 + kMoreReports);
    } else {
      EXPECT_EQ(*install, Result::kIPCConnectionFailed);
      EXPECT_GE(base::TimeTicks::Now() - start, kLimit);
      EXPECT_TRUE(log.Contains(
          "The update service has not reported on Install for 0.2 s."));
      EXPECT_TRUE(log.Contains("Cancelling the installs of app."));
    }
    EXPECT_EQ(server_->cancelled, std::vector<std::string>{"app"});
  }
}

TEST_F(WithServiceTimeoutTest, NoTimeOutGivesTheServiceItself) {
  for (base::TimeDelta timeout : {base::TimeDelta(), base::TimeDelta::Max()}) {
    base::SharedRef<UpdateService> service =
        WithServiceTimeout(server_, timeout);
    EXPECT_EQ(service.get(), server_.get());
  }
}

// An internal service that holds every call's reply until told.
class HoldingInternalService : public UpdateServiceInternal {
 public:
  void Run(base::OnceClosure callback) override {
    held.push_back(std::move(callback));
  }
  void Hello(base::OnceClosure callback) override {
    held.push_back(std::move(callback));
  }
  std::vector<base::OnceClosure> held;

 private:
  ~HoldingInternalService() override = default;
};

// Both calls of a stalled internal service end at the time-out, logged; the
// late replies reach nobody, and no time-out gives the service itself.
TEST_F(WithServiceTimeoutTest, AStalledInternalServiceEndsBothCalls) {
  auto server = base::MakeSharedRef<HoldingInternalService>();
  base::SharedRef<UpdateServiceInternal> service =
      WithServiceTimeout(server, kShortTimeout);
  base::test::ScopedLogCapture log;
  int runs = 0;
  int hellos = 0;
  service->Run(base::BindOnce([](int* out) { ++*out; }, &runs));
  service->Hello(base::BindOnce([](int* out) { ++*out; }, &hellos));
  RunUntil(base::BindRepeating(
      [](int* runs, int* hellos) { return *runs && *hellos; }, &runs, &hellos));
  EXPECT_TRUE(
      log.Contains("The internal service did not answer Run within 0.02 s."));
  EXPECT_TRUE(
      log.Contains("The internal service did not answer Hello within 0.02 s."));
  ASSERT_EQ(server->held.size(), 2u);
  for (base::OnceClosure& late : server->held) {
    std::move(late).Run();
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(hellos, 1);

  for (base::TimeDelta timeout : {base::TimeDelta(), base::TimeDelta::Max()}) {
    EXPECT_EQ(WithServiceTimeout(base::SharedRef<UpdateServiceInternal>(server),
                                 timeout)
                  .get(),
              server.get());
  }
}

}  // namespace
}  // namespace updater
