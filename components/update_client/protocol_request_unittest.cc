#include "components/update_client/protocol_request.h"

#include <string>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/version.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

std::vector<std::string> Ids(int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    ids.push_back(std::string("app") + base::NumberToString(i));
  }
  return ids;
}

TEST(ProtocolRequestTest, HeadersNameTheFirstThirtyApps) {
  struct Case {
    int apps;
    int listed;
  };
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {30, 30}, {31, 30}}) {
    SCOPED_TRACE(c.apps);
    const std::map<std::string, std::string> headers = MakeProtocolHeaders(
        "QuorviaUpdater", base::Version("1.2.3.4"), Ids(c.apps), false);
    ASSERT_EQ(headers.size(), 3u);
    std::string expected;
    for (const std::string& id : Ids(c.listed)) {
      expected += (expected.empty() ? "" : ",") + id;
    }
    EXPECT_EQ(headers.at("X-Zemb-Update-AppId"), expected);
    EXPECT_EQ(headers.at("X-Zemb-Update-Updater"), "QuorviaUpdater-1.2.3.4");
    EXPECT_EQ(headers.at("X-Zemb-Update-Interactivity"), "bg");
  }
  EXPECT_EQ(MakeProtocolHeaders("P", base::Version("2"), {}, true)
                .at("X-Zemb-Update-Interactivity"),
            "fg");
}

TEST(ProtocolRequestTest, UpdateCheckKeepsItsValuesInOrder) {
  const ProtocolUpdateCheck check =
      MakeProtocolUpdateCheck(true, "120.", false, "7", true);
  EXPECT_TRUE(check.is_update_disabled);
  EXPECT_EQ(check.target_version_prefix, "120.");
  EXPECT_FALSE(check.rollback_allowed);
  EXPECT_EQ(check.zel_delay, "7");
  EXPECT_TRUE(check.same_version_update_allowed);
}

}  // namespace
}  // namespace update_client
