// The legacy web objects end to end, as a script uses them: Wine's own
// script host (cscript.exe) runs JScript against the system-scope server,
// which COM starts from the fixture's registration and which serves them
// over a scripted update service. The script polls states as a page would,
// reads HRESULTs from the exceptions, and prints one line per finding.
#include <windows.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_util.h"
#include "base/process/launch.h"
#include "base/strings/string_split.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/launch_with_retry.h"
#include "base/test/wine.h"
#include "base/win/scoped_handle.h"
#include "brisel/updater/app/server/win/idl/updater_legacy_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/win/test/win_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace updater {
namespace {

using ::testing::ElementsAre;

// Prints name=value lines; HRESULTs in hexadecimal, 0 for success. An
// error that ends the script is printed as its last line ("script_error="),
// since Wine's script host ends a failing script silently with exit code 0.
constexpr char kScript[] = R"js(
function hex(n) { return (n < 0 ? n + 0x100000000 : n).toString(16); }
function hr(f) { try { f(); return "0"; } catch (e) { return hex(e.number); } }
function log(name, value) { WScript.Echo(name + "=" + value); }
function state(app) { return app.currentState.stateValue; }
function now() { return new Date().getTime(); }
// Wine's script host does not sleep (WScript.Sleep answers E_NOTIMPL):
// there the pause spins on the clock.
function pause(ms) {
  try { WScript.Sleep(ms); return; } catch (e) {
    if (hex(e.number) != "80004001") throw e;
  }
  for (var end = now() + ms; now() < end;) {}
}
// Polls until the state is `wanted`, at most a minute.
function waitFor(app, wanted) {
  for (var end = now() + 60000; state(app) != wanted && now() < end;) {
    pause(20);
  }
  return state(app);
}

try {
var web = new ActiveXObject("BrackenfoldUpdate.Update3WebMachine");
var bundle = web.createAppBundleWeb();
log("other_bundle", web.createAppBundleWeb() != bundle);
log("empty_check", hr(function () { bundle.checkForUpdate(); }));
log("bad_language", hr(function () {
  bundle.createApp("legacy-update", "", "12345678901", "");
}));
log("install_app", hr(function () {
  bundle.createApp("legacy-update", "BRND", "en", "");
}));
log("installed_app", hr(function () {
  bundle.createInstalledApp("legacy-update");
}));
log("second_app", hr(function () {
  bundle.createInstalledApp("legacy-update");
}));
log("index1", hr(function () { bundle.appWeb(1); }));
log("length", hr(function () { var n = bundle.length; }));
var app = bundle.appWeb(0);
log("app_id", app.appId);
var snapshot = app.currentState;
log("initial", snapshot.stateValue);
log("initial_progress", snapshot.installProgress);
log("initial_remaining", snapshot.downloadTimeRemainingMs);
log("no_next", hr(function () { var v = app.nextVersionWeb; }));

bundle.checkForUpdate();
log("checking", waitFor(app, 3));
// The scripted service goes on when the application's installs are
// canceled.
bundle.cancel();
log("available", waitFor(app, 4));
log("available_version", app.currentState.availableVersion);
log("next", app.nextVersionWeb.version);
bundle.download();
log("ready", state(app));
app.serverInstallDataIndex = "index-9";
bundle.install();
log("installing", waitFor(app, 13));
app.cancel();
log("installed", waitFor(app, 14));
log("installed_bytes", app.currentState.bytesDownloaded);
log("completion", app.currentState.completionMessage);
log("stale_snapshot", snapshot.stateValue);

var none = web.createAppBundleWeb();
none.createInstalledApp("legacy-none");
var none_app = none.appWeb(0);
none.checkForUpdate();
log("none_checking", waitFor(none_app, 3));
none.cancel();
log("none", waitFor(none_app, 16));
} catch (e) {
  log("script_error", hex(e.number) + " " + e.description);
}
)js";

// A new install in the user scope: registered for its install (the
// registered version reads 0.0.0.0), and removed again when the script's
// objects go without the installer having given it a version.
constexpr char kUserScript[] = R"js(
function hex(n) { return (n < 0 ? n + 0x100000000 : n).toString(16); }
function hr(f) { try { f(); return "0"; } catch (e) { return hex(e.number); } }
function log(name, value) { WScript.Echo(name + "=" + value); }

var app_id = WScript.Arguments(0);
var web = new ActiveXObject("BrackenfoldUpdate.Update3WebUser");
var bundle = web.createAppBundleWeb();
log("install_app", hr(function () { bundle.createApp(app_id, "BRND", "en", ""); }));
var app = bundle.appWeb(0);
log("registered", app.currentVersionWeb.version);
log("state", app.currentState.stateValue);
)js";

class Update3WebScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registration_.RegisterClass(
        CLSID_ZemblaUpdate3WebSystemClass,
        test::ComTestServerCommandLine(
            L"--system --group=ActiveSystem --stopped-event=" +
            stopped_.name() + L" --quit-event=" + quit_.name()));
    registration_.RegisterProgId(L"BrackenfoldUpdate.Update3WebMachine",
                                 CLSID_ZemblaUpdate3WebSystemClass);
    registration_.RegisterProgId(L"BrackenfoldUpdate.Update3WebUser",
                                 CLSID_ZemblaUpdate3WebUserClass);
  }

  void TearDown() override {
    // A server left up by a failed script is asked to go.
    if (!stopped_.IsSet()) {
      quit_.Set();
      stopped_.Wait();
    }
  }

  // The lines `script` printed. The file's extension picks JScript:
  // Wine's script host refuses the engine switch (//E:).
  std::vector<std::string> RunScript(std::string_view script = kScript,
                                     const std::wstring& argument = L"") {
    const base::FilePath file = scratch_.path().Append(L"legacy.js");
    EXPECT_TRUE(base::WriteFile(
        file, std::span(reinterpret_cast<const uint8_t*>(script.data()),
                        script.size())));
    std::string output;
    int exit_code = -1;
    const std::wstring command =
        L"cscript.exe //nologo \"" + file.value() + L"\" " + argument;
    const bool ended = base::test::GetAppOutputWithRetry(
        L"update3_web_impl_unittest", command,
        /*include_standard_error=*/true, &output, &exit_code,
        base::Seconds(180), base::ProcessLaunchOptions(), {}, nullptr);
    EXPECT_TRUE(ended) << command << ": error " << ::GetLastError();
    EXPECT_EQ(exit_code, 0) << output;
    return base::SplitString(output, "\r\n",
                             base::WhitespaceHandling::kTrimWhitespace,
                             base::SplitResult::kWantNonEmpty);
  }

  test::NamedEvent stopped_{L"script-server-stopped"};
  test::NamedEvent quit_{L"script-server-quit"};
  test::ScopedComRegistration registration_;
  test::ScratchDirectory scratch_;
};

TEST_F(Update3WebScriptTest, ScriptChecksDownloadsAndUpdates) {
  const std::vector<std::string> lines = RunScript();
  // The test runs as an administrator and the server, which has no
  // configurator here, cannot register the application.
  const bool wine = base::test::IsRunningUnderWine();
  // Wine's script host reports a failing member called with arguments as
  // not found (DISP_E_MEMBERNOTFOUND) in place of its HRESULT.
  const std::string index1 = wine ? "index1=80020003" : "index1=80070057";
  EXPECT_THAT(
      lines,
      ElementsAre(
          "other_bundle=true", "empty_check=8000ffff", "bad_language=80070057",
          "install_app=80004005", "installed_app=0", "second_app=8000ffff",
          index1, "length=80004001", "app_id=legacy-update", "initial=1",
          "initial_progress=-1", "initial_remaining=-1", "no_next=80004005",
          "checking=3", "available=4", "available_version=2.0.1", "next=2.0.1",
          "ready=11", "installing=13", "installed=14", "installed_bytes=100",
          "completion=done", "stale_snapshot=1", "none_checking=3", "none=16"));
  // Every object went with the script: the server stopped by itself.
  EXPECT_TRUE(stopped_.Wait());
}

TEST_F(Update3WebScriptTest, UserScopeNewInstallIsRemovedWhenTheScriptEnds) {
  // Activation does not find per-user classes under Wine: the test starts
  // the user-scope server, whose running class objects serve.
  test::NamedEvent ready(L"user-script-ready");
  const base::FilePath prefs = scratch_.path().Append(L"prefs");
  ASSERT_TRUE(base::CreateDirectory(prefs));
  std::wstring command = test::ComTestServerCommandLine(
      L"--group=ActiveUser --ready-event=" + ready.name() +
      L" --stopped-event=" + stopped_.name() + L" --quit-event=" +
      quit_.name() + L" --prefs-dir=\"" + prefs.value() + L"\"");
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(base::test::CreateProcessWithRetry(L"update3_web_impl_unittest",
                                                 command, 0, process));
  ::CloseHandle(process.hThread);
  base::win::ScopedHandle server(process.hProcess);
  ASSERT_TRUE(ready.Wait());

  const std::string app_id = "legacy-" + test::NewBracedGuid();
  const std::wstring client_state = GetAppClientStateKey(app_id);
  EXPECT_THAT(RunScript(kUserScript, base::ConvertUTF8ToWide(app_id)),
              ElementsAre("install_app=0", "registered=0.0.0.0", "state=1"));
  // The application went with the script's objects, before the server
  // stopped.
  EXPECT_TRUE(stopped_.Wait());
  EXPECT_FALSE(test::ValueExists32(HKEY_CURRENT_USER, client_state, L"pv"));
  ::RegDeleteTreeW(HKEY_CURRENT_USER, client_state.c_str());
  EXPECT_EQ(::WaitForSingleObject(server.Get(), 60000), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace updater
