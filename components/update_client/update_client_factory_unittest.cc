/*
 * Drives a factory-made update client end to end against a local update server and checks what it
 * sends, reports and stores. The fixture's SetUp joins server, configuration, prefs and client.
 * Each test then sets the check URL with controls that shape the server's answer, runs an update
 * through a run loop, and reads the evidence back from several places: the operation log, the
 * recorded states, the server's logs and the prefs on disk. TestOperationFactory replaces the
 * pipeline steps in all tests but the last, which makes a second client with the real operations.
 * Checks and pings are logged under separate tokens, so they can be counted apart.
 */
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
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
#include "base/strings/string_number_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/net/network.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_downloader_factory.h"
#include "components/update_client/pipeline.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/test/copy_installer.h"
#include "components/update_client/test/in_process_unzipper.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/test/update_server_exchange.h"
#include "components/update_client/update_client.h"
#include "components/winhttp/test/run_loop_util.h"
#include "components/winhttp/test/test_server.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace update_client {
namespace {

constexpr int64_t kPackageSize = 1000;
constexpr char kPackageHash[] =
    "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// What the operations were given.
struct OperationLog {
  std::vector<std::string> download_urls;
  std::vector<int64_t> download_sizes;
  // The sha256_in of the operation handed to the install step, which shows that the value survived
  // the way from the server's answer.
  std::vector<std::string> install_hashes;
  // The size of the file the install step was handed; -1 when none.
  std::vector<int64_t> installed_sizes;
  // Counted when the step runs.
  int space_checks = 0;
  // Counted when the factory is asked for a step no answer here should name, even if that step
  // then never runs.
  int others = 0;
};

// Operations that stand in for the real ones: the space check passes, the
// download fetches the answer's first URL into a file with the real network
// fetcher and records its event, and the install step takes the file. Each
// completes from a posted task, as every operation must.
class TestOperationFactory : public OperationFactory {
 public:
  // The log stays owned by the caller and has to outlive each operation made here, because the
  // operations keep the bare pointer and write to it when they run.
  TestOperationFactory(base::FilePath dir, OperationLog* log)
      : dir_(std::move(dir)), log_(log) {}

  Operation MakeSpaceCheck(const ProtocolPipeline&,
                           const PipelineContext&) override {
    // The log pointer is bound first. The pipeline supplies the path and callback when the step's
    // turn comes, and the path is handed on untouched as the result.
    return base::BindOnce(
        [](OperationLog* log, const base::FilePath& path,
           OperationCallback callback) {
          ++log->space_checks;
          Post(std::move(callback), OperationResult(path));
          // An operation returns the closure that cancels it. The completion is already posted
          // here, so there is nothing left to cancel and the closure does nothing.
          return base::OnceClosure(base::BindOnce([] {}));
        },
        log_);
  }

  Operation MakeDownload(const ProtocolOperation& operation,
                         const PipelineContext& context) override {
    // Operation and context are bound by copy, since the step runs after this method has returned
    // and its reference arguments may be gone. The incoming path is ignored: the target is a fixed
    // file in the test's directory.
    return base::BindOnce(
        [](OperationLog* log, base::FilePath file, ProtocolOperation operation,
           PipelineContext context, const base::FilePath&,
           OperationCallback callback) {
          // front() needs at least one URL in the operation. The offers in these tests supply it.
          log->download_urls.push_back(operation.urls.front().UrlSpec());
          log->download_sizes.push_back(operation.size);
          // Held by a shared pointer so that the completion callback below can keep the fetcher
          // alive. Without that reference it would be destroyed when this lambda returns, with the
          // download still under way.
          auto fetcher = std::shared_ptr<updater::NetworkFetcher>(
              context.config->GetNetworkFetcherFactory()->Create());
          return fetcher->DownloadToFile(
              operation.urls.front(), file, base::BindOnce([](int, int64_t) {}),
              base::BindRepeating([](int64_t) {}),
              base::BindOnce(
                  [](std::shared_ptr<updater::NetworkFetcher>,
                     base::FilePath file, EventCallback event_callback,
                     OperationCallback callback, int net_error, int64_t) {
                    // A net error of 0 passes the file on to the next step. Any other value
                    // becomes a download error that carries the net error as its code.
                    const OperationResult result =
                        net_error == 0
                            ? OperationResult(file)
                            : OperationResult(CategorizedError{
                                  ErrorCategory::kDownload, net_error, 0});
                    // The event is recorded before the completion is posted, so it is in place
                    // before the pipeline can move on. The first test relies on this when it
                    // expects the download event ahead of the completion event.
                    event_callback.Run(
                        MakeSimpleOperationEvent(result, kEventDownload));
                    Post(std::move(callback), result);
                  },
                  fetcher, file, context.event_callback, std::move(callback)));
        },
        log_, dir_.Append(L"download.crx3"), operation, context);
  }

  Operation MakeInstall(const ProtocolOperation& operation,
                        const std::optional<InstallParams>&,
                        const PipelineContext&) override {
    // Takes only the hash from the operation. The file to measure is whatever path the step before
    // it produced, so a correct size in the log also shows that the steps were chained.
    return base::BindOnce(
        [](OperationLog* log, std::string hash, const base::FilePath& path,
           OperationCallback callback) {
          log->install_hashes.push_back(hash);
          // Measured when the step runs, as the file does not exist yet when the operation is
          // made. A file that can't be queried is logged as -1 and the step still succeeds, which
          // leaves the judgement to the test's size check.
          std::optional<int64_t> size = base::QueryFileSize(path);
          log->installed_sizes.push_back(size.value_or(-1));
          Post(std::move(callback), OperationResult(path));
          return base::OnceClosure(base::BindOnce([] {}));
        },
        log_, operation.sha256_in);
  }

  Operation MakePuff(const ProtocolOperation&,
                     const PipelineContext&) override {
    return Unexpected();
  }
  Operation MakeZucc(const ProtocolOperation&,
                     const PipelineContext&) override {
    return Unexpected();
  }
  Operation MakeXz(const ProtocolOperation&, const PipelineContext&) override {
    return Unexpected();
  }
  Operation MakeRun(const ProtocolOperation&, const PipelineContext&) override {
    return Unexpected();
  }

 private:
  // Private because the factory is reference counted: the last reference destroys it, not a
  // caller.
  ~TestOperationFactory() override = default;

  // Keeps each completion off the caller's stack: the pipeline sees the result only after the
  // operation has returned its cancel closure.
  static void Post(OperationCallback callback, OperationResult result) {
    base::CurrentSequencedTaskRunner()->PostTask(
        FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
  }

  // The answers of these tests name no such step.
  Operation Unexpected() {
    // Counting here, not in the returned closure, makes the mere request visible. If the step does
    // run, it fails with a service error, so the update can't pass by accident.
    ++log_->others;
    return base::BindOnce([](const base::FilePath&,
                             OperationCallback callback) {
      Post(std::move(callback),
           OperationResult(CategorizedError{ErrorCategory::kService, 1, 0}));
      return base::OnceClosure(base::BindOnce([] {}));
    });
  }

  const base::FilePath dir_;
  OperationLog* const log_;
};

// Keeps the order of states without direct repeats: the reports checking, checking, can-update
// become two entries. A state that comes back after a different one is recorded again.
class StateRecorder : public UpdateClientObserver {
 public:
  void OnItemChanged(const CrxUpdateItem& item) override {
    // The empty test has to come first, since back() on an empty vector is undefined.
    if (states.empty() || states.back() != item.state) {
      states.push_back(item.state);
    }
  }
  std::vector<ComponentState> states;
};

// An update client made by the factory, with the real checker, component
// state machine, pipelines and ping manager, against the local update
// server; only the operations are stand-ins.
class UpdateClientFactoryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The checks carry the server's own token, the pings a second one.
    ASSERT_NO_FATAL_FAILURE(server_.Start());
    ping_token_ = winhttp::test::UniqueToken();
    ASSERT_TRUE(temp_.CreateUniqueTempDir());

    prefs_ =
        std::make_unique<PrefBackedPersistedData>(temp_.GetPath(), nullptr);
    config_ = base::MakeSharedRef<TestConfigurator>();
    // The configuration is given the prefs by reference, which is why TearDown destroys them last.
    test::ConfigureForLocalServer(*config_, *prefs_, temp_.GetPath());
    // Signing is on and not optional, so an answer without a valid proof fails the check. The
    // tests with proof=none and proof=bad-signature depend on this pair.
    config_->SetEnabledCupSigning(true);
    config_->SetCupOptional(false);
    // The separate token gives pings their own log. A test can then expect exactly one check and
    // exactly one ping without sorting requests by kind.
    config_->SetPingUrls(
        {url::Url(server_.server().HttpsUrl("/update?token=" + ping_token_))});

    client_ =
        UpdateClientFactory(config_, base::MakeSharedRef<TestOperationFactory>(
                                         temp_.GetPath(), &operations_));
    client_->AddObserver(&observer_);
  }

  // The order matters. Stop empties the queue, which the client's destructor checks. The first
  // idle run lets cancelled tasks finish, since their callbacks hold references to the client.
  // Only then is the fixture's reference dropped, and the second idle run handles whatever that
  // release posted. The prefs go last because the configuration was set up with them.
  void TearDown() override {
    client_->RemoveObserver(&observer_);
    client_->Stop();
    RunUntilIdle();
    client_ = nullptr;
    RunUntilIdle();
    prefs_.reset();
  }

  void SetCheckUrl(const std::string& controls) {
    config_->SetUpdateCheckUrls({url::Url(server_.Https(controls))});
  }

  // Builds an offer whose URL asks the server for exactly as many bytes as the offer claims, here
  // /bytes?n=1000 with a size of 1000. The first test compares both numbers with what the steps
  // received.
  std::string OfferControls() {
    return test::OfferControls(
        server_.server().HttpUrl("/bytes?n=" +
                                 base::NumberToString(kPackageSize)),
        kPackageSize, kPackageHash);
  }

  static CrxComponentsProvider Provide(const CrxComponent& crx) {
    return ProvideComponent(crx);
  }

  UpdateClientError Update(const std::string& id, bool is_foreground) {
    return Update(*client_, MakeCrxComponent(id), is_foreground);
  }

  // Turns the asynchronous update into a blocking call: it runs the loop until the callback stores
  // the error and quits, or until 60 seconds pass. It takes the client as an argument so that the
  // last test can use it with its own.
  static UpdateClientError Update(UpdateClient& client,
                                  const CrxComponent& crx,
                                  bool is_foreground) {
    std::optional<UpdateClientError> error;
    base::RunLoop run_loop;
    client.Update({crx.app_id}, Provide(crx), ItemChangedCallback(),
                  is_foreground,
                  base::BindOnce(
                      [](std::optional<UpdateClientError>* error,
                         base::RepeatingClosure quit, UpdateClientError e) {
                        *error = e;
                        quit.Run();
                      },
                      &error, run_loop.MakeQuitCallback()));
    // A timeout is recorded as a failure but doesn't end the test. The error is then still unset,
    // and the -1 returned below stands for that case.
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
    // Lets tasks that are still posted run before the caller reads logs and prefs, because the
    // callback may arrive ahead of them.
    RunUntilIdle();
    return error.value_or(static_cast<UpdateClientError>(-1));
  }

  // Returns the "request" object from a logged request's JSON body. The entry must have a "body"
  // string, since it is dereferenced unchecked. A body that doesn't parse, or has no "request",
  // fails the test and gives an empty dictionary, so later lookups find nothing instead of reading
  // through null.
  static base::Value::Dict Request(const base::Value::Dict& entry) {
    std::optional<base::Value::Dict> body =
        base::JsonReader::ReadDict(*entry.FindString("body"), 0, 200);
    EXPECT_TRUE(body);
    const base::Value::Dict* request =
        body ? body->FindDict("request") : nullptr;
    EXPECT_TRUE(request);
    return request ? request->Clone() : base::Value::Dict();
  }

  // Declared first among the members, so it is destroyed last: the client, configuration and
  // server below can still rely on it while they go away.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  test::LocalUpdateServer server_;
  std::string ping_token_;
  base::TempDirScope temp_;
  std::unique_ptr<PrefBackedPersistedData> prefs_;
  base::SharedRef<TestConfigurator> config_;
  OperationLog operations_;
  StateRecorder observer_;
  base::SharedRef<UpdateClient> client_;
};

TEST_F(UpdateClientFactoryTest, AnOfferedUpdateRunsItsPipelineAndIsPinged) {
  SetCheckUrl(OfferControls() + "&cohort=1:a:&cohortname=stable");
  ASSERT_EQ(Update("app1", /*is_foreground=*/false), UpdateClientError::kNone);

  // The operations got what the server's answer named.
  ASSERT_EQ(operations_.download_urls.size(), 1u);
  EXPECT_NE(operations_.download_urls[0].find("/bytes?n=1000"),
            std::string::npos);
  EXPECT_EQ(operations_.download_sizes[0], kPackageSize);
  ASSERT_EQ(operations_.install_hashes.size(), 1u);
  EXPECT_EQ(operations_.install_hashes[0], kPackageHash);
  // Compares the file on disk with the offered size, so the download must have written all 1000
  // bytes and the install step must have been given that same file.
  EXPECT_EQ(operations_.installed_sizes[0], kPackageSize);
  EXPECT_EQ(operations_.space_checks, 1);
  EXPECT_EQ(operations_.others, 0);

  // The whole list is compared, so an additional state between these three would fail the test.
  // Repeats of one state in a row would not, as the recorder drops them.
  EXPECT_EQ(observer_.states,
            (std::vector<ComponentState>{ComponentState::kChecking,
                                         ComponentState::kCanUpdate,
                                         ComponentState::kUpdated}));

  // One signed check, then one ping of the same session with the
  // download's event and the completion.
  const std::vector<base::Value::Dict> checks = server_.Log();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_TRUE(checks[0].FindDict("query")->FindString("cup2key"));
  const std::vector<base::Value::Dict> pings = test::ServerLog(ping_token_);
  ASSERT_EQ(pings.size(), 1u);
  const base::Value::Dict check = Request(checks[0]);
  const base::Value::Dict ping = Request(pings[0]);
  // The shared session id is what ties the ping to the check that led to it.
  EXPECT_EQ(*ping.FindString("sessionid"), *check.FindString("sessionid"));
  const base::Value::List* apps = ping.FindList("apps");
  ASSERT_TRUE(apps && apps->size() == 1u);
  const base::Value::List* events = (*apps)[0].GetDict().FindList("events");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].GetDict().FindInt("eventtype"), kEventDownload);
  EXPECT_EQ((*events)[0].GetDict().FindInt("eventresult"), 1);
  const base::Value::Dict& complete = (*events)[1].GetDict();
  EXPECT_EQ(complete.FindInt("eventtype"), 3);
  EXPECT_EQ(complete.FindInt("eventresult"), 1);
  EXPECT_EQ(*complete.FindString("previousversion"), "1.0");
  EXPECT_EQ(*complete.FindString("nextversion"), "2.0");

  // The new version, the cohorts and the day number are in the file.
  const base::Value::Dict prefs = prefs_->OnDisk();
  const base::Value* app = prefs.FindByDottedPath("updateclientdata.apps.app1");
  ASSERT_TRUE(app && app->is_dict()) << prefs.DebugString();
  // The same version the ping gave as nextversion must also be the one stored. The cohort values
  // are those set in the check URL at the top of the test.
  EXPECT_EQ(*app->GetDict().FindString("pv"), "2.0");
  EXPECT_EQ(*app->GetDict().FindString("cohort"), "1:a:");
  EXPECT_EQ(*app->GetDict().FindString("cohortname"), "stable");
  EXPECT_EQ(app->GetDict().FindInt("dlrc"), 6000);
}

TEST_F(UpdateClientFactoryTest, ACheckOnlyRequestStopsBeforeThePipeline) {
  SetCheckUrl(OfferControls());
  // Has its own loop because the Update helper calls the client's Update method, while this test
  // needs CheckForUpdate.
  std::optional<UpdateClientError> error;
  base::RunLoop run_loop;
  client_->CheckForUpdate(
      "app1", Provide(MakeCrxComponent("app1")), ItemChangedCallback(),
      /*is_foreground=*/true,
      base::BindOnce(
          [](std::optional<UpdateClientError>* error,
             base::RepeatingClosure quit, UpdateClientError e) {
            *error = e;
            quit.Run();
          },
          &error, run_loop.MakeQuitCallback()));
  ASSERT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(60)));
  // Finding an update without installing it counts as success. The empty logs below show that
  // neither download nor install ran.
  EXPECT_EQ(error, UpdateClientError::kNone);
  EXPECT_TRUE(operations_.download_urls.empty());
  EXPECT_TRUE(operations_.install_hashes.empty());
  EXPECT_EQ(server_.Log().size(), 1u);
}

// A server whose answer proves itself and says to come back later keeps
// the throttle time, and the next background update does not reach it.
TEST_F(UpdateClientFactoryTest,
       AProvenRetryAfterThrottlesTheNextBackgroundUpdate) {
  SetCheckUrl("retry_after=600");
  // The check itself succeeds even though the server asks for a pause. The pause shows only in the
  // second call, which ends with kRetryLater.
  EXPECT_EQ(Update("app1", /*is_foreground=*/false), UpdateClientError::kNone);
  EXPECT_EQ(Update("app1", /*is_foreground=*/false),
            UpdateClientError::kRetryLater);
  // Two updates but one logged request: the second was turned away on the client's side.
  EXPECT_EQ(server_.Log().size(), 1u);
  EXPECT_NE(prefs_->OnDisk().FindString("updateclientthrottleuntil"), nullptr);
  EXPECT_TRUE(operations_.download_urls.empty());
}

// A busy server's 503 carries no proof, so its pause is anyone's to send:
// it is kept for an hour at most, however long it asks for.
TEST_F(UpdateClientFactoryTest, AnUnprovenBusyAnswerThrottlesAnHourAtMost) {
  SetCheckUrl("status=503&retry_after=100000");
  // The two clock readings bracket the first update. The throttle time is computed at some moment
  // between them, so it must lie between before + 1 hour and after + 1 hour. The server asked for
  // 100000 seconds, nearly 28 hours, which would land far above the upper bound.
  const base::Time before = base::Time::Now();
  EXPECT_EQ(Update("app1", /*is_foreground=*/false),
            UpdateClientError::kUpdateCheckFailed);
  const base::Time after = base::Time::Now();
  EXPECT_EQ(Update("app1", /*is_foreground=*/false),
            UpdateClientError::kRetryLater);
  EXPECT_EQ(server_.Log().size(), 1u);
  const base::Value::Dict prefs = prefs_->OnDisk();
  const std::string* until = prefs.FindString("updateclientthrottleuntil");
  ASSERT_NE(until, nullptr);
  int64_t microseconds = 0;
  // The throttle time is stored as text that holds microseconds since the Windows epoch, so it is
  // parsed and rebuilt as a Time before it is compared.
  ASSERT_TRUE(base::StringToInt64(*until, &microseconds)) << *until;
  const base::Time throttle_until =
      base::Time::FromDeltaSinceWindowsEpoch(base::Microseconds(microseconds));
  // The lower bound shows that the pause is cut to an hour and not dropped or made shorter.
  EXPECT_GE(throttle_until, before + base::Hours(1));
  EXPECT_LE(throttle_until, after + base::Hours(1));
}

// The pause of any other answer without a proof that holds is not kept:
// it fails the check as its status or proof says, and the next background
// update asks the server again.
TEST_F(UpdateClientFactoryTest, AnUnprovenRetryAfterThrottlesNothing) {
  struct Case {
    const char* controls;
    int error;
  } cases[] = {
      {"status=500&retry_after=600", 500},
      {"proof=bad-signature&retry_after=600", -10000},
      {"proof=none&retry_after=600", -10000},
  };
  // All cases share one client and one prefs file. A throttle wrongly kept by one case would
  // therefore also make the first update of the next case return kRetryLater.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.controls);
    // A fresh token for each case starts a fresh log, so the count of 2 below covers this case
    // alone. It precedes SetCheckUrl, which builds the URL for the checks.
    server_.NewToken();
    SetCheckUrl(c.controls);
    EXPECT_EQ(Update("app1", /*is_foreground=*/false),
              UpdateClientError::kUpdateCheckFailed);
    EXPECT_EQ(Update("app1", /*is_foreground=*/false),
              UpdateClientError::kUpdateCheckFailed);
    // Both updates reached the server, which shows directly that the first answer's 600 seconds
    // were not honoured.
    EXPECT_EQ(server_.Log().size(), 2u);
    const base::Value::Dict prefs = prefs_->OnDisk();
    EXPECT_EQ(prefs.FindInt("updateclientlastupdatecheckerror"), c.error);
    EXPECT_EQ(prefs.FindInt("updateclientlastupdatecheckerrorcategory"), 5);
    EXPECT_EQ(prefs.FindString("updateclientthrottleuntil"), nullptr);
  }
}

base::FilePath Fixture(const std::string& name) {
  // The wide literal in front makes the whole concatenated literal wide, so CRX_TEST_DATA_DIR has
  // to expand to a string literal and not to a variable.
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

std::string ReadFixture(const std::string& name) {
  std::string bytes;
  // Failing to read is reported with the fixture's name but doesn't stop the test, so the caller
  // may go on with incomplete bytes.
  EXPECT_TRUE(base::ReadFileContents(Fixture(name), &bytes)) << name;
  return bytes;
}

// The whole road with the real operations: the client the one-argument
// factory makes checks, downloads a CRX3 package made by python3 from the
// test server, verifies it against the application's key, unpacks it,
// installs it and pings the result.
TEST_F(UpdateClientFactoryTest, TheRealOperationsInstallAVerifiedPackage) {
  // Comes before the client is made, because the one-argument factory has only the configuration
  // to take its operations from.
  test::UseRealOperations(*config_);
  base::SharedRef<UpdateClient> client = UpdateClientFactory(config_);

  test::ServedFiles files;
  ASSERT_NO_FATAL_FAILURE(files.Start());
  const std::string package = ReadFixture("rsa.crx3");
  const std::string url = files.Serve("app.crx3", package);
  // Size and hash are computed from the very bytes being served, so the offer stays right when the
  // fixture file is replaced.
  SetCheckUrl(test::OfferControls(
      url, static_cast<int64_t>(package.size()),
      base::HexEncodeLower(crypto::Sha256HashString(package))));

  const base::FilePath install_dir = temp_.GetPath().Append(L"install");
  CrxComponent crx = MakeCrxComponent("app1");
  // The expected key is identified by the SHA-256 of the public key file. It must belong to the
  // key that signed rsa.crx3, or verification rejects the package.
  const auto key_hash = crypto::Sha256HashString(ReadFixture("rsa.der"));
  crx.pk_hash.assign(key_hash.begin(), key_hash.end());
  crx.installer = base::MakeSharedRef<test::CopyInstaller>(install_dir);
  // The fixture carries no publisher proof.
  crx.crx_format_requirement = VerifierFormat::kCrx3;

  const UpdateClientError error = Update(*client, crx, /*is_foreground=*/false);
  // This client is separate from the fixture's, so TearDown won't stop it. It has to be stopped
  // and left to settle here, before its last reference goes at the end of the test.
  client->Stop();
  RunUntilIdle();
  EXPECT_EQ(error, UpdateClientError::kNone);

  std::string installed;
  EXPECT_TRUE(base::ReadFileContents(
      install_dir.Append(L"bin").Append(L"app.txt"), &installed));
  // This text is part of the fixture package and is unrelated to the version 2.0 that the ping
  // reports below.
  EXPECT_EQ(installed, "application 1.0\n");

  // The ping reports the download and the completed update.
  const std::vector<base::Value::Dict> pings = test::ServerLog(ping_token_);
  ASSERT_EQ(pings.size(), 1u);
  const base::Value::Dict ping = Request(pings[0]);
  const base::Value::List* apps = ping.FindList("apps");
  ASSERT_TRUE(apps && apps->size() == 1u);
  const base::Value::List* events = (*apps)[0].GetDict().FindList("events");
  ASSERT_TRUE(events);
  ASSERT_FALSE(events->empty());
  // Takes the last event and not a fixed index, because the real operations may record other
  // events before the completion.
  const base::Value::Dict& complete = events->back().GetDict();
  SCOPED_TRACE(ping.DebugString());
  EXPECT_EQ(complete.FindInt("eventtype"), 3);
  EXPECT_EQ(complete.FindInt("eventresult"), 1);
  const std::string* next_version = complete.FindString("nextversion");
  ASSERT_TRUE(next_version);
  EXPECT_EQ(*next_version, "2.0");
}

}  // namespace
}  // namespace update_client
