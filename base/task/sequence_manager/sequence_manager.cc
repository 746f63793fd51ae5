/*
 * Builds a sequence manager that owns its pump-driven thread controller, both working from the
 * clock in the same settings.
 */
#include "base/task/sequence_manager/sequence_manager.h"

#include <utility>

#include "base/task/sequence_manager/sequence_manager_impl.h"
#include "base/task/sequence_manager/thread_controller_with_pump.h"

namespace base::sequence_manager {

std::unique_ptr<SequenceManagerImpl> MakeUnboundSequenceManager(
    SequenceManagerSettings settings) {
  // The clock is read here because the next statement moves the settings away.
  auto controller = std::make_unique<ThreadControllerWithPump>(settings.clock);
  return std::make_unique<SequenceManagerImpl>(std::move(controller),
                                               std::move(settings));
}

}  // namespace base::sequence_manager
