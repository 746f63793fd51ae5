// Update checkers for tests: each answers its check, posted, with the
// answer its controller holds at that moment, and the controller records
// every check it saw.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_FAKE_UPDATE_CHECKER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_FAKE_UPDATE_CHECKER_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "components/update_client/protocol_parser.h"
#include "components/update_client/update_checker.h"
#include "components/update_client/update_client_errors.h"

namespace update_client {

class FakeUpdateCheckerController {
 public:
  struct Answer {
    std::optional<ProtocolResults> results = ProtocolResults();
    ErrorCategory error_category = ErrorCategory::kNone;
    int error = 0;
    int retry_after_sec = -1;
  };
  struct Check {
    std::vector<std::string> ids;
    std::map<std::string, std::string> additional_attributes;
    std::string session_id;
  };

  FakeUpdateCheckerController();
  ~FakeUpdateCheckerController();

  // A factory of checkers that report to this controller, which must
  // outlive them.
  UpdateChecker::Factory MakeFactory();

  // Every application the answer names gets `status` ("ok" with a next
  // version of 2.0).
  static ProtocolResults MakeResults(
      const std::vector<std::pair<std::string, std::string>>& statuses);

  Answer answer;
  std::vector<Check> checks;
  int checkers_made = 0;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_FAKE_UPDATE_CHECKER_H_
