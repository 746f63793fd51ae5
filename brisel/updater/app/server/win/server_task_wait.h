// The legacy members whose answer needs state of the server's main
// sequence: the calling RPC thread posts a server task and waits for it,
// for at most 60 seconds. A task that runs after the wait gave up still
// runs to its end; its result is dropped.
#ifndef BRISEL_UPDATER_APP_SERVER_WIN_SERVER_TASK_WAIT_H_
#define BRISEL_UPDATER_APP_SERVER_WIN_SERVER_TASK_WAIT_H_

#include <optional>
#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"
#include "base/time/time.h"
#include "brisel/updater/app/server/win/app_server_access.h"

namespace updater {

inline constexpr base::TimeDelta kServerTaskWait = base::Seconds(60);

// Shared by the waiting call and its task, so that neither outlives the
// other's use of it; the result is read only after the event.
template <typename R>
class ServerTaskResult
    : public base::ThreadSafeRefCounted<ServerTaskResult<R>> {
 public:
  ServerTaskResult()
      : done_(base::WaitableEvent::ResetPolicy::kManual,
              base::WaitableEvent::InitialState::kNotSignaled) {}

  void Set(std::optional<R> result) {
    result_ = std::move(result);
    done_.Signal();
  }
  bool Wait(const base::Location& from_here) {
    return done_.TimedWait(kServerTaskWait, from_here);
  }
  std::optional<R>& result() { return result_; }

 private:
  friend class base::ThreadSafeRefCounted<ServerTaskResult<R>>;
  ~ServerTaskResult() = default;

  base::WaitableEvent done_;
  std::optional<R> result_;
};

// Runs `task` on the main sequence as a server task and answers what it
// answered, or nothing when it did not answer within 60 seconds.
template <typename R>
std::optional<R> RunServerTaskAndWait(
    base::OnceCallback<std::optional<R>()> task,
    const base::Location& from_here) {
  auto holder = base::MakeSharedRef<ServerTaskResult<R>>();
  PostRpcTaskToServer(base::BindOnce(
      [](base::SharedRef<ServerTaskResult<R>> holder,
         base::OnceCallback<std::optional<R>()> task) {
        holder->Set(std::move(task).Run());
      },
      holder, std::move(task)));
  if (!holder->Wait(from_here)) {
    VLOG(1) << from_here.function_name()
            << ": the server did not answer in time.";
    return std::nullopt;
  }
  return std::move(holder->result());
}

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_WIN_SERVER_TASK_WAIT_H_
