/*
 * Runs the whole task against the registry and a local server, then checks the registrations and
 * the pings received. The fixture creates fresh application ids for each test, Register and
 * WritePv set up what the updater believes and what is installed, and RunTask waits until the task
 * reports completion. Pings filters the server's events down to the test's ids, so results do not
 * depend on other software on the machine. The events add up over a test, which lets a second run
 * show that nothing more was sent.
 */
#include "brisel/updater/app/handle_inconsistent_apps_task.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/strings/string_util.h"
#include "base/version.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/configuration/ping_configurator.h"
#include "brisel/updater/external_constants.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/test/test_external_constants.h"
#include "brisel/updater/util/app_registry.h"
#include "gtest/gtest.h"
#include "url/url.h"

namespace updater {
namespace {

// Over the real registry, whose trusted roots the pings to the local server
// need, with ids of the test's own: other programs' registrations may
// appear beside them.
class HandleInconsistentAppsTaskTest : public testing::Test {
 protected:
  HandleInconsistentAppsTaskTest() : env_(/*redirect_registry=*/false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(env_.SetUp());
    kLegacy = env_.NewAppId();
    kKnown = env_.NewAppId();
    kOverinstalled = env_.NewAppId();
    kNotInstalled = env_.NewAppId();
    kBadVersion = env_.NewAppId();
  }
  void TearDown() override { env_.persisted_data().SetEulaRequired(false); }

  // Sets the version the updater believes in; WritePv sets the one the installer left behind. A
  // test makes an over-install by giving the two different values.
  void Register(const std::string& app_id, const std::string& version) {
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = version;
    env_.persisted_data().RegisterApp(request);
  }

  // Written under the current user's root to match the user scope that RunTask gives the task.
  void WritePv(const std::string& app_id, const wchar_t* pv) {
    test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(app_id), L"pv", pv);
  }

  void RunTask() {
    bool done = false;
    // The real ping configurator, pointed at the local server.
    base::SharedRef<ExternalConstants> constants =
        CreateTestExternalConstants({.update_urls = std::vector<url::Url>{
                                         url::Url(env_.server().Https(""))}});
    // The only reference here is a temporary that goes away after this statement, so the task must
    // keep itself alive through the callbacks it binds.
    base::MakeSharedRef<HandleInconsistentAppsTask>(
        env_.config(), UpdaterScope::kUser,
        base::BindRepeating(
            [](base::SharedRef<ExternalConstants> constants) {
              return CreatePingConfigurator(constants);
            },
            constants))
        ->Run(base::BindOnce([](bool* out) { *out = true; }, &done));
    // Even with nothing to do, the closure must be posted and not run inside Run.
    EXPECT_FALSE(done);
    ASSERT_TRUE(env_.RunUntil([&] { return done; }));
  }

  // The pings of the test's own applications.
  std::vector<test::PingEvent> Pings() const {
    std::vector<test::PingEvent> own;
    for (test::PingEvent& ping : env_.PingEvents()) {
      for (const std::string* id :
           {&kLegacy, &kKnown, &kOverinstalled, &kNotInstalled, &kBadVersion}) {
        if (ping.app_id == *id) {
          own.push_back(std::move(ping));
          break;
        }
      }
    }
    return own;
  }

  // An invalid version becomes an empty string, so a missing registration shows as a plain
  // mismatch in the expectations.
  std::string Version(const std::string& app_id) {
    const base::Version version =
        env_.persisted_data().GetProductVersion(app_id);
    return version.IsValid() ? version.GetString() : "";
  }

  test::ServiceTestEnvironment env_;
  // Filled in by SetUp and not constant despite the prefix; the ids differ from test to test.
  std::string kLegacy;
  std::string kKnown;
  std::string kOverinstalled;
  std::string kNotInstalled;
  std::string kBadVersion;
};

// Covers the registration step: an application known only from the registry is taken over with its
// version and ap, and one already registered is left alone although its case differs.
TEST_F(HandleInconsistentAppsTaskTest, RegistersWhatOnlyTheRegistryKnows) {
  // Written in upper case by the older updater; registered once, in lower
  // case. The known one differs only in case from its registration.
  WritePv(base::ToUpperAscii(kLegacy), L"1.2.3.4");
  test::WriteString(HKEY_CURRENT_USER,
                    GetAppClientStateKey(base::ToUpperAscii(kLegacy)), L"ap",
                    L"stable");
  Register(kKnown, "3.0");
  WritePv(base::ToUpperAscii(kKnown), L"3.0");

  ASSERT_NO_FATAL_FAILURE(RunTask());
  const std::vector<std::string> ids = env_.persisted_data().GetAppIds();
  // Counts the id instead of comparing the whole list, since registrations of other programs may
  // be in it.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kLegacy), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kKnown), 1);
  // The counts above would miss a second registration in upper case, so that spelling is ruled out
  // separately.
  for (const std::string& id : ids) {
    EXPECT_NE(id, base::ToUpperAscii(kLegacy));
    EXPECT_NE(id, base::ToUpperAscii(kKnown));
  }
  EXPECT_EQ(Version(kLegacy), "1.2.3.4");
  EXPECT_EQ(env_.persisted_data().GetAp(kLegacy), "stable");
  // Installed as registered: nothing to ping.
  EXPECT_TRUE(Pings().empty());

  // A second run registers nothing twice.
  ASSERT_NO_FATAL_FAILURE(RunTask());
  // The upper-case registry entries are still there, so this run has to recognise them as the
  // lower-case registrations.
  const std::vector<std::string> again = env_.persisted_data().GetAppIds();
  EXPECT_EQ(std::count(again.begin(), again.end(), kLegacy), 1);
  EXPECT_EQ(std::count(again.begin(), again.end(), kKnown), 1);
  EXPECT_TRUE(Pings().empty());
}

TEST_F(HandleInconsistentAppsTaskTest,
       OverinstalledVersionsAreRecordedAndPinged) {
  // One row per outcome of the comparison: different, equal, absent and unparsable. Only the first
  // changes the registration, from 1.0 to 2.0, and is pinged; the last two keep 1.0.
  const struct {
    std::string app_id;
    const char* registered;
    // Null: no Clients key.
    const wchar_t* pv;
    const char* afterwards;
    bool pinged;
  } cases[] = {
      {kOverinstalled, "1.0", L"2.0", "2.0", true},
      {kKnown, "3.0", L"3.0", "3.0", false},
      {kNotInstalled, "1.0", nullptr, "1.0", false},
      {kBadVersion, "1.0", L"two", "1.0", false},
  };
  // All rows are set up before a single run, so the task must pick the one over-installed
  // application out of the four.
  for (const auto& test_case : cases) {
    Register(test_case.app_id, test_case.registered);
    if (test_case.pv) {
      WritePv(test_case.app_id, test_case.pv);
    }
  }

  ASSERT_NO_FATAL_FAILURE(RunTask());
  const std::vector<test::PingEvent> pings = Pings();
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.app_id);
    EXPECT_EQ(Version(test_case.app_id), test_case.afterwards);
    size_t pinged = 0;
    for (const test::PingEvent& ping : pings) {
      if (ping.app_id != test_case.app_id) {
        continue;
      }
      ++pinged;
      // The ping must carry the installed version, which is 2.0 for the first row and not the 1.0
      // registered before.
      EXPECT_EQ(ping.version, test_case.afterwards);
      EXPECT_EQ(ping.event.FindInt("eventtype"), 2);
      EXPECT_EQ(ping.event.FindInt("eventresult"), 1);
      // An absent error code counts as 0, so the ping may leave the field out or send it as zero.
      EXPECT_EQ(ping.event.FindInt("errorcode").value_or(0), 0);
    }
    EXPECT_EQ(pinged, test_case.pinged ? 1u : 0u);
  }
  EXPECT_EQ(pings.size(), 1u);

  // The recorded version now matches: no second ping.
  ASSERT_NO_FATAL_FAILURE(RunTask());
  // The count includes the first run's ping, so 1 means that the second run sent none.
  EXPECT_EQ(Pings().size(), 1u);
}

// With three differences the continuation has to run three times before completion, so a chain
// that stopped early would leave ids unpinged or the wait unfinished.
TEST_F(HandleInconsistentAppsTaskTest, SeveralOverinstallsArePingedOneByOne) {
  // The names do not describe the state here: all three are registered as 1.0 and installed as
  // 1.5.
  std::vector<std::string> ids = {kOverinstalled, kNotInstalled, kBadVersion};
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    Register(id, "1.0");
    WritePv(id, L"1.5");
  }
  ASSERT_NO_FATAL_FAILURE(RunTask());
  std::vector<std::string> pinged;
  for (const test::PingEvent& ping : Pings()) {
    EXPECT_EQ(ping.version, "1.5");
    pinged.push_back(ping.app_id);
  }
  // Both lists are sorted, so the test accepts the pings in any order but still notices a missing
  // or repeated one.
  std::sort(pinged.begin(), pinged.end());
  EXPECT_EQ(pinged, ids);
  for (const std::string& id : ids) {
    EXPECT_EQ(Version(id), "1.5");
  }
}

// The fixture registers nothing itself, so completion must not depend on there being anything to
// ping.
TEST_F(HandleInconsistentAppsTaskTest, NothingRegisteredCompletes) {
  ASSERT_NO_FATAL_FAILURE(RunTask());
  EXPECT_TRUE(Pings().empty());
}

}  // namespace
}  // namespace updater
