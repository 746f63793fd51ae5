/*
 * Turns the events of one application into a single ping and sends it to the configured ping URLs.
 * SendPing first settles whether there is something to send and somewhere to send it, and
 * otherwise just posts the callback. It then reads the application's cohort, install date and, for
 * an install, its install id from the persisted data, serializes them with the events, and hands
 * the body to a RequestSender whose completion runs the callback.
 */
#include "components/update_client/ping_manager.h"

#include <algorithm>
#include <utility>

#include "base/functional/bind.h"
#include "base/location.h"
#include "base/task/current_task_runner.h"
#include "brisel/updater/net/network_fetcher_factory.h"
#include "components/update_client/configurator.h"
#include "components/update_client/crx_component.h"
#include "components/update_client/persisted_data.h"
#include "components/update_client/protocol_handler.h"
#include "components/update_client/protocol_request.h"
#include "components/update_client/protocol_serializer.h"
#include "components/update_client/request_sender.h"

namespace update_client {
namespace {

// The event type of an install.
constexpr int kEventInstall = 2;

bool HasInstallEvent(const std::vector<base::Value::Dict>& events) {
  return std::any_of(events.begin(), events.end(),
                     [](const base::Value::Dict& event) {
                       // FindInt gives no value when the key is missing or not an integer, and
                       // that is unequal to 2. An event whose type is the string "2" is therefore
                       // not an install.
                       return event.FindInt("eventtype") == kEventInstall;
                     });
}

}  // namespace

void RemoveUnsecureUrls(std::vector<url::Url>* urls) {
  std::erase_if(
      *urls, [](const url::Url& url) { return !url.SchemeIsCryptographic(); });
}

PingManager::PingManager(base::SharedRef<Configurator> config)
    : config_(std::move(config)) {}

PingManager::~PingManager() = default;

void PingManager::SendPing(const std::string& session_id,
                           const CrxComponent& component,
                           std::vector<base::Value::Dict> events,
                           base::OnceClosure callback) {
  if (events.empty()) {
    // Posted and not run directly, so that a caller never has its callback run while it is still
    // inside SendPing.
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                 std::move(callback));
    return;
  }
  std::vector<url::Url> urls = config()->PingUrl();
  // Has to come before the check for an empty list: a component that needs encryption and has just
  // plain HTTP URLs ends up with none.
  if (component.requires_network_encryption) {
    RemoveUnsecureUrls(&urls);
  }
  if (urls.empty()) {
    base::CurrentSequencedTaskRunner()->PostTask(FROM_HERE,
                                                 std::move(callback));
    return;
  }

  // Worked out before the events are moved into the ProtocolApp, after which `events` can no
  // longer be searched.
  const bool is_install = HasInstallEvent(events);
  UpdateClientPersistedData* persisted_data = config()->GetPersistedData();
  const std::string& app_id = component.app_id;
  const std::string cohort_name = persisted_data->GetCohortName(app_id);
  const std::string cohort_hint = persisted_data->GetCohortHint(app_id);
  const std::string cohort = persisted_data->GetCohort(app_id);
  const int32_t install_date = persisted_data->GetInstallDate(app_id);
  // One install event among several is enough to send the id; without one it stays empty.
  const std::string install_id =
      is_install ? persisted_data->GetInstallId(app_id) : std::string();
  // The component's own language wins, and the configurator's fills in when it is empty.
  const std::string lang =
      component.lang.empty() ? config()->GetLang() : component.lang;

  std::vector<ProtocolApp> apps;
  apps.push_back(MakeProtocolApp(
      app_id, component.version, component.ap, component.brand, install_id,
      lang, install_date, component.install_source, component.installed_by,
      component.installer_attributes, cohort, cohort_hint, cohort_name,
      component.channel, component.disabled_reasons, {}, std::nullopt, {},
      std::nullopt, std::move(events)));

  auto sender =
      base::MakeSharedRef<RequestSender>(config()->GetNetworkFetcherFactory());
  // The body is serialized once, before any URL is tried. The first request argument is the
  // reverse of the per-user setting.
  const std::string body =
      config()->GetProtocolHandlerFactory()->CreateSerializer()->Serialize(
          MakeProtocolRequest(
              !config()->IsPerUserInstall(), session_id, config()->GetProdId(),
              config()->GetBrowserVersion().GetString(), config()->GetChannel(),
              config()->GetOSLongName(), config()->GetDownloadPreference(),
              config()->IsMachineExternallyManaged(),
              config()->ExtraRequestParams(), std::move(apps)));
  // A ping cannot be cancelled once it is sent: the cancel action is dropped.
  sender->SendUnsigned(
      urls, {}, body,
      base::BindOnce([](base::OnceClosure callback, int, std::string,
                        int) { std::move(callback).Run(); },
                     std::move(callback)));
}

}  // namespace update_client
