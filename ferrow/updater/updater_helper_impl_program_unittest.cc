// The hook object in the real updater program, end to end: a `--server`
// process of the scope and an install-mode child whose tag bundles
// preferences (a user identity and a long non-ASCII text). The child hands
// the preferences to the server over COM, and its buffered log lines (more
// than one COM call carries, one of them longer than a call) leave it over
// COM at its shutdown; the server exports them with the device and user
// attributes to the telemetry gateway stand-in of the network test server
// (the test configuration builds the gateway host in as the test server's
// fixed gateway port).
#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/com_apartment_scope.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/ipc/ferrow_com_json.h"
#include "brisel/updater/test/scoped_test_process.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/uninstall.h"
#include "components/winhttp/test/test_server.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using Microsoft::WRL::ComPtr;
using updater::UpdaterScope;
using updater::test::BuiltProgram;
using updater::test::ScopedTestProcess;

// The user scope refuses an elevated administrator, as every Wine process
// is: its processes start with the token's limited half.
base::Process Launch(UpdaterScope scope, const base::CommandLine& command) {
  if (scope == UpdaterScope::kSystem) {
    return base::LaunchProcessWithOptions(command,
                                          base::ProcessLaunchOptions());
  }
  return base::LaunchProcess(
      base::CommandLine(BuiltProgram(RUN_NON_ELEVATED)).ToString() + L" " +
          command.ToString(),
      base::ProcessLaunchOptions());
}

// A text of 2300 three-byte characters and 30 pairs of a two- and a
// four-byte one (7 KB of UTF-8, 14,340 units as the COM route escapes it:
// most of one call), with a token that no other run uses.
std::string MarkerText(const std::string& token) {
  std::string text = "telemetry-" + token + "-";
  for (int i = 0; i < 2300; ++i) {
    text += "\xe4\xb8\xad";  // 中
  }
  for (int i = 0; i < 30; ++i) {
    text += "\xc3\xa9\xf0\x9f\x98\x80";  // é 😀
  }
  return text + "-end";
}

// The `install` switch's tag with `prefs` bundled: ASCII JSON (other
// characters as escapes), its quotes URL-escaped.
std::string BundledPrefsTag(const base::Value::Dict& prefs) {
  const std::optional<std::string> json =
      updater::WriteAsciiJson(base::Value(prefs.Clone()));
  CHECK(json);
  std::string tag = "bundledprefs=";
  for (char c : *json) {
    if (c == '"') {
      tag += "%22";
    } else {
      tag += c;
    }
  }
  return tag;
}

std::string StringAttribute(const base::Value::Dict& record,
                            const std::string& key) {
  const base::Value::Dict* attributes = record.FindDict("attributes");
  const base::Value::Dict* value =
      attributes ? attributes->FindDict(key) : nullptr;
  const std::string* text = value ? value->FindString("string") : nullptr;
  return text ? *text : "<absent>";
}

// The process id in the header of a log line, "[pid:tid:time:...] ".
std::optional<uint32_t> LinePid(const std::string& line) {
  if (line.empty() || line[0] != '[') {
    return std::nullopt;
  }
  const size_t colon = line.find(':');
  uint32_t pid = 0;
  if (colon == std::string::npos ||
      !base::StringToUint(std::string_view(line).substr(1, colon - 1), &pid)) {
    return std::nullopt;
  }
  return pid;
}

class TelemetryProgramTest : public testing::TestWithParam<UpdaterScope> {
 protected:
  void SetUp() override {
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the network test server is not running";
    const std::string host = updater::deployment::kTelemetryGatewayHost;
    ASSERT_EQ(host,
              "localhost:" + base::NumberToString(server_->gateway_port()))
        << "the test server could not open the gateway port this build "
           "sends its telemetry to (taken by another program?)";
    Clean();
  }
  void TearDown() override { Clean(); }

  UpdaterScope scope() const { return GetParam(); }
  bool system() const { return scope() == UpdaterScope::kSystem; }

  // Neither an updater nor its preferences in the scope.
  void Clean() {
    updater::UninstallUpdater(scope());
    if (std::optional<base::FilePath> dir =
            updater::GetInstallDirectory(scope())) {
      base::DeleteFile(dir->Append(L"prefs.json"));
    }
    if (std::optional<base::FilePath> dir =
            updater::GetVersionedInstallDirectory(scope())) {
      base::DeletePathRecursively(*dir);
    }
  }

  // The scope's preferences before its first server: the telemetry
  // thresholds, as the flag service would have set them, let verbose lines
  // through (both kinds).
  void WriteThresholds() {
    const std::optional<base::FilePath> dir =
        updater::GetInstallDirectory(scope());
    ASSERT_TRUE(dir);
    ASSERT_TRUE(base::CreateDirectory(*dir));
    base::Value::Dict thresholds;
    for (const char* flag : {"ff-2935", "ff-2936"}) {
      base::Value::Dict value;
      value.Set("value", -3);
      thresholds.Set(flag, std::move(value));
    }
    base::Value::Dict browser;
    browser.Set("kv-47994", std::move(thresholds));
    base::Value::Dict values;
    values.Set("browser", std::move(browser));
    base::Value::Dict flags;
    flags.Set("values", std::move(values));
    base::Value::Dict prefs;
    prefs.Set("zel_feature_flags", std::move(flags));
    const std::optional<std::string> json = base::WriteJson(prefs);
    ASSERT_TRUE(json);
    ASSERT_TRUE(base::WriteFile(
        dir->Append(L"prefs.json"),
        std::span(reinterpret_cast<const uint8_t*>(json->data()),
                  json->size())));
  }

  // Under Wine the type-library marshaller cannot carry the interfaces'
  // LPWSTR parameters: both processes marshal through the proxy/stub DLL
  // that widl made of the same IDL, registered under HKLM.
  void RegisterTestMarshalling(updater::test::ScopedComRegistration& reg) {
    if (!base::test::IsRunningUnderWine()) {
      return;
    }
    const wchar_t* index = system() ? L"4" : L"1";
    for (const IID* iid :
         {system() ? &IID_IUpdaterSystem : &IID_IUpdaterUser,
          system() ? &IID_IUpdater2System : &IID_IUpdater2User,
          system() ? &IID_IFerrowUpdaterSystem : &IID_IFerrowUpdaterUser,
          system() ? &IID_IUpdaterObserverSystem : &IID_IUpdaterObserverUser,
          system() ? &IID_IUpdaterCallbackSystem : &IID_IUpdaterCallbackUser,
          system() ? &IID_IUpdateStateSystem : &IID_IUpdateStateUser,
          system() ? &IID_ICompleteStatusSystem : &IID_ICompleteStatusUser}) {
      reg.RegisterInterface(*iid, index);
      reg.UseTestProxyDll(*iid);
    }
  }

  // Every record the gateway holds under the build's credential.
  std::vector<base::Value::Dict> GatewayRecords() {
    std::string credential;
    for (char c :
         std::string(updater::deployment::kTelemetryGatewayCredential)) {
      if (c == '+' || c == '/' || c == '=') {
        const uint8_t byte = static_cast<uint8_t>(c);
        credential += "%" + base::HexEncode(std::span(&byte, 1));
      } else {
        credential += c;
      }
    }
    std::string body;
    EXPECT_TRUE(server_->Fetch("/otel-log?credential=" + credential, &body));
    std::optional<base::Value> log = base::JsonReader::Read(body, 0, 200);
    std::vector<base::Value::Dict> records;
    if (!log || !log->is_list()) {
      ADD_FAILURE() << "the gateway's log: " << body;
      return records;
    }
    for (const base::Value& request : log->GetList()) {
      const base::Value::Dict& dict = request.GetDict();
      EXPECT_EQ(*dict.FindString("path"), "/otel-v2/v1/logs");
      EXPECT_TRUE(dict.FindList("checks")->empty())
          << base::WriteJson(*dict.FindList("checks")).value_or("");
      for (const base::Value& record : *dict.FindList("records")) {
        records.push_back(record.GetDict().Clone());
      }
    }
    return records;
  }

  const winhttp::test::TestServer* server_ = nullptr;
};

TEST_P(TelemetryProgramTest, AClientsLogLinesReachTheGatewayThroughTheServer) {
  base::win::ComApartmentScope com(
      base::win::ComApartmentScope::Apartment::kMultiThreaded);
  ASSERT_TRUE(com.Succeeded());
  const std::string token = winhttp::test::UniqueToken();
  const std::string email = "j\xc3\xb6rg-" + token + "@example.com";
  WriteThresholds();
  // Only what arrives from here on is this run's.
  const size_t earlier_records = GatewayRecords().size();

  // Other programs' servers send to the same gateway: the start line of
  // this test's own carries the token.
  base::CommandLine server_command(BuiltProgram(UPDATER_EXE));
  server_command.AppendSwitch("server");
  if (system()) {
    server_command.AppendSwitch("system");
  }
  server_command.AppendSwitchUTF8("e2e-marker", "server-" + token);
  ScopedTestProcess server(Launch(scope(), server_command));
  ASSERT_TRUE(server.get().IsValid());

  // Once the server has made itself the active version it serves its class
  // objects; the test holds one, so that the server stays up until the
  // child is done. (Under Wine a running server's class objects serve
  // without any class entry, so the user scope, whose entries Wine does not
  // read, is reached too.)
  const CLSID& clsid =
      system() ? CLSID_UpdaterSystemClass : CLSID_UpdaterUserClass;
  ComPtr<IUnknown> hold;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 1200 && FAILED(hr); ++attempt) {
    hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER,
                            IID_PPV_ARGS(&hold));
    if (FAILED(hr)) {
      ASSERT_FALSE(server.WaitForExit(base::Milliseconds(100)))
          << "the server ended before it served";
    }
  }
  ASSERT_HRESULT_SUCCEEDED(hr);
  updater::test::ScopedComRegistration registration;
  RegisterTestMarshalling(registration);

  // The identity is allowed into the server's preferences; the marker is
  // not, but the child logs the whole bundle.
  const std::string marker = MarkerText(token);
  base::Value::Dict identifiers;
  identifiers.Set("email", email);
  identifiers.Set("tenant_id", "tenant-e2e");
  identifiers.Set("user_id", "user-e2e");
  base::Value::Dict bundled;
  bundled.Set("zel_identifiers", std::move(identifiers));
  bundled.Set("e2e_marker", marker);
  const std::string tag = BundledPrefsTag(bundled);
  // The tag goes last: its escaped form makes the start line longer than a
  // COM call, and the line is cut there.
  base::CommandLine child_command(BuiltProgram(UPDATER_EXE));
  child_command.AppendSwitch("silent");
  if (system()) {
    child_command.AppendSwitch("system");
  }
  child_command.AppendSwitchUTF8("install", tag);
  ScopedTestProcess child(Launch(scope(), child_command));
  ASSERT_TRUE(child.get().IsValid());
  EXPECT_EQ(child.WaitForExit(base::Minutes(4)), 0);

  // Let go of the server: it ends after its last task's keep-alive, and its
  // shutdown exports what it still holds.
  hold.Reset();
  EXPECT_EQ(server.WaitForExit(base::Minutes(4)), 0);

  std::vector<base::Value::Dict> records = GatewayRecords();
  ASSERT_GE(records.size(), earlier_records);
  records.erase(records.begin(),
                records.begin() + static_cast<ptrdiff_t>(earlier_records));
  std::string sid;
  const bool has_sid = !GetMachineAccountSidString(&sid);
  // The processes: the server by its start line, the child by the line
  // that shows its bundled preferences (in the user scope, the process
  // started with the limited token, not the launcher).
  std::optional<uint32_t> child_pid;
  std::optional<uint32_t> server_pid;
  for (const base::Value::Dict& record : records) {
    const std::string message = StringAttribute(record, "message");
    if (message.find("Version: ") != std::string::npos &&
        message.find("server-" + token) != std::string::npos) {
      server_pid = LinePid(message);
    } else if (message.find("Parsed bundled prefs: ") != std::string::npos &&
               message.find(marker) != std::string::npos) {
      child_pid = LinePid(message);
      // Non-ASCII text arrives as it was written, through both hops.
      const base::Value::Dict* body = record.FindDict("body");
      ASSERT_TRUE(body && body->FindString("string"));
      EXPECT_NE(body->FindString("string")->find(marker), std::string::npos);
      EXPECT_EQ(*record.FindInt("severity_number"), 5);  // verbose 1: DEBUG
    }
  }
  ASSERT_TRUE(child_pid) << "no line of the install-mode child arrived ("
                         << records.size() << " records)";

  ASSERT_TRUE(server_pid) << "no line of the server arrived";
  size_t child_bytes = 0;
  std::set<std::string> child_lines;
  bool child_shutdown = false;
  bool child_flush = false;
  bool child_start_cut = false;
  bool server_shutdown = false;
  for (const base::Value::Dict& record : records) {
    const std::string message = StringAttribute(record, "message");
    const std::optional<uint32_t> pid = LinePid(message);
    if (!pid) {
      continue;
    }
    if (*pid == *child_pid) {
      child_bytes += message.size();
      EXPECT_TRUE(child_lines.insert(message).second)
          << "arrived twice: " << message.substr(0, 200);
      child_shutdown |= message.find("App shutdown") != std::string::npos;
      child_flush |=
          message.find("Flushing OTel log buffer") != std::string::npos;
      // The start line, too long for one call, arrives cut, never lost.
      if (message.find("Version: ") != std::string::npos &&
          message.find("--install=\"bundledprefs=") != std::string::npos) {
        EXPECT_FALSE(child_start_cut) << "two start lines";
        child_start_cut = message.find("-end%22") == std::string::npos &&
                          message.size() > 8000;
      }
      // The server's attributes of the device and of the browser's user.
      EXPECT_EQ(StringAttribute(record, "client.type"), "varnel-updater");
      EXPECT_EQ(StringAttribute(record, "email"), email);
      EXPECT_EQ(StringAttribute(record, "user.email"), email);
      EXPECT_EQ(StringAttribute(record, "tenant_id"), "tenant-e2e");
      EXPECT_EQ(StringAttribute(record, "user.id"), "user-e2e");
      if (has_sid) {
        EXPECT_EQ(StringAttribute(record, "device.universal_id"), sid);
      }
    } else if (*pid == *server_pid) {
      server_shutdown |= message.find("App shutdown") != std::string::npos;
    }
  }
  // More than one COM call carries: the child's flush went in batches.
  EXPECT_GT(child_bytes, 16384u);
  // The lines written right before the last flush came with it.
  EXPECT_TRUE(child_shutdown);
  EXPECT_TRUE(child_flush);
  EXPECT_TRUE(child_start_cut);
  // The server's own last lines: its buffer was flushed into its exporter,
  // which exported before the process ended.
  EXPECT_TRUE(server_shutdown);
}

INSTANTIATE_TEST_SUITE_P(BothScopes,
                         TelemetryProgramTest,
                         testing::Values(UpdaterScope::kUser,
                                         UpdaterScope::kSystem),
                         [](const testing::TestParamInfo<UpdaterScope>& info) {
                           return info.param == UpdaterScope::kSystem
                                      ? std::string("system")
                                      : std::string("user");
                         });

}  // namespace
}  // namespace ferrow
