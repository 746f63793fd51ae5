/*
 * Runs the installer of one application against a test program and checks both halves of its work:
 * the component it describes and the result of an install. The fixture turns the asynchronous
 * calls into blocking ones by pumping the test environment until a callback has filled a local
 * optional. The simpler tests copy the test program into a temporary unpack directory and call
 * `Install` directly. The end-to-end tests instead have a local server offer a package, which the
 * update client fetches, unpacks and installs. `Component` has to run before a direct `Install`,
 * because the lookup behind it stores the application facts that the install reads.
 */
#include "brisel/updater/app/installer.h"

#include <windows.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "base/functional/bind.h"
#include "base/logging.h"
#include "base/process/launch.h"
#include "base/strings/escape.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/scoped_log_capture.h"
#include "base/win/registry.h"
#include "brisel/updater/app/get_components.h"
#include "brisel/updater/app/test/service_test_environment.h"
#include "brisel/updater/app_ids.h"
#include "brisel/updater/configuration/persisted_data.h"
#include "brisel/updater/registration_data.h"
#include "brisel/updater/test/scoped_updater_registry.h"
#include "brisel/updater/util/app_registry.h"
#include "components/prefs/pref_service.h"
#include "components/update_client/test/local_update_server.h"
#include "components/update_client/test/served_files.h"
#include "components/update_client/update_client.h"
#include "crypto/sha2.h"
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"
#include "ferrow/updater/foundation/ferrow_updater_feature_flags.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

// Where the build put the test installer and the packages made from it.
base::FilePath TestDataDir() {
  return base::FilePath(base::ConvertUTF8ToWide(INSTALLER_TEST_DATA_DIR));
}

// The installer settings that differ between tests. The defaults stand for no install data, no
// rollout policy, updates enabled and no reinstall of the same version. Tests fill it with
// designated initializers, which must follow the order of declaration here.
struct InstallerOptions {
  std::string client_install_data;
  std::string install_data_index;
  // Optional, because a policy of 0 is a value of its own and must stay distinct from no policy.
  std::optional<int> major_version_rollout;
  std::optional<int> minor_version_rollout;
  bool update_disabled = false;
  UpdateService::PolicySameVersionUpdate same_version =
      UpdateService::PolicySameVersionUpdate::kNotAllowed;
};

// Fixture with one fresh application id, an unpack directory that plays the unpacked package, and
// an output directory in which the test program leaves its traces. Both directories are new for
// each test but shared by the installs within it, so a test that loops has to clear old traces
// itself.
class InstallerTest : public testing::Test {
 protected:
  // Registry redirection is off because the tests exchange values such as "pv" with installer
  // programs that run as separate processes.
  InstallerTest()
      : env_(/*redirect_registry=*/false), app_id_(env_.NewAppId()) {}

  void SetUp() override {
    // A fatal assertion in a helper only leaves that helper. The wrapper makes SetUp stop too, so
    // that nothing goes on with a half-built environment.
    ASSERT_NO_FATAL_FAILURE(
        env_.SetUp(UpdaterScope::kUser, {.crx_format_requirement = 0}));
    ASSERT_TRUE(unpack_.CreateUniqueTempDir());
    ASSERT_TRUE(output_.CreateUniqueTempDir());
  }

  base::SharedRef<Installer> MakeInstaller(InstallerOptions options = {}) {
    return MakeInstallerFor(app_id_, std::move(options));
  }

  // Takes the id separately because the rollout test needs fixed ids, while the others use the
  // fixture's own.
  base::SharedRef<Installer> MakeInstallerFor(const std::string& app_id,
                                              InstallerOptions options = {}) {
    // The literals "ondemand", "beta", "1.", true and "3" are expected again in
    // ComponentCarriesRegistrationAndPolicies, so change both together. The persisted data is the
    // environment's, which is how a version registered by a test reaches the component.
    return base::MakeSharedRef<Installer>(
        app_id, options.client_install_data, options.install_data_index,
        "ondemand", "beta", "1.", true, "3", options.major_version_rollout,
        options.minor_version_rollout, options.update_disabled,
        options.same_version, env_.config()->GetUpdaterPersistedData(), 0,
        std::nullopt);
  }

  // Builds the component and waits for it. Tests that only install call this too and drop the
  // result, since the lookup also sets the application facts used by the install.
  update_client::CrxComponent Component(Installer& installer) {
    std::optional<update_client::CrxComponent> component;
    installer.MakeCrxComponent(
        base::BindOnce([](std::optional<update_client::CrxComponent>* out,
                          const update_client::CrxComponent& c) { *out = c; },
                       &component));
    // EXPECT is used because ASSERT needs a function that returns void. If the wait fails, the
    // test is marked failed and goes on with a default component.
    EXPECT_TRUE(env_.RunUntil([&] { return component.has_value(); }));
    return component.value_or(update_client::CrxComponent());
  }

  // Copies the test installer and its payload into the unpack directory
  // (or `subdir` of it).
  void Unpack(const std::wstring& subdir = L"") {
    const base::FilePath target =
        subdir.empty() ? unpack_.GetPath() : unpack_.GetPath().Append(subdir);
    // Needed for `subdir`, which does not exist yet. For the unpack directory itself the call
    // finds it present and succeeds.
    ASSERT_TRUE(base::CreateDirectory(target));
    ASSERT_TRUE(
        base::CopyFilePath(TestDataDir().Append(L"installer_test_app.exe"),
                           target.Append(L"installer.exe")));
    // Seven bytes, so the literal's terminating NUL is not written. The program copies this file
    // to the `--copy-to` directory, where `InstallerRan` looks for it.
    ASSERT_TRUE(
        base::WriteFile(target.Append(L"payload.txt"),
                        std::span<const uint8_t>(
                            reinterpret_cast<const uint8_t*>("payload"), 7)));
  }

  // Runs an install on the unpack directory and blocks until its result arrives. The public key is
  // empty and progress is ignored. `params` may be null, which one test uses on purpose.
  update_client::CrxInstaller::Result Install(
      Installer& installer,
      std::unique_ptr<update_client::InstallParams> params) {
    std::optional<update_client::CrxInstaller::Result> result;
    installer.Install(
        unpack_.GetPath(), "", std::move(params),
        base::BindRepeating([](int) {}),
        base::BindOnce(
            [](std::optional<update_client::CrxInstaller::Result>* out,
               const update_client::CrxInstaller::Result& r) { *out = r; },
            &result));
    EXPECT_TRUE(env_.RunUntil([&] { return result.has_value(); }));
    return result.value_or(update_client::CrxInstaller::Result());
  }

  // Puts the arguments common to the tests before `extra`. With "--exit=0" the result has the form
  // `--app={id} --copy-to="C:\out dir" --exit=0`; the quotes keep a path with spaces in one
  // argument.
  std::string Arguments(const std::string& extra) const {
    return "--app=" + app_id_ + " --copy-to=\"" + output_.GetPath().ToUTF8() +
           "\" " + extra;
  }

  // Judges by the payload's copy in the output directory, not by the reported result, so a test
  // can tell a refused installer from one that ran and failed. A copy left by an earlier install
  // counts as well.
  bool InstallerRan() const {
    return base::PathExists(output_.GetPath().Append(L"payload.txt"));
  }

  // The order matters: `app_id_` is initialized from `env_`, so `env_` must be declared first.
  // Members are destroyed in reverse, which removes the directories before the environment goes
  // away.
  test::ServiceTestEnvironment env_;
  const std::string app_id_;
  base::TempDirScope unpack_;
  base::TempDirScope output_;
};

TEST_F(InstallerTest, ComponentCarriesRegistrationAndPolicies) {
  RegistrationRequest request;
  request.app_id = app_id_;
  request.version = "1.0";
  request.ap = "stable-ap";
  request.brand_code = "BRND";
  request.lang = "fr";
  env_.persisted_data().RegisterApp(request);

  // The client install data stays empty here, as otherwise the index "verbose" would be dropped
  // from the component. Only the major rollout is set, so the attributes can show that 0 is sent
  // and the missing minor policy is not.
  auto installer = MakeInstaller(
      {.install_data_index = "verbose",
       .major_version_rollout = 0,
       .same_version = UpdateService::PolicySameVersionUpdate::kAllowed});
  const update_client::CrxComponent component = Component(*installer);
  EXPECT_EQ(component.app_id, app_id_);
  EXPECT_EQ(component.name, app_id_);
  EXPECT_EQ(component.version.GetString(), "1.0");
  EXPECT_EQ(component.ap, "stable-ap");
  EXPECT_EQ(component.brand, "BRND");
  EXPECT_EQ(component.lang, "fr");
  EXPECT_EQ(component.install_data_index, "verbose");
  EXPECT_EQ(component.channel, "beta");
  EXPECT_EQ(component.target_version_prefix, "1.");
  EXPECT_TRUE(component.rollback_allowed);
  EXPECT_EQ(component.zel_delay, "3");
  EXPECT_TRUE(component.same_version_update_allowed);
  EXPECT_TRUE(component.updates_enabled);
  EXPECT_FALSE(component.requires_network_encryption);
  EXPECT_EQ(component.install_source, "ondemand");
  // The component refers back to the very object that built it, and that is the installer the
  // update client will call.
  EXPECT_EQ(component.installer.get(), installer.get());
  EXPECT_TRUE(component.action_handler);
  // A policy of 0 is sent; an absent one is not; no rollout track exists.
  EXPECT_EQ(component.installer_attributes,
            (std::map<std::string, std::string>{
                {"major_version_rollout_policy", "0"}}));
  // This installer answers neither request: it names no installed file and does not uninstall.
  EXPECT_FALSE(installer->GetInstalledFile("x"));
  EXPECT_FALSE(installer->Uninstall());
}

// Each case stores a track under a flag, builds the component and looks for the hint attribute.
// Ids match in any letter case, but track values do not: "Canary" falls back to "stable", as does
// a flag with no value. An application outside the rollout gets no attribute at all, even while a
// flag says "canary".
TEST_F(InstallerTest, RolloutApplicationsTellTheServerTheirTrack) {
  prefs::PrefService* prefs = env_.config()->GetPrefService();
  const std::string first = "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}";
  const std::string fourth = "{c797701e-036c-423a-87f0-6a19451a0848}";
  const struct {
    const char* name;
    std::string app_id;
    const char* flag;
    const char* track;  // the flag's pulled value, or none
    std::optional<std::string> hint;
  } cases[] = {
      {"before any pull", first, nullptr, nullptr, "stable"},
      {"pulled canary", first, ferrow::kRolloutTrackFlag1, "canary", "canary"},
      {"id in upper case", "{DFEF2477-4F0E-454B-BC0D-03CE61074E4C}",
       ferrow::kRolloutTrackFlag1, "canary", "canary"},
      {"fourth application", fourth, ferrow::kRolloutTrackFlag4, "canary",
       "canary"},
      {"unexpected track", fourth, ferrow::kRolloutTrackFlag4, "Canary",
       "stable"},
      {"outside the rollout", app_id_, ferrow::kRolloutTrackFlag1, "canary",
       std::nullopt},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // A null flag leaves the preference unset, which is the state before the first pull; `track`
    // is null then too and must not be read.
    if (test_case.flag) {
      prefs->SetString(ferrow::FeatureFlagValuePref(test_case.flag),
                       test_case.track);
    }
    const update_client::CrxComponent component =
        Component(*MakeInstallerFor(test_case.app_id));
    const auto hint = component.installer_attributes.find(
        ferrow::kGradualRolloutHintAttribute);
    // The iterator is checked with ASSERT before it is dereferenced; an absent attribute would
    // otherwise be read through `end()`.
    if (test_case.hint) {
      ASSERT_NE(hint, component.installer_attributes.end());
      EXPECT_EQ(hint->second, *test_case.hint);
    } else {
      EXPECT_EQ(hint, component.installer_attributes.end());
    }
    // Clears both flags whichever one was set, so that each case starts without the previous
    // case's track.
    for (const char* flag :
         {ferrow::kRolloutTrackFlag1, ferrow::kRolloutTrackFlag4}) {
      prefs->ClearPref(ferrow::FeatureFlagValuePref(flag));
    }
  }
}

// The order of preference is a "pv" value that parses, then the registered version, then 0.0.0.0.
// With 1.0 registered, a "pv" of 2.5 gives 2.5, while "two" does not parse and gives 1.0.
TEST_F(InstallerTest, ComponentVersionPrefersTheInstallersPv) {
  const struct {
    const char* name;
    const char* persisted;
    const wchar_t* pv;
    const char* expected;
  } cases[] = {
      {"pv wins", "1.0", L"2.5", "2.5"},
      {"no pv: the registration", "1.0", nullptr, "1.0"},
      {"unparsable pv: the registration", "1.0", L"two", "1.0"},
      {"neither", nullptr, nullptr, "0.0.0.0"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Both sources are wiped before each case. Otherwise the 2.5 written by the first case would
    // also win in the second, which expects the registration's 1.0.
    env_.persisted_data().RemoveApp(app_id_);
    base::win::DeleteKeyTree(
        HKEY_CURRENT_USER, GetAppClientsKey(app_id_).c_str(), KEY_WOW64_32KEY);
    if (test_case.persisted) {
      RegistrationRequest request;
      request.app_id = app_id_;
      request.version = test_case.persisted;
      env_.persisted_data().RegisterApp(request);
    }
    if (test_case.pv) {
      test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(app_id_), L"pv",
                        test_case.pv);
    }
    EXPECT_EQ(Component(*MakeInstaller()).version.GetString(),
              test_case.expected);
  }
}

// Install data from the client takes the place of the index that would select data on the server,
// so the index is left empty although one was given. The two flags check the opposite values to
// those in the registration test.
TEST_F(InstallerTest, ClientInstallDataSuppressesTheIndex) {
  const update_client::CrxComponent component =
      Component(*MakeInstaller({.client_install_data = "{\"a\":1}",
                                .install_data_index = "verbose",
                                .update_disabled = true}));
  EXPECT_TRUE(component.install_data_index.empty());
  EXPECT_FALSE(component.updates_enabled);
  EXPECT_FALSE(component.same_version_update_allowed);
}

TEST_F(InstallerTest, RunNamesMustStayInsideThePackage) {
  ASSERT_NO_FATAL_FAILURE(Unpack());
  ASSERT_NO_FATAL_FAILURE(Unpack(L"sub"));
  auto installer = MakeInstaller();
  // Called for its side effect: the installs below read the application facts it looks up.
  Component(*installer);
  // Names below the package run with either slash. Extra code 74101 stands for an empty name and
  // 75084 for one that could lead outside. `sub\..\..\installer.exe` goes down one level and up
  // two, ending above the package, and a ".." followed by a space is refused like a plain one.
  // `C:installer.exe` is relative to the current directory of drive C, not to the package.
  const struct {
    // A std::string rather than a C string, because the last name contains a NUL and would be cut
    // to "installer.exe", a valid name, if its length were not kept.
    std::string run;
    int extra;  // 0: the installer runs and succeeds
  } cases[] = {
      {"installer.exe", 0},
      {"sub\\installer.exe", 0},
      {"sub/installer.exe", 0},
      {"", 74101},
      {"..\\installer.exe", 75084},
      {"../installer.exe", 75084},
      {"sub\\..\\..\\installer.exe", 75084},
      {"sub\\.. \\installer.exe", 75084},
      {"C:\\Windows\\System32\\cmd.exe", 75084},
      {"C:installer.exe", 75084},
      {"\\installer.exe", 75084},
      {"/installer.exe", 75084},
      {"\\\\127.0.0.1\\share\\installer.exe", 75084},
      {"\\\\.\\C:\\installer.exe", 75084},
      {"\\\\?\\C:\\installer.exe", 75084},
      {"installer.exe:stream", 75084},
      {std::string("installer.exe\0..\\x", 19), 75084},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.run);
    // Removes the copy made by an earlier successful case, which would make `InstallerRan` true
    // for a refused name.
    base::DeletePathRecursively(output_.GetPath().Append(L"payload.txt"));
    auto params = std::make_unique<update_client::InstallParams>();
    params->run = test_case.run;
    params->arguments = Arguments("--exit=0");
    const update_client::CrxInstaller::Result result =
        Install(*installer, std::move(params));
    if (test_case.extra == 0) {
      EXPECT_EQ(result.result.category, update_client::ErrorCategory::kNone);
      EXPECT_TRUE(InstallerRan());
    } else {
      // `kInstall` means that the updater refused before starting anything; `kInstaller`, seen in
      // other tests, means that the program ran and reported a failure.
      EXPECT_EQ(result.result.category, update_client::ErrorCategory::kInstall);
      // The constant does not fit a signed 32-bit int, so the cast turns it into the negative
      // value that the int field holds.
      EXPECT_EQ(result.result.code, static_cast<int>(0x80040900));
      EXPECT_EQ(result.result.extra, test_case.extra);
      EXPECT_FALSE(InstallerRan());
    }
  }
  // No parameters at all.
  const update_client::CrxInstaller::Result result =
      Install(*installer, nullptr);
  // Null parameters end in the same code as an empty run name.
  EXPECT_EQ(result.result.extra, 74101);
}

TEST_F(InstallerTest, FailedInstallDumpsEveryLogFileOfThePackage) {
  ASSERT_NO_FATAL_FAILURE(Unpack());
  auto installer = MakeInstaller();
  Component(*installer);
  // The level is global to the process, so it is saved here and put back at the end.
  const logging::LogSeverity previous = logging::GetMinLogLevel();
  // Negative levels are the verbose ones, so this lets messages up to verbosity 2 reach the
  // capture.
  logging::SetMinLogLevel(-2);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    // A new capture for each round keeps the lines of one install out of the checks of the other.
    base::test::ScopedLogCapture capture;
    auto params = std::make_unique<update_client::InstallParams>();
    params->run = "installer.exe";
    params->arguments =
        Arguments(fail ? "--log --exit=1603" : "--log --exit=0");
    const update_client::CrxInstaller::Result result =
        Install(*installer, std::move(params));
    std::vector<std::string> dumped;
    bool saw_contents = false;
    for (const auto& [severity, line] : capture.lines) {
      // `rfind` with position 0 tests for a prefix. The prefix is 22 characters long, so
      // `substr(22)` below leaves just the path, of which only the file name is kept.
      if (line.rfind("===== Begin log file: ", 0) == 0) {
        dumped.push_back(
            base::FilePath(base::ConvertUTF8ToWide(line.substr(22)))
                .BaseName()
                .ToUTF8());
      }
      saw_contents |= line.find("inner log line") != std::string::npos;
    }
    // The order in which the files are found is not part of the expectation, so the names are
    // sorted before comparing.
    std::sort(dumped.begin(), dumped.end());
    if (fail) {
      EXPECT_EQ(result.result.category,
                update_client::ErrorCategory::kInstaller);
      EXPECT_EQ(result.result.code, 1603);
      // "inner.LOG" shows that the extension matches in any letter case. payload.txt lies in the
      // same package and must not be dumped.
      EXPECT_EQ(dumped, (std::vector<std::string>{"inner.LOG", "setup.log"}));
      EXPECT_TRUE(saw_contents);
    } else {
      EXPECT_EQ(result.result.category, update_client::ErrorCategory::kNone);
      EXPECT_TRUE(dumped.empty());
    }
  }
  // The loop uses only EXPECT, so this line is reached even when a check has failed.
  logging::SetMinLogLevel(previous);
}

// The program exits with 0 but reports a failure through its result values, and those decide the
// outcome: 0x5 becomes code 5, and the extra code and text are passed on.
TEST_F(InstallerTest, InstallerApiValuesBecomeTheResult) {
  ASSERT_NO_FATAL_FAILURE(Unpack());
  auto installer = MakeInstaller();
  Component(*installer);
  auto params = std::make_unique<update_client::InstallParams>();
  params->run = "installer.exe";
  // The quotes enclose the whole `--text` argument, so the space in "It broke" does not split it
  // in two.
  params->arguments = Arguments(
      "--result=1 --error=0x5 --extra=7 \"--text=It broke\" --exit=0");
  const update_client::CrxInstaller::Result result =
      Install(*installer, std::move(params));
  EXPECT_EQ(result.result.category, update_client::ErrorCategory::kInstaller);
  EXPECT_EQ(result.result.code, 5);
  EXPECT_EQ(result.result.extra, 7);
  EXPECT_EQ(result.installer_text, "It broke");
}

// Runs once with both client and server data and once with server data alone. The program writes
// what it was given to seen.txt in the output directory.
TEST_F(InstallerTest, InstallerDataReachesTheInstallerAsAFile) {
  ASSERT_NO_FATAL_FAILURE(Unpack());
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "client data" : "server data");
    auto installer = MakeInstaller(
        {.client_install_data = from_client ? "client-data" : ""});
    Component(*installer);
    auto params = std::make_unique<update_client::InstallParams>();
    params->run = "installer.exe";
    params->arguments = Arguments("--exit=0");
    params->server_install_data = "server-data";
    EXPECT_EQ(Install(*installer, std::move(params)).result.category,
              update_client::ErrorCategory::kNone);
    std::string seen;
    ASSERT_TRUE(
        base::ReadFileContents(output_.GetPath().Append(L"seen.txt"), &seen));
    // Not the updater's own application: no usage statistics.
    EXPECT_NE(seen.find("usagestats=0\n"), std::string::npos) << seen;
    // The environment was set up for the user scope, so the program must not be told that this is
    // a machine install.
    EXPECT_NE(seen.find("machine=0\n"), std::string::npos) << seen;
    // An empty value after "installerdata=" would mean that no data was handed over.
    EXPECT_EQ(seen.find("installerdata=\n"), std::string::npos) << seen;
  }
}

// Packages made by python3 from the test installer and by wixl, served by
// the local server and installed through GetComponents and the update
// client's Install.
class InstallerEndToEndTest : public InstallerTest {
 protected:
  // The base goes first, since it sets up the environment and directories that the tests rely on.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(InstallerTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(files_.Start());
  }

  // Registers `app_id` at 1.0 and installs `package` as version 2.0 with
  // `run` and `arguments`; answers the last progress record.
  update_client::CrxUpdateItem InstallPackage(const std::string& app_id,
                                              const std::wstring& package,
                                              const std::string& run,
                                              const std::string& arguments) {
    // The registration gives the update a version to start from. Failure tests also check that it
    // is still 1.0 afterwards.
    RegistrationRequest request;
    request.app_id = app_id;
    request.version = "1.0";
    env_.persisted_data().RegisterApp(request);
    std::string bytes;
    EXPECT_TRUE(base::ReadFileContents(TestDataDir().Append(package), &bytes));
    const std::string url = files_.Serve("package.crx3", bytes);
    // The offer travels in the query of the update URL: package address, size and SHA-256 hash,
    // then the run name and arguments. The last two are escaped because they hold spaces, quotes
    // and backslashes. Size and hash come from the same bytes that are served, so they match the
    // download.
    const std::string controls =
        update_client::test::OfferControls(
            url, static_cast<int64_t>(bytes.size()),
            base::HexEncodeLower(crypto::Sha256HashString(bytes))) +
        "&update_path=" + base::EscapeUrlComponent(run, false) +
        "&update_arguments=" + base::EscapeUrlComponent(arguments, false);
    // A separate configurator is made for each install, since its only update URL carries this
    // package's offer.
    base::SharedRef<Configurator> config = env_.MakeConfigurator(
        {.update_urls =
             std::vector<url::Url>{url::Url(env_.server().Https(controls))},
         .crx_format_requirement = 0});
    auto update_client = update_client::UpdateClientFactory(config);
    std::optional<update_client::UpdateClientError> error;
    update_client::CrxUpdateItem last;
    update_client->Install(
        app_id,
        base::BindOnce(
            [](base::SharedRef<Configurator> config,
               const std::vector<std::string>& ids,
               base::OnceCallback<void(
                   const std::vector<
                       std::optional<update_client::CrxComponent>>&)> reply) {
              // The components come from the same function as in the updater, so the `Installer`
              // is created by it and not by `MakeInstaller`. The configurator is bound to the
              // callback, which keeps it alive until the components are requested.
              GetComponents(config->GetPolicyService(), 0, std::nullopt,
                            config->GetUpdaterPersistedData(), {}, {},
                            "ondemand", UpdateService::Priority::kForeground,
                            false,
                            UpdateService::PolicySameVersionUpdate::kNotAllowed,
                            ids, std::move(reply));
            },
            config),
        base::BindRepeating(
            [](update_client::CrxUpdateItem* last,
               const update_client::CrxUpdateItem& item) { *last = item; },
            &last),
        base::BindOnce([](std::optional<update_client::UpdateClientError>* out,
                          update_client::UpdateClientError e) { *out = e; },
                       &error));
    EXPECT_TRUE(env_.RunUntil([&] { return error.has_value(); }));
    // This error concerns the call as a whole and is `kNone` even when the application's installer
    // fails; such a failure appears in the state and codes of the returned item.
    EXPECT_EQ(error, update_client::UpdateClientError::kNone);
    return last;
  }

  update_client::test::ServedFiles files_;
};

TEST_F(InstallerEndToEndTest, ExeInstallerRunsFromThePackage) {
  const update_client::CrxUpdateItem item =
      InstallPackage(app_id_, L"exe_app.crx3", "installer.exe",
                     Arguments("--pv=2.0 --exit=0"));
  EXPECT_EQ(item.state, update_client::ComponentState::kUpdated);
  EXPECT_EQ(item.error_category, update_client::ErrorCategory::kNone);
  EXPECT_TRUE(InstallerRan());
  // The registration has moved from 1.0 to the offered version because the install succeeded.
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id_).GetString(),
            "2.0");
  // The installer's own record now describes the application.
  test::WriteString(HKEY_CURRENT_USER, GetAppClientsKey(app_id_), L"pv",
                    L"2.5");
  EXPECT_EQ(Component(*MakeInstaller()).version.GetString(), "2.5");
}

// The exit code 1603 passes unchanged from the program to the update item, and the registered
// version stays at 1.0.
TEST_F(InstallerEndToEndTest, FailingInstallerReportsItsExitCode) {
  const update_client::CrxUpdateItem item =
      InstallPackage(app_id_, L"exe_app.crx3", "installer.exe",
                     Arguments("--log --exit=1603"));
  EXPECT_EQ(item.state, update_client::ComponentState::kUpdateError);
  EXPECT_EQ(item.error_category, update_client::ErrorCategory::kInstaller);
  EXPECT_EQ(item.error_code, 1603);
  EXPECT_EQ(env_.persisted_data().GetProductVersion(app_id_).GetString(),
            "1.0");
}

// The run name comes from the server's answer here, so this checks that the name rule also holds
// on the full path through the update client. The result's code and extra code arrive as
// `error_code` and `extra_code1`.
TEST_F(InstallerEndToEndTest, ServerRunNameOutsideThePackageIsRefused) {
  const update_client::CrxUpdateItem item =
      InstallPackage(app_id_, L"exe_app.crx3", "C:\\Windows\\notepad.exe",
                     Arguments("--exit=0"));
  EXPECT_EQ(item.state, update_client::ComponentState::kUpdateError);
  EXPECT_EQ(item.error_category, update_client::ErrorCategory::kInstall);
  EXPECT_EQ(item.error_code, static_cast<int>(0x80040900));
  EXPECT_EQ(item.extra_code1, 75084);
}

// The MSI's Registry table writes "pv" of its own fixed application id.
TEST_F(InstallerEndToEndTest, MsiInstallerRunsThroughMsiexec) {
  // Must equal the id inside the MSI, so the fixture's fresh id cannot be used.
  constexpr char kMsiAppId[] = "{0d6e2b1c-0000-4000-8000-0000000007a1}";
  // Requested before the install, so the cleanup is already arranged if an assertion below ends
  // the test early.
  env_.DeleteAppKeysAtEnd(kMsiAppId);
  const update_client::CrxUpdateItem item =
      InstallPackage(kMsiAppId, L"msi_app.crx3", "app.msi", "");
  EXPECT_EQ(item.state, update_client::ComponentState::kUpdated);
  std::wstring pv;
  base::win::RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, GetAppClientsKey(kMsiAppId).c_str(),
                     KEY_QUERY_VALUE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  EXPECT_EQ(key.ReadValue(L"pv", &pv), ERROR_SUCCESS);
  // The offer was for 2.0, so 3.0 can only have come from the MSI's own table, which proves that
  // msiexec ran it.
  EXPECT_EQ(pv, L"3.0");
  // Leaves the prefix as it was: the product is removed again.
  base::ProcessLaunchOptions options;
  // The launch returns only after msiexec has ended, so the zero timeout below is enough to fetch
  // the exit code.
  options.wait_for_exit = true;
  base::Process msiexec;
  // `/x` removes the product that the given MSI describes and `/qn` suppresses all dialogs, which
  // would block an unattended run.
  ASSERT_TRUE(base::test::LaunchWithRetry(
      L"installer_unittest",
      L"msiexec /x " +
          base::QuoteArgument(TestDataDir().Append(L"msi_app.msi").value()) +
          L" /qn",
      options, msiexec));
  int exit_code = -1;
  EXPECT_TRUE(msiexec.WaitForExitWithTimeout(base::TimeDelta(), &exit_code));
  EXPECT_EQ(exit_code, 0);
}

}  // namespace
}  // namespace updater
