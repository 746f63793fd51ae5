/*
 * Tests the choice of pipeline, the order of steps, the requirement checks, cache hits,
 * cancellation and the event format. The factory makes fake steps that record their name and input
 * and then complete from a posted task with an output, or with an error the test has set. The
 * fixture prepares an answer with Prepare, runs it with RunToEnd, and gathers events and
 * completions on the way. A test that runs several answers has to clear the recorded runs, events
 * and completions it checks again.
 */
#include "components/update_client/pipeline.h"

#include <map>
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
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/scoped_thread_pool.h"
#include "base/values.h"
#include "components/update_client/test/update_client_test_util.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Three different 64-digit values, already in lower case, so normalizing leaves them as they are.
const std::string kHashIn(64, 'a');
const std::string kHashOut(64, 'b');
const std::string kHashPrevious(64, 'c');

// Operations that write down what ran, with which input, and complete (from
// a posted task) as the test asks: by default with an output named after
// the step.
class TestOperationFactory : public OperationFactory {
 public:
  // The defaulted comparison lets a test compare a whole list of runs, names and inputs together,
  // in one expectation.
  struct Run {
    std::string name;
    base::FilePath input;
    bool operator==(const Run&) const = default;
  };

  // Carries the pipeline id in its name, so the recorded runs show which pipeline was started; the
  // other steps have the same name in each pipeline.
  Operation MakeSpaceCheck(const ProtocolPipeline& pipeline,
                           const PipelineContext& context) override {
    return Make("space:" + pipeline.pipeline_id);
  }
  Operation MakeDownload(const ProtocolOperation& operation,
                         const PipelineContext& context) override {
    return Make("download");
  }
  // Records its arguments when the operation is made, not when it runs. With several pipelines the
  // values left here come from the last install made, and pipelines are made from last to first.
  Operation MakeInstall(const ProtocolOperation& operation,
                        const std::optional<InstallParams>& params,
                        const PipelineContext& context) override {
    install_hash = operation.sha256_in;
    install_params = params;
    return Make("crx3");
  }
  Operation MakePuff(const ProtocolOperation& operation,
                     const PipelineContext& context) override {
    return Make("puff");
  }
  Operation MakeZucc(const ProtocolOperation& operation,
                     const PipelineContext& context) override {
    return Make("zucc");
  }
  Operation MakeXz(const ProtocolOperation& operation,
                   const PipelineContext& context) override {
    return Make("xz");
  }
  Operation MakeRun(const ProtocolOperation& operation,
                    const PipelineContext& context) override {
    return Make("run");
  }

  std::vector<Run> runs;
  // Looked up by step name when a step runs, so an entry for "download" fails the downloads of all
  // pipelines until it is removed.
  std::map<std::string, CategorizedError> failures;
  // Counts the stop actions that were really run, not the ones handed out.
  int cancels = 0;
  // Runs when the named step starts.
  std::map<std::string, base::OnceClosure> on_start;
  std::string install_hash;
  std::optional<InstallParams> install_params;

 private:
  ~TestOperationFactory() override = default;

  // The operations hold a plain pointer to the factory, which is valid because the fixture keeps a
  // reference to it for the whole test.
  Operation Make(const std::string& name) {
    return base::BindOnce(
        [](TestOperationFactory* self, const std::string& name,
           const base::FilePath& input, OperationCallback callback) {
          self->runs.push_back({name, input});
          OperationResult result = base::FilePath::FromUTF8("out_" + name);
          if (auto it = self->failures.find(name); it != self->failures.end()) {
            result = it->second;
          }
          // The completion is posted before the on_start hook runs, so a step that is cancelled by
          // its own hook still completes, with the result chosen above.
          base::CurrentSequencedTaskRunner()->PostTask(
              FROM_HERE, base::BindOnce(std::move(callback), result));
          // The hook runs before this step has returned its stop action, which lets a test cancel
          // at the moment when the pipeline does not have that action yet. Running it consumes the
          // closure, so an entry serves one start.
          if (auto it = self->on_start.find(name); it != self->on_start.end()) {
            std::move(it->second).Run();
          }
          return base::OnceClosure(base::BindOnce(
              [](TestOperationFactory* self) { ++self->cancels; }, self));
        },
        base::Unretained(this), name);
  }
};

// Fills in just what MakeOperations demands of each type, so a test can break one requirement at a
// time. "xz" and unknown types get nothing but their type.
ProtocolOperation Op(const std::string& type) {
  ProtocolOperation op;
  op.type = type;
  if (type == "download") {
    op.urls = {url::Url("https://localhost/p.crx")};
    op.size = 10;
    op.sha256_out = kHashOut;
  } else if (type == "crx3") {
    op.sha256_in = kHashIn;
  } else if (type == "puff" || type == "zucc") {
    op.sha256_previous = kHashPrevious;
    op.sha256_out = kHashOut;
  } else if (type == "run") {
    op.path = "action.exe";
  }
  return op;
}

ProtocolPipeline MakePipelineOf(const std::string& id,
                                std::vector<ProtocolOperation> ops) {
  ProtocolPipeline pipeline;
  pipeline.pipeline_id = id;
  pipeline.operations = std::move(ops);
  return pipeline;
}

ProtocolResult OkResult(std::vector<ProtocolPipeline> pipelines) {
  ProtocolResult result;
  result.app_id = "app";
  result.status = "ok";
  result.pipelines = std::move(pipelines);
  return result;
}

class PipelineTest : public testing::Test {
 public:
  PipelineTest() : factory_(base::MakeSharedRef<TestOperationFactory>()) {}

  // The cache is null unless a test sets it, so lookups normally miss and each step runs. Events
  // are appended to events_ through a pointer, so the fixture must outlive the pipeline.
  MakePipelineParams Params() {
    MakePipelineParams params;
    params.app_id = "app";
    params.crx_cache = cache_;
    params.event_callback = base::BindRepeating(
        [](std::vector<base::Value::Dict>* events, base::Value::Dict event) {
          events->push_back(std::move(event));
        },
        &events_);
    return params;
  }

  PreparedPipeline Prepare(const ProtocolResult& result,
                           MakePipelineParams params) {
    std::optional<PreparedPipeline> prepared;
    // MakePipeline answers from a posted task, so the loop has to run before `prepared` holds a
    // value.
    base::RunLoop run_loop;
    MakePipeline(std::move(params), factory_, result,
                 base::BindOnce(
                     [](std::optional<PreparedPipeline>* out,
                        base::OnceClosure quit, PreparedPipeline prepared) {
                       out->emplace(std::move(prepared));
                       std::move(quit).Run();
                     },
                     &prepared, run_loop.MakeQuitCallback()));
    run_loop.Run();
    return std::move(*prepared);
  }

  // Runs the prepared chain to its end; every completion is counted.
  CategorizedError RunToEnd(PreparedPipeline prepared) {
    EXPECT_TRUE(std::holds_alternative<PipelineStart>(prepared));
    // The expectation above does not end the function, and std::get on the wrong alternative would
    // throw, so the run is given up here.
    if (!std::holds_alternative<PipelineStart>(prepared)) {
      return {};
    }
    base::RunLoop run_loop;
    // Start returns once the first step, the space check, has been started, and that step
    // completes from a posted task. cancel_ is therefore set before any later step begins, and the
    // hooks of those steps can use it.
    cancel_ = std::get<PipelineStart>(std::move(prepared))
                  .Run(base::BindOnce(
                      [](PipelineTest* self, base::OnceClosure quit,
                         const CategorizedError& error) {
                        self->completions_.push_back(error);
                        std::move(quit).Run();
                      },
                      base::Unretained(this), run_loop.MakeQuitCallback()));
    run_loop.Run();
    // Nothing completes a second time.
    RunUntilIdle();
    // completions_ is not emptied here, so a test that runs a second answer must clear it first or
    // this count is 2.
    EXPECT_EQ(completions_.size(), 1u);
    return completions_.empty() ? CategorizedError() : completions_.back();
  }

  CategorizedError Run(const ProtocolResult& result) {
    return RunToEnd(Prepare(result, Params()));
  }

  std::vector<std::string> RunNames() const {
    std::vector<std::string> names;
    for (const auto& run : factory_->runs) {
      names.push_back(run.name);
    }
    return names;
  }

  // Declared first, so it is built before the other members and destroyed after them; the run
  // loops and posted tasks of the tests depend on it.
  base::SingleThreadTaskExecutor executor_;
  base::test::ScopedThreadPool pool_;
  base::SharedRef<TestOperationFactory> factory_;
  base::SharedRef<CrxCache> cache_;
  std::vector<base::Value::Dict> events_;
  std::vector<CategorizedError> completions_;
  base::OnceClosure cancel_;
};

base::OnceClosure NoCancel() {
  return base::BindOnce([] {});
}

// The code is written out as a number, so a change to the value of INVALID_OPERATION makes these
// tests fail.
constexpr CategorizedError kInvalid = {ErrorCategory::kUpdateCheck, -10017, 0};

// The status is judged first: "noupdate" gives the empty error even when the answer carries a
// pipeline, while an unknown or empty status gives category 5 with code 0.
TEST_F(PipelineTest, StatusDecidesBeforeAnyPipeline) {
  struct Case {
    std::string status;
    bool with_pipeline;
    CategorizedError error;
  } cases[] = {
      {"noupdate", false, {}},
      {"noupdate", true, {}},
      {"error-unknownApplication", true, {ErrorCategory::kUpdateCheck, 0, 0}},
      {"", true, {ErrorCategory::kUpdateCheck, 0, 0}},
      // "ok" with nothing to run cannot be carried out.
      {"ok", false, {ErrorCategory::kUpdateCheck, 0, 0}},
  };
  for (const Case& c : cases) {
    ProtocolResult result;
    result.status = c.status;
    if (c.with_pipeline) {
      result.pipelines.push_back(MakePipelineOf("p", {Op("download")}));
    }
    PreparedPipeline prepared = Prepare(result, Params());
    ASSERT_TRUE(std::holds_alternative<CategorizedError>(prepared)) << c.status;
    EXPECT_EQ(std::get<CategorizedError>(prepared), c.error) << c.status;
  }
  // Prepare never starts a chain, so this shows that making the answer runs no step by itself.
  EXPECT_TRUE(factory_->runs.empty());
}

TEST_F(PipelineTest, OperationsRunInOrderEachWithThePreviousOutput) {
  EXPECT_EQ(Run(OkResult({MakePipelineOf(
                "p1", {Op("download"), Op("xz"), Op("crx3"), Op("run")})})),
            CategorizedError());
  // Four operations give five runs, because the space check comes first. It gets the empty path,
  // and each later step gets the output named after the step before it.
  const std::vector<TestOperationFactory::Run> expected = {
      {"space:p1", base::FilePath()},
      {"download", base::FilePath(L"out_space:p1")},
      {"xz", base::FilePath(L"out_download")},
      {"crx3", base::FilePath(L"out_xz")},
      {"run", base::FilePath(L"out_crx3")},
  };
  EXPECT_EQ(factory_->runs, expected);
}

// One row per requirement: a pipeline whose operation cannot run fails
// with an event of the operation's type, and nothing of it runs.
TEST_F(PipelineTest, RequirementTable) {
  struct Case {
    const char* name;
    ProtocolOperation op;
    int event_type;  // 0: the operation is valid.
  };
  std::vector<Case> cases;
  // Starts from a valid operation of the type and lets `edit` break one thing, so a failing row
  // points to a single requirement.
  auto add = [&cases](const char* name, const std::string& type, auto edit,
                      int event_type) {
    ProtocolOperation op = Op(type);
    edit(op);
    cases.push_back({name, op, event_type});
  };
  auto same = [](ProtocolOperation&) {};
  add("download ok", "download", same, 0);
  add(
      "download no urls", "download", [](auto& o) { o.urls.clear(); }, 14);
  add(
      "download size 0", "download", [](auto& o) { o.size = 0; }, 14);
  add(
      "download size <0", "download", [](auto& o) { o.size = -1; }, 14);
  add(
      "download no out", "download", [](auto& o) { o.sha256_out.clear(); }, 14);
  add("crx3 ok", "crx3", same, 0);
  add(
      "crx3 no in", "crx3", [](auto& o) { o.sha256_in.clear(); }, 63);
  add(
      "crx3 short in", "crx3", [](auto& o) { o.sha256_in = "abc"; }, 63);
  // The hash also names a file in the cache, so text with path separators must be refused, just
  // like one that is too short.
  add(
      "crx3 path in", "crx3",
      [](auto& o) { o.sha256_in = "..\\..\\windows\\x"; }, 63);
  // Has 33 characters, one of them a dot.
  add(
      "crx3 dotted in", "crx3",
      [](auto& o) { o.sha256_in = std::string(31, 'a') + "." + "b"; }, 63);
  add("puff ok", "puff", same, 0);
  add(
      "puff no prev", "puff", [](auto& o) { o.sha256_previous.clear(); }, 62);
  add(
      "puff bad prev", "puff", [](auto& o) { o.sha256_previous = "x"; }, 62);
  add(
      "puff no out", "puff", [](auto& o) { o.sha256_out.clear(); }, 62);
  add("zucc ok", "zucc", same, 0);
  add(
      "zucc no prev", "zucc", [](auto& o) { o.sha256_previous.clear(); }, 61);
  add(
      "zucc no out", "zucc", [](auto& o) { o.sha256_out.clear(); }, 61);
  add("xz ok", "xz", same, 0);
  add("run ok", "run", same, 0);
  add(
      "run no path", "run", [](auto& o) { o.path.clear(); }, 42);
  add("unknown", "teleport", same, 64);
  add("empty type", "", same, 64);

  for (const Case& c : cases) {
    factory_->runs.clear();
    events_.clear();
    completions_.clear();
    // The operation under test stands between two valid "xz" steps, so a bad one also has to stop
    // the valid step queued before it.
    const CategorizedError error =
        Run(OkResult({MakePipelineOf("p7", {Op("xz"), c.op, Op("xz")})}));
    if (c.event_type == 0) {
      EXPECT_EQ(error, CategorizedError()) << c.name;
      // The space check, the first "xz", the tested operation and the last "xz".
      EXPECT_EQ(factory_->runs.size(), 4u) << c.name;
      EXPECT_TRUE(events_.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(error, kInvalid) << c.name;
    // Even the space check is missing, because the failing operation replaces the whole queue and
    // is not made by the factory.
    EXPECT_TRUE(factory_->runs.empty()) << c.name;
    ASSERT_EQ(events_.size(), 1u) << c.name;
    base::Value::Dict expected;
    expected.Set("eventtype", c.event_type);
    expected.Set("eventresult", 0);
    expected.Set("errorcat", 5);
    expected.Set("errorcode", -10017);
    // The id is added by the event callback that MakePipeline wraps around the one from the
    // params.
    expected.Set("pipeline_id", "p7");
    EXPECT_EQ(events_[0], expected) << c.name;
  }
}

// Also follows the install data: index "idx" skips the first entry and picks "server data", which
// reaches the install parameters together with the path and the arguments.
TEST_F(PipelineTest, HashesAreLowerCasedForTheOperations) {
  ProtocolOperation crx = Op("crx3");
  crx.sha256_in = std::string(64, 'A');
  crx.path = "setup.exe";
  crx.arguments = "--quiet";
  ProtocolResult result = OkResult({MakePipelineOf("p", {crx})});
  result.data = {{"other", "no"}, {"idx", "server data"}};
  MakePipelineParams params = Params();
  params.install_data_index = "idx";
  EXPECT_EQ(RunToEnd(Prepare(result, std::move(params))), CategorizedError());
  EXPECT_EQ(factory_->install_hash, std::string(64, 'a'));
  ASSERT_TRUE(factory_->install_params);
  EXPECT_EQ(factory_->install_params->run, "setup.exe");
  EXPECT_EQ(factory_->install_params->arguments, "--quiet");
  EXPECT_EQ(factory_->install_params->server_install_data, "server data");
}

// The installer parameters depend on the path alone; the package is still installed.
TEST_F(PipelineTest, CrxWithoutPathHasNoInstallParams) {
  EXPECT_EQ(Run(OkResult({MakePipelineOf("p", {Op("crx3")})})),
            CategorizedError());
  EXPECT_FALSE(factory_->install_params);
}

TEST_F(PipelineTest, UnknownOperationFallsBackToTheNextPipeline) {
  const CategorizedError error =
      Run(OkResult({MakePipelineOf("first", {Op("teleport"), Op("download")}),
                    MakePipelineOf("second", {Op("download"), Op("crx3")})}));
  EXPECT_EQ(error, CategorizedError());
  EXPECT_EQ(RunNames(),
            (std::vector<std::string>{"space:second", "download", "crx3"}));
  // A fallback begins anew with an empty input and takes no output from the pipeline that failed.
  EXPECT_EQ(factory_->runs[0].input, base::FilePath());
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(*events_[0].FindInt("eventtype"), 64);
  EXPECT_EQ(*events_[0].FindString("pipeline_id"), "first");
}

// A differential update that fails falls back to the full one; only the
// last pipeline's error reaches the component.
TEST_F(PipelineTest, FailingDifferentialFallsBackToFull) {
  // In the first run "puff" fails after the download, so the "crx3" of "diff" is skipped and
  // "full" starts over with its own space check and download.
  factory_->failures["puff"] = {ErrorCategory::kUnpack, 11, 0};
  const ProtocolResult result = OkResult(
      {MakePipelineOf("diff", {Op("download"), Op("puff"), Op("crx3")}),
       MakePipelineOf("full", {Op("download"), Op("crx3")})});
  EXPECT_EQ(Run(result), CategorizedError());
  EXPECT_EQ(RunNames(),
            (std::vector<std::string>{"space:diff", "download", "puff",
                                      "space:full", "download", "crx3"}));

  factory_->runs.clear();
  completions_.clear();
  // Now both downloads fail. "diff" ends before it reaches "puff", "full" has no fallback, and its
  // error arrives with code 7 and extra 3 unchanged.
  factory_->failures["download"] = {ErrorCategory::kDownload, 7, 3};
  EXPECT_EQ(Run(result), (CategorizedError{ErrorCategory::kDownload, 7, 3}));
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"space:diff", "download",
                                                  "space:full", "download"}));
}

// A package already in the cache under the install's hash skips the space
// check and the download; the install gets the cached file.
TEST_F(PipelineTest, CacheHitSkipsTheDownload) {
  base::TempDirScope temp;
  ASSERT_TRUE(temp.CreateUniqueTempDir());
  cache_ = base::MakeSharedRef<CrxCache>(temp.GetPath().Append(L"cache"));
  const base::FilePath download = temp.GetPath().Append(L"dl\\p.crx");
  ASSERT_TRUE(base::CreateDirectory(download.DirName()));
  // An empty file is enough, because the fake install step never reads its input.
  ASSERT_TRUE(base::WriteFile(download, std::span<const uint8_t>()));
  base::FilePath cached;
  {
    base::RunLoop run_loop;
    // Stored under kHashIn, the same hash that Op("crx3") gives the install, so the lookup of the
    // pipeline below finds it.
    cache_->Put(download, "app", kHashIn,
                base::BindOnce(
                    [](base::FilePath* out, base::OnceClosure quit,
                       const CrxCacheResult& result) {
                      *out = result.path;
                      std::move(quit).Run();
                    },
                    &cached, run_loop.MakeQuitCallback()));
    run_loop.Run();
  }
  ASSERT_FALSE(cached.empty());

  EXPECT_EQ(Run(OkResult({MakePipelineOf("p", {Op("download"), Op("crx3")})})),
            CategorizedError());
  // Both wrapped steps are replaced by the cached file, so they record nothing, and the install
  // receives the cache's path instead of "out_download".
  EXPECT_EQ(factory_->runs,
            (std::vector<TestOperationFactory::Run>{{"crx3", cached}}));

  // Without an install step nothing is looked up: every step runs.
  factory_->runs.clear();
  completions_.clear();
  // The cache still holds the package, but this pipeline has no "crx3" operation to take a hash
  // from.
  EXPECT_EQ(Run(OkResult({MakePipelineOf("q", {Op("download"), Op("xz")})})),
            CategorizedError());
  EXPECT_EQ(RunNames(),
            (std::vector<std::string>{"space:q", "download", "xz"}));
  // cache_ belongs to the fixture and would outlive `temp`, which is local. Releasing it and
  // flushing the pool here comes before the directory goes away.
  cache_ = nullptr;
  base::ThreadPool::Get()->FlushForTesting();
}

// The hook cancels while the download is starting, and the download still succeeds. OpComplete
// then finds "crx3" waiting and a cancel requested, so it ends with the service error 3 and does
// not turn to "full".
TEST_F(PipelineTest, CancelBetweenStepsEndsCancelled) {
  factory_->on_start["download"] =
      base::BindOnce([](PipelineTest* self) { std::move(self->cancel_).Run(); },
                     base::Unretained(this));
  PreparedPipeline prepared =
      Prepare(OkResult({MakePipelineOf("p", {Op("download"), Op("crx3")}),
                        MakePipelineOf("full", {Op("crx3")})}),
              Params());
  EXPECT_EQ(RunToEnd(std::move(prepared)),
            (CategorizedError{ErrorCategory::kService, 3, 0}));
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"space:p", "download"}));
  // The cancel came before the download had returned its stop action, so that action has to run as
  // soon as it is attached, and just once.
  EXPECT_EQ(factory_->cancels, 1);
}

// The same cancel, but with no step left afterwards: the empty queue is seen first and the result
// is success.
TEST_F(PipelineTest, CancelDuringTheLastStepThatSucceeds) {
  factory_->on_start["crx3"] =
      base::BindOnce([](PipelineTest* self) { std::move(self->cancel_).Run(); },
                     base::Unretained(this));
  EXPECT_EQ(Run(OkResult({MakePipelineOf("p", {Op("crx3")})})),
            CategorizedError());
}

// A step that fails after a cancel keeps its own error, here code 5, instead of the cancelled one,
// and "q" is not started.
TEST_F(PipelineTest, CancelledFailureDoesNotFallBack) {
  factory_->failures["download"] = {ErrorCategory::kDownload, 5, 0};
  factory_->on_start["download"] =
      base::BindOnce([](PipelineTest* self) { std::move(self->cancel_).Run(); },
                     base::Unretained(this));
  EXPECT_EQ(Run(OkResult({MakePipelineOf("p", {Op("download")}),
                          MakePipelineOf("q", {Op("download")})})),
            (CategorizedError{ErrorCategory::kDownload, 5, 0}));
  EXPECT_EQ(RunNames(), (std::vector<std::string>{"space:p", "download"}));
}

TEST_F(PipelineTest, SimpleOperationEventForm) {
  base::Value::Dict ok;
  ok.Set("eventtype", 63);
  ok.Set("eventresult", 1);
  EXPECT_EQ(MakeSimpleOperationEvent(CategorizedError(), 63), ok);
  EXPECT_EQ(MakeSimpleOperationEvent(OperationResult(base::FilePath(L"x")), 63),
            ok);
  base::Value::Dict failed;
  failed.Set("eventtype", 14);
  failed.Set("eventresult", 0);
  failed.Set("errorcat", 1);
  // The code is 0 and is therefore absent, while the extra value 9 is still reported.
  failed.Set("extracode1", 9);
  EXPECT_EQ(MakeSimpleOperationEvent(OperationResult(CategorizedError{
                                         ErrorCategory::kDownload, 0, 9}),
                                     14),
            failed);
}

TEST(PipelineDeathTest, StartsOnce) {
  base::SingleThreadTaskExecutor executor;
  std::deque<Operation> operations;
  // This step never runs its completion, so the pipeline stays in its first step and only the
  // second Start can end the process.
  operations.push_back(base::BindOnce(
      [](const base::FilePath&, OperationCallback) { return NoCancel(); }));
  auto pipeline = base::MakeSharedRef<Pipeline>(std::move(operations),
                                                base::SharedRef<Pipeline>());
  pipeline->Start(base::BindOnce([](const CategorizedError&) {}));
  // The expected text holds both operands, so it depends on Start using CHECK_EQ on `started_` and
  // `false` in that order.
  EXPECT_DEATH(pipeline->Start(base::BindOnce([](const CategorizedError&) {})),
               "Check failed: started_ == false");
}

}  // namespace
}  // namespace update_client
