// Small helpers the update client's tests share.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_CLIENT_TEST_UTIL_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_CLIENT_TEST_UTIL_H_

#include <string>

#include "components/update_client/crx_component.h"
#include "components/update_client/update_client.h"

namespace update_client {

// Runs the current thread's tasks until only delayed ones are left.
void RunUntilIdle();

// A description of `app_id` at `version`.
CrxComponent MakeCrxComponent(const std::string& app_id,
                              const char* version = "1.0");

// A provider that describes `crx` when asked for its id and knows no other
// application.
CrxComponentsProvider ProvideComponent(const CrxComponent& crx);

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_CLIENT_TEST_UTIL_H_
