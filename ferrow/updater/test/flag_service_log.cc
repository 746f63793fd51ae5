/*
 * Fetches the test server's log for one user key, parses it as JSON and returns copies of its
 * entries.
 */
#include "ferrow/updater/test/flag_service_log.h"

#include <optional>

#include "base/json/json_reader.h"
#include "components/winhttp/test/test_server.h"
#include "gtest/gtest.h"

namespace ferrow::test {

std::vector<base::Value::Dict> FlagServiceRequests(
    const winhttp::test::TestServer& server,
    const std::string& user_key) {
  std::string body;
  EXPECT_TRUE(server.Fetch("/flags-log?key=" + user_key, &body));
  std::optional<base::Value> list = base::JsonReader::Read(body, 0, 200);
  std::vector<base::Value::Dict> requests;
  // A body that is no JSON list yields an empty vector.
  if (list && list->is_list()) {
    for (const base::Value& entry : list->GetList()) {
      requests.push_back(entry.GetDict().Clone());
    }
  }
  return requests;
}

}  // namespace ferrow::test
