// The real update client against the local update service: checks signed
// with the request-signing key this build trusts, answers checked against
// it, CRX3 packages verified against the publisher key hashes this build is
// configured with, downloads over WinHTTP, and the zucchini and puffin
// appliers. The test harness starts the service and publishes the
// applications below (test/publish_test_apps.py) before this program runs.
#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/updater/out_of_process/test/installed_worker.h"
#include "brisel/updater/out_of_process/worker_factories.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_verifier.h"
#include "components/update_client/request_sender.h"
#include "components/update_client/test/copy_installer.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/pref_backed_persisted_data.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/update_client.h"
#include "components/winhttp/test/run_loop_util.h"
#include "gtest/gtest.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "url/url.h"

namespace update_client {
namespace {

// Published by test/publish_test_apps.py: versions 1.0 and 2.0 of each, 2.0
// with a patch from 1.0 of one kind; every version of the last also
// compressed by xz.
constexpr char kZucchiniApp[] = "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C01}";
constexpr char kPuffinApp[] = "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C02}";
constexpr char kXzApp[] = "{5B1C7A30-2E4D-4F8A-9C61-0E2D3A4B5C03}";

// The events of the update client's pings.
constexpr int kEventUpdateComplete = 3;
constexpr int kEventDownload = 14;
constexpr int kEventXz = 60;
constexpr int kEventZucc = 61;
constexpr int kEventPuff = 62;
constexpr int kEventCrx3 = 63;

base::FilePath StateDir() {
  const std::optional<std::string> state =
      base::Environment::Create()->GetVar("UPDATE_SERVICE_STATE");
  return base::FilePath::FromUTF8(state.value_or(""));
}

std::optional<base::Value::Dict> ReadJsonFile(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileContents(path, &text)) {
    return std::nullopt;
  }
  return base::JsonReader::ReadDict(text, 0, 100);
}

// The dictionaries of the list at `path`; none when there is no list.
std::vector<const base::Value*> ListAt(const base::Value::Dict& dict,
                                       std::string_view path) {
  std::vector<const base::Value*> items;
  const base::Value* list = dict.FindByDottedPath(path);
  if (list && list->is_list()) {
    for (const base::Value& item : list->GetList()) {
      if (item.is_dict()) {
        items.push_back(&item);
      }
    }
  }
  return items;
}

// What a test reads of the pings: each event with its pipeline.
struct Event {
  int type = 0;
  int result = 0;
  std::string pipeline_id;
  int64_t downloaded = -1;
  std::string downloader;
  std::string next_version;
  int error_code = 0;
  int extra_code1 = 0;
};

class UpdateServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<base::Value::Dict> service_info = ReadService();
    ASSERT_TRUE(service_info) << "the update service does not run";
    port_ = *service_info->FindString("https_port");
    // Only this test's exchanges: the log grows from here on.
    std::string log;
    base::ReadFileContents(StateDir().Append(L"log.jsonl"), &log);
    log_offset_ = log.size();

    ASSERT_TRUE(temp_.CreateUniqueTempDir());
    install_dir_ = temp_.GetPath().Append(L"install");
    prefs_ =
        std::make_unique<PrefBackedPersistedData>(temp_.GetPath(), nullptr);
    config_ = base::MakeSharedRef<TestConfigurator>();
    test::ConfigureForLocalServer(*config_, *prefs_, temp_.GetPath());
    // Signed and enforced, with the keys this build trusts.
    config_->SetEnabledCupSigning(true);
    config_->SetCupOptional(false);
    const url::Url url("https://localhost:" + port_ + "/api/v1/update");
    config_->SetUpdateCheckUrls({url});
    config_->SetPingUrls({url});
    test::UseRealOperations(*config_);
    client_ = UpdateClientFactory(config_);
  }

  void TearDown() override {
    if (client_) {
      client_->Stop();
      RunUntilIdle();
      client_ = nullptr;
    }
    RunUntilIdle();
    prefs_.reset();
  }

  static std::optional<base::Value::Dict> ReadService() {
    std::string text;
    if (!base::ReadFileContents(StateDir().Append(L"service.txt"), &text)) {
      return std::nullopt;
    }
    base::Value::Dict info;
    for (const std::string& line : base::SplitString(
             text, "\n", base::WhitespaceHandling::kTrimWhitespace,
             base::SplitResult::kWantNonEmpty)) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos) {
        info.Set(line.substr(0, equals), line.substr(equals + 1));
      }
    }
    return info;
  }

  // The version.json of a published version.
  static base::Value::Dict Published(const std::string& app_id,
                                     const std::string& version) {
    std::optional<base::Value::Dict> entry =
        ReadJsonFile(StateDir()
                         .Append(L"apps")
                         .AppendUTF8(app_id)
                         .AppendUTF8(version)
                         .Append(L"version.json"));
    EXPECT_TRUE(entry) << app_id << " " << version << " is not published";
    return entry ? std::move(*entry) : base::Value::Dict();
  }

  // Updates `app_id` from `version` (the updater's CRX format requirement,
  // no key hash of its own), asking for `prefix` when not empty; the last
  // progress record.
  CrxUpdateItem Update(const std::string& app_id,
                       const char* version,
                       const std::string& prefix = std::string(),
                       bool is_foreground = true) {
    CrxComponent crx = MakeCrxComponent(app_id, version);
    crx.installer = base::MakeSharedRef<test::CopyInstaller>(install_dir_);
    crx.crx_format_requirement =
        VerifierFormat::kCrx3WithAlternatePublisherProof;
    crx.target_version_prefix = prefix;
    CrxUpdateItem last;
    std::optional<UpdateClientError> error;
    base::RunLoop run_loop;
    client_->Update(
        {crx.app_id}, ProvideComponent(crx),
        base::BindRepeating([](CrxUpdateItem* last,
                               const CrxUpdateItem& item) { *last = item; },
                            &last),
        is_foreground,
        base::BindOnce(
            [](std::optional<UpdateClientError>* error,
               base::RepeatingClosure quit, UpdateClientError e) {
              *error = e;
              quit.Run();
            },
            &error, run_loop.MakeQuitCallback()));
    EXPECT_TRUE(winhttp::test::RunUntilQuit(&run_loop, base::Seconds(120)));
    RunUntilIdle();
    last_error_ = error;
    return last;
  }

  std::string Installed(const char* name) const {
    std::string text;
    base::ReadFileContents(install_dir_.Append(L"bin").AppendUTF8(name), &text);
    return text;
  }

  // The service's log entries since this test began.
  std::vector<base::Value::Dict> Log() const {
    std::string text;
    base::ReadFileContents(StateDir().Append(L"log.jsonl"), &text);
    std::vector<base::Value::Dict> entries;
    for (const std::string& line :
         base::SplitString(text.substr(std::min(log_offset_, text.size())),
                           "\n", base::WhitespaceHandling::kTrimWhitespace,
                           base::SplitResult::kWantNonEmpty)) {
      std::optional<base::Value::Dict> entry =
          base::JsonReader::ReadDict(line, 0, 100);
      EXPECT_TRUE(entry) << line;
      if (entry) {
        entries.push_back(std::move(*entry));
      }
    }
    return entries;
  }

  std::vector<std::string> Downloads() const {
    std::vector<std::string> paths;
    for (const base::Value::Dict& entry : Log()) {
      if (*entry.FindString("method") == "GET") {
        paths.push_back(*entry.FindString("path"));
      }
    }
    return paths;
  }

  // The pipeline ids the service offered `app_id`, per update check.
  std::vector<std::vector<std::string>> OfferedPipelines(
      const std::string& app_id) const {
    std::vector<std::vector<std::string>> offers;
    for (const base::Value::Dict& entry : Log()) {
      for (const base::Value* app : ListAt(entry, "answer.apps")) {
        const base::Value* pipelines =
            app->GetDict().FindByDottedPath("updatecheck.pipelines");
        if (*app->GetDict().FindString("appid") == app_id && pipelines &&
            pipelines->is_list()) {
          std::vector<std::string> ids;
          for (const base::Value& pipeline : pipelines->GetList()) {
            ids.push_back(*pipeline.GetDict().FindString("pipeline_id"));
          }
          offers.push_back(ids);
        }
      }
    }
    return offers;
  }

  // The events the client pinged since this test began, in order.
  std::vector<Event> PingedEvents() const {
    std::vector<Event> events;
    for (const base::Value::Dict& entry : Log()) {
      for (const base::Value* app : ListAt(entry, "request.apps")) {
        const base::Value::List* pinged = app->GetDict().FindList("events");
        if (!pinged) {
          continue;
        }
        for (const base::Value& value : *pinged) {
          const base::Value::Dict& dict = value.GetDict();
          Event event;
          event.type = dict.FindInt("eventtype").value_or(0);
          event.result = dict.FindInt("eventresult").value_or(-1);
          if (const std::string* id = dict.FindString("pipeline_id")) {
            event.pipeline_id = *id;
          }
          event.downloaded =
              static_cast<int64_t>(dict.FindDouble("downloaded").value_or(-1));
          if (const std::string* name = dict.FindString("downloader")) {
            event.downloader = *name;
          }
          if (const std::string* next = dict.FindString("nextversion")) {
            event.next_version = *next;
          }
          event.error_code = dict.FindInt("errorcode").value_or(0);
          event.extra_code1 = dict.FindInt("extracode1").value_or(0);
          events.push_back(event);
        }
      }
    }
    return events;
  }

  static std::string DownloadPath(const std::string& app_id,
                                  const std::string& version,
                                  const std::string& file) {
    return "/download/" + app_id + "/" + version + "/" + file;
  }

  // Installs 1.0 from nothing and forgets what that logged.
  void InstallVersion1(const std::string& app_id) {
    const CrxUpdateItem item = Update(app_id, "0.0.0.0", "1.");
    ASSERT_EQ(last_error_, UpdateClientError::kNone);
    ASSERT_EQ(item.state, ComponentState::kUpdated)
        << static_cast<int>(item.error_category) << " " << item.error_code;
    ASSERT_EQ(Installed("app.txt"), "application 1.0\n");
    std::string log;
    base::ReadFileContents(StateDir().Append(L"log.jsonl"), &log);
    log_offset_ = log.size();
  }

  // Updates 1.0 to 2.0 through the patch of `patch_type` and checks what
  // the client and the service saw.
  void ExpectUpdateThroughPatch(const std::string& app_id,
                                const std::string& patch_type,
                                int patch_event) {
    ASSERT_NO_FATAL_FAILURE(InstallVersion1(app_id));
    const CrxUpdateItem item = Update(app_id, "1.0");
    EXPECT_EQ(item.state, ComponentState::kUpdated)
        << static_cast<int>(item.error_category) << " " << item.error_code;
    EXPECT_EQ(Installed("app.txt"), "application 2.0\n");
    EXPECT_EQ(Installed("notes.txt"), Expected2Notes());

    // The client held 1.0's package, so the patch came first.
    const std::string pipeline = patch_type + "-from-1.0";
    EXPECT_EQ(OfferedPipelines(app_id),
              (std::vector<std::vector<std::string>>{{pipeline, "full"}}));
    const std::string patch_file = "from-1.0." + patch_type;
    EXPECT_EQ(
        Downloads(),
        (std::vector<std::string>{DownloadPath(app_id, "2.0", patch_file)}));
    const base::Value::Dict published = Published(app_id, "2.0");
    const base::Value::List* patches = published.FindList("patches");
    ASSERT_TRUE(patches && patches->size() == 1u);
    const int64_t patch_size = static_cast<int64_t>(
        (*patches)[0].GetDict().FindDouble("size").value_or(0));

    // Pinged: the patch's download, the patch and the install, all in the
    // patch's pipeline, and the completed update.
    const std::vector<Event> events = PingedEvents();
    auto find = [&events](int type) -> const Event* {
      for (const Event& event : events) {
        if (event.type == type) {
          return &event;
        }
      }
      return nullptr;
    };
    const Event* download = find(kEventDownload);
    const Event* patch = find(patch_event);
    const Event* install = find(kEventCrx3);
    const Event* complete = find(kEventUpdateComplete);
    ASSERT_TRUE(download && patch && install && complete);
    EXPECT_EQ(download->pipeline_id, pipeline);
    EXPECT_EQ(download->result, 1);
    EXPECT_EQ(download->downloaded, patch_size);
    EXPECT_EQ(patch->pipeline_id, pipeline);
    EXPECT_EQ(patch->result, 1);
    EXPECT_EQ(install->pipeline_id, pipeline);
    EXPECT_EQ(install->result, 1);
    EXPECT_EQ(complete->result, 1);
    EXPECT_EQ(complete->next_version, "2.0");
    for (const Event& event : events) {
      EXPECT_NE(event.pipeline_id, "full") << event.type;
    }
  }

  // Installs 1.0 from nothing through its xz-compressed package and checks
  // what the client and the service saw.
  void ExpectInstallThroughXz() {
    const CrxUpdateItem item = Update(kXzApp, "0.0.0.0", "1.");
    EXPECT_EQ(item.state, ComponentState::kUpdated)
        << static_cast<int>(item.error_category) << " " << item.error_code;
    EXPECT_EQ(Installed("app.txt"), "application 1.0\n");
    EXPECT_EQ(OfferedPipelines(kXzApp),
              (std::vector<std::vector<std::string>>{{"xz", "full"}}));
    EXPECT_EQ(Downloads(), (std::vector<std::string>{DownloadPath(
                               kXzApp, "1.0", "package.crx3.xz")}));
    std::vector<std::pair<int, int>> steps;
    for (const Event& event : PingedEvents()) {
      if (event.type != kEventUpdateComplete) {
        EXPECT_EQ(event.pipeline_id, "xz") << event.type;
        steps.emplace_back(event.type, event.result);
      }
    }
    EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{
                         {kEventDownload, 1}, {kEventXz, 1}, {kEventCrx3, 1}}));
  }

  static std::string Expected2Notes() {
    std::string notes;
    for (int i = 0; i < 400; ++i) {
      notes += (i == 7 ? "row " : "line ") + base::NumberToString(i) +
               " of the notes\n";
    }
    return notes;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool thread_pool_;
  std::string port_;
  size_t log_offset_ = 0;
  base::TempDirScope temp_;
  base::FilePath install_dir_;
  std::unique_ptr<PrefBackedPersistedData> prefs_;
  base::SharedRef<TestConfigurator> config_;
  base::SharedRef<UpdateClient> client_;
  std::optional<UpdateClientError> last_error_;
};

TEST_F(UpdateServiceTest, ANewInstallTakesTheFullPackageOfTheAskedVersion) {
  const CrxUpdateItem item = Update(kZucchiniApp, "0.0.0.0", "1.");
  EXPECT_EQ(item.state, ComponentState::kUpdated)
      << static_cast<int>(item.error_category) << " " << item.error_code;
  EXPECT_EQ(Installed("app.txt"), "application 1.0\n");

  EXPECT_EQ(OfferedPipelines(kZucchiniApp),
            (std::vector<std::vector<std::string>>{{"full"}}));
  EXPECT_EQ(Downloads(), (std::vector<std::string>{DownloadPath(
                             kZucchiniApp, "1.0", "package.crx3")}));
  const std::vector<Event> events = PingedEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, kEventUpdateComplete);
  EXPECT_EQ(events.back().result, 1);
  EXPECT_EQ(events.back().next_version, "1.0");
}

TEST_F(UpdateServiceTest, AnUpdateGoesThroughTheZucchiniPatch) {
  ExpectUpdateThroughPatch(kZucchiniApp, "zucc", kEventZucc);
}

TEST_F(UpdateServiceTest, AnUpdateGoesThroughThePuffinPatch) {
  ExpectUpdateThroughPatch(kPuffinApp, "puff", kEventPuff);
}

TEST_F(UpdateServiceTest, AnInstallGoesThroughTheXzPackage) {
  ExpectInstallThroughXz();
}

// The same updates with the unzipper and patcher the updater's configurator
// is built with: every patch applied by a patch-worker child and every xz
// package decoded by an unzip-worker child of the built updater, put where
// this version's executable is looked for.
class UpdateServiceThroughWorkersTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    mojo::test::InitIpcForTesting();
    worker_.emplace(base::FilePath::FromUTF8(WorkerProgram()));
    ASSERT_TRUE(worker_->installed());
    ASSERT_NO_FATAL_FAILURE(UpdateServiceTest::SetUp());
    const updater::ConfiguratorFactories factories =
        updater::MakeWorkerFactories(updater::UpdaterScope::kUser);
    config_->SetUnzipperFactory(factories.unzipper);
    config_->SetPatcherFactory(factories.patcher);
  }

  void TearDown() override {
    UpdateServiceTest::TearDown();
    worker_.reset();
  }

  virtual const char* WorkerProgram() const { return UPDATER_EXE; }

  std::optional<updater::test::InstalledWorker> worker_;
};

// The same with a worker that is ended by force once it has its request, as
// a crashed or killed one is.
class UpdateServiceThroughAKilledWorkerTest
    : public UpdateServiceThroughWorkersTest {
 protected:
  void SetUp() override {
    environment_->SetVar("MISBEHAVING_WORKER", "crash");
    UpdateServiceThroughWorkersTest::SetUp();
  }
  void TearDown() override {
    UpdateServiceThroughWorkersTest::TearDown();
    environment_->UnSetVar("MISBEHAVING_WORKER");
  }
  const char* WorkerProgram() const override { return MISBEHAVING_WORKER; }

  std::unique_ptr<base::Environment> environment_ = base::Environment::Create();
};

TEST_F(UpdateServiceThroughWorkersTest, AZucchiniPatchInAWorker) {
  ExpectUpdateThroughPatch(kZucchiniApp, "zucc", kEventZucc);
}

TEST_F(UpdateServiceThroughWorkersTest, APuffinPatchInAWorker) {
  ExpectUpdateThroughPatch(kPuffinApp, "puff", kEventPuff);
}

TEST_F(UpdateServiceThroughWorkersTest, AnXzPackageInAWorker) {
  ExpectInstallThroughXz();
}

// The patch step fails with the worker's 75035, and the full package of the
// same answer still brings the update; its unpacking needs no worker.
TEST_F(UpdateServiceThroughAKilledWorkerTest, APatchFallsBackToTheFull) {
  ASSERT_NO_FATAL_FAILURE(InstallVersion1(kZucchiniApp));
  const CrxUpdateItem item = Update(kZucchiniApp, "1.0");
  EXPECT_EQ(item.state, ComponentState::kUpdated)
      << static_cast<int>(item.error_category) << " " << item.error_code;
  EXPECT_EQ(Installed("app.txt"), "application 2.0\n");
  EXPECT_EQ(Downloads(),
            (std::vector<std::string>{
                DownloadPath(kZucchiniApp, "2.0", "from-1.0.zucc"),
                DownloadPath(kZucchiniApp, "2.0", "package.crx3")}));
  const Event* patch = nullptr;
  for (const Event& event : PingedEvents()) {
    if (event.type == kEventZucc) {
      patch = &event;
    }
  }
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->result, 0);
  EXPECT_EQ(patch->error_code, 14);  // kDeltaOperationFailure
  EXPECT_EQ(patch->extra_code1, 75035);
}

// A cached package that no longer is what its hash says makes the patch
// fail; the full package of the same answer still brings the update.
TEST_F(UpdateServiceTest, ADamagedCachedPackageFallsBackToTheFullPackage) {
  ASSERT_NO_FATAL_FAILURE(InstallVersion1(kZucchiniApp));
  int damaged = 0;
  base::FileEnumerator files(temp_.GetPath().Append(L"crx_cache"),
                             /*recursive=*/true, base::FileEnumerator::kFiles);
  for (base::FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    if (path.BaseName().value() != L"metadata.json") {
      std::string bytes;
      ASSERT_TRUE(base::ReadFileContents(path, &bytes));
      bytes[bytes.size() / 2] ^= 0x55;
      ASSERT_TRUE(base::WriteFile(
          path, std::span(reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size())));
      ++damaged;
    }
  }
  ASSERT_EQ(damaged, 1);

  const CrxUpdateItem item = Update(kZucchiniApp, "1.0");
  EXPECT_EQ(item.state, ComponentState::kUpdated)
      << static_cast<int>(item.error_category) << " " << item.error_code;
  EXPECT_EQ(Installed("app.txt"), "application 2.0\n");
  const std::vector<std::string> downloads = Downloads();
  ASSERT_FALSE(downloads.empty());
  EXPECT_EQ(downloads.back(),
            DownloadPath(kZucchiniApp, "2.0", "package.crx3"));
  bool patch_failed = false;
  for (const Event& event : PingedEvents()) {
    patch_failed |= event.type == kEventZucc && event.result == 0;
  }
  EXPECT_TRUE(patch_failed);
}

// What the scheduled wake-up does: a background update, whose downloads go
// to BITS first (and, where BITS cannot reach the service, to the next
// downloader), still arrives through the patch.
TEST_F(UpdateServiceTest, ABackgroundUpdateArrivesThroughThePatch) {
  ASSERT_NO_FATAL_FAILURE(InstallVersion1(kZucchiniApp));
  config_->SetEnabledBackgroundDownloader(true);
  const CrxUpdateItem item = Update(kZucchiniApp, "1.0", std::string(),
                                    /*is_foreground=*/false);
  EXPECT_EQ(last_error_, UpdateClientError::kNone);
  EXPECT_EQ(item.state, ComponentState::kUpdated)
      << static_cast<int>(item.error_category) << " " << item.error_code;
  EXPECT_EQ(Installed("app.txt"), "application 2.0\n");
  const std::vector<std::string> downloads = Downloads();
  ASSERT_FALSE(downloads.empty());
  for (const std::string& path : downloads) {
    EXPECT_EQ(path, DownloadPath(kZucchiniApp, "2.0", "from-1.0.zucc"));
  }
  // BITS is asked first; its download succeeded or the direct one did.
  std::vector<std::string> downloaders;
  for (const Event& event : PingedEvents()) {
    if (event.type == kEventDownload) {
      downloaders.push_back(event.downloader + (event.result ? "+" : "-"));
    }
  }
  ASSERT_FALSE(downloaders.empty());
  EXPECT_TRUE(downloaders.front().starts_with("bits"))
      << testing::PrintToString(downloaders);
  EXPECT_TRUE(downloaders.back() == "bits+" || downloaders.back() == "direct+")
      << testing::PrintToString(downloaders);
}

TEST_F(UpdateServiceTest, AtTheLatestVersionTheServiceAnswersNoUpdate) {
  const CrxUpdateItem item = Update(kZucchiniApp, "2.0");
  EXPECT_EQ(item.state, ComponentState::kUpToDate);
  EXPECT_TRUE(Downloads().empty());
  EXPECT_TRUE(OfferedPipelines(kZucchiniApp).empty());
}

// The build's publisher key hashes decide: a package that carries no proof
// of those publishers is refused before anything of it is installed.
TEST_F(UpdateServiceTest, APackageOfAnotherPublisherIsRefused) {
  PublisherKeyHashes others = GetPublisherKeyHashes();
  others.alternate.fill(0x11);
  SetPublisherKeyHashesForTesting(&others);
  const CrxUpdateItem item = Update(kZucchiniApp, "0.0.0.0", "1.");
  SetPublisherKeyHashesForTesting(nullptr);
  EXPECT_EQ(item.state, ComponentState::kUpdateError);
  EXPECT_EQ(item.error_category, ErrorCategory::kUnpack);
  EXPECT_EQ(Installed("app.txt"), "");
}

// The answers are signed with the deployment's own key: a client that
// trusts another key refuses them.
TEST_F(UpdateServiceTest, AnAnswerSignedForAnotherKeyIsNotTrusted) {
  CupKeys other = RequestSender::BuiltInCupKeys();
  other.default_key = other.production_release_key;
  RequestSender::SetCupKeysForTesting(&other);
  const CrxUpdateItem item = Update(kZucchiniApp, "0.0.0.0", "1.");
  RequestSender::SetCupKeysForTesting(nullptr);
  EXPECT_EQ(item.state, ComponentState::kUpdateError);
  EXPECT_EQ(item.error_category, ErrorCategory::kUpdateCheck);
  EXPECT_EQ(item.error_code, -10000);  // RESPONSE_NOT_TRUSTED
  EXPECT_EQ(last_error_, UpdateClientError::kUpdateCheckFailed);
  EXPECT_TRUE(Downloads().empty());
}

}  // namespace
}  // namespace update_client
