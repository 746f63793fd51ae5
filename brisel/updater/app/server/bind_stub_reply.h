// What every stub call of the server runs when the service answers: the
// mojom reply first, then the end of the call's server task.
#ifndef BRISEL_UPDATER_APP_SERVER_BIND_STUB_REPLY_H_
#define BRISEL_UPDATER_APP_SERVER_BIND_STUB_REPLY_H_

#include <utility>

#include "base/functional/bind.h"
#include "base/functional/callback.h"

namespace updater {

template <typename... Args>
base::OnceCallback<void(Args...)> BindStubReply(
    base::OnceCallback<void(Args...)> reply,
    base::RepeatingClosure task_end) {
  return base::BindOnce(
      [](base::OnceCallback<void(Args...)> reply,
         const base::RepeatingClosure& task_end, Args... args) {
        std::move(reply).Run(std::forward<Args>(args)...);
        task_end.Run();
      },
      std::move(reply), std::move(task_end));
}

}  // namespace updater

#endif  // BRISEL_UPDATER_APP_SERVER_BIND_STUB_REPLY_H_
