#include "brisel/updater/policy/policy_fetcher.h"

#include <memory>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/memory/weak_ref.h"
#include "base/task/current_task_runner.h"
#include "base/task/task_runner.h"
#include "base/time/time.h"

namespace updater {
namespace {

// Owned by the wrapper; the time-out reaches it through a weak reference,
// which the first run invalidates.
class TimedCallbackState {
 public:
  TimedCallbackState(PolicyFetcher::Callback callback,
                     base::SharedRef<base::SequenceTaskRunner> runner,
                     base::TimeTicks due)
      : callback_(std::move(callback)), runner_(std::move(runner)), due_(due) {}
  TimedCallbackState(const TimedCallbackState&) = delete;
  TimedCallbackState& operator=(const TimedCallbackState&) = delete;

  // Unrun: the caller still gets its one answer, posted so that it never
  // runs inside whatever is destroying the wrapper.
  ~TimedCallbackState() {
    if (callback_) {
      runner_->PostTask(
          base::Location("MakeTimedCallback", __FILE__, __LINE__),
          base::BindOnce(std::move(callback_), kErrorPolicyFetchNoAnswer,
                         base::SharedRef<PolicyManagerInterface>()));
    }
  }

  base::WeakRef<TimedCallbackState> GetWeakRef() {
    return weak_factory_.GetWeakRef();
  }

  // An answer that comes once the time-out is due loses to it, even when
  // it runs before the time-out's task: a busy sequence may run a reply
  // posted after that due time first.
  void Run(int result, base::SharedRef<PolicyManagerInterface> source) {
    if (base::TimeTicks::Now() >= due_) {
      OnTimeout();
      return;
    }
    Answer(result, std::move(source));
  }

  void OnTimeout() { Answer(kErrorPolicyFetchNoAnswer, nullptr); }

 private:
  void Answer(int result, base::SharedRef<PolicyManagerInterface> source) {
    if (!callback_) {
      return;
    }
    weak_factory_.InvalidateWeakRefs();
    std::move(callback_).Run(result, std::move(source));
  }

  PolicyFetcher::Callback callback_;
  const base::SharedRef<base::SequenceTaskRunner> runner_;
  // No later than the time-out task's own due time, which the runner
  // reads from the same clock after this.
  const base::TimeTicks due_;
  base::WeakRefFactory<TimedCallbackState> weak_factory_{this};
};

}  // namespace

PolicyFetcher::Callback MakeTimedCallback(PolicyFetcher::Callback callback,
                                          base::TimeDelta timeout) {
  base::SharedRef<base::SequenceTaskRunner> runner =
      base::CurrentSequencedTaskRunner();
  auto state = std::make_unique<TimedCallbackState>(
      std::move(callback), runner, base::TimeTicks::Now() + timeout);
  runner->PostDelayedTask(
      base::Location("MakeTimedCallback", __FILE__, __LINE__),
      base::BindOnce(&TimedCallbackState::OnTimeout, state->GetWeakRef()),
      timeout);
  return base::BindOnce(
      [](std::unique_ptr<TimedCallbackState> state, int result,
         base::SharedRef<PolicyManagerInterface> source) {
        state->Run(result, std::move(source));
      },
      std::move(state));
}

}  // namespace updater
