/*
 * Tests GetComponents with persisted data from a service test environment and policies from a
 * dictionary. The fixture registers two applications before each test, Policies builds the policy
 * service, and Get turns the callback into a return value by running the environment until the
 * answer is in. The tests cover the empty request, the order of the answers, and how policy,
 * priority and a block decide whether updates are enabled.
 */
#include "brisel/updater/app/get_components.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/strings/string_util.h"
#include "base/values.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/policy/policy_service.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/test_external_constants.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kAppA[] = "{0d6e2b1c-0000-4000-8000-0000000002a1}";
constexpr char kAppB[] = "{0d6e2b1c-0000-4000-8000-0000000002a2}";

using Components = std::vector<std::optional<update_client::CrxComponent>>;

class GetComponentsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp());
    // The tests expect version, ap and brand to come back from these registrations. The ap
    // contains the id, so a mix-up between the two applications would show.
    for (const char* app_id : {kAppA, kAppB}) {
      RegistrationRequest request;
      request.app_id = app_id;
      request.version = "1.2.3.4";
      request.ap = std::string("ap-") + app_id;
      request.brand_code = "BRND";
      env_.persisted_data().RegisterApp(request);
    }
  }

  // A policy service over the dictionary policies `policies` alone.
  static base::SharedRef<PolicyService> Policies(base::Value::Dict policies) {
    ExternalConstantsOverrides overrides;
    overrides.dictionary_policies = std::move(policies);
    return base::MakeSharedRef<PolicyService>(
        CreateTestExternalConstants(std::move(overrides)), nullptr, nullptr,
        /*skip_group_policy=*/true);
  }

  Components Get(base::SharedRef<PolicyService> policy_service,
                 const std::vector<std::string>& ids,
                 UpdateService::Priority priority,
                 bool update_blocked,
                 const std::map<std::string, std::string>& client_install_data,
                 const std::map<std::string, std::string>& install_data_index,
                 bool* answered_at_once = nullptr) {
    // The callback writes here through a raw pointer, so this has to stay in scope until the wait
    // below is over.
    std::optional<Components> result;
    GetComponents(
        policy_service, /*crx_format_requirement=*/2,
        std::vector<uint8_t>{1, 2, 3}, env_.config()->GetUpdaterPersistedData(),
        client_install_data, install_data_index, "ondemand", priority,
        update_blocked, UpdateService::PolicySameVersionUpdate::kAllowed, ids,
        base::BindOnce([](std::optional<Components>* out,
                          const Components& components) { *out = components; },
                       &result));
    // Read before the environment runs anything, so true means that the callback ran inside
    // GetComponents itself.
    if (answered_at_once) {
      *answered_at_once = result.has_value();
    }
    EXPECT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
    // If the wait failed, the empty list makes the callers' size assertions fail before they look
    // at an entry.
    return result.value_or(Components());
  }

  test::ServiceTestEnvironment env_;
};

TEST_F(GetComponentsTest, NoIdsAnswersAtOnceWithNothing) {
  bool at_once = false;
  EXPECT_TRUE(Get(Policies({}), {}, UpdateService::Priority::kBackground, false,
                  {}, {}, &at_once)
                  .empty());
  // Get would accept a late answer too, so this flag is what shows that the empty request did not
  // wait.
  EXPECT_TRUE(at_once);
}

TEST_F(GetComponentsTest, ComponentsFollowTheIdsAndTheirPolicies) {
  base::Value::Dict policies;
  // Manual updates only for B: disabled in the background, allowed in the
  // foreground. A follows a channel and a version prefix.
  policies.Set(base::ToLowerAscii(std::string("update") + kAppB), 2);
  // A gets no update policy, so its updates stay enabled, and B gets no channel policy, so its
  // channel comes out empty.
  policies.Set(base::ToLowerAscii(std::string("targetchannel") + kAppA),
               "beta");
  policies.Set(base::ToLowerAscii(std::string("targetversionprefix") + kAppA),
               "1.3.");
  // Shared by the three requests below: the policies stay fixed while priority, block and id order
  // change.
  const base::SharedRef<PolicyService> policy_service =
      Policies(std::move(policies));

  const Components background = Get(
      policy_service, {kAppA, kAppB}, UpdateService::Priority::kBackground,
      false, {{kAppA, "client-data"}}, {{kAppA, "idx-a"}, {kAppB, "idx-b"}});
  ASSERT_EQ(background.size(), 2u);
  // An entry may be nullopt, so both are checked before the references below dereference them.
  ASSERT_TRUE(background[0] && background[1]);
  const update_client::CrxComponent& a = *background[0];
  const update_client::CrxComponent& b = *background[1];
  EXPECT_EQ(a.app_id, kAppA);
  EXPECT_EQ(b.app_id, kAppB);
  EXPECT_TRUE(a.updates_enabled);
  // Policy value 2 with background priority: B is disabled but still has a component.
  EXPECT_FALSE(b.updates_enabled);
  EXPECT_EQ(a.channel, "beta");
  EXPECT_EQ(a.target_version_prefix, "1.3.");
  EXPECT_EQ(b.channel, "");
  EXPECT_EQ(a.version.GetString(), "1.2.3.4");
  EXPECT_EQ(a.ap, std::string("ap-") + kAppA);
  EXPECT_EQ(a.brand, "BRND");
  EXPECT_EQ(a.install_source, "ondemand");
  EXPECT_TRUE(a.same_version_update_allowed);
  EXPECT_EQ(a.pk_hash, (std::vector<uint8_t>{1, 2, 3}));
  // Installer data from the caller replaces the server's choice.
  EXPECT_EQ(a.install_data_index, "");
  // B has an index but no client data, so its index goes through, unlike A's above.
  EXPECT_EQ(b.install_data_index, "idx-b");

  // The ids are swapped, so the entries must follow this request and not the order of
  // registration. The same policy value 2 now leaves B enabled, because the priority is
  // foreground.
  const Components foreground =
      Get(policy_service, {kAppB, kAppA}, UpdateService::Priority::kForeground,
          false, {}, {});
  ASSERT_EQ(foreground.size(), 2u);
  ASSERT_TRUE(foreground[0] && foreground[1]);
  EXPECT_EQ(foreground[0]->app_id, kAppB);
  EXPECT_TRUE(foreground[0]->updates_enabled);
  EXPECT_EQ(foreground[1]->app_id, kAppA);

  // A blocked update disables every component.
  const Components blocked =
      Get(policy_service, {kAppA}, UpdateService::Priority::kForeground, true,
          {}, {});
  ASSERT_EQ(blocked.size(), 1u);
  ASSERT_TRUE(blocked[0]);
  // A has no update policy, so the block alone turns its updates off here.
  EXPECT_FALSE(blocked[0]->updates_enabled);
}

}  // namespace
}  // namespace updater
