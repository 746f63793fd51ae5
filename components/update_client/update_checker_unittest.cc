/*
 * Runs the checker from UpdateChecker::Create against a local update server and looks at three
 * places afterwards: the answer given to the callback, the requests the server logged, and the
 * preferences written to disk. A test sets its URLs with SetUrls, whose query controls decide how
 * the server behaves, builds a context with MakeContext, and then calls Check, which blocks until
 * the callback has run. The checker, the context and the preferences share one config and one
 * persisted data object, so state left by one check is seen by the next in the same test. The last
 * two tests drive the checker by hand, because Check insists on exactly one answer.
 */
#include "components/update_client/update_checker.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/activity_data_service.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/test/fake_component.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/update_client/update_engine.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

// 64 hex digits, the length of a SHA-256 in hex. It is not computed from the cached file; the test
// only needs the value given to the cache to come back as "sha256" in the request.
constexpr char kHash[] =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Reports as active those asked-for ids that are also in `active`; ids in the set that nobody
// asked for are left out. With `active` = {"active"} and a query for "active" and "inactive", the
// answer is {"active"}.
class ActiveIds : public ActivityDataService {
 public:
  void GetActiveBits(const std::vector<std::string>& ids,
                     Callback callback) const override {
    std::set<std::string> selected;
    for (const std::string& id : ids) {
      if (active.contains(id)) {
        selected.insert(id);
      }
    }
    // Posted rather than run here, so the caller gets its answer only after it has returned to the
    // loop. This needs a task runner on the current sequence, which the fixture's executor_
    // provides.
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), selected));
  }
  // Leaves `active` as it is, so the same ids are reported on each call until the test changes the
  // set.
  void GetAndClearActiveBits(const std::vector<std::string>& ids,
                             Callback callback) override {
    GetActiveBits(ids, std::move(callback));
  }
  std::set<std::string> active;
};

// A fetcher whose exchanges never end; it counts the fetchers still alive,
// so a test sees the request sender drop it on cancel.
class HangingFactory : public updater::NetworkFetcherFactory {
 public:
  // Adds itself to the factory's count when built and takes itself off when destroyed, so the
  // count equals the fetchers still held by someone.
  class Fetcher : public updater::NetworkFetcher {
   public:
    explicit Fetcher(int* alive) : alive_(alive) { ++*alive_; }
    ~Fetcher() override { --*alive_; }
    // Only stores the completion callback. The exchange therefore stays open until the fetcher is
    // destroyed, which drops the callback without running it.
    void PostRequest(const url::Url&,
                     const std::string&,
                     const std::string&,
                     const std::map<std::string, std::string>&,
                     ResponseStartedCallback,
                     ProgressCallback,
                     PostRequestCompleteCallback complete) override {
      complete_ = std::move(complete);
    }
    // Starts nothing and drops its callbacks; the returned closure does nothing when run.
    base::OnceClosure DownloadToFile(const url::Url&,
                                     const base::FilePath&,
                                     ResponseStartedCallback,
                                     ProgressCallback,
                                     DownloadToFileCompleteCallback) override {
      return base::BindOnce([] {});
    }

   private:
    // Points at the factory's `alive`, so the factory has to outlive its fetchers.
    int* const alive_;
    PostRequestCompleteCallback complete_;
  };

  HangingFactory() : NetworkFetcherFactory(std::nullopt, nullptr) {}
  std::unique_ptr<updater::NetworkFetcher> Create() const override {
    ++created;
    return std::make_unique<Fetcher>(&alive);
  }
  // Mutable because Create() is const. `created` only grows, while `alive` falls again as fetchers
  // are destroyed.
  mutable int created = 0;
  mutable int alive = 0;

 private:
  ~HangingFactory() override = default;
};

// The starting values of `error`, `retry_after` and `date_last_roll_call` are ones that no test
// expects, so a field the callback failed to fill shows up as a mismatch. `retry_after` starts at
// -3, for instance, since -1, 0 and 60 are all real answers here.
struct CheckResult {
  int calls = 0;
  std::optional<ProtocolResults> results;
  ErrorCategory category = ErrorCategory::kNone;
  int error = 1;
  int retry_after = -3;
  // What the persisted data held for the first checked id when the
  // callback ran.
  int date_last_roll_call = -3;
};

// The checker against the local update server, with the real persisted data
// over "prefs.json" and a CRX cache in a directory of the test's own.
class UpdateCheckerTest : public testing::Test {
 protected:
  // The order matters: the preferences live in the temporary directory, and the config is pointed
  // at both of them last. A server that fails to start ends the setup at once.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    ASSERT_TRUE(temp_.CreateUniqueTempDir());

    prefs_ =
        std::make_unique<PrefBackedPersistedData>(temp_.GetPath(), &activity_);
    persisted_data_ = prefs_->persisted_data();
    config_ = base::MakeSharedRef<TestConfigurator>();
    test::ConfigureForLocalServer(*config_, *prefs_, temp_.GetPath());
  }

  // The checker goes first, which cancels a request still in flight. The context follows, and the
  // loop is then drained while prefs_ still exists, because the context was given the raw
  // persisted_data_ pointer and leftover tasks may still use it. Resetting prefs_ any earlier
  // could leave them a dangling pointer.
  void TearDown() override {
    checker_.reset();
    context_ = nullptr;
    RunUntilIdle();
    prefs_.reset();
  }

  // `controls` holds name=value pairs joined by "&". With "status=503&retry_after=60" the checker
  // sees a 503 and a retry delay of 60 seconds.
  std::string Https(const std::string& controls) {
    return server_.Https(controls);
  }
  std::string Http(const std::string& controls) {
    return server_.Http(controls);
  }

  // The checker tries the URLs in this order. Each call replaces the whole list, and an empty list
  // is valid input that makes the check fail with MISSING_URLS.
  void SetUrls(const std::vector<std::string>& urls) {
    std::vector<url::Url> parsed;
    for (const std::string& url : urls) {
      parsed.emplace_back(url);
    }
    config_->SetUpdateCheckUrls(std::move(parsed));
  }

  // A context for `crx_components` in that order, as the engine leaves it
  // before the check.
  void MakeContext(const std::vector<CrxComponent>& crx_components,
                   bool is_foreground = false) {
    std::vector<std::string> ids;
    for (const CrxComponent& crx : crx_components) {
      ids.push_back(crx.app_id);
    }
    // The item and completion callbacks are null, since these tests run the checker alone and not
    // the engine that would use them.
    context_ = base::MakeSharedRef<UpdateContext>(
        config_, is_foreground, /*is_install=*/false, ids,
        ItemChangedCallback(), UpdateClientCallback(), persisted_data_,
        /*is_update_check_only=*/true, AvailableSpaceCallback(),
        components_log_.MakeFactory());
    for (const CrxComponent& crx : crx_components) {
      // Relies on the context having made an entry for each id passed to its constructor; at()
      // does not add one.
      context_->components.at(crx.app_id)->set_crx_component(crx);
      context_->components_to_check_for_updates.push_back(crx.app_id);
    }
  }

  // Starts a check on the current context, waits for its answer and returns it. The callback
  // writes into the local `result` by address, so the loop has to run it before this returns. The
  // new checker replaces the previous one, which is destroyed at that point.
  CheckResult Check(const std::map<std::string, std::string>& attributes = {}) {
    CheckResult result;
    base::RunLoop run_loop;
    const std::string first_id =
        context_->components_to_check_for_updates.empty()
            ? std::string()
            : context_->components_to_check_for_updates.front();
    checker_ = UpdateChecker::Create(config_);
    checker_->CheckForUpdates(
        context_, attributes,
        base::BindOnce(
            [](CheckResult* result, UpdateClientPersistedData* data,
               std::string first_id, base::RepeatingClosure quit,
               std::optional<ProtocolResults> results, ErrorCategory category,
               int error, int retry_after) {
              ++result->calls;
              result->results = std::move(results);
              result->category = category;
              result->error = error;
              result->retry_after = retry_after;
              // Read inside the callback to prove the order: the day has to be stored before the
              // answer is given. A read after the loop would also pass if it were stored later.
              result->date_last_roll_call = data->GetDateLastRollCall(first_id);
              quit.Run();
            },
            &result, persisted_data_, first_id, run_loop.MakeQuitCallback()));
    EXPECT_EQ(result.calls, 0);  // never from inside the call
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
    // Runs whatever is still queued after the quit, so a second run of the callback would raise
    // `calls` to 2 and fail the next line.
    RunUntilIdle();
    EXPECT_EQ(result.calls, 1);
    return result;
  }

  std::vector<base::Value::Dict> Log() { return server_.Log(); }

  // The "request" object of a logged request.
  static base::Value::Dict Request(const base::Value::Dict& entry) {
    // The parsed body is a local, so the "request" object is returned as a clone. If the body does
    // not parse or has no such object, the result is an empty dictionary.
    std::optional<base::Value::Dict> body =
        base::JsonReader::ReadDict(*entry.FindString("body"), 0, 200);
    EXPECT_TRUE(body);
    const base::Value::Dict* request =
        body ? body->FindDict("request") : nullptr;
    return request ? request->Clone() : base::Value::Dict();
  }

  // The result points into `request`, so callers keep the request in a named variable for as long
  // as they use the pointer. It is nullptr when no application has the id, which is how a test
  // shows that one was left out.
  static const base::Value::Dict* RequestApp(const base::Value::Dict& request,
                                             const std::string& id) {
    const base::Value::List* apps = request.FindList("apps");
    if (!apps) {
      return nullptr;
    }
    for (const base::Value& app : *apps) {
      const std::string* app_id = app.GetDict().FindString("appid");
      if (app_id && *app_id == id) {
        return &app.GetDict();
      }
    }
    return nullptr;
  }

  // A missing header reads as "(none)", so a comparison fails with a readable message instead of
  // dereferencing null.
  static std::string Header(const base::Value::Dict& entry, const char* name) {
    const std::string* value = entry.FindDict("headers")->FindString(name);
    return value ? *value : std::string("(none)");
  }

  // The stored last update-check error: (category, code, extra code).
  CategorizedError LastCheckError() {
    // Reads the preferences from disk and not through persisted_data_, so a match shows that the
    // error was really saved. With all three keys absent it gives category 0, code 0 and extra
    // code 0, which tests compare with a default CategorizedError.
    const base::Value::Dict prefs = prefs_->OnDisk();
    auto read = [&prefs](const char* key) {
      const std::optional<int> value = prefs.FindInt(key);
      // An absent value reads as its default, 0.
      return value.value_or(0);
    };
    return {static_cast<ErrorCategory>(
                read("updateclientlastupdatecheckerrorcategory")),
            read("updateclientlastupdatecheckerror"),
            read("updateclientlastupdatecheckerrorextracode1")};
  }

  // Members are destroyed from the last to the first, so the executor and the thread pool outlast
  // the objects below that post tasks. Keep these two at the top.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  test::LocalUpdateServer server_;
  base::TempDirScope temp_;
  ActiveIds activity_;
  std::unique_ptr<PrefBackedPersistedData> prefs_;
  // Taken from prefs_ and valid only while prefs_ lives; TearDown ends that.
  UpdateClientPersistedData* persisted_data_ = nullptr;
  base::SharedRef<TestConfigurator> config_;
  FakeComponentLog components_log_;
  base::SharedRef<UpdateContext> context_;
  std::unique_ptr<UpdateChecker> checker_;
};

// A 500 and a 503 without a retry delay each move the check on to the next URL, and the third one
// answers. The caller sees only that success.
TEST_F(UpdateCheckerTest, FallsBackOverTheUrlsWithANewRequestEach) {
  SetUrls({Https("status=500"), Https("status=503"), Https("headers=1")});
  MakeContext({MakeCrxComponent("app1")});
  const CheckResult result = Check();
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(result.category, ErrorCategory::kNone);
  EXPECT_EQ(result.retry_after, -1);
  ASSERT_TRUE(result.results);
  ASSERT_EQ(result.results->list.size(), 1u);
  EXPECT_EQ(result.results->list[0].app_id, "app1");
  EXPECT_EQ(result.results->list[0].status, "noupdate");

  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 3u);
  std::set<std::string> request_ids;
  for (const base::Value::Dict& entry : entries) {
    const base::Value::Dict request = Request(entry);
    request_ids.insert(*request.FindString("requestid"));
    EXPECT_EQ(*request.FindString("sessionid"), context_->session_id);
    const base::Value::List* checks = entry.FindList("checks");
    EXPECT_TRUE(checks && checks->empty());
  }
  // Three different ids show that each attempt built a new request, while the session id stayed
  // that of the context.
  EXPECT_EQ(request_ids.size(), 3u);
  // The failures of the first two URLs are not stored. This answer carries a day number, and such
  // an answer does not clear a stored error, so one saved on the way would still be here.
  EXPECT_EQ(LastCheckError(), CategorizedError());
}

// The same 503 that falls through to the next URL elsewhere ends the check here, because it comes
// with a retry delay. The one logged request shows that the second URL was left alone.
TEST_F(UpdateCheckerTest, RetryAfterStopsTheFallback) {
  SetUrls({Https("status=503&retry_after=60"), Https("")});
  MakeContext({MakeCrxComponent("app1")});
  const CheckResult result = Check();
  EXPECT_EQ(result.category, ErrorCategory::kUpdateCheck);
  EXPECT_EQ(result.error, 503);
  EXPECT_EQ(result.retry_after, 60);
  EXPECT_FALSE(result.results);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(LastCheckError(),
            (CategorizedError{ErrorCategory::kUpdateCheck, 503, 0}));
}

// Signing is on and not optional, so an answer whose proof has a bad signature counts as a failed
// check: no results, and -10000 both in the callback and on disk.
TEST_F(UpdateCheckerTest, AnUntrustedProofFailsTheCheckAndIsStored) {
  config_->SetEnabledCupSigning(true);
  config_->SetCupOptional(false);
  SetUrls({Https("proof=bad-signature")});
  MakeContext({MakeCrxComponent("app1")});
  const CheckResult result = Check();
  EXPECT_EQ(result.category, ErrorCategory::kUpdateCheck);
  EXPECT_EQ(result.error, -10000);
  EXPECT_FALSE(result.results);
  EXPECT_EQ(LastCheckError(),
            (CategorizedError{ErrorCategory::kUpdateCheck, -10000, 0}));
}

TEST_F(UpdateCheckerTest, ASignedCheckWithAValidProofSucceeds) {
  config_->SetEnabledCupSigning(true);
  config_->SetCupOptional(false);
  SetUrls({Https("")});
  MakeContext({MakeCrxComponent("app1")});
  const CheckResult result = Check();
  EXPECT_EQ(result.error, 0);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  // Success alone would also be seen with signing off; the key in the query shows that this
  // request really was signed.
  EXPECT_NE(entries[0].FindDict("query")->FindString("cup2key"), nullptr);
}

// Unlike a 500, an answer that arrives but cannot be parsed ends the check, so the log holds one
// request although a second URL was configured.
TEST_F(UpdateCheckerTest, AnUnparsableAnswerTriesNoFurtherUrl) {
  SetUrls({Https("answer=garbage&retry_after=0"), Https("")});
  MakeContext({MakeCrxComponent("app1")});
  const CheckResult result = Check();
  EXPECT_EQ(result.category, ErrorCategory::kUpdateCheck);
  EXPECT_EQ(result.error, static_cast<int>(ProtocolError::PARSE_FAILED));
  EXPECT_EQ(result.retry_after, 0);
  EXPECT_EQ(Log().size(), 1u);
  // The number has to equal PARSE_FAILED above, so renumbering the enum fails here. That matters
  // because the code is written to disk and outlives the program.
  EXPECT_EQ(LastCheckError(),
            (CategorizedError{ErrorCategory::kUpdateCheck, -10003, 0}));
}

// Nothing to send: no URL, no application, or none that may go over the
// first URL. No request leaves, and the answer says so.
TEST_F(UpdateCheckerTest, NothingToSendFailsWithMissingUrls) {
  CrxComponent secure_only = MakeCrxComponent("secure");
  secure_only.requires_network_encryption = true;
  struct Case {
    const char* name;
    bool with_url;
    bool plain_http;
    std::vector<CrxComponent> apps;
  };
  // Each row takes away one thing a request needs: the URL, the applications, or an application
  // allowed over plain HTTP. All three have to end in the same error.
  const std::vector<Case> cases = {
      {"no url", false, false, {MakeCrxComponent("app1")}},
      {"no application", true, false, {}},
      {"only one that needs encryption", true, true, {secure_only}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.with_url) {
      SetUrls({c.plain_http ? Http("") : Https("")});
    } else {
      SetUrls({});
    }
    MakeContext(c.apps.empty()
                    ? std::vector<CrxComponent>{MakeCrxComponent("unchecked")}
                    : c.apps);
    // The context still holds "unchecked"; only the list of ids to check is emptied. Check then
    // uses an empty first id.
    if (c.apps.empty()) {
      context_->components_to_check_for_updates.clear();
    }
    const CheckResult result = Check();
    EXPECT_EQ(result.category, ErrorCategory::kUpdateCheck);
    EXPECT_EQ(result.error, static_cast<int>(ProtocolError::MISSING_URLS));
    EXPECT_EQ(result.retry_after, 0);
    EXPECT_EQ(LastCheckError(),
              (CategorizedError{ErrorCategory::kUpdateCheck, -10002, 0}));
  }
  // The server is shared by all the rows, so one look after the loop covers the three of them.
  EXPECT_TRUE(Log().empty());
}

// Over plain HTTP only the application that does not need encryption goes
// out, in the body and in the header; the day number of the answer is
// still stored for both, before the callback runs.
TEST_F(UpdateCheckerTest, PlainHttpLeavesOutWhatNeedsEncryption) {
  CrxComponent secure_only = MakeCrxComponent("secure");
  secure_only.requires_network_encryption = true;
  CrxComponent plain = MakeCrxComponent("plain");
  plain.requires_network_encryption = false;
  SetUrls({Http("headers=1")});
  // "secure" has to stay first, because Check reads the stored day of the first id only, and it is
  // the application left out of the request whose day is in question.
  MakeContext({secure_only, plain});
  const CheckResult result = Check();
  ASSERT_EQ(result.error, 0);
  // "secure" is the first id: its roll-call day was stored in time.
  EXPECT_EQ(result.date_last_roll_call, 6000);
  EXPECT_EQ(persisted_data_->GetDateLastRollCall("plain"), 6000);

  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Header(entries[0], "X-Zemb-Update-AppId"), "plain");
  const base::Value::Dict request = Request(entries[0]);
  EXPECT_TRUE(RequestApp(request, "plain"));
  EXPECT_FALSE(RequestApp(request, "secure"));
}

// What each application carries, from its description, the cache, the
// activity and the persisted data.
TEST_F(UpdateCheckerTest, EachApplicationIsAssembledFromItsSources) {
  // A cached package of "active"; the cache removes the directory it came
  // from.
  const base::FilePath download = temp_.GetPath().Append(L"download");
  // A directory of its own for the package: put straight into temp_, the cache's clean-up would
  // take the preferences with it.
  ASSERT_TRUE(base::CreateDirectory(download));
  const base::FilePath package = download.Append(L"package.crx3");
  const std::string content = "package";
  ASSERT_TRUE(base::WriteFile(
      package, std::span(reinterpret_cast<const uint8_t*>(content.data()),
                         content.size())));
  {
    base::RunLoop run_loop;
    // The check reads the cache to fill "cached_items", so it may start only once this Put has
    // finished; the loop waits for that.
    config_->GetCrxCache()->Put(
        package, "active", kHash,
        base::BindOnce(
            [](base::RepeatingClosure quit, const CrxCacheResult& result) {
              EXPECT_TRUE(result.ok());
              quit.Run();
            },
            run_loop.MakeQuitCallback()));
    run_loop.Run();
  }
  activity_.active = {"active"};
  // Both applications get an install id and a last-active day, and only "active" has its activity
  // bit set. What "inactive" lacks in the request is therefore due to the bit and not to missing
  // data.
  persisted_data_->SetInstallId("active", "{iid-active}");
  persisted_data_->SetInstallId("inactive", "{iid-inactive}");
  persisted_data_->SetDateLastActive("active", 5990);
  persisted_data_->SetDateLastActive("inactive", 5990);
  persisted_data_->SetCohort("active", "1:2:");
  // The fallback language: "active" has its own, "de", and keeps it, while "inactive" has none set
  // here and is sent as "fr".
  config_->SetLang("fr");

  CrxComponent active = MakeCrxComponent("active", "2.0");
  active.lang = "de";
  active.install_data_index = "verbose";
  active.install_source = "policy";
  active.updates_enabled = false;
  CrxComponent inactive = MakeCrxComponent("inactive");
  // A second way to "updatedisabled": "active" is switched off by its own description, "inactive"
  // by refusing metered connections while the config reports one.
  inactive.allow_updates_on_metered_connection = false;
  config_->SetConnectionMetered(true);
  SetUrls({Https("")});
  MakeContext({active, inactive}, /*is_foreground=*/true);
  const CheckResult result = Check({{"_zel_deviceid", "AB"}});
  ASSERT_EQ(result.error, 0);

  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Header(entries[0], "X-Zemb-Update-Interactivity"), "fg");
  const base::Value::Dict request = Request(entries[0]);
  EXPECT_EQ(*request.FindString("_zel_deviceid"), "AB");
  EXPECT_EQ(*request.FindString("sessionid"), context_->session_id);
  const base::Value::Dict* a = RequestApp(request, "active");
  const base::Value::Dict* b = RequestApp(request, "inactive");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->FindString("iid"), "{iid-active}");
  EXPECT_EQ(b->FindString("iid"), nullptr);
  EXPECT_EQ(a->FindDict("ping")->FindInt("ad"), 5990);
  EXPECT_FALSE(b->FindDict("ping")->contains("ad"));
  EXPECT_FALSE(b->FindDict("ping")->contains("a"));
  EXPECT_EQ(*a->FindString("lang"), "de");
  EXPECT_EQ(*b->FindString("lang"), "fr");
  EXPECT_EQ(*a->FindString("installsource"), "policy");
  // No source was set on "inactive", so a foreground check fills in "ondemand"; a source from the
  // description, such as "policy", wins over it.
  EXPECT_EQ(*b->FindString("installsource"), "ondemand");
  EXPECT_EQ(*a->FindString("cohort"), "1:2:");
  const base::Value::List* cached = a->FindList("cached_items");
  ASSERT_TRUE(cached);
  ASSERT_EQ(cached->size(), 1u);
  EXPECT_EQ(*(*cached)[0].GetDict().FindString("sha256"), kHash);
  EXPECT_FALSE(b->contains("cached_items"));
  const base::Value::List* data = a->FindList("data");
  ASSERT_TRUE(data);
  ASSERT_EQ(data->size(), 1u);
  EXPECT_EQ(*(*data)[0].GetDict().FindString("name"), "install");
  EXPECT_EQ(*(*data)[0].GetDict().FindString("index"), "verbose");
  // Disabled by its description, and by the metered connection.
  for (const base::Value::Dict* app : {a, b}) {
    const base::Value* disabled =
        app->FindDict("updatecheck")->Find("updatedisabled");
    EXPECT_EQ(base::Value::GetIfBool(disabled), true);
  }
}

// The counterpart of the foreground case: with no source in the description, the key is left out
// altogether instead of being sent as "ondemand".
TEST_F(UpdateCheckerTest, ABackgroundCheckSendsNoInstallSource) {
  SetUrls({Https("headers=1")});
  MakeContext({MakeCrxComponent("app1")}, /*is_foreground=*/false);
  ASSERT_EQ(Check().error, 0);
  const std::vector<base::Value::Dict> entries = Log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Header(entries[0], "X-Zemb-Update-Interactivity"), "bg");
  // The request must outlive the pointer into it.
  const base::Value::Dict request = Request(entries[0]);
  const base::Value::Dict* app = RequestApp(request, "app1");
  ASSERT_TRUE(app);
  EXPECT_FALSE(app->contains("installsource"));
}

// A cohort sent as the empty string overwrites the stored one; one not
// sent leaves it. Checked in the preference file.
TEST_F(UpdateCheckerTest, CohortsOfTheAnswerAreStored) {
  persisted_data_->SetCohort("app1", "old-cohort");
  persisted_data_->SetCohortName("app1", "old-name");
  persisted_data_->SetCohortHint("app1", "old-hint");
  // Three cases in one answer: the cohort is sent empty and becomes "", the name is sent and
  // becomes "beta", and the hint is not sent and stays "old-hint". The component is "App1" while
  // the data sits under "app1", so the answer also has to reach that entry despite the capital.
  SetUrls({Https("cohort=&cohortname=beta")});
  MakeContext({MakeCrxComponent("App1")});
  ASSERT_EQ(Check().error, 0);

  const base::Value::Dict prefs = prefs_->OnDisk();
  const base::Value::Dict* app =
      prefs.FindByDottedPath("updateclientdata.apps.app1")
          ? prefs.FindByDottedPath("updateclientdata.apps.app1")->GetIfDict()
          : nullptr;
  ASSERT_TRUE(app) << prefs.DebugString();
  EXPECT_EQ(*app->FindString("cohort"), "");
  EXPECT_EQ(*app->FindString("cohortname"), "beta");
  EXPECT_EQ(*app->FindString("cohorthint"), "old-hint");
}

// Without a day number the stored error is cleared; with one it is left.
TEST_F(UpdateCheckerTest, TheLastErrorIsClearedOnlyWithoutADayNumber) {
  persisted_data_->SetLastUpdateCheckError(
      {ErrorCategory::kUpdateCheck, 503, 0});
  SetUrls({Https("")});
  MakeContext({MakeCrxComponent("app1")});
  CheckResult result = Check();
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(result.results->daystart_elapsed_days, 6000);
  EXPECT_EQ(LastCheckError(),
            (CategorizedError{ErrorCategory::kUpdateCheck, 503, 0}));

  // "daystart=0" makes the server leave the day out; it does not mean day 0. The parsed value is
  // then -1.
  SetUrls({Https("daystart=0")});
  // A new id is needed, since the first check already stored day 6000 for "app1". "app2" has no
  // stored day, and so reads as -2.
  MakeContext({MakeCrxComponent("app2")});
  result = Check();
  ASSERT_EQ(result.error, 0);
  EXPECT_EQ(result.results->daystart_elapsed_days, -1);
  EXPECT_EQ(result.date_last_roll_call, -2);
  EXPECT_EQ(LastCheckError(), CategorizedError());
}

// A checker destroyed before the cache answers, or while its request is in
// flight, never answers; the request is dropped.
TEST_F(UpdateCheckerTest, DestroyedCheckerNeverAnswers) {
  // The reference given to the config takes ownership; the raw pointer is kept only to read the
  // counters.
  auto* hanging = new HangingFactory();
  config_->SetNetworkFetcherFactory(
      base::SharedRef<updater::NetworkFetcherFactory>(hanging));
  SetUrls({Https("")});
  for (const bool wait_for_request : {false, true}) {
    SCOPED_TRACE(wait_for_request ? "in flight" : "before the cache answers");
    MakeContext({MakeCrxComponent("app1")});
    int calls = 0;
    checker_ = UpdateChecker::Create(config_);
    checker_->CheckForUpdates(
        context_, {},
        base::BindOnce([](int* calls, std::optional<ProtocolResults>,
                          ErrorCategory, int, int) { ++*calls; },
                       &calls));
    if (wait_for_request) {
      // `created` is not reset between the two turns, so the loop below waits for it to rise and
      // not for a fixed value. Reading it after CheckForUpdates works because the request is sent
      // only once the cache has answered.
      const int created = hanging->created;
      while (hanging->created == created) {
        // A RunLoop can run only once, hence a new one for each wait of 5 ms.
        base::RunLoop run_loop;
        base::CurrentSequencedTaskRunner()->PostDelayedTask(
            FROM_HERE, run_loop.MakeQuitCallback(), base::Milliseconds(5));
        run_loop.Run();
      }
      EXPECT_EQ(hanging->alive, 1);
    }
    checker_.reset();
    // Gives a late cache answer the chance to reach the destroyed checker; neither a callback nor
    // a new fetcher may come of it.
    RunUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(hanging->alive, 0);
  }
}

using UpdateCheckerDeathTest = UpdateCheckerTest;

TEST_F(UpdateCheckerDeathTest, MixedForegroundFlagsAreAProgrammingError) {
  SetUrls({Https("")});
  MakeContext({MakeCrxComponent("app1")}, /*is_foreground=*/false);
  // Built as a foreground context only to obtain a component that belongs to one. Moved into the
  // background context, "app2" makes the two applications of one check disagree. The variable
  // stays in scope so that the component's original context is still alive during the check.
  auto foreground = base::MakeSharedRef<UpdateContext>(
      config_, /*is_foreground=*/true, false, std::vector<std::string>{"app2"},
      ItemChangedCallback(), UpdateClientCallback(), persisted_data_, true,
      AvailableSpaceCallback(), components_log_.MakeFactory());
  // A component of another context joins this one.
  context_->components.emplace("app2",
                               std::move(foreground->components.at("app2")));
  context_->components_to_check_for_updates.push_back("app2");
  // The statement runs in a child process, so the checker is created inside it and the parent's
  // checker_ stays empty. If the check did not fire, the callback would quit the loop and the test
  // would fail without waiting out the 60 seconds.
  EXPECT_DEATH(
      {
        checker_ = UpdateChecker::Create(config_);
        base::RunLoop run_loop;
        checker_->CheckForUpdates(
            context_, {},
            base::BindOnce(
                [](base::RepeatingClosure quit, std::optional<ProtocolResults>,
                   ErrorCategory, int, int) { quit.Run(); },
                run_loop.MakeQuitCallback()));
        // The check comes once the cache has answered from its sequence.
        EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
      },
      "Check failed: .*every application of one check is in the foreground, "
      "or none is");
}

}  // namespace
}  // namespace update_client
