// A ping manager for tests: records every ping and posts its callback, as
// the real one does once its request has ended.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PING_MANAGER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PING_MANAGER_H_

#include <string>
#include <vector>

#include "base/values.h"
#include "components/update_client/ping_manager.h"

namespace update_client {

class FakePingManager : public PingManager {
 public:
  struct Ping {
    std::string session_id;
    std::string app_id;
    std::vector<base::Value::Dict> events;
  };

  explicit FakePingManager(base::SharedRef<Configurator> config);

  void SendPing(const std::string& session_id,
                const CrxComponent& component,
                std::vector<base::Value::Dict> events,
                base::OnceClosure callback) override;

  const std::vector<Ping>& pings() const { return pings_; }

  // While holding, the callbacks wait until ReleaseHeld posts them, so a
  // test can act while a ping is in flight.
  void set_hold_callbacks(bool hold) { hold_callbacks_ = hold; }
  void ReleaseHeld();

 private:
  ~FakePingManager() override;

  std::vector<Ping> pings_;
  bool hold_callbacks_ = false;
  std::vector<base::OnceClosure> held_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_FAKE_PING_MANAGER_H_
