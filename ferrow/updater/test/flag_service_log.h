// What the feature-flag service of the network test server logged
// for one user key: {"method", "headers", "context", "checks"} per request.
#ifndef FERROW_UPDATER_TEST_FLAG_SERVICE_LOG_H_
#define FERROW_UPDATER_TEST_FLAG_SERVICE_LOG_H_

#include <string>
#include <vector>

#include "base/values.h"

namespace winhttp::test {
class TestServer;
}  // namespace winhttp::test

namespace ferrow::test {

// Empty (with a test failure) when the server cannot be asked.
std::vector<base::Value::Dict> FlagServiceRequests(
    const winhttp::test::TestServer& server,
    const std::string& user_key);

}  // namespace ferrow::test

#endif  // FERROW_UPDATER_TEST_FLAG_SERVICE_LOG_H_
