// The hook object in the real updater program, end to end: a `--server`
// process of the scope and an install-mode child whose tag bundles
// preferences (a user identity and a long non-ASCII text). The child hands
// the preferences to the server over COM, and its buffered log lines (more
// than one COM call carries, one of them longer than a call) leave it over
// COM at its shutdown; the server exports them with the device and user
// attributes to the telemetry gateway stand-in of the network test server
// (the test configuration builds the gateway host in as the test server's
// fixed gateway port). And the feature flags in the same program: a
// system-scope server pulls them from the flag service stand-in on that
// port, and they steer its update checks (below).
#include <winsock2.h>

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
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
#include "base/files/temp_dir_scope.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_split.h"
#include "base/strings/string_util.h"
#include "base/strings/utf_string_conversions.h"
#include "base/test/host_python3.h"
#include "base/test/launch_with_retry.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/values.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/app/server/win/test/com_test_client.h"
#include "brisel/updater/deployment_settings.h"
#include "brisel/updater/ipc/ferrow_com_json.h"
#include "brisel/updater/test/scoped_test_process.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/app_registry.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/uninstall.h"
#include "components/winhttp/test/test_server.h"
#include "ferrow/updater/foundation/device_identity.h"
#include "ferrow/updater/foundation/ferrow_gradual_rollout.h"
#include "ferrow/updater/test/flag_service_log.h"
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
  const std::wstring line =
      scope == UpdaterScope::kSystem
          ? command.ToString()
          : base::CommandLine(BuiltProgram(RUN_NON_ELEVATED)).ToString() +
                L" " + command.ToString();
  return base::test::LaunchChild(L"updater_helper_impl_program_unittest", line,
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

// Under Wine the type-library marshaller cannot carry the interfaces'
// LPWSTR parameters: both processes marshal through the proxy/stub DLL that
// widl made of the same IDL, registered under HKLM.
void RegisterTestMarshalling(UpdaterScope scope,
                             updater::test::ScopedComRegistration& reg) {
  if (!base::test::IsRunningUnderWine()) {
    return;
  }
  const bool system = scope == UpdaterScope::kSystem;
  const wchar_t* index = system ? L"4" : L"1";
  for (const IID* iid :
       {system ? &IID_IUpdaterSystem : &IID_IUpdaterUser,
        system ? &IID_IUpdater2System : &IID_IUpdater2User,
        system ? &IID_IFerrowUpdaterSystem : &IID_IFerrowUpdaterUser,
        system ? &IID_IUpdaterObserverSystem : &IID_IUpdaterObserverUser,
        system ? &IID_IUpdaterCallbackSystem : &IID_IUpdaterCallbackUser,
        system ? &IID_IUpdateStateSystem : &IID_IUpdateStateUser,
        system ? &IID_ICompleteStatusSystem : &IID_ICompleteStatusUser}) {
    reg.RegisterInterface(*iid, index);
    reg.UseTestProxyDll(*iid);
  }
}

// Once the server has made itself the active version it serves its class
// objects; the caller holds one, so that the server stays up until it lets
// go. (Under Wine a running server's class objects serve without any class
// entry, so the user scope, whose entries Wine does not read, is reached
// too.)
testing::AssertionResult HoldActiveServer(UpdaterScope scope,
                                          ScopedTestProcess& server,
                                          ComPtr<IUnknown>* hold) {
  const CLSID& clsid = scope == UpdaterScope::kSystem ? CLSID_UpdaterSystemClass
                                                      : CLSID_UpdaterUserClass;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < 1200 && FAILED(hr); ++attempt) {
    // Not CoCreateInstance: under Wine its release of the class factory
    // right after CreateInstance can leave the server's RPC waiting, and
    // the next call on the object then waits until the server ends.
    hr = updater::test::ActivateLocalServer(
        clsid, IID_IUnknown,
        reinterpret_cast<void**>(hold->ReleaseAndGetAddressOf()));
    // A server that hung for the activation's 30 s is not asked again.
    if (hr == RPC_E_TIMEOUT) {
      break;
    }
    if (FAILED(hr) && server.WaitForExit(base::Milliseconds(100))) {
      return testing::AssertionFailure() << "the server ended before it served";
    }
  }
  if (FAILED(hr)) {
    return testing::AssertionFailure()
           << "no class object: 0x" << std::hex << hr;
  }
  return testing::AssertionSuccess();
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

  // The server stays up until the child is done.
  ComPtr<IUnknown> hold;
  ASSERT_TRUE(HoldActiveServer(scope(), server, &hold));
  updater::test::ScopedComRegistration registration;
  RegisterTestMarshalling(scope(), registration);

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

// The feature flags in the real program: the server pulls them from the
// flag service stand-in of the network test server as the first of its
// periodic tasks, and its update checks go to a local update service on
// the port this build's update server is built in at. That service signs
// with keys of its own, which this build does not trust, so every proof it
// sends is a forgery: refused, and refused still when the flag service
// answers a signing flag that would relax the check.

constexpr char kRolloutApp[] = "{dfef2477-4f0e-454b-bc0d-03ce61074e4c}";
constexpr char kOtherApp[] = "{5b0f7a1e-8c2d-4f3a-9e61-d4c7b2a80f19}";
constexpr char kUntrustedWarning[] =
    "CUP response is untrusted but not enforced.";
constexpr char kUntrustedError[] = "CUP response is untrusted.";
constexpr char kRefusedFlag[] =
    "The CUP signing flag value 1 is refused: update answers stay signed and "
    "enforced.";
constexpr int kResponseNotTrusted = -10000;

std::string Utf8(const base::FilePath& path) {
  return base::ConvertWideToUTF8(path.value());
}

bool WriteText(const base::FilePath& path, const std::string& text) {
  return base::WriteFile(
      path,
      std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::optional<base::Value::Dict> ReadJsonDict(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileContents(path, &text)) {
    return std::nullopt;
  }
  std::optional<base::Value> value = base::JsonReader::Read(text, 0, 200);
  if (!value || !value->is_dict()) {
    return std::nullopt;
  }
  return std::move(value->GetDict());
}

// The integer or string at a dotted path of `dict`.
std::optional<int> IntAt(const base::Value::Dict& dict, const char* path) {
  const base::Value* value = dict.FindByDottedPath(path);
  return value && value->is_int() ? std::optional<int>(value->GetInt())
                                  : std::nullopt;
}
std::optional<std::string> StringAt(const base::Value::Dict& dict,
                                    const char* path) {
  const base::Value* value = dict.FindByDottedPath(path);
  return value && value->is_string()
             ? std::optional<std::string>(value->GetString())
             : std::nullopt;
}

std::wstring EnvironmentPath(const wchar_t* name) {
  wchar_t value[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH);
  return length > 0 && length < MAX_PATH ? std::wstring(value, length)
                                         : std::wstring();
}

// Whether something listens on the port of 127.0.0.1.
bool PortListens(int port) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    return false;
  }
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  bool listens = false;
  if (socket != INVALID_SOCKET) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    listens = ::connect(socket, reinterpret_cast<sockaddr*>(&address),
                        sizeof(address)) == 0;
    ::closesocket(socket);
  }
  ::WSACleanup();
  return listens;
}

// Waits up to two minutes for `condition`.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2400; ++i) {
    if (condition()) {
      return true;
    }
    ::Sleep(50);
  }
  return condition();
}

// The local update service on the built-in port, with the certificate of
// the test run's own service (whose CA the prefix trusts) and signing keys
// made for it alone. It ends with this program's run, also when the run is
// killed (its prefix's run ends every process the run started); one that a
// cut-short run of this build directory left on the port (this program run
// by hand, the end-to-end test's) is ended when it starts.
class ForgingUpdateService {
 public:
  testing::AssertionResult Start() {
    const base::FilePath fixture(EnvironmentPath(L"UPDATE_SERVICE_STATE"));
    if (fixture.empty()) {
      return testing::AssertionFailure() << "UPDATE_SERVICE_STATE is unset";
    }
    if (!dir_.CreateUniqueTempDir()) {
      return testing::AssertionFailure() << "no temporary directory";
    }
    state_ = dir_.GetPath().Append(L"state");
    const base::FilePath keys = dir_.GetPath().Append(L"keys");
    if (!base::CreateDirectory(state_) || !base::CreateDirectory(keys)) {
      return testing::AssertionFailure() << "no state directory";
    }
    for (const wchar_t* name :
         {L"ca.der", L"ca.pem", L"ca.key", L"server.pem", L"server.key"}) {
      if (!base::CopyFilePath(fixture.Append(name), state_.Append(name))) {
        return testing::AssertionFailure() << "cannot copy " << name;
      }
    }
    if (!Run({"start", Host(state_), "--keys", Host(keys), "--port",
              base::NumberToString(kPort), "--lifetime", "3600", "--reclaim",
              TEST_BUILD_DIR}) ||
        !WaitFor(
            [&] { return base::PathExists(state_.Append(L"service.txt")); })) {
      if (PortListens(kPort)) {
        return testing::AssertionFailure()
               << "the service did not start: port " << kPort
               << " is taken by a process that is no update service of this "
                  "build directory";
      }
      return testing::AssertionFailure() << "the service did not start";
    }
    started_ = true;
    return testing::AssertionSuccess();
  }

  void Stop() {
    if (!started_) {
      return;
    }
    started_ = false;
    EXPECT_TRUE(Run({"stop", Host(state_)}));
    EXPECT_TRUE(WaitFor([] { return !PortListens(kPort); }));
  }

  // Version 1.0 of `app_id`, so that a client at 1.0 hears "noupdate".
  testing::AssertionResult Publish(const std::string& app_id) {
    const base::FilePath files = dir_.GetPath().AppendUTF8("files-" + app_id);
    if (!base::CreateDirectory(files) ||
        !WriteText(files.Append(L"setup.txt"), app_id)) {
      return testing::AssertionFailure() << "no files to publish";
    }
    const base::FilePath version_json =
        state_.Append(L"apps").AppendUTF8(app_id).Append(L"1.0").Append(
            L"version.json");
    if (!Run({"publish", Host(state_), "--app", app_id, "--version", "1.0",
              "--files", Host(files)}) ||
        !WaitFor([&] { return base::PathExists(version_json); })) {
      return testing::AssertionFailure() << "not published: " << app_id;
    }
    return testing::AssertionSuccess();
  }

  // The update checks of `app_id` logged so far, each the application's
  // part of the request.
  std::vector<base::Value::Dict> Checks(const std::string& app_id) const {
    std::vector<base::Value::Dict> checks;
    std::string text;
    if (!base::ReadFileContents(state_.Append(L"log.jsonl"), &text)) {
      return checks;
    }
    for (const std::string_view line : base::SplitStringPiece(
             text, "\n", base::WhitespaceHandling::kTrimWhitespace,
             base::SplitResult::kWantNonEmpty)) {
      std::optional<base::Value> entry = base::JsonReader::Read(line, 0, 200);
      const base::Value::Dict* request =
          entry && entry->is_dict() ? entry->GetDict().FindDict("request")
                                    : nullptr;
      const base::Value::List* apps =
          request ? request->FindList("apps") : nullptr;
      if (!apps) {
        continue;
      }
      for (const base::Value& app : *apps) {
        const std::string* id =
            app.is_dict() ? app.GetDict().FindString("appid") : nullptr;
        if (id && base::ToLowerAscii(*id) == base::ToLowerAscii(app_id) &&
            app.GetDict().Find("updatecheck")) {
          checks.push_back(app.GetDict().Clone());
        }
      }
    }
    return checks;
  }

 private:
  static constexpr int kPort = BRISEL_TEST_UPDATE_SERVICE_PORT;

  static std::string Host(const base::FilePath& path) {
    return base::test::HostPath(path).value_or(Utf8(path));
  }

  static bool Run(const std::vector<std::string>& args) {
    return base::test::StartHostPython3(HOST_PYTHON3, UPDATE_SERVICE_SCRIPT,
                                        args);
  }

  base::TempDirScope dir_;
  base::FilePath state_;
  bool started_ = false;
};

// Records the last state an update check reported and its completion.
class CheckObserver : public updater::test::ClientObject<IUpdaterObserver> {
 public:
  CheckObserver()
      : ClientObject(IID_IUpdaterObserverUser, IID_IUpdaterObserverSystem) {}
  IFACEMETHODIMP OnStateChange(IUpdateState* update_state) override {
    LONG value = -1;
    LONG category = -1;
    LONG code = -1;
    update_state->get_state(&value);
    update_state->get_errorCategory(&category);
    update_state->get_errorCode(&code);
    state = value;
    error_category = category;
    error_code = code;
    // A per-call object just called: released a while from now, as the
    // completion below (ReleaseLater: under Wine its release right after
    // the call can leave the server's call into this observer unanswered).
    update_state->AddRef();
    updater::test::ReleaseLater(update_state);
    return S_OK;
  }
  IFACEMETHODIMP OnComplete(ICompleteStatus* status) override {
    LONG code = -1;
    status->get_statusCode(&code);
    status->AddRef();
    updater::test::ReleaseLater(status);
    recording().Finish("complete=" + std::to_string(code));
    return S_OK;
  }

  std::atomic<LONG> state{-1};
  std::atomic<LONG> error_category{-1};
  std::atomic<LONG> error_code{-1};
};

struct CheckOutcome {
  LONG state = -1;
  LONG error_code = -1;
};

class FeatureFlagsProgramTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    service_ = new ForgingUpdateService();
    ASSERT_TRUE(service_->Start());
    ASSERT_TRUE(service_->Publish(kRolloutApp));
    ASSERT_TRUE(service_->Publish(kOtherApp));
  }
  static void TearDownTestSuite() {
    service_->Stop();
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(service_);
    server_ = winhttp::test::TestServer::Get();
    ASSERT_TRUE(server_) << "the network test server is not running";
    const std::string host = updater::deployment::kFeatureFlagServiceHost;
    ASSERT_EQ(host,
              "localhost:" + base::NumberToString(server_->gateway_port()))
        << "the test server could not open the port this build pulls its "
           "flags from";
    const base::FilePath info(EnvironmentPath(L"WINHTTP_TEST_SERVER_INFO"));
    ASSERT_FALSE(info.empty());
    flag_files_ = info.DirName().Append(L"files");
    ASSERT_TRUE(base::CreateDirectory(flag_files_));
    // The flag service tells this test's requests by their user key.
    user_key_ = "flags-" + winhttp::test::UniqueToken();
    Clean();
    const std::optional<base::FilePath> dir =
        updater::GetInstallDirectory(kScope);
    ASSERT_TRUE(dir);
    prefs_path_ = dir->Append(L"prefs.json");
    ASSERT_TRUE(base::CreateDirectory(*dir));
    base::Value::Dict prefs;
    prefs.Set("zel_identifiers", base::Value::Dict().Set("user_id", user_key_));
    ASSERT_TRUE(WritePrefs(prefs));
  }

  void TearDown() override {
    Clean();
    base::DeleteFile(flag_files_.AppendUTF8("flags-" + user_key_ + ".json"));
  }

  void Clean() {
    updater::UninstallUpdater(kScope);
    if (std::optional<base::FilePath> dir =
            updater::GetInstallDirectory(kScope)) {
      base::DeleteFile(dir->Append(L"prefs.json"));
    }
    if (std::optional<base::FilePath> dir =
            updater::GetVersionedInstallDirectory(kScope)) {
      base::DeletePathRecursively(*dir);
    }
    for (const char* app : {kRolloutApp, kOtherApp}) {
      for (const std::wstring& key : {updater::GetAppClientsKey(app),
                                      updater::GetAppClientStateKey(app)}) {
        base::win::DeleteKeyTree(HKEY_LOCAL_MACHINE, key.c_str(),
                                 KEY_WOW64_32KEY);
      }
    }
  }

  bool WritePrefs(const base::Value::Dict& prefs) {
    const std::optional<std::string> json = base::WriteJson(prefs);
    return json && WriteText(prefs_path_, *json);
  }

  std::optional<base::Value::Dict> Prefs() { return ReadJsonDict(prefs_path_); }

  // What the flag service answers this test's user from now on.
  void ServeFlags(int status, const std::string& body) {
    const std::optional<std::string> json = base::WriteJson(
        base::Value(base::Value::Dict()
                        .Set("authorization",
                             updater::deployment::kFeatureFlagStableMobileKey)
                        .Set("status", status)
                        .Set("body", body)));
    ASSERT_TRUE(json);
    ASSERT_TRUE(WriteText(
        flag_files_.AppendUTF8("flags-" + user_key_ + ".json"), *json));
  }

  // The requests the flag service got for this test's user.
  std::vector<base::Value::Dict> FlagRequests() {
    return test::FlagServiceRequests(*server_, user_key_);
  }

  // One server run: its periodic tasks, then a registration of each of
  // `apps` at 1.0 and an update check of each; `outcome` is the first
  // check's, and the server's log lines come back in `lines`.
  void RunServer(const std::vector<std::string>& apps,
                 CheckOutcome* outcome,
                 std::vector<std::string>* lines) {
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    ASSERT_TRUE(com.Succeeded());
    const std::string marker = "flags-server-" + winhttp::test::UniqueToken();
    base::CommandLine command(BuiltProgram(UPDATER_EXE));
    command.AppendSwitch("server");
    command.AppendSwitch("system");
    command.AppendSwitchUTF8("e2e-marker", marker);
    ScopedTestProcess server(Launch(kScope, command));
    const DWORD launch_error = ::GetLastError();
    ASSERT_TRUE(server.get().IsValid())
        << "the server did not start, error " << launch_error;
    {
      ComPtr<IUnknown> hold;
      ASSERT_TRUE(HoldActiveServer(kScope, server, &hold));
      updater::test::ScopedComRegistration registration;
      RegisterTestMarshalling(kScope, registration);
      ComPtr<IUpdaterSystem> updater;
      ASSERT_HRESULT_SUCCEEDED(hold.As(&updater));

      // The pull comes first, before the registrations, which the removal
      // of uninstalled applications among the tasks would drop again.
      ComPtr<updater::test::TestCallback> periodic;
      periodic.Attach(new updater::test::TestCallback());
      ASSERT_HRESULT_SUCCEEDED(
          updater->RunPeriodicTasks(reinterpret_cast<IUpdaterCallbackSystem*>(
              static_cast<IUpdaterCallback*>(periodic.Get()))));
      ASSERT_TRUE(WaitFor([&] {
        return !periodic->recording().lines().empty();
      })) << "the periodic tasks did not end";

      for (const std::string& app : apps) {
        ComPtr<updater::test::TestCallback> registered;
        registered.Attach(new updater::test::TestCallback());
        const std::wstring id = base::ConvertUTF8ToWide(app);
        ASSERT_HRESULT_SUCCEEDED(updater->RegisterApp(
            id.c_str(), L"", L"", L"", L"1.0", L"",
            reinterpret_cast<IUpdaterCallbackSystem*>(
                static_cast<IUpdaterCallback*>(registered.Get()))));
        ASSERT_TRUE(registered->recording().WaitForEnd());
        EXPECT_EQ(registered->recording().lines(),
                  std::vector<std::string>{"run=0"});
      }

      for (size_t i = 0; i < apps.size(); ++i) {
        ComPtr<CheckObserver> observer;
        observer.Attach(new CheckObserver());
        const std::wstring id = base::ConvertUTF8ToWide(apps[i]);
        ASSERT_HRESULT_SUCCEEDED(updater->CheckForUpdate(
            id.c_str(), /*priority=*/2, /*same_version_update_allowed=*/0,
            reinterpret_cast<IUpdaterObserverSystem*>(
                static_cast<IUpdaterObserver*>(observer.Get()))));
        ASSERT_TRUE(WaitFor([&] {
          return !observer->recording().lines().empty();
        })) << "the check of "
            << apps[i] << " did not end";
        if (i == 0) {
          outcome->state = observer->state;
          outcome->error_code = observer->error_code;
        }
      }
    }
    // Let go of the server: it ends after its keep-alive and writes its
    // preferences.
    EXPECT_EQ(server.WaitForExit(base::Minutes(4)), 0);
    *lines = ServerLines(marker);
  }

  // The log lines of the server whose start line carries `marker`.
  static std::vector<std::string> ServerLines(const std::string& marker) {
    std::vector<std::string> lines;
    const std::optional<base::FilePath> dir =
        updater::GetInstallDirectory(kScope);
    if (!dir) {
      return lines;
    }
    std::string text;
    for (const wchar_t* name : {L"updater.log.old", L"updater.log"}) {
      std::string part;
      if (base::ReadFileContents(dir->Append(name), &part)) {
        text += part;
      }
    }
    std::optional<uint32_t> pid;
    for (const std::string_view line : base::SplitStringPiece(
             text, "\n", base::WhitespaceHandling::kTrimWhitespace,
             base::SplitResult::kWantNonEmpty)) {
      const std::string entry(line);
      const std::optional<uint32_t> line_pid = LinePid(entry);
      const bool start = entry.find("] Version: ") != std::string::npos;
      if (start && entry.find(marker) != std::string::npos) {
        pid = line_pid;
      } else if (pid && line_pid == pid && start) {
        break;  // the next process of that id
      }
      if (pid && line_pid == pid) {
        lines.push_back(entry);
      }
    }
    return lines;
  }

  // Whether a line of `severity` (the maker's lines carry "FERROW_" before
  // it) reads `text`.
  static bool HasLine(const std::vector<std::string>& lines,
                      const std::string& severity,
                      const std::string& text) {
    for (const std::string& line : lines) {
      const size_t end = line.find("] ");
      if (end == std::string::npos || line.substr(end + 2) != text) {
        continue;
      }
      const std::string header = line.substr(0, end);
      if (header.find(":" + severity + ":") != std::string::npos ||
          header.find(":FERROW_" + severity + ":") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  static std::optional<std::string> Hint(const base::Value::Dict& check) {
    const std::string* hint = check.FindString(kGradualRolloutHintAttribute);
    return hint ? std::optional<std::string>(*hint) : std::nullopt;
  }

  static constexpr UpdaterScope kScope = UpdaterScope::kSystem;
  static ForgingUpdateService* service_;
  const winhttp::test::TestServer* server_ = nullptr;
  base::FilePath flag_files_;
  base::FilePath prefs_path_;
  std::string user_key_;
};

ForgingUpdateService* FeatureFlagsProgramTest::service_ = nullptr;

TEST_F(FeatureFlagsProgramTest, AForgedProofIsRefusedOutOfTheBox) {
  // The flag service fails this user: nothing changes the defaults.
  ServeFlags(500, "unavailable");
  const size_t earlier_checks = service_->Checks(kRolloutApp).size();
  CheckOutcome outcome;
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(RunServer({kRolloutApp}, &outcome, &lines));

  EXPECT_EQ(outcome.state, 8);  // kUpdateError
  EXPECT_EQ(outcome.error_code, kResponseNotTrusted);
  EXPECT_TRUE(HasLine(lines, "ERROR", kUntrustedError));
  EXPECT_FALSE(HasLine(lines, "WARNING", kUntrustedWarning));

  // The pull went out as the service expects it, with the stable key.
  const std::vector<base::Value::Dict> requests = FlagRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(*requests[0].FindString("method"), "GET");
  EXPECT_TRUE(requests[0].FindList("checks")->empty());
  const base::Value::Dict* headers = requests[0].FindDict("headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(*headers->FindString("Authorization"),
            updater::deployment::kFeatureFlagStableMobileKey);
  // Under Wine a line that the server appends while its crash handler
  // appends too can be overwritten (gap "Appending from two processes");
  // the pull's request, checked above, shows it went out either way.
  if (!base::test::IsRunningUnderWine()) {
    EXPECT_TRUE(HasLine(lines, "ERROR",
                        "Request to LaunchDarkly failed with status code 500 "
                        "and response body unavailable"));
  }

  // Before any pull the rollout application is on "stable".
  std::vector<base::Value::Dict> checks = service_->Checks(kRolloutApp);
  ASSERT_GT(checks.size(), earlier_checks);
  EXPECT_EQ(Hint(checks.back()), "stable");

  // The failed pull is counted and stored nothing.
  const std::optional<base::Value::Dict> prefs = Prefs();
  ASSERT_TRUE(prefs);
  EXPECT_EQ(IntAt(*prefs, "zel_feature_flags.consecutive_failures"), 1);
  EXPECT_FALSE(prefs->FindByDottedPath("zel_feature_flags.values"));
  EXPECT_FALSE(prefs->FindByDottedPath("zel_feature_flags.last_pull_time"));
}

TEST_F(FeatureFlagsProgramTest, PulledFlagsHoldInTheProcessAndTheNext) {
  ServeFlags(200, R"({"browser.kv-16427.ff-2639.value": {"value": 1},
                      "browser.kvxn-2985.ff-3015.value": {"value": "canary"}})");
  const size_t earlier_checks = service_->Checks(kRolloutApp).size();
  const size_t earlier_other = service_->Checks(kOtherApp).size();
  CheckOutcome outcome;
  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(
      RunServer({kRolloutApp, kOtherApp}, &outcome, &lines));
  // The pulled signing flag came over TLS alone: it is refused, and the
  // forged answer with it.
  EXPECT_EQ(outcome.state, 8);  // kUpdateError
  EXPECT_EQ(outcome.error_code, kResponseNotTrusted);
  EXPECT_TRUE(HasLine(lines, "ERROR", kUntrustedError));
  EXPECT_FALSE(HasLine(lines, "WARNING", kUntrustedWarning));
  EXPECT_TRUE(HasLine(lines, "WARNING", kRefusedFlag));
  std::vector<base::Value::Dict> checks = service_->Checks(kRolloutApp);
  ASSERT_GT(checks.size(), earlier_checks);
  EXPECT_EQ(Hint(checks.back()), "canary");
  EXPECT_EQ(FlagRequests().size(), 1u);

  std::optional<base::Value::Dict> prefs = Prefs();
  ASSERT_TRUE(prefs);
  constexpr char kSigning[] =
      "zel_feature_flags.values.browser.kv-16427.ff-2639.value";
  constexpr char kTrack[] =
      "zel_feature_flags.values.browser.kvxn-2985.ff-3015.value";
  EXPECT_EQ(IntAt(*prefs, kSigning), 1);
  EXPECT_EQ(StringAt(*prefs, kTrack), "canary");
  EXPECT_EQ(IntAt(*prefs, "zel_feature_flags.consecutive_failures"), 0);
  EXPECT_TRUE(prefs->FindByDottedPath("zel_feature_flags.last_pull_time"));

  // The next process: a pull is due again, and the flag service fails.
  prefs->RemoveByDottedPath("zel_feature_flags.last_pull_time");
  ASSERT_TRUE(WritePrefs(*prefs));
  ServeFlags(503, "down");
  ASSERT_NO_FATAL_FAILURE(RunServer({kRolloutApp}, &outcome, &lines));
  EXPECT_EQ(FlagRequests().size(), 2u);
  // The stored value is refused as the pulled one was.
  EXPECT_EQ(outcome.state, 8);
  EXPECT_EQ(outcome.error_code, kResponseNotTrusted);
  EXPECT_TRUE(HasLine(lines, "ERROR", kUntrustedError));
  EXPECT_FALSE(HasLine(lines, "WARNING", kUntrustedWarning));
  checks = service_->Checks(kRolloutApp);
  EXPECT_EQ(Hint(checks.back()), "canary");
  // An application outside the rollout never carried a hint.
  const std::vector<base::Value::Dict> other = service_->Checks(kOtherApp);
  for (size_t i = earlier_other; i < other.size(); ++i) {
    EXPECT_FALSE(Hint(other[i])) << i;
  }
  const std::optional<base::Value::Dict> after = Prefs();
  ASSERT_TRUE(after);
  EXPECT_EQ(IntAt(*after, kSigning), 1);
  EXPECT_EQ(StringAt(*after, kTrack), "canary");
  EXPECT_EQ(IntAt(*after, "zel_feature_flags.consecutive_failures"), 1);
}

}  // namespace
}  // namespace ferrow
