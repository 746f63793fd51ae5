// Runs the action that an update answer names for an application.
#ifndef COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_
#define COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_

#include <stdint.h>

#include <string>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"

namespace update_client {

// The count is thread-safe because a handler may work, and run its callback, on a thread other
// than the caller's. RunAction brings the answer back to its own sequence.
class ActionHandler : public base::ThreadSafeRefCounted<ActionHandler> {
 public:
  using Callback = base::OnceCallback<
      void(bool succeeded, int32_t error_code, int32_t extra_code1)>;

  ActionHandler() = default;
  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // Completes exactly once.
  virtual void Handle(const base::FilePath& action,
                      const std::string& session_id,
                      Callback callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<ActionHandler>;
  // Protected, so an object is deleted through its last reference, by way of the friend above, and
  // not directly by a holder.
  virtual ~ActionHandler() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_ACTION_HANDLER_H_
