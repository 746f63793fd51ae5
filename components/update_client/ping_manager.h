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
#include "url/url.h"

namespace update_client {

// Removes every URL whose scheme is neither "https" nor "wss", keeping the
// order of the others.
void RemoveUnsecureUrls(std::vector<url::Url>* urls);

class PingManager : public base::ThreadSafeRefCounted<PingManager> {
 public:
  explicit PingManager(base::SharedRef<Configurator> config);
  PingManager(const PingManager&) = delete;
  PingManager& operator=(const PingManager&) = delete;

  // Sends `events` for `component` under `session_id` as one unsigned
  // request to the ping URLs (only encrypted ones when the component asks
  // for that); `callback` always runs, whatever became of the request, and
  // the server's answer is not read.
  virtual void SendPing(const std::string& session_id,
                        const CrxComponent& component,
                        std::vector<base::Value::Dict> events,
                        base::OnceClosure callback);

 protected:
  friend class base::ThreadSafeRefCounted<PingManager>;
  virtual ~PingManager();

  const base::SharedRef<Configurator>& config() const { return config_; }

 private:
  base::SharedRef<Configurator> config_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_PING_MANAGER_H_
