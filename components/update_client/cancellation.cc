/*
 * Runs a step's stop action at most once, whether the cancel comes before or after that action is
 * registered.
 */
#include "components/update_client/cancellation.h"

#include <utility>

namespace update_client {

Cancellation::Cancellation() = default;
Cancellation::~Cancellation() = default;

base::SharedRef<Cancellation> Cancellation::Create() {
  return base::MakeSharedRef<Cancellation>();
}

void Cancellation::Cancel() {
  cancelled_ = true;
  // Moved out before it runs, so an action that calls back into Cancel finds nothing pending.
  base::OnceClosure pending = std::move(pending_);
  if (pending) {
    std::move(pending).Run();
  }
}

void Cancellation::OnCancel(base::OnceClosure cancel) {
  if (cancelled_) {
    if (cancel) {
      std::move(cancel).Run();
    }
    return;
  }
  pending_ = std::move(cancel);
}

void Cancellation::Clear() {
  pending_ = base::OnceClosure();
}

}  // namespace update_client
