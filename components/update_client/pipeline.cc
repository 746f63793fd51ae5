/*
 * Turns an update answer into a chain of pipelines and runs it. MakePipeline settles the answers
 * that need no run, then builds the pipelines from last to first, so that each one holds its
 * successor as fallback. MakeOperations checks and queues the steps of one pipeline. Start runs
 * the first step, and OpComplete then receives each result and chooses between the next step, the
 * fallback and the final callback. The callback moves along the chain with the fallback, and each
 * pipeline's cancellation object holds the action that stops whatever is running at the moment.
 */
#include "components/update_client/pipeline.h"

#include <utility>

#include "base/check_op.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"

namespace update_client {
namespace {

constexpr CategorizedError kInvalidOperation = {
    ErrorCategory::kUpdateCheck,
    static_cast<int32_t>(ProtocolError::INVALID_OPERATION), 0};
// Code and extra stay zero, so only the category sets this apart from the empty error that
// "noupdate" gives.
constexpr CategorizedError kUnusableAnswer = {ErrorCategory::kUpdateCheck, 0,
                                              0};
constexpr CategorizedError kCancelled = {
    ErrorCategory::kService, static_cast<int32_t>(ServiceError::CANCELLED), 0};

// Posting keeps a completion from running inside the call that asked for it. The caller must be on
// a sequence that has a current task runner.
void PostToCurrent(const base::Location& from_here, base::OnceClosure task) {
  base::CurrentSequencedTaskRunner()->PostTask(from_here, std::move(task));
}

base::OnceClosure NoCancel() {
  return base::BindOnce([] {});
}

// Stands for a pipeline that cannot run: reports its event and fails.
Operation MakeInvalidOperation(EventCallback event_callback, int event_type) {
  return base::BindOnce(
      [](EventCallback event_callback, int event_type, const base::FilePath&,
         OperationCallback callback) {
        // The event is sent while the operation starts, ahead of the posted failure, so it is
        // already reported when a fallback begins.
        event_callback.Run(
            MakeSimpleOperationEvent(kInvalidOperation, event_type));
        PostToCurrent(base::Location("operator()", __FILE__, __LINE__),
                      base::BindOnce(std::move(callback),
                                     OperationResult(kInvalidOperation)));
        // The failure is already posted, so there is nothing left to stop, but the Operation type
        // still has to return an action.
        return NoCancel();
      },
      std::move(event_callback), event_type);
}

// Skips `operation` when the pipeline's package is already in the cache:
// the cached file is then this step's output.
Operation WrapWithCacheLookup(CacheLookup lookup, Operation operation) {
  return base::BindOnce(
      [](CacheLookup lookup, Operation operation, const base::FilePath& path,
         OperationCallback callback) {
        // The caller needs a stop action at once, while the operation starts only after the lookup
        // has answered. This shared object bridges the gap: the closure returned below cancels it,
        // and the operation's own action is attached to it later.
        base::SharedRef<Cancellation> cancel = Cancellation::Create();
        lookup.Run(base::BindOnce(
            [](base::SharedRef<Cancellation> cancel, Operation operation,
               base::FilePath path, OperationCallback callback,
               const CrxCacheResult& found) {
              if (found.ok()) {
                // On a hit neither the operation nor its input path is used. With a hit for the
                // space check, the cached path becomes the input of the download, whose own lookup
                // can pass it on in the same way.
                std::move(callback).Run(OperationResult(found.path));
                return;
              }
              cancel->OnCancel(
                  std::move(operation).Run(path, std::move(callback)));
            },
            cancel, std::move(operation), path, std::move(callback)));
        return base::OnceClosure(base::BindOnce(
            [](base::SharedRef<Cancellation> cancel) { cancel->Cancel(); },
            cancel));
      },
      std::move(lookup), std::move(operation));
}

// The lookup is repeating because one pipeline uses it for several steps. Without a cache or a
// usable hash it still answers, with a posted "not found", so that the wrapped operations simply
// run.
CacheLookup MakeCacheLookup(base::SharedRef<CrxCache> cache,
                            const std::optional<std::string>& hash) {
  if (cache && hash) {
    return base::BindRepeating(
        [](base::SharedRef<CrxCache> cache, const std::string& hash,
           CrxCache::ResultCallback callback) {
          cache->GetByHash(hash, std::move(callback));
        },
        cache, *hash);
  }
  return base::BindRepeating([](CrxCache::ResultCallback callback) {
    PostToCurrent(
        base::Location("operator()", __FILE__, __LINE__),
        base::BindOnce(std::move(callback),
                       CrxCacheResult(UnpackerError::kCrxCacheFileNotFound)));
  });
}

// The first entry with a matching index wins. An empty index and an index without an entry both
// give an empty string.
std::string FindInstallData(const ProtocolResult& result,
                            const std::string& index) {
  if (index.empty()) {
    return std::string();
  }
  for (const ProtocolResultData& data : result.data) {
    if (data.install_data_index == index) {
      return data.text;
    }
  }
  return std::string();
}

// The operations of one pipeline, or the single failing operation that
// replaces them when one of them cannot run.
std::deque<Operation> MakeOperations(const ProtocolPipeline& pipeline,
                                     const PipelineContext& context,
                                     const std::string& install_data,
                                     OperationFactory& factory) {
  std::deque<Operation> queue;
  // The space check is queued ahead of the listed operations, so the queue is not empty even for a
  // pipeline that lists none, as StartNext requires.
  queue.push_back(WrapWithCacheLookup(
      context.cache_lookup, factory.MakeSpaceCheck(pipeline, context)));
  // Returning this queue discards the steps gathered so far, the space check included. For "xz"
  // followed by an unknown type, just the failing operation is left to run.
  auto invalid = [&context](int event_type) {
    std::deque<Operation> failing;
    failing.push_back(MakeInvalidOperation(context.event_callback, event_type));
    return failing;
  };
  // Each operation is copied, because the branches below overwrite its hashes with the normalized
  // form before the factory sees it.
  for (ProtocolOperation operation : pipeline.operations) {
    const std::string& type = operation.type;
    if (type == "download") {
      if (operation.urls.empty() || operation.size <= 0 ||
          operation.sha256_out.empty()) {
        return invalid(kEventDownload);
      }
      queue.push_back(WrapWithCacheLookup(
          context.cache_lookup, factory.MakeDownload(operation, context)));
    } else if (type == "crx3") {
      // The hash names a file and a key in the cache.
      const std::optional<std::string> hash =
          NormalizeCrxHash(operation.sha256_in);
      if (!hash) {
        return invalid(kEventCrx3);
      }
      operation.sha256_in = *hash;
      // Stays empty when the operation names no path; the install step is then made without
      // anything to run.
      std::optional<InstallParams> params;
      if (!operation.path.empty()) {
        params =
            InstallParams{operation.path, operation.arguments, install_data};
      }
      // The install is not wrapped in a cache lookup: a hit replaces the steps that produce the
      // package, and the install still has to run on the cached file.
      queue.push_back(factory.MakeInstall(operation, params, context));
    } else if (type == "puff" || type == "zucc") {
      const std::optional<std::string> previous =
          NormalizeCrxHash(operation.sha256_previous);
      if (!previous || operation.sha256_out.empty()) {
        return invalid(type == "puff" ? kEventPuff : kEventZucc);
      }
      operation.sha256_previous = *previous;
      queue.push_back(WrapWithCacheLookup(
          context.cache_lookup, type == "puff"
                                    ? factory.MakePuff(operation, context)
                                    : factory.MakeZucc(operation, context)));
    } else if (type == "xz") {
      queue.push_back(WrapWithCacheLookup(context.cache_lookup,
                                          factory.MakeXz(operation, context)));
    } else if (type == "run") {
      if (operation.path.empty()) {
        return invalid(kEventAction);
      }
      queue.push_back(factory.MakeRun(operation, context));
    } else {
      // One unknown type fails the entire pipeline, even if the operations before it are valid;
      // the next pipeline of the answer may still run.
      VLOG(2) << "Unrecognized operation '" << type << "', skipping pipeline.";
      return invalid(kEventUnknownOperation);
    }
  }
  return queue;
}

}  // namespace

// Category, code and extra are tested separately, so a zero part is left out even on failure. With
// category 5, code -10017, extra 0 and type 14, the event has eventtype 14, eventresult 0,
// errorcat 5 and errorcode -10017, but no extracode1.
base::Value::Dict MakeSimpleOperationEvent(const CategorizedError& error,
                                           int event_type) {
  base::Value::Dict event;
  event.Set("eventtype", event_type);
  event.Set("eventresult", error.category == ErrorCategory::kNone ? 1 : 0);
  if (error.category != ErrorCategory::kNone) {
    event.Set("errorcat", static_cast<int>(error.category));
  }
  if (error.code != 0) {
    event.Set("errorcode", error.code);
  }
  if (error.extra != 0) {
    event.Set("extracode1", error.extra);
  }
  return event;
}

// A result that holds a path is treated as the default error, which gives a success event; the
// path itself is not reported.
base::Value::Dict MakeSimpleOperationEvent(const OperationResult& result,
                                           int event_type) {
  const CategorizedError* error = std::get_if<CategorizedError>(&result);
  return MakeSimpleOperationEvent(error ? *error : CategorizedError(),
                                  event_type);
}

PipelineContext::PipelineContext() = default;
PipelineContext::PipelineContext(const PipelineContext&) = default;
PipelineContext::~PipelineContext() = default;

MakePipelineParams::MakePipelineParams() = default;
MakePipelineParams::MakePipelineParams(MakePipelineParams&&) = default;
MakePipelineParams::~MakePipelineParams() = default;

// `operations` must not be empty, because StartNext checks for a first step. `fallback` is null
// for the last pipeline of the answer.
Pipeline::Pipeline(std::deque<Operation> operations,
                   base::SharedRef<Pipeline> fallback)
    : operations_(std::move(operations)),
      fallback_(std::move(fallback)),
      cancel_(Cancellation::Create()) {}

Pipeline::~Pipeline() = default;

base::OnceClosure Pipeline::Start(PipelineCallback callback) {
  // Logged with its text: starting twice would run the callback twice.
  CHECK_EQ(started_, false);
  started_ = true;
  callback_ = std::move(callback);
  StartNext(base::FilePath());
  // The returned action holds the cancellation object and not the pipeline, so keeping it does not
  // keep the pipeline alive.
  return base::BindOnce(
      [](base::SharedRef<Cancellation> cancel) { cancel->Cancel(); }, cancel_);
}

// The step is taken off the queue before it runs, so an empty queue in OpComplete means that the
// last step has finished. The bound reference keeps the pipeline alive until the completion has
// run. Completions must come from a posted task: one that ran inside Run would reach Clear before
// this step's stop action was stored.
void Pipeline::StartNext(const base::FilePath& path) {
  CHECK(!operations_.empty());
  Operation operation = std::move(operations_.front());
  operations_.pop_front();
  cancel_->OnCancel(std::move(operation).Run(
      path,
      base::BindOnce(&Pipeline::OpComplete, base::SharedRef<Pipeline>(this))));
}

void Pipeline::OpComplete(const OperationResult& result) {
  // Drops the stop action of the finished step before another one is stored. The checks below
  // still need to see whether a cancel was requested.
  cancel_->Clear();
  if (const CategorizedError* error = std::get_if<CategorizedError>(&result)) {
    // A failure leaves the remaining steps unrun. The fallback takes over the callback, and its
    // stop action is stored here, so the action handed out by the first pipeline also reaches the
    // ones behind it. After a cancel no fallback starts, and the step's own error is reported.
    if (fallback_ && !cancel_->IsCancelled()) {
      cancel_->OnCancel(fallback_->Start(std::move(callback_)));
      return;
    }
    std::move(callback_).Run(*error);
    return;
  }
  // Tested before the cancelled state: if the last step succeeds although a cancel arrived
  // meanwhile, its work is done and success is reported.
  if (operations_.empty()) {
    std::move(callback_).Run(CategorizedError());
    return;
  }
  if (cancel_->IsCancelled()) {
    std::move(callback_).Run(kCancelled);
    return;
  }
  StartNext(std::get<base::FilePath>(result));
}

void MakePipeline(MakePipelineParams params,
                  base::SharedRef<OperationFactory> factory,
                  const ProtocolResult& result,
                  base::OnceCallback<void(PreparedPipeline)> callback) {
  // Moves the callback out, so it can be used once; each branch that answers returns straight
  // after it.
  auto answer = [&callback](PreparedPipeline prepared) {
    PostToCurrent(base::Location("MakePipeline", __FILE__, __LINE__),
                  base::BindOnce(std::move(callback), std::move(prepared)));
  };
  if (result.status == "noupdate") {
    answer(CategorizedError());
    return;
  }
  // An "ok" without pipelines has nothing to run: it is as unusable as an
  // unknown status.
  if (result.status != "ok" || result.pipelines.empty()) {
    answer(kUnusableAnswer);
    return;
  }
  const std::string install_data =
      FindInstallData(result, params.install_data_index);

  base::SharedRef<Pipeline> next;
  // Built backwards because a pipeline needs its fallback when it is constructed. For [A, B], B is
  // made first with no fallback, then A with B, and `next` ends as A. All operations are therefore
  // checked and made before the first one runs.
  for (auto it = result.pipelines.rbegin(); it != result.pipelines.rend();
       ++it) {
    const ProtocolPipeline& pipeline = *it;
    PipelineContext context;
    context.config = params.config;
    context.get_available_space = params.get_available_space;
    context.crx_cache = params.crx_cache;
    context.installer = params.installer;
    context.action_handler = params.action_handler;
    context.is_foreground = params.is_foreground;
    context.crx_format = params.crx_format;
    context.app_id = params.app_id;
    context.pk_hash = params.pk_hash;
    context.session_id = params.session_id;
    context.state_callback = params.state_callback;
    context.install_progress_callback = params.install_progress_callback;
    context.download_progress_callback = params.download_progress_callback;
    context.installer_result_callback = params.installer_result_callback;
    // The id is bound by value, because events arrive after `result` may be gone.
    context.event_callback = base::BindRepeating(
        [](EventCallback event_callback, const std::string& pipeline_id,
           base::Value::Dict event) {
          event.Set("pipeline_id", pipeline_id);
          event_callback.Run(std::move(event));
        },
        params.event_callback, pipeline.pipeline_id);
    // The first "crx3" operation decides the cache key for the whole pipeline. Without one, or
    // with a hash that does not normalize, there is no key and each lookup misses.
    std::optional<std::string> crx_hash;
    for (const ProtocolOperation& operation : pipeline.operations) {
      if (operation.type == "crx3") {
        crx_hash = NormalizeCrxHash(operation.sha256_in);
        break;
      }
    }
    context.cache_lookup = MakeCacheLookup(params.crx_cache, crx_hash);
    next = base::MakeSharedRef<Pipeline>(
        MakeOperations(pipeline, context, install_data, *factory),
        std::move(next));
  }
  answer(PipelineStart(base::BindOnce(&Pipeline::Start, next)));
}

}  // namespace update_client
