// Tells the update server what happened to one application: its events go
// out as one ping request. Shared by the update client front and the engine.
#ifndef COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_
#define COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_

#include <string>
#include <vector>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/values.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_component.h"

namespace update_client {

class PingManager : public base::ThreadSafeRefCounted<PingManager> {
 public:
  explicit PingManager(base::SharedRef<Configurator> config)
      : config_(std::move(config)) {}
  PingManager(const PingManager&) = delete;
  PingManager& operator=(const PingManager&) = delete;

  // Sends `events` for `component` under `session_id`; `callback` always
  // runs, whatever became of the request.
  virtual void SendPing(const std::string& session_id,
                        const CrxComponent& component,
                        std::vector<base::Value::Dict> events,
                        base::OnceClosure callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<PingManager>;
  virtual ~PingManager() = default;

  const base::SharedRef<Configurator>& config() const { return config_; }

 private:
  base::SharedRef<Configurator> config_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_
