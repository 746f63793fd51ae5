// A one-way cancelled flag shared between the party that may cancel and the
// party running a cancellable step, with the one action that stops that
// step. Used on one sequence; only the count is thread-safe.
#ifndef COMPONENTS_UPDATE_CLIENT_CANCELLATION_H_
#define COMPONENTS_UPDATE_CLIENT_CANCELLATION_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"

namespace update_client {

class Cancellation : public base::ThreadSafeRefCounted<Cancellation> {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  static base::SharedRef<Cancellation> Create();

  // Sets the flag and runs the pending action, which is then gone.
  void Cancel();

  // Runs `cancel` at once when already cancelled; otherwise keeps it as the
  // pending action, dropping the one before without running it.
  void OnCancel(base::OnceClosure cancel);

  // Drops the pending action; the flag stays as it is.
  void Clear();

  bool IsCancelled() const { return cancelled_; }

 private:
  friend class base::ThreadSafeRefCounted<Cancellation>;
  ~Cancellation();

  bool cancelled_ = false;
  base::OnceClosure pending_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_CANCELLATION_H_
