/*
 * Checks the JSON serializer mostly by a round trip: a test changes one thing in a minimal request
 * or app, serializes it, parses the text again and looks at the resulting dictionary. AppOf wraps
 * an app in a request and goes through RequestOf, which goes through ReadBack. Tests that depend
 * on the exact text, on a failed write or on the request afterwards call Serialize directly. The
 * command-line switch is state shared by the whole process, so the test that sets it also removes
 * it.
 */
#include "components/update_client/protocol_serializer_json.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/json/json_reader.h"
#include "base/values.h"
#include "components/update_client/protocol_request.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// Sets the fields whose keys are always written and leaves the optional ones at their defaults, so
// a test can first show that an optional key is absent. The two arch values differ, "x64" for the
// request and "x86_64" for the OS, so mixing them up would show in the expected text.
ProtocolRequest MinimalJsonRequest() {
  ProtocolRequest request;
  request.protocol_version = "4.0";
  request.is_machine = true;
  request.session_id = "{11111111-2222-4333-8444-555555555555}";
  request.request_id = "{66666666-7777-4888-9999-aaaaaaaaaaaa}";
  request.updater_name = "QuorviaUpdater";
  request.updater_version = "1.2.3.4";
  request.prod_version = "1.2.3.4";
  request.operating_system = "win";
  request.arch = "x64";
  request.hw.physical_memory_gb = 8;
  request.hw.sse2 = true;
  request.os.platform = "Windows";
  request.os.arch = "x86_64";
  return request;
}

// Fills just the two fields that every app object carries; the checks on key lists and sizes below
// count on nothing else being written.
ProtocolApp MinimalApp(std::string id) {
  ProtocolApp app;
  app.app_id = std::move(id);
  app.version = "1.0";
  return app;
}

// Reports unparsable text as a failure and returns an empty dictionary, so the caller goes on and
// its own checks fail too. ASSERT_TRUE is not possible here because it needs a function returning
// void. The depth of 200 is the same number as the serializer's limit.
base::Value::Dict ReadBack(const std::string& text) {
  std::optional<base::Value::Dict> dict =
      base::JsonReader::ReadDict(text, 0, 200);
  EXPECT_TRUE(dict) << text;
  return dict ? std::move(*dict) : base::Value::Dict();
}

// The "request" object of the serialized request.
base::Value::Dict RequestOf(const ProtocolRequest& request) {
  base::Value::Dict top = ReadBack(ProtocolSerializerJson().Serialize(request));
  EXPECT_EQ(top.size(), 1u);
  // Points into top, so the object is moved out before top goes away.
  base::Value::Dict* inner = top.FindDict("request");
  EXPECT_TRUE(inner);
  return inner ? std::move(*inner) : base::Value::Dict();
}

// The one app object of a request holding `app`.
base::Value::Dict AppOf(ProtocolApp app) {
  ProtocolRequest request = MinimalJsonRequest();
  request.apps.push_back(std::move(app));
  base::Value::Dict inner = RequestOf(request);
  base::Value::List* apps = inner.FindList("apps");
  EXPECT_TRUE(apps && apps->size() == 1u);
  // EXPECT_TRUE does not stop the function, so the same conditions are tested again before the
  // first element is touched.
  if (!apps || apps->size() != 1u || !(*apps)[0].is_dict()) {
    return base::Value::Dict();
  }
  return std::move((*apps)[0]).TakeDict();
}

// A Dict is iterated in ascending key order, so the result can be compared with a sorted list
// whatever the order of the Set calls.
std::vector<std::string> KeysOf(const base::Value::Dict& dict) {
  std::vector<std::string> keys;
  for (const auto [key, value] : dict) {
    keys.push_back(key);
  }
  return keys;
}

// Compares the whole text, because parsing it would hide spacing and key order. It also pins that
// "@" sorts before the lowercase letters, that false hardware flags are sent, and that no optional
// key such as "apps" or "dlpref" slips in.
TEST(ProtocolSerializerJsonTest, MinimalRequestIsCompactAndSorted) {
  const std::string text =
      ProtocolSerializerJson().Serialize(MinimalJsonRequest());
  EXPECT_EQ(
      text,
      "{\"request\":{\"@os\":\"win\",\"@updater\":\"QuorviaUpdater\","
      "\"acceptformat\":\"crx3,download,puff,run,xz,zucc\",\"arch\":\"x64\","
      "\"dedup\":\"cr\",\"hw\":{\"avx\":false,\"physmemory\":8,\"sse\":false,"
      "\"sse2\":true,\"sse3\":false,\"sse41\":false,\"sse42\":false,"
      "\"ssse3\":false},\"ismachine\":true,\"os\":{\"arch\":\"x86_64\","
      "\"platform\":\"Windows\"},\"prodversion\":\"1.2.3.4\",\"protocol\":"
      "\"4.0\",\"requestid\":\"{66666666-7777-4888-9999-aaaaaaaaaaaa}\","
      "\"sessionid\":\"{11111111-2222-4333-8444-555555555555}\","
      "\"updaterversion\":\"1.2.3.4\"}}");
}

// Request keys that are written only when their field is set.
TEST(ProtocolSerializerJsonTest, OptionalRequestKeys) {
  struct Case {
    const char* key;
    std::function<void(ProtocolRequest&)> set;
    base::Value expected;
  };
  // Filled with push_back because base::Value can only be moved, while the elements of an
  // initializer list would have to be copied.
  std::vector<Case> cases;
  cases.push_back({"updaterchannel",
                   [](ProtocolRequest& r) { r.updater_channel = "beta"; },
                   base::Value("beta")});
  cases.push_back({"prodchannel",
                   [](ProtocolRequest& r) { r.prod_channel = "stable"; },
                   base::Value("stable")});
  cases.push_back(
      {"dlpref",
       [](ProtocolRequest& r) { r.download_preference = "cacheable"; },
       base::Value("cacheable")});
  // The expected value is false on purpose: an optional that holds false must still be written.
  cases.push_back({"domainjoined",
                   [](ProtocolRequest& r) { r.domain_joined = false; },
                   base::Value(false)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Shows that the key is absent without the setter, so its presence below can only come from
    // the setter.
    EXPECT_FALSE(RequestOf(MinimalJsonRequest()).contains(c.key));
    ProtocolRequest request = MinimalJsonRequest();
    c.set(request);
    base::Value::Dict inner = RequestOf(request);
    const base::Value* value = inner.Find(c.key);
    // Must be fatal, since the pointer is dereferenced next.
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, c.expected);
  }
}

TEST(ProtocolSerializerJsonTest, OsVersionOnlyWhenKnown) {
  ProtocolRequest request = MinimalJsonRequest();
  // The dictionary returned by RequestOf is a temporary that lives until the end of this
  // statement, so the pointer from FindDict must not be kept beyond it.
  EXPECT_FALSE(RequestOf(request).FindDict("os")->contains("version"));
  request.os.version = "10.0.19045.3803";
  EXPECT_EQ(*RequestOf(request).FindDict("os")->FindString("version"),
            "10.0.19045.3803");
}

// Covers both sides of the point where Serialize inserts the attributes: "dedup" is set before
// them and becomes "other", while "sessionid" and "@os" are set after them and keep the request's
// own values. A name the serializer does not use itself passes through unchanged.
TEST(ProtocolSerializerJsonTest, AdditionalAttributesAndTheirOverrides) {
  ProtocolRequest request = MinimalJsonRequest();
  request.additional_attributes = {
      {"_zel_deviceid", "ABC"},
      {"dedup", "other"},         // set after "dedup": replaces it
      {"sessionid", "{forged}"},  // set before "sessionid": replaced
      {"@os", "mac"},
  };
  base::Value::Dict inner = RequestOf(request);
  EXPECT_EQ(*inner.FindString("_zel_deviceid"), "ABC");
  EXPECT_EQ(*inner.FindString("dedup"), "other");
  EXPECT_EQ(*inner.FindString("sessionid"),
            "{11111111-2222-4333-8444-555555555555}");
  EXPECT_EQ(*inner.FindString("@os"), "win");
}

TEST(ProtocolSerializerJsonTest, CompatProtocolsSwitchNarrowsAcceptFormat) {
  base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  // The test ends by removing the switch, which restores the earlier state only if the switch was
  // not there to begin with.
  ASSERT_FALSE(command_line->HasSwitch(kSwitchComponentUpdaterCompatProtocols));
  command_line->AppendSwitch(kSwitchComponentUpdaterCompatProtocols);
  // The string is copied within this statement, before the temporary dictionary that owns it is
  // destroyed.
  const std::string narrowed =
      *RequestOf(MinimalJsonRequest()).FindString("acceptformat");
  // Removed before the expectations, so the switch does not stay set for tests that expect the
  // full list. The last check then shows that the switch is read anew for each request.
  command_line->RemoveSwitch(kSwitchComponentUpdaterCompatProtocols);
  EXPECT_EQ(narrowed, "crx3,download,puff,run");
  EXPECT_EQ(*RequestOf(MinimalJsonRequest()).FindString("acceptformat"),
            "crx3,download,puff,run,xz,zucc");
}

// An empty app list leaves the key out altogether; it is not sent as an empty list.
TEST(ProtocolSerializerJsonTest, NoAppsNoAppsKey) {
  EXPECT_FALSE(RequestOf(MinimalJsonRequest()).contains("apps"));
}

TEST(ProtocolSerializerJsonTest, AppsKeepTheirOrder) {
  ProtocolRequest request = MinimalJsonRequest();
  // These ids are neither ascending nor descending, so sorting the apps either way would change
  // the result.
  for (const char* id : {"zzz", "aaa", "mmm"}) {
    request.apps.push_back(MinimalApp(id));
  }
  base::Value::Dict inner = RequestOf(request);
  const base::Value::List* apps = inner.FindList("apps");
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 3u);
  EXPECT_EQ(*(*apps)[0].GetDict().FindString("appid"), "zzz");
  EXPECT_EQ(*(*apps)[1].GetDict().FindString("appid"), "aaa");
  EXPECT_EQ(*(*apps)[2].GetDict().FindString("appid"), "mmm");
}

// Each app key against the field that feeds it: absent by default, present
// with the field's value once set.
TEST(ProtocolSerializerJsonTest, AppKeyTable) {
  // The expected value is JSON text, parsed before comparing, so lists and objects can be given as
  // easily as strings and numbers.
  struct Case {
    const char* key;
    std::function<void(ProtocolApp&)> set;
    std::string expected_json;
  };
  const std::vector<Case> cases = {
      {"ap", [](ProtocolApp& a) { a.ap = "x64-stable"; }, "\"x64-stable\""},
      {"brand", [](ProtocolApp& a) { a.brand = "GGLS"; }, "\"GGLS\""},
      {"lang", [](ProtocolApp& a) { a.lang = "en-GB"; }, "\"en-GB\""},
      {"installdate", [](ProtocolApp& a) { a.install_date = -1; }, "-1"},
      {"iid", [](ProtocolApp& a) { a.install_id = "{iid}"; }, "\"{iid}\""},
      {"installsource", [](ProtocolApp& a) { a.install_source = "ondemand"; },
       "\"ondemand\""},
      {"installedby", [](ProtocolApp& a) { a.installed_by = "policy"; },
       "\"policy\""},
      {"release_channel", [](ProtocolApp& a) { a.release_channel = "dev"; },
       "\"dev\""},
      {"cohort", [](ProtocolApp& a) { a.cohort = "1:2:"; }, "\"1:2:\""},
      {"cohortname", [](ProtocolApp& a) { a.cohort_name = "Stable"; },
       "\"Stable\""},
      {"cohorthint", [](ProtocolApp& a) { a.cohort_hint = "hint"; },
       "\"hint\""},
      {"enabled", [](ProtocolApp& a) { a.enabled = true; }, "true"},
      {"cached_items",
       [](ProtocolApp& a) {
         a.cached_hashes = {"aa", "bb"};
       },
       "[{\"sha256\":\"aa\"},{\"sha256\":\"bb\"}]"},
      {"disabled",
       [](ProtocolApp& a) {
         a.disabled_reasons = std::vector<int32_t>{1, 4};
       },
       "[{\"reason\":1},{\"reason\":4}]"},
      {"updatecheck",
       [](ProtocolApp& a) { a.update_check = ProtocolUpdateCheck(); }, "{}"},
      {"data",
       [](ProtocolApp& a) {
         // The second item has a name other than "install", so its "ignored" must not appear in
         // the output.
         a.data = {{"install", "verboselogging"}, {"other", "ignored"}};
       },
       "[{\"index\":\"verboselogging\",\"name\":\"install\"},"
       "{\"name\":\"other\"}]"},
      {"ping",
       [](ProtocolApp& a) {
         a.ping = ProtocolPing();
         // With no dates and no activity count set, the roll call count is the only key left in
         // the ping.
         a.ping->days_since_last_roll_call = -2;
       },
       "{\"r\":-2}"},
      {"events", [](ProtocolApp& a) { a.events.emplace(); }, "[]"},
  };
  const base::Value::Dict plain = AppOf(MinimalApp("app"));
  // One comparison shows that every key in the table is absent by default.
  EXPECT_EQ(KeysOf(plain), (std::vector<std::string>{"appid", "version"}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ProtocolApp app = MinimalApp("app");
    c.set(app);
    const base::Value::Dict dict = AppOf(std::move(app));
    const base::Value* value = dict.Find(c.key);
    ASSERT_TRUE(value);
    std::optional<base::Value> expected =
        base::JsonReader::Read(c.expected_json, 0, 200);
    // Guards against a typing error in the table itself, which would otherwise mean dereferencing
    // an empty optional.
    ASSERT_TRUE(expected);
    EXPECT_EQ(*value, *expected);
    // "appid", "version" and the key under test: a setter must not make a second key appear.
    EXPECT_EQ(dict.size(), 3u);
  }
}

// Only -2 suppresses the key. Trying -1 and 0 as well catches a condition that drops all negative
// dates or treats zero as unset.
TEST(ProtocolSerializerJsonTest, InstallDateOmittedOnlyWhenUnknown) {
  for (int32_t date : {-2, -1, 0, 6000}) {
    SCOPED_TRACE(date);
    ProtocolApp app = MinimalApp("app");
    app.install_date = date;
    const base::Value::Dict dict = AppOf(std::move(app));
    if (date == -2) {
      EXPECT_FALSE(dict.contains("installdate"));
    } else {
      // FindInt returns an optional, so a missing key fails the comparison instead of crashing.
      EXPECT_EQ(dict.FindInt("installdate"), date);
    }
  }
}

// The reason list is present but empty, which differs from having no list yet gives the same
// result. Setting enabled as well shows that the two keys are written independently.
TEST(ProtocolSerializerJsonTest, EmptyReasonListSendsNoDisabledKey) {
  ProtocolApp app = MinimalApp("app");
  app.disabled_reasons = std::vector<int32_t>();
  app.enabled = true;
  const base::Value::Dict dict = AppOf(std::move(app));
  EXPECT_FALSE(dict.contains("disabled"));
  EXPECT_EQ(base::Value::GetIfBool(dict.Find("enabled")), true);
}

TEST(ProtocolSerializerJsonTest, InstallerAttributesAndTheirOverrides) {
  ProtocolApp app = MinimalApp("app");
  app.brand = "GGLS";
  app.update_check = ProtocolUpdateCheck();
  app.installer_attributes = {
      {"brand", "ABCD"}, {"updatecheck", "text"}, {"channel", "beta"}};
  const base::Value::Dict dict = AppOf(std::move(app));
  // Set after "brand" and before "updatecheck".
  EXPECT_EQ(*dict.FindString("brand"), "ABCD");
  // FindDict returns null for a string, so this holds only if the update check object has replaced
  // the attribute's "text".
  EXPECT_TRUE(dict.FindDict("updatecheck"));
  EXPECT_EQ(*dict.FindString("channel"), "beta");
}

// Compares the complete object, so each row also proves that its field adds no key besides its
// own. The first row keeps the defaults and expects an empty object.
TEST(ProtocolSerializerJsonTest, UpdateCheckWritesOnlyTrueAndNonEmpty) {
  struct Case {
    std::function<void(ProtocolUpdateCheck&)> set;
    const char* json;
  };
  const std::vector<Case> cases = {
      {[](ProtocolUpdateCheck&) {}, "{}"},
      {[](ProtocolUpdateCheck& u) { u.is_update_disabled = true; },
       "{\"updatedisabled\":true}"},
      {[](ProtocolUpdateCheck& u) { u.rollback_allowed = true; },
       "{\"rollback_allowed\":true}"},
      {[](ProtocolUpdateCheck& u) { u.zel_delay = "3"; },
       "{\"_zel_delay\":\"3\"}"},
      {[](ProtocolUpdateCheck& u) { u.same_version_update_allowed = true; },
       "{\"sameversionupdate\":true}"},
      {[](ProtocolUpdateCheck& u) { u.target_version_prefix = "120."; },
       "{\"targetversionprefix\":\"120.\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ProtocolApp app = MinimalApp("app");
    app.update_check = ProtocolUpdateCheck();
    // Needs the assignment above: the optional must hold a value before it can be passed by
    // reference.
    c.set(*app.update_check);
    const base::Value::Dict dict = AppOf(std::move(app));
    // The expected texts are flat objects, so a depth of 9 is ample.
    EXPECT_EQ(*dict.Find("updatecheck"), *base::JsonReader::Read(c.json, 0, 9));
  }
}

TEST(ProtocolSerializerJsonTest, PingTable) {
  struct Case {
    // The rows below fill the members in this order: ad, rd, a, r. They feed date_last_active,
    // date_last_roll_call, days_since_last_active and days_since_last_roll_call.
    std::optional<int32_t> ad, rd, a;
    int32_t r;
    const char* freshness;
    const char* json;
  };
  // In the second row both dates are set, so the count 5 is not written. In the last row "ad"
  // suppresses the activity count of -2, while the roll call has no date and falls back to "r"
  // with -2.
  const std::vector<Case> cases = {
      // Not active, roll call unknown: only "r".
      {std::nullopt, std::nullopt, std::nullopt, -2, "", "{\"r\":-2}"},
      {6000, 6001, std::nullopt, 5, "{f}",
       "{\"ad\":6000,\"ping_freshness\":\"{f}\",\"rd\":6001}"},
      // "a" only without "ad".
      {std::nullopt, 6001, -2, 0, "", "{\"a\":-2,\"rd\":6001}"},
      {6000, std::nullopt, -2, -2, "", "{\"ad\":6000,\"r\":-2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    ProtocolApp app = MinimalApp("app");
    app.ping = ProtocolPing();
    app.ping->date_last_active = c.ad;
    app.ping->date_last_roll_call = c.rd;
    app.ping->days_since_last_active = c.a;
    app.ping->days_since_last_roll_call = c.r;
    app.ping->ping_freshness = c.freshness;
    const base::Value::Dict dict = AppOf(std::move(app));
    EXPECT_EQ(*dict.Find("ping"), *base::JsonReader::Read(c.json, 0, 9));
  }
}

// Searches the raw text, which fixes the order of the events, the nested object and the sorted
// keys in one comparison. The request is built here and not through AppOf because it is inspected
// again afterwards.
TEST(ProtocolSerializerJsonTest, EventsAreCopiedInOrder) {
  ProtocolApp app = MinimalApp("app");
  app.events.emplace();
  app.events->push_back(base::Value::Dict()
                            .Set("eventtype", 3)
                            .Set("nested", base::Value::Dict().Set("x", "y")));
  app.events->push_back(base::Value::Dict().Set("eventtype", 2));
  ProtocolRequest request = MinimalJsonRequest();
  request.apps.push_back(std::move(app));
  const std::string text = ProtocolSerializerJson().Serialize(request);
  EXPECT_NE(text.find("\"events\":[{\"eventtype\":3,\"nested\":{\"x\":\"y\"}},"
                      "{\"eventtype\":2}]"),
            std::string::npos)
      << text;
  // The request still holds its own events.
  EXPECT_EQ(request.apps[0].events->size(), 2u);
  // Holds because Serialize clones each event; moving them out would leave emptied dictionaries
  // behind.
  EXPECT_EQ(request.apps[0].events->at(0).FindInt("eventtype"), 3);
}

// EXPECT_DEATH runs the call in a child process and matches its error output, so the failed CHECK
// does not end the test run. The pattern includes both compared values, 0 and 0. An empty event
// list is allowed, as the key table shows; only an empty object inside it is fatal.
TEST(ProtocolSerializerJsonDeathTest, EmptyEventIsFatal) {
  ProtocolApp app = MinimalApp("app");
  app.events.emplace();
  app.events->push_back(base::Value::Dict());
  ProtocolRequest request = MinimalJsonRequest();
  request.apps.push_back(std::move(app));
  EXPECT_DEATH(ProtocolSerializerJson().Serialize(request),
               "Check failed: event\\.size\\(\\) > 0u \\(0 vs\\. 0\\)");
}

TEST(ProtocolSerializerJsonTest, TooDeepEventGivesEmptyText) {
  base::Value::Dict deep = base::Value::Dict().Set("leaf", 1);
  // Each pass wraps the previous dictionary in another one, giving 201 nested dictionaries in all.
  // The top object, the request, the app list, the app and the event list add five more levels, so
  // the writer's limit of 200 is passed.
  for (int i = 0; i < 200; ++i) {
    deep = base::Value::Dict().Set("d", std::move(deep));
  }
  ProtocolApp app = MinimalApp("app");
  app.events.emplace();
  app.events->push_back(std::move(deep));
  ProtocolRequest request = MinimalJsonRequest();
  request.apps.push_back(std::move(app));
  // Compared directly, since ReadBack would report empty text as a parse failure.
  EXPECT_EQ(ProtocolSerializerJson().Serialize(request), "");
}

}  // namespace
}  // namespace update_client
