/*
 * Stores each ping in call order and defers its callback, which either goes straight to the
 * current sequence or waits in a list until ReleaseHeld posts it.
 */
#include "components/update_client/test/fake_ping_manager.h"

#include <utility>

#include "base/location.h"
#include "base/task/current_task_runner.h"

namespace update_client {

FakePingManager::FakePingManager(base::SharedRef<Configurator> config)
    : PingManager(std::move(config)) {}

FakePingManager::~FakePingManager() = default;

void FakePingManager::SendPing(const std::string& session_id,
                               const CrxComponent& component,
                               std::vector<base::Value::Dict> events,
                               base::OnceClosure callback) {
  pings_.push_back({session_id, component.app_id, std::move(events)});
  // The choice is made per ping: switching holding off later doesn't release callbacks already
  // held.
  if (hold_callbacks_) {
    held_.push_back(std::move(callback));
    return;
  }
  base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE, std::move(callback));
}

void FakePingManager::ReleaseHeld() {
  for (base::OnceClosure& callback : held_) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                 std::move(callback));
  }
  // The loop left moved-from closures behind; clearing stops a second release from posting them.
  held_.clear();
}

}  // namespace update_client
