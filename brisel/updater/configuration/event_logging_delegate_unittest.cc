/*
 * Tests the cookie parser on its own, then the delegate against a local HTTP server, then the
 * delegate under the telemetry logger. The fixture builds real preferences in a temporary
 * directory and a real fetcher factory, so posts go through the network stack. Delegates made
 * within one test share the same persisted data and a clock bound to the fixture's time, which
 * lets a cookie stored by one be sent by another. Posting is asynchronous, so the tests run a loop
 * until the reply quits it.
 */
#include "brisel/updater/configuration/event_logging_delegate.h"

#include <string>
#include <vector>

#include "base/files/temp_dir_scope.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/test/text_mutator.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Upper bound for each loop run, so that a lost reply fails the test instead of hanging it.
constexpr base::TimeDelta kTimeout = base::Seconds(60);

// A text that does not parse records a failure but does not stop the test; the caller then gets a
// default time.
base::Time TimeFromUTC(const char* text) {
  base::Time time;
  EXPECT_TRUE(base::Time::FromUTCString(text, &time)) << text;
  return time;
}

TEST(ParseLoggingCookieTest, Table) {
  const base::Time now = TimeFromUTC("Mon, 01 Jan 2024 00:00:00 GMT");
  // Must agree with the parser's 15552000 seconds. From 1 January 2024, a leap year, 180 days lead
  // to 29 June 2024.
  const base::Time default_expiry = now + base::Days(180);
  struct {
    const char* set_cookie;
    std::optional<std::string> value;
    // Not compared when `value` is empty, so those rows hold a default time.
    base::Time expiration;
  } const cases[] = {
      {"NID=abc; Path=/; Expires=Wed, 21 Oct 2099 07:28:00 GMT", "abc",
       TimeFromUTC("Wed, 21 Oct 2099 07:28:00 GMT")},
      {"NID=abc", "abc", default_expiry},
      {"  NID=abc ;; expires=garbage", "abc", default_expiry},
      {"EXPIRES=Wed, 21 Oct 2099 07:28:00 GMT; NID=x", "x",
       TimeFromUTC("Wed, 21 Oct 2099 07:28:00 GMT")},
      {"NID=one; NID=two", "two", default_expiry},
      {"NID=one; NID=", "one", default_expiry},
      {"nid=abc", std::nullopt, base::Time()},
      {"NID=", std::nullopt, base::Time()},
      {"NID", std::nullopt, base::Time()},
      {"", std::nullopt, base::Time()},
      {"expiresx=Wed, 21 Oct 2099 07:28:00 GMT; NID=v", "v", default_expiry},
      {"NID=a=b", "a=b", default_expiry},
  };
  // The rows cover either order of the parts, empty parts, a date that does not parse, repeated
  // and empty NID values, and names that nearly match: "nid" fails on letter case and "expiresx"
  // on length.
  for (const auto& c : cases) {
    std::optional<PersistedData::Cookie> cookie =
        ParseLoggingCookie(c.set_cookie, now);
    // Presence is asserted first, so the row's value is dereferenced below only when it exists.
    ASSERT_EQ(cookie.has_value(), c.value.has_value()) << c.set_cookie;
    if (cookie) {
      EXPECT_EQ(cookie->value, *c.value) << c.set_cookie;
      EXPECT_EQ(cookie->expiration, c.expiration) << c.set_cookie;
    }
  }
  // The largest time saturates instead of wrapping.
  std::optional<PersistedData::Cookie> late =
      ParseLoggingCookie("NID=v", base::Time::Max());
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->expiration.is_max());
}

// A bounded mutation test of the Set-Cookie parser: damaged values from
// outside give a cookie or none, never a crash.
TEST(ParseLoggingCookieTest, DamagedValuesGetAVerdict) {
  const std::string seed =
      "NID=511=abcDEF; expires=Wed, 21 Oct 2099 07:28:00 GMT; path=/; "
      "domain=.example.com; HttpOnly";
  base::test::TextMutator mutator(12345, ";=  ");
  int with_cookie = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = mutator.Mutate(seed);
    if (ParseLoggingCookie(text, base::Time::Now())) {
      ++with_cookie;
    }
  }
  // Most damage leaves the NID part alone; some destroys it.
  EXPECT_GT(with_cookie, 0);
  // The two bounds together show that the mutations reach both outcomes; a parser that accepted or
  // refused everything would fail one of them.
  EXPECT_LT(with_cookie, 3000);
}

class EventLoggingDelegateTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    // The fetchers write their POST_REQUEST pairs here.
    OpenHistoryFile(temp_dir_.GetPath().Append(L"history.jsonl"), 1 << 20,
                    UpdaterScope::kUser);
    // All three sets of preferences are registered before the service is created from the
    // registry.
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    update_client::RegisterUpdateClientPrefs(registry.get());
    PersistedData::RegisterPrefs(registry.get());
    RegisterMakerPrefs(registry.get());
    pref_service_ = CreateUpdaterPrefService(temp_dir_.GetPath(), registry,
                                             base::TimeDelta());
    ASSERT_TRUE(pref_service_);
    // The persisted data gets a raw pointer to the preference service, which the fixture keeps
    // owning.
    persisted_data_ = base::MakeSharedRef<PersistedData>(
        UpdaterScope::kUser, pref_service_.get(), nullptr);
    factory_ = base::SharedRef<NetworkFetcherFactory>(
        new NetworkFetcherFactory(std::nullopt, nullptr));
  }
  void TearDown() override { test::CloseHistoryFile(); }

  // With `with_fetcher` false the getter returns a null factory, which drives Post into its early
  // reply. The clock is bound to the address of now_, so the request time is exactly that value
  // and the delegate must not be used after the fixture is gone.
  std::unique_ptr<EventLoggingDelegate> MakeDelegate(const std::string& path,
                                                     bool with_fetcher = true) {
    EventLoggingDelegate::Settings settings;
    settings.event_logging_url = url::Url(server_->HttpUrl(path));
    settings.minimum_cooldown = base::Seconds(900);
    settings.os_long_name = "Windows";
    return std::make_unique<EventLoggingDelegate>(
        settings, persisted_data_,
        base::BindRepeating(
            [](base::SharedRef<NetworkFetcherFactory> factory) {
              return factory;
            },
            with_fetcher ? factory_ : nullptr),
        base::BindRepeating([](base::Time* now) { return *now; }, &now_));
  }

  // What the post callback received. Both fields stay empty on a net error or without a fetcher.
  struct Answer {
    std::optional<int32_t> status;
    std::optional<std::string> body;
  };

  // DoPostRequest only queues work on this same thread, so nothing happens until the loop runs.
  // The callback writes to locals through raw pointers, which is why the wait comes before the
  // return.
  Answer PostAndWait(EventLoggingDelegate& delegate, const std::string& body) {
    Answer answer;
    base::RunLoop run_loop;
    delegate.DoPostRequest(
        body,
        base::BindOnce(
            [](Answer* answer, base::RepeatingClosure quit,
               std::optional<int32_t> status, std::optional<std::string> body) {
              answer->status = status;
              answer->body = std::move(body);
              quit.Run();
            },
            &answer, run_loop.MakeQuitCallback()));
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, kTimeout));
    return answer;
  }

  // Declared first, so it exists before the other members and goes last. The delegate's
  // constructor needs a current task runner.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  base::TempDirScope temp_dir_;
  const winhttp::test::TestServer* server_ = nullptr;
  // Declared before persisted_data_, which points into it: members are destroyed in reverse order,
  // so the fixture drops its reference to the data first.
  std::unique_ptr<prefs::PrefService> pref_service_;
  base::SharedRef<PersistedData> persisted_data_;
  base::SharedRef<NetworkFetcherFactory> factory_;
  // Fixed when the fixture is built, so time stands still for the delegate during a test.
  base::Time now_ = base::Time::Now();
};

// The echo path returns the request as text, so headers and body can be checked in the answer. No
// cookie is stored afterwards, as the quoted placeholder is only sent, not saved.
TEST_F(EventLoggingDelegateTest, FirstPostSendsAnEmptyNidCookie) {
  std::unique_ptr<EventLoggingDelegate> delegate = MakeDelegate("/echo");
  Answer answer = PostAndWait(*delegate, "payload");
  EXPECT_EQ(answer.status, 200);
  ASSERT_TRUE(answer.body);
  EXPECT_NE(answer.body->find("Cookie: NID=\"\"\n"), std::string::npos)
      << *answer.body;
  EXPECT_NE(answer.body->find("Content-Type: application/x-protobuffer"),
            std::string::npos);
  EXPECT_NE(answer.body->find("\npayload"), std::string::npos);
  EXPECT_FALSE(persisted_data_->GetRemoteLoggingCookie());
}

TEST_F(EventLoggingDelegateTest, ServiceCookieIsKeptAndSentBack) {
  // Decoded, the header is "NID=abc; Path=/; Expires=Wed, 21 Oct 2099 07:28:00 GMT".
  std::unique_ptr<EventLoggingDelegate> setter = MakeDelegate(
      "/respond?status=200&h=Set-Cookie:NID%3Dabc%3B%20Path%3D%2F%3B%20"
      "Expires%3DWed%2C%2021%20Oct%202099%2007%3A28%3A00%20GMT");
  EXPECT_EQ(PostAndWait(*setter, "x").status, 200);
  std::optional<PersistedData::Cookie> cookie =
      persisted_data_->GetRemoteLoggingCookie();
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->value, "abc");
  EXPECT_EQ(cookie->expiration, TimeFromUTC("Wed, 21 Oct 2099 07:28:00 GMT"));

  // A second delegate with the same persisted data stands in for a later process: the cookie has
  // to come from the store, not from the first delegate.
  std::unique_ptr<EventLoggingDelegate> echo = MakeDelegate("/echo");
  Answer answer = PostAndWait(*echo, "x");
  ASSERT_TRUE(answer.body);
  EXPECT_NE(answer.body->find("Cookie: NID=abc\n"), std::string::npos)
      << *answer.body;
}

TEST_F(EventLoggingDelegateTest, CookieExpiringAtTheRequestIsCleared) {
  // Expiry equal to the request time is the boundary case. It works exactly because the delegate's
  // clock returns the same now_.
  persisted_data_->SetRemoteLoggingCookie({"old", now_});
  std::unique_ptr<EventLoggingDelegate> delegate = MakeDelegate("/echo");
  Answer answer = PostAndWait(*delegate, "x");
  ASSERT_TRUE(answer.body);
  EXPECT_NE(answer.body->find("Cookie: NID=\"\"\n"), std::string::npos);
  EXPECT_FALSE(persisted_data_->GetRemoteLoggingCookie());
}

// The answer from this path has to surface as a failure: neither status nor body may reach the
// caller.
TEST_F(EventLoggingDelegateTest, NetworkFailureHandsBackNoStatus) {
  std::unique_ptr<EventLoggingDelegate> delegate = MakeDelegate("/garbage");
  Answer answer = PostAndWait(*delegate, "x");
  EXPECT_FALSE(answer.status);
  EXPECT_FALSE(answer.body);
}

TEST_F(EventLoggingDelegateTest, NoFetcherHandsBackNothing) {
  std::unique_ptr<EventLoggingDelegate> delegate =
      MakeDelegate("/echo", /*with_fetcher=*/false);
  Answer answer = PostAndWait(*delegate, "x");
  EXPECT_FALSE(answer.status);
  EXPECT_FALSE(answer.body);
}

TEST_F(EventLoggingDelegateTest, BatchCarriesTheMetadata) {
  // Has to precede MakeDelegate, because the constructor reads the cohort once.
  persisted_data_->SetCohort("{6655ec75-dfcc-4cf6-8d9c-43e1495faa81}", "1:z:");
  std::unique_ptr<EventLoggingDelegate> delegate = MakeDelegate("/echo");
  EXPECT_EQ(delegate->GetLogSource(), 2545);
  EXPECT_EQ(delegate->GetMinimumCooldown(), base::Seconds(900));
  // The empty batch isolates the metadata: it must parse and carry no metrics.
  proto::Tarqa4UsageStatsExtension empty;
  ASSERT_TRUE(empty.ParseFromString(delegate->SerializeEventBatch({})));
  EXPECT_EQ(empty.metrics_size(), 0);
  EXPECT_EQ(empty.metadata().platform(), "Windows");
  // Compared with the literal text, so it has to change together with kUpdaterVersion.
  EXPECT_EQ(empty.metadata().app_version(), "152.4.0.30");
  EXPECT_EQ(empty.metadata().t4_tarqa_cohort_id(), "1:z:");
  // The settings leave the scope at its default, kUser.
  EXPECT_FALSE(empty.metadata().system_scope());

  // Two events with different fields set show that order is kept; -7 checks that a negative code
  // survives the round trip.
  std::vector<proto::Tarqa4Metric> events(2);
  events[0].mutable_network_event()->set_url("https://a/");
  events[1].mutable_network_event()->set_error_code(-7);
  proto::Tarqa4UsageStatsExtension batch;
  ASSERT_TRUE(batch.ParseFromString(delegate->SerializeEventBatch(events)));
  ASSERT_EQ(batch.metrics_size(), 2);
  EXPECT_EQ(batch.metrics(0).network_event().url(), "https://a/");
  EXPECT_EQ(batch.metrics(1).network_event().error_code(), -7);
}

// The delegate under the telemetry logger: the service's wait becomes the
// next allowed attempt time in the persisted data.
TEST_F(EventLoggingDelegateTest, ServiceWaitIsPersisted) {
  // LogResponse{wait_ms: 100} is the bytes 08 64.
  auto logger = UpdaterTelemetryLogger::Create(
      MakeDelegate("/respond?status=200&body=%08d"), std::nullopt,
      UpdaterTelemetryLogger::AutoTransmission::kOff);
  proto::Tarqa4Metric event;
  event.mutable_network_event()->set_url("https://a/");
  logger->Log(event);
  base::RunLoop run_loop;
  // Read before the flush, so a wait counted from any moment during the flush ends no earlier than
  // this plus the cooldown.
  const base::Time before = base::Time::Now();
  logger->Flush(run_loop.MakeQuitCallback());
  EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, kTimeout));
  // The store was posted to this sequence before the flush's reply was, so
  // it has run.
  // The minimum (900 s) is longer than the service's 100 ms.
  EXPECT_GE(persisted_data_->GetNextLoggingAttemptTime(),
            before + base::Seconds(900));
}

}  // namespace
}  // namespace updater
