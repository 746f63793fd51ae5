// The update check of one update operation: one request for the
// operation's applications, and one answer for the engine.
#ifndef COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_
#define COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "components/update_client/configurator.h"
#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class UpdateContext;

// The results are present only on success; then the category is kNone and
// the error 0. `retry_after_sec` is -1 when the server gave none.
using UpdateCheckCallback =
    base::OnceCallback<void(std::optional<ProtocolResults> results,
                            ErrorCategory error_category,
                            int error,
                            int retry_after_sec)>;

class UpdateChecker {
 public:
  using Factory = base::RepeatingCallback<std::unique_ptr<UpdateChecker>(
      base::SharedRef<Configurator> config)>;

  // The checker that sends the request to the configured update servers.
  static std::unique_ptr<UpdateChecker> Create(
      base::SharedRef<Configurator> config);

  UpdateChecker() = default;
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;
  // Cancels a request still in flight; the callback then never runs.
  virtual ~UpdateChecker() = default;

  // Checks the context's applications to check; `update_check_callback`
  // runs at most once.
  virtual void CheckForUpdates(
      base::SharedRef<UpdateContext> context,
      const std::map<std::string, std::string>& additional_attributes,
      UpdateCheckCallback update_check_callback) = 0;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UPDATE_CHECKER_H_
