/*
 * Chooses the configurator at run time from the environment, so a started test program can be
 * redirected without changing its command line.
 */
#include "brisel/updater/win/installer/test/test_ping_configurator.h"

#include <stdlib.h>

#include <vector>

#include "base/strings/utf_string_conversions.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/test/test_external_constants.h"
#include "url/url.h"

namespace updater {

base::SharedRef<update_client::Configurator> CreateTestPingConfigurator() {
  const wchar_t* url = _wgetenv(L"METAINSTALLER_TEST_PING_URL");
  if (!url)
    return CreatePingConfigurator();
  ExternalConstantsOverrides overrides;
  // The list holds this single URL, replacing the default ones rather than adding to them.
  overrides.update_urls =
      std::vector<url::Url>{url::Url(base::ConvertWideToUTF8(url))};
  return CreatePingConfigurator(
      CreateTestExternalConstants(std::move(overrides)));
}

}  // namespace updater
