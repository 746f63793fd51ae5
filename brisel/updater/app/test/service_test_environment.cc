/*
 * Builds and takes down what an update-service test runs over: preferences in a temporary
 * directory, a configurator that unpacks in process, a local server and, on request, a redirected
 * registry. The constructor deals with the registry alone, so SetUp has to follow: it opens the
 * preferences, starts the server and then builds the configurator that joins the two. Tests drive
 * the work with RunUntil and RunUntilIdle and read what was sent through PingEvents. Teardown
 * waits for outstanding work, releases the configurator and the preferences, whose destructor
 * waits for their last write, and then deletes the registry keys of the collected application ids.
 */
#include "brisel/updater/app/test/service_test_environment.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/run_loop_util.h"
#include "base/time/time.h"
#include "base/win/registry.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/test/event_history_test_util.h"
#include "brisel/updater/util/app_registry.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater::test {

namespace {

// The registrations the updater's local preferences hold, in a file of the
// test's own.
class TestPrefs : public LocalPrefs {
 public:
  explicit TestPrefs(std::unique_ptr<prefs::PrefService> pref_service)
      : pref_service_(std::move(pref_service)) {}

  prefs::PrefService* GetPrefService() const override {
    return pref_service_.get();
  }
  // The setter drops its value, so this answers false whatever was set before.
  bool GetQualified() const override { return false; }
  void SetQualified(bool) override {}

 private:
  // The end of the last write: marked when the file's sequence runs the
  // mark, or when the mark is dropped unrun because the pool has ended (and
  // the write with it). Counted, so a mark that comes after the wait gave up
  // finds it alive.
  struct WriteEnd : base::ThreadSafeRefCounted<WriteEnd> {
    // Signalled by EndMark's destructor, so it tells that the write is over, not that it
    // succeeded.
    base::WaitableEvent event;
    // Stored before the mark is destroyed and signals, so a waiter woken by the event reads the
    // final value.
    std::atomic<bool> written{false};

   private:
    friend class base::ThreadSafeRefCounted<WriteEnd>;
    ~WriteEnd() = default;
  };
  struct EndMark {
    explicit EndMark(base::SharedRef<WriteEnd> end) : end(std::move(end)) {}
    ~EndMark() { end->event.Signal(); }
    base::SharedRef<WriteEnd> end;
  };

  // Blocks the thread that drops the last reference, for 60 seconds at most.
  ~TestPrefs() override {
    constexpr base::TimeDelta kLimit = base::Seconds(60);
    auto end = base::MakeSharedRef<WriteEnd>();
    // The mark travels in the second callback. This thread is blocked in the wait below, so a
    // callback that had to come back to it could not signal the end.
    pref_service_->CommitPendingWrite(
        base::OnceClosure(),
        base::BindOnce(
            [](std::unique_ptr<EndMark> mark) { mark->end->written = true; },
            std::make_unique<EndMark>(end)));
    // The event is checked first: after a timeout a false `written` would mean still pending, not
    // dropped.
    if (!end->event.TimedWait(kLimit, FROM_HERE)) {
      ADD_FAILURE() << "The test preferences' last write had not ended after "
                    << kLimit.InSeconds() << " s";
    } else if (!end->written) {
      ADD_FAILURE() << "The test preferences outlived the thread pool: their "
                       "last write was dropped";
    }
  }

  // Destroyed after the destructor's body, so the service is alive during the whole wait.
  std::unique_ptr<prefs::PrefService> pref_service_;
};

// The configurator takes its unzipper from its builder (the server hands it
// worker children of the installed updater); these tests unpack in process.
class UnpackingConfigurator : public Configurator {
 public:
  using Configurator::Configurator;

  base::SharedRef<update_client::UnzipperFactory> GetUnzipperFactory()
      override {
    return base::MakeSharedRef<update_client::test::InProcessUnzipperFactory>();
  }

 private:
  ~UnpackingConfigurator() override = default;
};

}  // namespace

// The registrations go in before the service is built over the registry, because preferences are
// looked up by registered name. Null is handed on to the caller, and SetUp turns it into a fatal
// failure.
base::SharedRef<UpdaterPrefs> CreateTestPrefs(const base::FilePath& directory) {
  auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
  update_client::RegisterUpdateClientPrefs(registry.get());
  PersistedData::RegisterPrefs(registry.get());
  RegisterMakerPrefs(registry.get());
  // The configurator reads its feature flags from these prefs.
  ferrow::RegisterFeatureFlagPrefs(registry.get());
  std::unique_ptr<prefs::PrefService> pref_service =
      CreateUpdaterPrefService(directory, registry, base::Seconds(5));
  if (!pref_service) {
    return nullptr;
  }
  return base::MakeSharedRef<TestPrefs>(std::move(pref_service));
}

base::SharedRef<Configurator> CreateTestConfigurator(
    base::SharedRef<UpdaterPrefs> prefs,
    ExternalConstantsOverrides overrides,
    UpdaterScope scope) {
  // The test is for presence: an unset delay becomes zero, and a delay the caller chose is kept.
  if (!overrides.initial_delay) {
    overrides.initial_delay = base::TimeDelta();
  }
  return base::MakeSharedRef<UnpackingConfigurator>(
      std::move(prefs), CreateTestExternalConstants(std::move(overrides)),
      scope);
}

ServiceTestEnvironment::ServiceTestEnvironment(bool redirect_registry) {
  if (!redirect_registry) {
    return;
  }
  // The machine's trusted roots live under HKLM; the redirected root would
  // hide the test server's CA from WinHTTP, so it gets a copy of them.
  constexpr wchar_t kRootCertificates[] =
      L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT";
  // Opened before the redirection, so the handle stays on the real key; after registry_.emplace()
  // the same path leads to the test's own root.
  HKEY real_roots = nullptr;
  const bool have_roots =
      ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRootCertificates, 0, KEY_READ,
                      &real_roots) == ERROR_SUCCESS;
  registry_.emplace();
  if (have_roots) {
    HKEY copy = nullptr;
    EXPECT_EQ(
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRootCertificates, 0, nullptr, 0,
                          KEY_ALL_ACCESS, nullptr, &copy, nullptr),
        ERROR_SUCCESS);
    // Any process of the prefix that opens the root store first brings the
    // key in line with the host's roots, so a certificate can go while the
    // copy walks the key: the copy starts again on a cleared key.
    LSTATUS copied = ERROR_SUCCESS;
    // At most five tries with 100 ms before each but the first, so 400 ms of sleep in all. A
    // result other than ERROR_FILE_NOT_FOUND ends the loop at once, and the check below it reports
    // the last result.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Clearing first keeps entries of the broken-off copy from staying when their source has
      // gone.
      if (attempt > 0) {
        ::RegDeleteTreeW(copy, nullptr);
        ::Sleep(100);
      }
      copied = ::RegCopyTreeW(real_roots, nullptr, copy);
      if (copied != ERROR_FILE_NOT_FOUND) {
        break;
      }
    }
    EXPECT_EQ(copied, ERROR_SUCCESS)
        << "copying the machine's trusted roots into the redirected registry";
    ::RegCloseKey(copy);
    ::RegCloseKey(real_roots);
  }
}

ServiceTestEnvironment::~ServiceTestEnvironment() {
  // Pings and history writes of the test end before the files go.
  WaitForBlockingTasks();
  // The configurator holds the preferences too, so it is released before them. When no one else
  // holds them, dropping prefs_ runs ~TestPrefs and its wait for the write.
  config_ = nullptr;
  prefs_ = nullptr;
  // This second wait is for work that the two releases put on the pool.
  WaitForBlockingTasks();
  // Each id costs 3 keys x 2 views x 2 roots = 12 deletions; their results are ignored, as a test
  // need not have created all of those keys. registry_ is still in place here, so with redirection
  // on they act on the test's own roots.
  for (const std::string& app_id : app_ids_) {
    for (const std::wstring& key :
         {GetAppClientsKey(app_id), GetAppClientStateKey(app_id),
          GetAppClientStateMediumKey(app_id)}) {
      for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
          base::win::DeleteKeyTree(root, key.c_str(), view);
        }
      }
    }
  }
}

std::string ServiceTestEnvironment::NewAppId() {
  char id[40];
  // The text is 38 characters, 39 with the terminator, so it fits the buffer. The second factor is
  // 2^48 - 1, the largest value twelve hex digits hold; draws of 0.5 give 7fff and 7fffffffffff.
  std::snprintf(id, sizeof(id), "{0d6e2b1c-%04x-4000-8000-%012llx}",
                static_cast<unsigned>(base::RandomDouble() * 0xffff),
                static_cast<unsigned long long>(base::RandomDouble() *
                                                281474976710655.0));
  app_ids_.push_back(id);
  return id;
}

// For ids a test picks itself. Adding one twice is harmless: the second round of deletions finds
// nothing.
void ServiceTestEnvironment::DeleteAppKeysAtEnd(const std::string& app_id) {
  app_ids_.push_back(app_id);
}

void ServiceTestEnvironment::SetUp(UpdaterScope scope,
                                   ExternalConstantsOverrides overrides) {
  ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
  prefs_ = CreateTestPrefs(temp_dir_.GetPath());
  ASSERT_TRUE(prefs_);

  ASSERT_NO_FATAL_FAILURE(server_.Start());
  // The scope is stored and the server started before MakeConfigurator, which reads both.
  scope_ = scope;
  config_ = MakeConfigurator(std::move(overrides));
}

base::SharedRef<Configurator> ServiceTestEnvironment::MakeConfigurator(
    ExternalConstantsOverrides overrides) const {
  // A list given by the caller is kept, even an empty one.
  if (!overrides.update_urls) {
    overrides.update_urls = std::vector<url::Url>{url::Url(server_.Https(""))};
  }
  return CreateTestConfigurator(prefs_, std::move(overrides), scope_);
}

// Needs a completed SetUp, as config_ is null before it. The plain reference must not be kept past
// the configurator.
PersistedData& ServiceTestEnvironment::persisted_data() const {
  return *config_->GetUpdaterPersistedData();
}

prefs::PrefService* ServiceTestEnvironment::pref_service() const {
  return prefs_->GetPrefService();
}

// The name must match the one CreateUpdaterPrefService gives its file in this directory.
base::FilePath ServiceTestEnvironment::prefs_file() const {
  return temp_dir_.GetPath().Append(L"prefs.json");
}

std::vector<PingEvent> ServiceTestEnvironment::PingEvents() const {
  std::vector<PingEvent> events;
  for (const base::Value::Dict& entry : server_.Log()) {
    const std::string* body = entry.FindString("body");
    // Each lookup turns a missing piece into null, so a missing body, bad JSON, no "request" and
    // no "apps" all end in the one check below. That failure is not fatal, and the remaining log
    // entries are still read.
    std::optional<base::Value::Dict> parsed =
        body ? base::JsonReader::ReadDict(*body, 0, 200) : std::nullopt;
    const base::Value::Dict* request =
        parsed ? parsed->FindDict("request") : nullptr;
    const base::Value::List* apps =
        request ? request->FindList("apps") : nullptr;
    if (!apps) {
      ADD_FAILURE() << "A logged request without applications";
      continue;
    }
    for (const base::Value& app : *apps) {
      const base::Value::Dict& app_dict = app.GetDict();
      const base::Value::List* app_events = app_dict.FindList("events");
      // Not a failure: a request may name an application without reporting events for it.
      if (!app_events) {
        continue;
      }
      for (const base::Value& event : *app_events) {
        const std::string* app_id = app_dict.FindString("appid");
        const std::string* version = app_dict.FindString("version");
        // An application with two events yields two entries with the same id and version. The
        // event is cloned because base::Value::Dict has no implicit copy.
        events.push_back({app_id ? *app_id : "", version ? *version : "",
                          event.GetDict().Clone()});
      }
    }
  }
  return events;
}

bool ServiceTestEnvironment::RunUntil(const std::function<bool()>& done) {
  return base::test::RunUntil(done, base::Seconds(60));
}

namespace {

// Runs the current sequence's ready tasks; fails the test when it is still
// not idle after 60 seconds.
void RunMainSequenceUntilIdle() {
  constexpr base::TimeDelta kLimit = base::Seconds(60);
  // Counted because the delayed task stays queued when the loop goes idle first; if it runs later,
  // it writes to a live object and not to a stack frame that has gone.
  struct Limit : base::ThreadSafeRefCounted<Limit> {
    bool reached = false;

   private:
    friend class base::ThreadSafeRefCounted<Limit>;
    ~Limit() = default;
  };
  auto limit = base::MakeSharedRef<Limit>();
  base::RunLoop run_loop;
  base::CurrentSingleThreadTaskRunner()->PostDelayedTask(
      FROM_HERE,
      base::BindOnce(
          [](base::SharedRef<Limit> limit, base::RepeatingClosure quit) {
            limit->reached = true;
            quit.Run();
          },
          limit, run_loop.MakeQuitCallback()),
      kLimit);
  // Asked for before Run, so the loop ends at its first idle moment. The limit task does not count
  // as ready until its delay is over, so it does not hold the loop up.
  run_loop.QuitWhenIdle();
  run_loop.Run();
  if (limit->reached) {
    ADD_FAILURE() << "The main sequence still had ready tasks after "
                  << kLimit.InSeconds() << " s";
  }
}

}  // namespace

void ServiceTestEnvironment::RunUntilIdle() {
  // The order is main, pool, main, pool, main: a main task's pool work and its reply are followed
  // for two round trips. Work that a third trip would need may still be pending on return.
  for (int i = 0; i < 2; ++i) {
    RunMainSequenceUntilIdle();
    WaitForBlockingTasks();
  }
  RunMainSequenceUntilIdle();
}

}  // namespace updater::test
