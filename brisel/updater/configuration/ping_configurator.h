// The configuration of the modes that only send pings through the update
// client (the install mode's pings for the updater itself, over-install
// pings): the ping URLs, the product identity and a network fetcher
// factory, and nothing else. Asking it for anything else is a programming
// error that crashes the process.
#ifndef BRISEL_UPDATER_CONFIGURATION_PING_CONFIGURATOR_H_
#define BRISEL_UPDATER_CONFIGURATION_PING_CONFIGURATOR_H_

#include "base/memory/ref_counted.h"
#include "components/update_client/configurator.h"

namespace updater {

class ExternalConstants;

base::SharedRef<update_client::Configurator> CreatePingConfigurator();
// The same over other external constants (tests point the pings elsewhere).
base::SharedRef<update_client::Configurator> CreatePingConfigurator(
    base::SharedRef<ExternalConstants> external_constants);

}  // namespace updater

#endif  // BRISEL_UPDATER_CONFIGURATION_PING_CONFIGURATOR_H_
