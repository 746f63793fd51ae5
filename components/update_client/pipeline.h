// The pipelines of one application's update answer: each is a queue of
// operations run one after another, and a failing pipeline falls back to
// the next one of the answer. MakePipeline checks every operation of the
// answer before anything runs.
#ifndef COMPONENTS_UPDATE_CLIENT_PIPELINE_H_
#define COMPONENTS_UPDATE_CLIENT_PIPELINE_H_

#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "components/update_client/action_handler.h"
#include "components/update_client/cancellation.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_cache.h"
#include "components/update_client/crx_installer.h"
#include "components/update_client/crx_update_item.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/update_engine.h"
#include "components/update_client/verifier_format.h"

namespace update_client {

// A step's output file, or why it failed.
using OperationResult = std::variant<base::FilePath, CategorizedError>;
using OperationCallback = base::OnceCallback<void(const OperationResult&)>;
// Runs once with its input path (empty for the first step) and a
// completion that it runs exactly once from a posted task; answers the
// action that stops it.
using Operation = base::OnceCallback<base::OnceClosure(const base::FilePath&,
                                                       OperationCallback)>;

// Event types of the operations.
inline constexpr int kEventDownload = 14;
inline constexpr int kEventAction = 42;
inline constexpr int kEventXz = 60;
inline constexpr int kEventZucc = 61;
inline constexpr int kEventPuff = 62;
inline constexpr int kEventCrx3 = 63;
inline constexpr int kEventUnknownOperation = 64;

// {"eventtype", "eventresult"} and the nonzero parts of `error`.
base::Value::Dict MakeSimpleOperationEvent(const CategorizedError& error,
                                           int event_type);
base::Value::Dict MakeSimpleOperationEvent(const OperationResult& result,
                                           int event_type);

using CacheLookup = base::RepeatingCallback<void(CrxCache::ResultCallback)>;
using EventCallback = base::RepeatingCallback<void(base::Value::Dict)>;
using StateCallback = base::RepeatingCallback<void(ComponentState)>;
using DownloadProgressCallback =
    base::RepeatingCallback<void(int64_t downloaded, int64_t total)>;
using InstallProgressCallback = base::RepeatingCallback<void(int percent)>;
using InstallerResultCallback =
    base::RepeatingCallback<void(const CrxInstaller::Result&)>;

// What every operation of one pipeline may use.
struct PipelineContext {
  PipelineContext();
  PipelineContext(const PipelineContext&);
  ~PipelineContext();

  base::SharedRef<Configurator> config;
  AvailableSpaceCallback get_available_space;
  base::SharedRef<CrxCache> crx_cache;
  base::SharedRef<CrxInstaller> installer;
  base::SharedRef<ActionHandler> action_handler;
  bool is_foreground = false;
  VerifierFormat crx_format = VerifierFormat::kCrx3;
  std::string app_id;
  std::vector<uint8_t> pk_hash;
  std::string session_id;
  StateCallback state_callback;
  InstallProgressCallback install_progress_callback;
  DownloadProgressCallback download_progress_callback;
  InstallerResultCallback installer_result_callback;
  // Tags each event with the pipeline's id before the component keeps it.
  EventCallback event_callback;
  // Finds this pipeline's package in the CRX cache.
  CacheLookup cache_lookup;
};

// Makes the operations of a pipeline once their requirements hold. The
// operations themselves live elsewhere; the pipeline only orders, checks,
// wraps and runs them.
class OperationFactory : public base::ThreadSafeRefCounted<OperationFactory> {
 public:
  virtual Operation MakeSpaceCheck(const ProtocolPipeline& pipeline,
                                   const PipelineContext& context) = 0;
  virtual Operation MakeDownload(const ProtocolOperation& operation,
                                 const PipelineContext& context) = 0;
  // `install_params` exist only when the operation names a path to run.
  virtual Operation MakeInstall(const ProtocolOperation& operation,
                                const std::optional<InstallParams>& params,
                                const PipelineContext& context) = 0;
  virtual Operation MakePuff(const ProtocolOperation& operation,
                             const PipelineContext& context) = 0;
  virtual Operation MakeZucc(const ProtocolOperation& operation,
                             const PipelineContext& context) = 0;
  virtual Operation MakeXz(const ProtocolOperation& operation,
                           const PipelineContext& context) = 0;
  virtual Operation MakeRun(const ProtocolOperation& operation,
                            const PipelineContext& context) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<OperationFactory>;
  virtual ~OperationFactory() = default;
};

using PipelineCallback = base::OnceCallback<void(const CategorizedError&)>;
// Starts the prepared chain; answers the action that cancels it.
using PipelineStart = base::OnceCallback<base::OnceClosure(PipelineCallback)>;
using PreparedPipeline = std::variant<PipelineStart, CategorizedError>;

class Pipeline : public base::ThreadSafeRefCounted<Pipeline> {
 public:
  Pipeline(std::deque<Operation> operations,
           base::SharedRef<Pipeline> fallback);

  // May run once.
  base::OnceClosure Start(PipelineCallback callback);

 private:
  friend class base::ThreadSafeRefCounted<Pipeline>;
  ~Pipeline();

  void StartNext(const base::FilePath& path);
  void OpComplete(const OperationResult& result);

  std::deque<Operation> operations_;
  base::SharedRef<Pipeline> fallback_;
  const base::SharedRef<Cancellation> cancel_;
  PipelineCallback callback_;
  bool started_ = false;
};

struct MakePipelineParams {
  MakePipelineParams();
  MakePipelineParams(MakePipelineParams&&);
  ~MakePipelineParams();

  base::SharedRef<Configurator> config;
  AvailableSpaceCallback get_available_space;
  bool is_foreground = false;
  std::string session_id;
  base::SharedRef<CrxCache> crx_cache;
  VerifierFormat crx_format = VerifierFormat::kCrx3;
  std::string app_id;
  std::vector<uint8_t> pk_hash;
  std::string install_data_index;
  base::SharedRef<CrxInstaller> installer;
  StateCallback state_callback;
  EventCallback event_callback;
  DownloadProgressCallback download_progress_callback;
  InstallProgressCallback install_progress_callback;
  InstallerResultCallback installer_result_callback;
  base::SharedRef<ActionHandler> action_handler;
};

// Answers, from a posted task, the start of the chain or the error that
// stands for the answer: {} for "noupdate", (5, 0, 0) for any status other
// than "ok" and for an "ok" without pipelines.
void MakePipeline(MakePipelineParams params,
                  base::SharedRef<OperationFactory> factory,
                  const ProtocolResult& result,
                  base::OnceCallback<void(PreparedPipeline)> callback);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PIPELINE_H_
