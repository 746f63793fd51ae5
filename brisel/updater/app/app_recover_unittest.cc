#include "brisel/updater/app/app_recover.h"

#include <string>
#include <vector>

#include "base/files/file_util.h"
#include "base/strings/string_util.h"
#include "base/test/sample_app_id.h"
#include "base/version.h"
#include "brisel/updater/app/test/mode_test_util.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

constexpr char kBrowser[] = ZEMBLA_SAMPLE_APP_ID_LOWER;
constexpr char kOther[] = "{00000000-1111-2222-3333-444444444444}";

// Answers "absent" for an id that is not in the list, which matches no version in the table, so a
// lost registration shows up as a plain mismatch.
std::string VersionOf(const std::vector<RegistrationRequest>& requests,
                      const std::string& app_id) {
  for (const RegistrationRequest& request : requests) {
    if (request.app_id == app_id) {
      return request.version;
    }
  }
  return "absent";
}

TEST(AppRecoverTest, RegistrationsToRestore) {
  test::ServiceTestEnvironment environment;
  ASSERT_NO_FATAL_FAILURE(environment.SetUp());
  PersistedData& data = environment.persisted_data();
  // Three applications are stored but two are expected back, because the updater's own entry must
  // be dropped even in upper case.
  for (const auto& [id, version] :
       {std::pair<std::string, std::string>{kBrowser, "1.0"},
        {kOther, "3.0"},
        // The updater's own, in another letter case.
        {"{6655EC75-DFCC-4CF6-8D9C-43E1495FAA81}", "152.4.0.30"}}) {
    RegistrationRequest request;
    request.app_id = id;
    request.version = version;
    request.brand_code = "BRND";
    data.RegisterApp(request);
  }
  // `count` is the size of the whole result, `browser` the version expected for kBrowser, and
  // `added` the version of the appended last entry, or null when nothing is appended.
  struct {
    const char* app_guid;
    const char* browser_version;
    size_t count;
    const char* browser;
    const char* added;
  } const cases[] = {
      // Registered, with a valid version: that version, nothing added.
      {kBrowser, "2.5", 2, "2.5", nullptr},
      // Registered, with an invalid or no version: the registered one.
      {kBrowser, "x.y", 2, "1.0", nullptr},
      {kBrowser, "", 2, "1.0", nullptr},
      // Not registered: appended with the version given, "invalid" when it
      // is none.
      {"{new}", "2.5", 3, "1.0", "2.5"},
      {"{new}", "", 3, "1.0", "invalid"},
      // The id compares as written.
      {ZEMBLA_SAMPLE_APP_ID, "2.5", 3, "1.0", "2.5"},
  };
  // The cases share one store, so an appended id that was also saved there would raise the count
  // of a later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app_guid) + " " + c.browser_version);
    const std::vector<RegistrationRequest> requests = RecoveryRegistrations(
        data, c.app_guid, base::Version(c.browser_version));
    EXPECT_EQ(requests.size(), c.count);
    EXPECT_EQ(VersionOf(requests, kBrowser), c.browser);
    EXPECT_EQ(VersionOf(requests, kOther), "3.0");
    for (const RegistrationRequest& request : requests) {
      EXPECT_NE(base::ToLowerAscii(request.app_id), kUpdaterAppId);
      if (request.app_id == kOther) {
        EXPECT_EQ(request.brand_code, "BRND");
      }
    }
    if (c.added) {
      EXPECT_EQ(requests.back().app_id, c.app_guid);
      EXPECT_EQ(requests.back().version, c.added);
      // An appended application has no stored data to copy, unlike kOther, which must keep its
      // "BRND".
      EXPECT_TRUE(requests.back().brand_code.empty());
    }
  }
}

using ReinstallTest = test::ModeTest;

// An uninstaller that fails ends the run with its code before any install.
TEST_F(ReinstallTest, FailingUninstallerStopsTheRecovery) {
  // The child exits with 1, so a single recorded line proves that the installer was never started.
  test::ScratchDirectory scratch;
  const base::FilePath program = scratch.path().Append(L"updater.exe");
  test::PlaceChild(program, /*exit_code=*/1);
  test::ChildRecord record;
  EXPECT_EQ(ReinstallUpdater(UpdaterScope::kSystem, program), 1);
  const std::vector<std::string> lines = record.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("updater.exe\" --uninstall --system"),
            std::string::npos)
      << lines[0];

  // Without this file the same child ends with 0, and the run goes on to the install.
  base::DeleteFile(scratch.path().Append(L"exit_code"));
  // A new record starts empty, so the two lines expected below belong to the second run alone.
  test::ChildRecord second;
  EXPECT_EQ(ReinstallUpdater(UpdaterScope::kUser, program), 0);
  const std::vector<std::string> both = second.Lines();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(both[0].find("--uninstall"), std::string::npos) << both[0];
  EXPECT_NE(both[1].find("updater.exe\" --install --silent"), std::string::npos)
      << both[1];
  // The first run used the system scope; this one is for a user and must not carry the switch.
  EXPECT_EQ(both[1].find("--system"), std::string::npos) << both[1];
}

}  // namespace
}  // namespace updater
