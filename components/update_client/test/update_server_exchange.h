// One exchange with the local test update server (components/winhttp/test),
// through the updater's real network fetcher, for tests that need the
// server's signed answers; and what the server logged of the requests it got.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_SERVER_EXCHANGE_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_SERVER_EXCHANGE_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/values.h"

namespace update_client::test {

struct ServerAnswer {
  bool completed = false;
  int response_code = -1;
  int net_error = 0;
  std::string body;
  std::string etag;
  std::string cup_server_proof;
  int64_t retry_after = -1;
};

// POSTs `body` to `url` and waits for the answer; runs the current thread's
// loop, which must be a task executor's.
ServerAnswer PostToServer(const std::string& url,
                          const std::string& body,
                          const std::map<std::string, std::string>& headers);

// The requests the server's /update received with `token`, oldest first:
// each a dictionary of "query", "headers", "body" and "checks" (what the
// server found wrong with the request).
std::vector<base::Value::Dict> ServerLog(std::string_view token);

// The "request_checks" list of an answer of /update: what the server found
// wrong with the request. None when the answer is not the server's.
std::optional<std::vector<std::string>> RequestChecks(std::string_view answer);

// The server's public signing keys (DER SubjectPublicKeyInfo); empty when it
// has no such key.
std::vector<uint8_t> ServerEcdsaKey();
std::vector<uint8_t> ServerMlDsa44Key();

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_UPDATE_SERVER_EXCHANGE_H_
