/*
 * Checks the request builders with tables of boundary values, a store with settable dates for the
 * ping, and the real machine for the hardware and system fields. Because of that last part the
 * tests expect an x64 build on Windows with at least half a GiB of memory. The builders are called
 * directly and the fields of their results compared; nothing is serialized here. A badly formed
 * session id ends the process, so that rule has a death test of its own.
 */
#include "components/update_client/protocol_request.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/version.h"
#include "components/update_client/test/recorded_persisted_data.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Gives "app0", "app1" and so on; a count of 0 gives an empty list.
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
  // 30 and 31 stand on either side of the cap: with 31 ids the last one, "app30", must be missing.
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
  // The middle flag differs from the other two and the texts differ from each other, so exchanging
  // rollback_allowed with another flag, or the two texts, is noticed.
  const ProtocolUpdateCheck check =
      MakeProtocolUpdateCheck(true, "120.", false, "7", true);
  EXPECT_TRUE(check.is_update_disabled);
  EXPECT_EQ(check.target_version_prefix, "120.");
  EXPECT_FALSE(check.rollback_allowed);
  EXPECT_EQ(check.zel_delay, "7");
  EXPECT_TRUE(check.same_version_update_allowed);
}

TEST(ProtocolRequestTest, PhysicalMemoryInWholeGib) {
  constexpr uint64_t kGib = uint64_t{1} << 30;
  struct Case {
    uint64_t bytes;
    int32_t gib;
  };
  // Half a GiB is the first amount that rounds up to 1. kGib * 15 / 2 is 7.5 GiB and gives 8, kGib
  // * 749 / 100 is just under 7.49 GiB and gives 7, and the largest 64-bit value must be capped.
  const std::vector<Case> cases = {
      {0, 0},
      {kGib / 2 - 1, 0},
      {kGib / 2, 1},
      {kGib * 15 / 2, 8},
      {kGib * 749 / 100, 7},
      {kGib * 16, 16},
      {~uint64_t{0}, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(PhysicalMemoryGb(c.bytes), c.gib);
  }
}

TEST(ProtocolRequestTest, RequestDescribesThisUpdaterAndMachine) {
  // Default-made applications are enough, as just their number is checked after the move.
  std::vector<ProtocolApp> apps(2);
  const ProtocolRequest request = MakeProtocolRequest(
      true, "{session}", "QuorviaUpdater", "1.2.3.4", "beta", "Windows",
      "cacheable", false, {{"_zel_tenantid", "t"}}, std::move(apps));
  EXPECT_EQ(request.protocol_version, "4.0");
  EXPECT_TRUE(request.is_machine);
  EXPECT_EQ(request.session_id, "{session}");
  ASSERT_EQ(request.request_id.size(), 38u);
  EXPECT_EQ(request.request_id.front(), '{');
  EXPECT_EQ(request.request_id.back(), '}');
  EXPECT_EQ(request.updater_name, "QuorviaUpdater");
  EXPECT_EQ(request.updater_version, "1.2.3.4");
  EXPECT_EQ(request.prod_version, "1.2.3.4");
  EXPECT_EQ(request.updater_channel, "beta");
  EXPECT_EQ(request.prod_channel, "beta");
  EXPECT_EQ(request.operating_system, "win");
  EXPECT_EQ(request.arch, "x64");
  EXPECT_EQ(request.download_preference, "cacheable");
  EXPECT_EQ(request.domain_joined, false);
  EXPECT_EQ(request.additional_attributes.at("_zel_tenantid"), "t");
  EXPECT_EQ(request.os.platform, "Windows");
  // Major, minor, build and revision.
  EXPECT_EQ(
      std::count(request.os.version.begin(), request.os.version.end(), '.'), 3);
  EXPECT_GT(request.hw.physical_memory_gb, 0);
  // Every x64 processor has SSE2.
  EXPECT_TRUE(request.hw.sse2);
  EXPECT_EQ(request.apps.size(), 2u);
  // A fresh request id each time.
  EXPECT_NE(MakeProtocolRequest(false, "{s}", "", "", "", "", "", std::nullopt,
                                {}, {})
                .request_id,
            request.request_id);
}

TEST(ProtocolRequestDeathTest, SessionIdMustBeBraced) {
  struct Case {
    const char* id;
    const char* check;
  };
  // Braces are special in regular expressions, so "." stands in their place in the patterns. For
  // "{" the first check passes and the second fails, as a one-character id is taken to have no
  // last character. The trailing newline ties a pattern to the end of the printed id.
  for (const Case& c : std::vector<Case>{
           {"", "Check failed: first == \".\" .*session id"},
           {"{", "Check failed: last == \".\" .*session id .\n"},
           {"session}", "Check failed: first == \".\" .*session id session.\n"},
           {"{session", "Check failed: last == \".\" .*session id .session\n"}}) {
    SCOPED_TRACE(c.id);
    EXPECT_DEATH(MakeProtocolRequest(false, c.id, "", "", "", "", "",
                                     std::nullopt, {}, {}),
                 c.check);
  }
}

TEST(ProtocolRequestTest, AppDropsWhatTheServerMustNotSee) {
  struct Case {
    const char* brand;
    const char* sent_brand;
  };
  // A brand must be four letters, in either case: the digit in "GGL5" and the wrong lengths of
  // "GGLSX" and "GGL" turn it into an empty text.
  for (const Case& c : std::vector<Case>{{"GGLS", "GGLS"},
                                         {"ggLs", "ggLs"},
                                         {"GGLSX", ""},
                                         {"GGL5", ""},
                                         {"GGL", ""},
                                         {"", ""}}) {
    SCOPED_TRACE(c.brand);
    const ProtocolApp app = MakeProtocolApp(
        "id", base::Version("1.0"), "", c.brand, "", "", -2, "", "", {}, "", "",
        "", "", {}, {}, std::nullopt, {}, std::nullopt, std::nullopt);
    EXPECT_EQ(app.brand, c.sent_brand);
  }
  // Two of the four attributes are dropped, one for the space in its name and one for the slash in
  // its value; an empty value is allowed. The rest come back in name order, not in the order
  // written here.
  const ProtocolApp app =
      MakeProtocolApp("id", base::Version(), "ap", "", "{iid}", "en", 6000,
                      "ondemand", "policy",
                      {{"ok-name_1", "a.b,c;d+e_f=g$"},
                       {"bad name", "x"},
                       {"fine", "no/slash"},
                       {"empty", ""}},
                      "c", "ch", "cn", "dev", {1, 4}, {"hash"},
                      MakeProtocolUpdateCheck(false, "", false, "", false),
                      {{"install", "index"}}, ProtocolPing(), std::nullopt);
  // A default-made base::Version is not valid, and its text is "invalid", not an empty one.
  EXPECT_EQ(app.version, "invalid");
  EXPECT_EQ(app.installer_attributes,
            (std::vector<std::pair<std::string, std::string>>{
                {"empty", ""}, {"ok-name_1", "a.b,c;d+e_f=g$"}}));
  EXPECT_EQ(app.enabled, false);
  EXPECT_EQ(app.disabled_reasons, (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(app.install_date, 6000);
  EXPECT_EQ(app.cohort_hint, "ch");
  EXPECT_EQ(app.cohort_name, "cn");
  EXPECT_EQ(app.release_channel, "dev");
  EXPECT_EQ(app.cached_hashes, (std::vector<std::string>{"hash"}));
  EXPECT_TRUE(app.update_check && app.ping);
  EXPECT_FALSE(app.events);
  const ProtocolApp enabled = MakeProtocolApp(
      "id", base::Version("2"), "", "", "", "", -2, "", "", {}, "", "", "", "",
      {}, {}, std::nullopt, {}, std::nullopt, std::nullopt);
  EXPECT_EQ(enabled.enabled, true);
  // The list is present but empty; an unset optional would not compare equal to an empty vector.
  EXPECT_EQ(enabled.disabled_reasons, std::vector<int32_t>());
}

TEST(ProtocolRequestTest, PingTable) {
  struct Case {
    int dla;
    int dlrc;
    bool active;
    std::optional<int32_t> ad, a, rd;
    int32_t r;
  };
  // A date of -2 makes the day count appear in its place. The test sets no day counts, so a -2 in
  // the results is what the recorded data answers by itself. In the last two rows the application
  // is not active, so both last-active fields stay unset, even where 6000 is stored.
  const std::vector<Case> cases = {
      {6000, 6001, true, 6000, std::nullopt, 6001, 0},
      {-2, 6001, true, std::nullopt, -2, 6001, 0},
      {6000, -2, false, std::nullopt, std::nullopt, std::nullopt, -2},
      {-2, -2, false, std::nullopt, std::nullopt, std::nullopt, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.dla << " " << c.dlrc << " " << c.active);
    RecordedPersistedData data;
    data.values.date_last_active = c.dla;
    data.values.date_last_roll_call = c.dlrc;
    data.values.ping_freshness = "{fresh}";
    const ProtocolPing ping = MakeProtocolPing("id", &data, c.active);
    EXPECT_EQ(ping.date_last_active, c.ad);
    EXPECT_EQ(ping.days_since_last_active, c.a);
    EXPECT_EQ(ping.date_last_roll_call, c.rd);
    EXPECT_EQ(ping.days_since_last_roll_call, c.r);
    EXPECT_EQ(ping.ping_freshness, "{fresh}");
  }
}

}  // namespace
}  // namespace update_client
