// Where the install-error ping of a test metainstaller goes: to the URL in
// METAINSTALLER_TEST_PING_URL when the test sets one (its local server),
// else where the program sends it.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_TEST_TEST_PING_CONFIGURATOR_H_
#define BRISEL_UPDATER_WIN_INSTALLER_TEST_TEST_PING_CONFIGURATOR_H_

#include "base/memory/ref_counted.h"
#include "components/update_client/configurator.h"

namespace updater {

base::SharedRef<update_client::Configurator> CreateTestPingConfigurator();

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_TEST_TEST_PING_CONFIGURATOR_H_
