/*
 * Drives the component state machine through whole operations with fake pipeline steps and checks
 * its final state, error, events and observer calls. The fixture builds an UpdateContext for the
 * one application "app", whose component takes its operations from ReportingOperationFactory.
 * Drive then plays the engine's part, stepping the machine and handing over a made-up answer to
 * the update check. The fake operations talk back through the PipelineContext callbacks, and each
 * observer call lands in items_. A test sets up the factory and the description before Drive and
 * reads the results after it.
 */
#include "components/update_client/component_impl.h"

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/run_loop.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "components/prefs/json_pref_store.h"
#include "components/prefs/pref_registry.h"
#include "components/prefs/pref_service.h"
#include "components/prefs/pref_service_factory.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/test/test_configurator.h"
#include "components/update_client/test/update_client_test_util.h"
#include "components/update_client/update_engine.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Operations that report what a real one would: a download reports its
// state and progress, an install its progress and result, and each step an
// event; a step named in `failures` fails with that error.
class ReportingOperationFactory : public OperationFactory {
 public:
  Operation MakeSpaceCheck(const ProtocolPipeline&,
                           const PipelineContext& context) override {
    return Make("space", context);
  }
  Operation MakeDownload(const ProtocolOperation&,
                         const PipelineContext& context) override {
    return Make("download", context);
  }
  Operation MakeInstall(const ProtocolOperation&,
                        const std::optional<InstallParams>&,
                        const PipelineContext& context) override {
    return Make("crx3", context);
  }
  Operation MakePuff(const ProtocolOperation&,
                     const PipelineContext& context) override {
    return Make("puff", context);
  }
  Operation MakeZucc(const ProtocolOperation&,
                     const PipelineContext& context) override {
    return Make("zucc", context);
  }
  Operation MakeXz(const ProtocolOperation&,
                   const PipelineContext& context) override {
    return Make("xz", context);
  }
  Operation MakeRun(const ProtocolOperation&,
                    const PipelineContext& context) override {
    return Make("run", context);
  }

  // Keyed by the name given to Make, which for an install is "crx3". A step not listed succeeds.
  std::map<std::string, CategorizedError> failures;
  // Reported by the install step when set; the step itself fails only through an entry in
  // failures.
  std::optional<CrxInstaller::Result> installer_result;
  // The item observers saw while the download ran.
  std::vector<ComponentState> seen_while_downloading;
  // Not owned. MakeContext points it at the component it has just built; while null, the download
  // step records nothing.
  ComponentImpl* component = nullptr;

 private:
  ~ReportingOperationFactory() override = default;

  // Only builds the operation; the body runs when the pipeline reaches the step. The context is
  // bound by value and does not depend on the caller's reference, while the factory is bound
  // unretained and must outlive the operation.
  Operation Make(const std::string& name, const PipelineContext& context) {
    return base::BindOnce(
        [](ReportingOperationFactory* self, const std::string& name,
           PipelineContext context, const base::FilePath&,
           OperationCallback callback) {
          OperationResult result = base::FilePath::FromUTF8("out_" + name);
          if (auto it = self->failures.find(name); it != self->failures.end()) {
            result = it->second;
          }
          if (name == "download") {
            // The state goes first, so that the item read right after it already says
            // kDownloading.
            context.state_callback.Run(ComponentState::kDownloading);
            if (self->component) {
              self->seen_while_downloading.push_back(
                  self->component->GetCrxUpdateItem().state);
            }
            context.download_progress_callback.Run(5, 10);
          }
          if (name == "crx3") {
            context.state_callback.Run(ComponentState::kUpdating);
            context.install_progress_callback.Run(150);
            context.install_progress_callback.Run(-1);
            context.install_progress_callback.Run(40);
            if (self->installer_result) {
              context.installer_result_callback.Run(*self->installer_result);
            }
          }
          // Sent before the completion callback, and for a failed step too, so the event is
          // recorded before the result can end the pipeline.
          context.event_callback.Run(MakeSimpleOperationEvent(result, 63));
          // Posted rather than run here, so that the pipeline first receives the cancel closure
          // returned below and only then learns the result.
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(std::move(callback), result));
          // Does nothing when run: the result is already posted, and cancelling does not hold it
          // back.
          return base::OnceClosure(base::BindOnce([] {}));
        },
        base::Unretained(this), name, context);
  }
};

// Offers 2.0, above the 1.0 of MakeCrx, through a single pipeline of download and install. The
// fake steps ignore the URL, size and hashes, so these need only look well formed: each hash has
// 64 hex digits, the length of a SHA-256.
ProtocolResult UpdateAnswer() {
  ProtocolResult result;
  result.app_id = "app";
  result.status = "ok";
  result.next_version = base::Version("2.0");
  result.custom_attributes = {{"_key", "value"}};
  ProtocolPipeline pipeline;
  pipeline.pipeline_id = "full";
  ProtocolOperation download;
  download.type = "download";
  download.urls = {url::Url("https://localhost/app.crx")};
  download.size = 10;
  download.sha256_out = std::string(64, 'b');
  ProtocolOperation install;
  install.type = "crx3";
  install.sha256_in = std::string(64, 'a');
  pipeline.operations = {download, install};
  result.pipelines = {pipeline};
  return result;
}

// Members are destroyed in reverse order, so the task executor and the thread pool, declared
// first, are still there while the others go.
class ComponentImplTest : public testing::Test {
 public:
  ComponentImplTest()
      : factory_(base::MakeSharedRef<ReportingOperationFactory>()),
        config_(base::MakeSharedRef<TestConfigurator>()) {
    EXPECT_TRUE(temp_.CreateUniqueTempDir());
    auto registry = base::MakeSharedRef<prefs::PrefRegistry>();
    RegisterUpdateClientPrefs(registry.get());
    prefs::PrefServiceFactory pref_factory;
    pref_factory.set_user_prefs(base::MakeSharedRef<prefs::JsonPrefStore>(
        temp_.GetPath().Append(L"prefs.json"),
        base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())));
    prefs_ = pref_factory.Create(registry);
    // Receives the address of prefs_ rather than the service, and looks the service up on each
    // call. The member must therefore hold a service whenever the persisted data is used.
    persisted_ = CreateUpdateClientPersistedData(
        base::BindRepeating(
            [](std::unique_ptr<prefs::PrefService>* service) {
              return service->get();
            },
            &prefs_),
        nullptr);
    config_->SetPrefService(prefs_.get());
    config_->SetPersistedData(persisted_.get());
  }

  // Order matters. The context has a raw pointer to the persisted data, which in turn reads
  // prefs_, so they go in that order. The loop waits for the pending write before prefs_ is
  // dropped and temp_ deletes the directory holding prefs.json.
  ~ComponentImplTest() override {
    context_.reset();
    persisted_.reset();
    base::RunLoop run_loop;
    prefs_->CommitPendingWrite(base::OnceClosure(),
                               run_loop.MakeQuitCallback());
    run_loop.Run();
    prefs_.reset();
  }

  // Replaces context_, so a component reference from an earlier call must no longer be used.
  ComponentImpl& MakeContext(bool is_install, bool check_only) {
    context_ = base::MakeSharedRef<UpdateContext>(
        config_, /*is_foreground=*/false, is_install,
        std::vector<std::string>{"app"},
        base::BindRepeating(
            [](std::vector<CrxUpdateItem>* items, const CrxUpdateItem& item) {
              items->push_back(item);
            },
            &items_),
        UpdateClientCallback(), persisted_.get(), check_only,
        AvailableSpaceCallback(), MakeComponentFactory(factory_));
    auto* component =
        static_cast<ComponentImpl*>(context_->components.at("app").get());
    factory_->component = component;
    return *component;
  }

  // Version 1.0 with fingerprint fp2, the one expected in the persisted data after a successful
  // update.
  static CrxComponent MakeCrx() {
    CrxComponent crx = MakeCrxComponent("app", "1.0");
    crx.fingerprint = "fp2";
    return crx;
  }

  // Runs one Handle call to its end. The state change comes in a later task, so the loop must spin
  // until the completion closure quits it.
  static void Step(ComponentImpl& component) {
    base::RunLoop run_loop;
    component.Handle(run_loop.MakeQuitCallback());
    run_loop.Run();
  }

  // Leaves the new state, hands over the check's answer and runs the
  // machine to its end, as the engine does.
  void Drive(ComponentImpl& component,
             const std::optional<ProtocolResult>& result,
             ErrorCategory category,
             int error,
             bool cancel_after_check = false) {
    // Leaves kNew. A component without a description goes straight to kUpdateError, so the answer
    // below is given only in kChecking.
    Step(component);
    if (component.state() == ComponentState::kChecking) {
      base::RunLoop run_loop;
      bool taken = false;
      component.SetUpdateCheckResult(
          result, category, error,
          base::BindOnce(
              [](bool* out, base::OnceClosure quit, bool ok) {
                *out = ok;
                std::move(quit).Run();
              },
              &taken, run_loop.MakeQuitCallback()));
      run_loop.Run();
      // Must hold for failed checks as well as good answers, since the table below sends both
      // through here.
      EXPECT_TRUE(taken);
      if (cancel_after_check) {
        // Set after the answer is in but before the next step, so the machine meets the flag
        // before it can reach kCanUpdate.
        context_->is_cancelled = true;
      }
    }
    // The cap turns a machine that never finishes into a failed expectation instead of an endless
    // loop.
    for (int steps = 0; !component.is_handled() && steps < 10; ++steps) {
      Step(component);
    }
    EXPECT_TRUE(component.is_handled());
    RunUntilIdle();
  }

  std::vector<ComponentState> ItemStates() const {
    std::vector<ComponentState> states;
    for (const CrxUpdateItem& item : items_) {
      states.push_back(item.state);
    }
    return states;
  }

  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::TempDirScope temp_;
  base::SharedRef<ReportingOperationFactory> factory_;
  base::SharedRef<TestConfigurator> config_;
  std::unique_ptr<prefs::PrefService> prefs_;
  std::unique_ptr<UpdateClientPersistedData> persisted_;
  base::SharedRef<UpdateContext> context_;
  // Its address is bound into the context's callback. Being declared after context_, it would be
  // destroyed first, so the destructor's context_.reset() must stay.
  std::vector<CrxUpdateItem> items_;
};

using S = ComponentState;

// (how the operation starts, what the check answers) to (final state,
// error, completion events, observer calls).
TEST_F(ComponentImplTest, StateTable) {
  ProtocolResult noupdate;
  noupdate.app_id = "app";
  noupdate.status = "noupdate";
  // Keeps the status ok, so that the missing pipeline alone makes this answer an error.
  ProtocolResult ok_without_pipeline = UpdateAnswer();
  ok_without_pipeline.pipelines.clear();
  ProtocolResult unknown_status = UpdateAnswer();
  unknown_status.status = "error-unknownApplication";

  // The defaults describe an ordinary background check without errors, and a row names only what
  // differs. Designated initializers must follow the order of these fields.
  struct Case {
    const char* name;
    bool has_crx = true;
    bool check_only = false;
    bool updates_enabled = true;
    bool cancel = false;
    std::optional<ProtocolResult> result;
    ErrorCategory category = ErrorCategory::kNone;
    int error = 0;
    std::map<std::string, CategorizedError> failures;
    S final_state;
    // Compared as category, code and extra code. A code of 0 can still be a failure, as in the
    // rows "ok without pipeline" and "failure without code".
    CategorizedError final_error;
    std::vector<int> completion_results;  // "eventresult" of type-3 events
    std::vector<S> observed;
  };
  // A completion event appears exactly in the rows that reach kCanUpdate: 1 for the update that
  // succeeds, 0 for the others, even the check-only run that ends there with code 4. A code of 7
  // without a category is filed under kService. In "updated", the download's state and progress
  // callbacks give one kDownloading item, while the install's four callbacks give three kUpdating
  // ones.
  const Case cases[] = {
      {.name = "no description",
       .has_crx = false,
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kService, 6, 0},
       .observed = {S::kUpdateError}},
      {.name = "noupdate",
       .result = noupdate,
       .final_state = S::kUpToDate,
       .observed = {S::kChecking, S::kUpToDate}},
      {.name = "check failed",
       .category = ErrorCategory::kUpdateCheck,
       .error = -10004,
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kUpdateCheck, -10004, 0},
       .observed = {S::kChecking, S::kUpdateError}},
      {.name = "unknown status",
       .result = unknown_status,
       .category = ErrorCategory::kUpdateCheck,
       .error = -10006,
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kUpdateCheck, -10006, 0},
       .observed = {S::kChecking, S::kUpdateError}},
      {.name = "error code without category",
       .category = ErrorCategory::kNone,
       .error = 7,
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kService, 7, 0},
       .observed = {S::kChecking, S::kUpdateError}},
      {.name = "ok without pipeline",
       .result = ok_without_pipeline,
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kUpdateCheck, 0, 0},
       .observed = {S::kChecking, S::kUpdateError}},
      {.name = "check only",
       .check_only = true,
       .result = UpdateAnswer(),
       .final_state = S::kCanUpdate,
       .final_error = {ErrorCategory::kService, 4, 0},
       .completion_results = {0},
       .observed = {S::kChecking, S::kCanUpdate}},
      {.name = "updates disabled",
       .updates_enabled = false,
       .result = UpdateAnswer(),
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kService, 2, 0},
       .completion_results = {0},
       .observed = {S::kChecking, S::kCanUpdate, S::kUpdateError}},
      {.name = "cancelled while checking",
       .cancel = true,
       .result = UpdateAnswer(),
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kService, 3, 0},
       .observed = {S::kChecking, S::kUpdateError}},
      {.name = "updated",
       .result = UpdateAnswer(),
       .final_state = S::kUpdated,
       .completion_results = {1},
       .observed = {S::kChecking, S::kCanUpdate, S::kDownloading, S::kUpdating,
                    S::kUpdating, S::kUpdating, S::kUpdated}},
      {.name = "download failed",
       .result = UpdateAnswer(),
       .failures = {{"download", {ErrorCategory::kDownload, 9, 2}}},
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kDownload, 9, 2},
       .completion_results = {0},
       .observed = {S::kChecking, S::kCanUpdate, S::kDownloading,
                    S::kUpdateError}},
      {.name = "failure without code",
       .result = UpdateAnswer(),
       .failures = {{"crx3", {ErrorCategory::kInstall, 0, 0}}},
       .final_state = S::kUpdateError,
       .final_error = {ErrorCategory::kInstall, 0, 0},
       .completion_results = {0},
       .observed = {S::kChecking, S::kCanUpdate, S::kDownloading, S::kUpdating,
                    S::kUpdating, S::kUpdating, S::kUpdateError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list and the factory outlive a case, so both are reset; an item or failure left from one
    // row would spoil the next.
    items_.clear();
    factory_->failures = c.failures;
    ComponentImpl& component = MakeContext(false, c.check_only);
    if (c.has_crx) {
      CrxComponent crx = MakeCrx();
      crx.updates_enabled = c.updates_enabled;
      component.set_crx_component(crx);
      component.set_previous_version(crx.version);
    }
    Drive(component, c.result, c.category, c.error, c.cancel);
    EXPECT_EQ(component.state(), c.final_state);
    EXPECT_EQ(component.error_category(), c.final_error.category);
    EXPECT_EQ(component.error_code(), c.final_error.code);
    EXPECT_EQ(component.extra_code1(), c.final_error.extra);
    std::vector<int> completions;
    for (const base::Value::Dict& event : component.GetEvents()) {
      // Type 3 because these contexts are made with is_install false. FindInt gives an optional,
      // so an event without a type simply does not match.
      if (event.FindInt("eventtype") == 3) {
        completions.push_back(*event.FindInt("eventresult"));
      }
    }
    EXPECT_EQ(completions, c.completion_results);
    EXPECT_EQ(ItemStates(), c.observed);
  }
}

TEST_F(ComponentImplTest, SuccessfulUpdateIsPersistedAndReported) {
  ComponentImpl& component = MakeContext(/*is_install=*/true, false);
  CrxComponent crx = MakeCrx();
  component.set_crx_component(crx);
  component.set_previous_version(crx.version);
  // Differs from the description's fp2, so old and new can be told apart: fp1 must turn up in the
  // event's previousfp, fp2 in the persisted data.
  component.set_previous_fp("fp1");
  Drive(component, UpdateAnswer(), ErrorCategory::kNone, 0);
  ASSERT_EQ(component.state(), S::kUpdated);
  EXPECT_EQ(component.crx_component()->version, base::Version("2.0"));
  EXPECT_EQ(persisted_->GetProductVersion("app"), base::Version("2.0"));
  EXPECT_EQ(persisted_->GetMaxPreviousProductVersion("app"),
            base::Version("1.0"));
  EXPECT_EQ(persisted_->GetFingerprint("app"), "fp2");

  const std::vector<base::Value::Dict> events = component.GetEvents();
  // Space check, download and install events of the pipeline, then the
  // completion.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(*events[0].FindString("pipeline_id"), "full");
  EXPECT_EQ(*events[0].FindString("previousversion"), "1.0");
  EXPECT_EQ(*events[0].FindString("nextversion"), "2.0");
  base::Value::Dict complete;
  // 2 because the context was made with is_install true; the same completion has type 3 in
  // StateTable, where it is false.
  complete.Set("eventtype", 2);
  complete.Set("eventresult", 1);
  base::Value::Dict fp;
  fp.Set("fingerprint", "fp1");
  complete.Set("previousfp", std::move(fp));
  complete.Set("previousversion", "1.0");
  complete.Set("nextversion", "2.0");
  // Compares the whole dictionary, so an extra key, such as an error code on success, would fail
  // the test.
  EXPECT_EQ(events[3], complete);

  // While the download ran the item said so, though the state was updating.
  EXPECT_EQ(factory_->seen_while_downloading,
            std::vector<ComponentState>{S::kDownloading});
  const CrxUpdateItem& last = items_.back();
  EXPECT_EQ(last.downloaded_bytes, 5);
  EXPECT_EQ(last.total_bytes, 10);
  // 150 and -1 were ignored; 40 was kept.
  EXPECT_EQ(last.install_progress, 40);
  EXPECT_EQ(last.custom_updatecheck_data.at("_key"), "value");
  EXPECT_EQ(last.next_version, base::Version("2.0"));
}

TEST_F(ComponentImplTest, InstallerResultSetsTheError) {
  CrxInstaller::Result result(CategorizedError{ErrorCategory::kInstall, 5, 77});
  result.installer_text = "disk full";
  // Two channels carry the failure: this result brings the text for the item, and the failures
  // entry makes the step fail. Both hold code 5 and extra code 77, so they agree.
  factory_->installer_result = result;
  factory_->failures["crx3"] = {ErrorCategory::kInstall, 5, 77};
  ComponentImpl& component = MakeContext(false, false);
  component.set_crx_component(MakeCrx());
  Drive(component, UpdateAnswer(), ErrorCategory::kNone, 0);
  EXPECT_EQ(component.state(), S::kUpdateError);
  ASSERT_TRUE(component.GetCrxUpdateItem().installer_result);
  EXPECT_EQ(component.GetCrxUpdateItem().installer_result->installer_text,
            "disk full");
  EXPECT_EQ(component.extra_code1(), 77);
}

TEST_F(ComponentImplTest, AnswerWithoutNextVersionKeepsTheCurrentOne) {
  ProtocolResult result = UpdateAnswer();
  // A default Version is not valid and stands for an answer that names none. The component then
  // takes 1.0 from the description, both for next_version() and for the event.
  result.next_version = base::Version();
  ComponentImpl& component = MakeContext(false, false);
  component.set_crx_component(MakeCrx());
  Drive(component, result, ErrorCategory::kNone, 0);
  EXPECT_EQ(component.state(), S::kUpdated);
  EXPECT_EQ(component.next_version(), base::Version("1.0"));
  // GetEvents returns a copy, so the pointer from FindString is good only until the end of this
  // statement.
  EXPECT_EQ(*component.GetEvents().back().FindString("nextversion"), "1.0");
}

// An application that does not allow cached copies leaves nothing in the
// cache once its pipeline ends.
TEST_F(ComponentImplTest, NoCachedCopiesEmptiesTheCache) {
  auto cache = base::MakeSharedRef<CrxCache>(temp_.GetPath().Append(L"cache"));
  // The component reaches the cache through the configurator, so it must be set before the machine
  // runs.
  config_->SetCrxCache(cache);
  const base::FilePath download = temp_.GetPath().Append(L"dl\\p.crx");
  ASSERT_TRUE(base::CreateDirectory(download.DirName()));
  ASSERT_TRUE(base::WriteFile(download, std::span<const uint8_t>()));
  {
    base::RunLoop run_loop;
    cache->Put(
        download, "app", std::string(64, 'c'),
        base::BindOnce([](base::OnceClosure quit,
                          const CrxCacheResult&) { std::move(quit).Run(); },
                       run_loop.MakeQuitCallback()));
    run_loop.Run();
  }
  ComponentImpl& component = MakeContext(false, false);
  CrxComponent crx = MakeCrx();
  crx.allow_cached_copies = false;
  component.set_crx_component(crx);
  Drive(component, UpdateAnswer(), ErrorCategory::kNone, 0);
  EXPECT_EQ(component.state(), S::kUpdated);
  // Starts with a dummy pair, so the expectation below can hold only if the callback has run and
  // replaced it with an empty map.
  std::multimap<std::string, std::string> listed = {{"x", "y"}};
  base::RunLoop run_loop;
  cache->ListHashesByAppId(base::BindOnce(
      [](std::multimap<std::string, std::string>* out, base::OnceClosure quit,
         const std::multimap<std::string, std::string>& hashes) {
        *out = hashes;
        std::move(quit).Run();
      },
      &listed, run_loop.MakeQuitCallback()));
  run_loop.Run();
  EXPECT_TRUE(listed.empty());
}

}  // namespace
}  // namespace update_client
