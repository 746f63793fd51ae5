// One request that the update client front has admitted: it runs once,
// reports its end exactly once through the callback the front gave it, and
// can be asked to stop.
#ifndef COMPONENTS_UPDATE_CLIENT_TASK_H_
#define COMPONENTS_UPDATE_CLIENT_TASK_H_

#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/update_client.h"

namespace update_client {

class Task : public base::ThreadSafeRefCounted<Task> {
 public:
  // How a task reports its end to the front.
  using Callback = base::OnceCallback<void(base::SharedRef<Task> task,
                                           UpdateClientError error)>;

  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  virtual void Run() = 0;
  virtual void Cancel() = 0;
  // The application ids the task covers.
  virtual std::vector<std::string> AppIds() const = 0;
  // "update", "update check" or "send ping", for log lines.
  virtual std::string Kind() const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<Task>;
  virtual ~Task() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TASK_H_
