/*
 * Sends pings through a real network fetcher to a local test server and checks what the server
 * recorded. Ping drives one SendPing call to its callback and checks that it ran exactly once and
 * not from inside the call; SentApp then fetches the server's log and returns the application
 * object of the single request. A test changes `config_` or `component_` first, then calls Ping,
 * and looks at the log last.
 */
#include "components/update_client/ping_manager.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/run_loop_util.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "base/version.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/test/recorded_persisted_data.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

constexpr char kSessionId[] = "{aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee}";

base::Value::Dict Event(int type) {
  return base::Value::Dict().Set("eventtype", type).Set("eventresult", 1);
}

// One event of each type, in order.
std::vector<base::Value::Dict> Events(std::initializer_list<int> types) {
  std::vector<base::Value::Dict> events;
  for (int type : types) {
    events.push_back(Event(type));
  }
  return events;
}

// Prepares a component, a configurator and persisted data with known values, so that a test
// changes just the part it is about.
class PingManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the test server is not running";
    // The token goes into the URLs and selects the log entries, so requests made by other tests
    // are not counted here.
    token_ = winhttp::test::UniqueToken();
    config_ = base::MakeSharedRef<TestConfigurator>();
    config_->SetNetworkFetcherFactory(
        base::SharedRef<updater::NetworkFetcherFactory>(
            new updater::NetworkFetcherFactory(std::nullopt, nullptr)));
    config_->SetPersistedData(&persisted_data_);
    // An HTTPS address, which stays in the list whether or not the component requires encryption.
    config_->SetPingUrls({url::Url(PingUrl(""))});
    config_->SetLang("en-GB");
    persisted_data_.values.install_id = "{install-id}";
    persisted_data_.values.install_date = 6100;
    persisted_data_.values.cohort = "1:2:";
    persisted_data_.values.cohort_name = "Stable";
    persisted_data_.values.cohort_hint = "hint";
    component_.app_id = "app1";
    component_.version = base::Version("1.2.3");
    component_.brand = "GGLS";
    component_.ap = "x64-stable";
    // The second name contains a space. The install test expects it to be left out of the request
    // while "good" is sent.
    component_.installer_attributes = {{"good", "1"}, {"bad name", "2"}};
  }

  // `controls` is added to the end of the query, so it has to start with an ampersand, as in
  // "&status=500".
  std::string PingUrl(const std::string& controls) {
    return server_->HttpsUrl("/update?headers=0&token=" + token_ + controls);
  }

  // Sends the ping and waits for its continuation; false when it did not run.
  bool Ping(std::vector<base::Value::Dict> events) {
    auto ping_manager = base::MakeSharedRef<PingManager>(config_);
    // Counts the calls instead of noting that one happened, so a callback run twice is noticed as
    // well.
    int calls = 0;
    base::RunLoop run_loop;
    ping_manager->SendPing(kSessionId, component_, std::move(events),
                           base::BindOnce(
                               [](int* calls, base::RepeatingClosure quit) {
                                 ++*calls;
                                 quit.Run();
                               },
                               &calls, run_loop.MakeQuitCallback()));
    // Never from inside SendPing.
    EXPECT_EQ(calls, 0);
    const bool ran = winhttp::test::RunUntilQuit(&run_loop);
    // The loop stops at the first call, so a little more time is given for a second one to show
    // up.
    base::test::RunFor(base::Milliseconds(50));
    EXPECT_EQ(calls, 1);
    return ran;
  }

  // The one app object of the one request the server received.
  base::Value::Dict SentApp() {
    std::vector<base::Value::Dict> entries = test::ServerLog(token_);
    // A function that returns a value cannot use the ASSERT macros. Failures are reported with
    // EXPECT, and the explicit return below keeps the code from indexing a list of the wrong size.
    EXPECT_EQ(entries.size(), 1u);
    if (entries.size() != 1u) {
      return base::Value::Dict();
    }
    const base::Value::List* checks = entries[0].FindList("checks");
    // "checks" lists what the server objected to, so an empty list means that it accepted the
    // request.
    EXPECT_TRUE(checks && checks->empty())
        << "the server found the ping wrong: "
        << (checks && !checks->empty() ? (*checks)[0].DebugString() : "");
    const base::Value::Dict* query = entries[0].FindDict("query");
    EXPECT_TRUE(query && !query->contains("cup2key")) << "pings are unsigned";
    std::optional<base::Value::Dict> body =
        base::JsonReader::ReadDict(*entries[0].FindString("body"), 0, 50);
    EXPECT_TRUE(body);
    base::Value::Dict* request = body ? body->FindDict("request") : nullptr;
    EXPECT_TRUE(request);
    if (!request) {
      return base::Value::Dict();
    }
    // The session id passed to SendPing has to arrive unchanged in the request.
    EXPECT_EQ(*request->FindString("sessionid"), kSessionId);
    base::Value::List* apps = request->FindList("apps");
    EXPECT_TRUE(apps && apps->size() == 1u);
    if (!apps || apps->size() != 1u) {
      return base::Value::Dict();
    }
    // Moves the dictionary out of the parsed body, which is local and ends with this function.
    return std::move((*apps)[0]).TakeDict();
  }

  base::SingleThreadTaskExecutor executor_;
  // The network fetchers run their blocking work there.
  base::test::ScopedThreadPool thread_pool_;
  const winhttp::test::TestServer* server_ = nullptr;
  std::string token_;
  // The configurator keeps a pointer to this object, so it is declared before `config_` and
  // destroyed after it.
  RecordedPersistedData persisted_data_;
  base::SharedRef<TestConfigurator> config_;
  CrxComponent component_;
};

TEST_F(PingManagerTest, InstallPingCarriesTheInstallId) {
  // Type 2 is the install event, which is what brings the install id into the request.
  ASSERT_TRUE(Ping(Events({2})));
  const base::Value::Dict app = SentApp();
  EXPECT_EQ(*app.FindString("appid"), "app1");
  EXPECT_EQ(*app.FindString("version"), "1.2.3");
  EXPECT_EQ(*app.FindString("iid"), "{install-id}");
  EXPECT_EQ(app.FindInt("installdate"), 6100);
  EXPECT_EQ(*app.FindString("cohort"), "1:2:");
  EXPECT_EQ(*app.FindString("cohortname"), "Stable");
  EXPECT_EQ(*app.FindString("cohorthint"), "hint");
  EXPECT_EQ(*app.FindString("brand"), "GGLS");
  EXPECT_EQ(*app.FindString("ap"), "x64-stable");
  EXPECT_EQ(*app.FindString("lang"), "en-GB");
  EXPECT_EQ(*app.FindString("good"), "1");
  EXPECT_FALSE(app.contains("bad name"));
  // A ping has neither an update check nor a roll call.
  EXPECT_FALSE(app.contains("updatecheck"));
  EXPECT_FALSE(app.contains("ping"));
  ASSERT_TRUE(app.FindList("events"));
  EXPECT_EQ(app.FindList("events")->size(), 1u);
}

TEST_F(PingManagerTest, UpdatePingHasNoInstallId) {
  // Neither event counts as an install, although the persisted data does hold an install id that
  // could have been sent.
  ASSERT_TRUE(Ping([] {
    std::vector<base::Value::Dict> events;
    events.push_back(Event(3));
    // Not an install event: the type is not an integer.
    events.push_back(base::Value::Dict().Set("eventtype", "2"));
    return events;
  }()));
  EXPECT_FALSE(SentApp().contains("iid"));
}

TEST_F(PingManagerTest, EventsGoInOneRequestInTheirOrder) {
  // Both sources of the language are emptied, so there is nothing left to fall back on.
  component_.lang.clear();
  config_->SetLang("");
  // The types are not in numeric order, so sorting them on the way would be noticed.
  ASSERT_TRUE(Ping(Events({3, 41, 14})));
  const base::Value::Dict app = SentApp();
  const base::Value::List* events = app.FindList("events");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].GetDict().FindInt("eventtype"), 3);
  EXPECT_EQ((*events)[1].GetDict().FindInt("eventtype"), 41);
  EXPECT_EQ((*events)[2].GetDict().FindInt("eventtype"), 14);
  // The configurator's language, empty here, so none is sent.
  EXPECT_FALSE(app.contains("lang"));
}

TEST_F(PingManagerTest, ComponentLanguageComesFirst) {
  // The configurator still says "en-GB", so "fr" shows which of the two wins.
  component_.lang = "fr";
  ASSERT_TRUE(Ping(Events({3})));
  EXPECT_EQ(*SentApp().FindString("lang"), "fr");
}

TEST_F(PingManagerTest, NothingIsSentWithoutEventsOrUsableUrls) {
  struct Case {
    const char* name;
    bool with_events;
    bool requires_network_encryption;
    std::vector<std::string> urls;
  };
  const std::string http =
      server_->HttpUrl("/update?headers=0&token=" + token_);
  // Each case has one reason to stop: the first has a usable URL but no events, the second loses
  // both URLs to the encryption rule, and the third has no URL from the start.
  const std::vector<Case> cases = {
      {"no events", false, true, {PingUrl("")}},
      {"only plain http", true, true, {http, http}},
      {"no ping url", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<url::Url> urls;
    for (const std::string& url : c.urls) {
      urls.emplace_back(url);
    }
    config_->SetPingUrls(urls);
    component_.requires_network_encryption = c.requires_network_encryption;
    std::vector<base::Value::Dict> events;
    if (c.with_events) {
      events.push_back(Event(3));
    }
    // Ping still has to see its callback, though no request was made. The token is shared by the
    // cases, so a request from an earlier one would also show in the log.
    EXPECT_TRUE(Ping(std::move(events)));
    EXPECT_TRUE(test::ServerLog(token_).empty());
  }
}

TEST_F(PingManagerTest, PlainHttpIsUsedWhenEncryptionIsNotRequired) {
  component_.requires_network_encryption = false;
  // The same kind of address that the encryption rule removes in the test above is used here.
  config_->SetPingUrls(
      {url::Url(server_->HttpUrl("/update?headers=0&token=" + token_))});
  ASSERT_TRUE(Ping(Events({3})));
  EXPECT_EQ(*SentApp().FindString("appid"), "app1");
}

TEST_F(PingManagerTest, AFailedPingStillContinues) {
  // The first URL is meant to fail before reaching the test server, and the second reaches it and
  // gets status 500. Encryption is switched off so that the first one is not filtered out.
  config_->SetPingUrls({url::Url("http://127.0.0.1:9/update"),
                        url::Url(PingUrl("&status=500"))});
  component_.requires_network_encryption = false;
  ASSERT_TRUE(Ping(Events({3})));
  // One entry shows that the sender went on to the second URL and did not repeat the request after
  // the error status.
  EXPECT_EQ(test::ServerLog(token_).size(), 1u);
}

TEST(RemoveUnsecureUrlsTest, KeepsEncryptedSchemesInOrder) {
  std::vector<url::Url> urls = {
      url::Url("http://a.example/"),  url::Url("https://b.example/"),
      url::Url("ftp://c.example/"),   url::Url("wss://d.example/"),
      url::Url("https://e.example/"),
  };
  // Drops "http" and "ftp" and keeps "wss" along with "https", so b, d and e remain in the order
  // they had.
  RemoveUnsecureUrls(&urls);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0].UrlSpec(), "https://b.example/");
  EXPECT_EQ(urls[1].UrlSpec(), "wss://d.example/");
  EXPECT_EQ(urls[2].UrlSpec(), "https://e.example/");
}

}  // namespace
}  // namespace update_client
