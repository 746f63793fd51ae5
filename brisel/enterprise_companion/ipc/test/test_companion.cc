// A stand-in enterprise companion for the tests of the updater's client:
// serves enterprise_companion.mojom.EnterpriseCompanion on the named server
// "QuorviaEnterpriseCompanionService" and answers as the file
// "test_companion.json" beside it says:
//   "start_delay_ms": waits this long before serving (a slow start);
//   "reply": "status" (default), "null" (a reply without a status, which
//     the client refuses) or "none" (never answers);
//   "space", "code", "description": the status;
//   "check_period_minutes": when set, first stores cloud policy with this
//     check period in the machine's device-management cache;
//   "lifetime_ms": ends itself after this long (default 120000).
// It appends one JSON line per start to "launches.jsonl" (process id, raw
// command line, the arguments as CommandLineToArgvW splits them, the
// switches it saw), "serving" there once its pipe exists,
// and one line per request to "requests.jsonl".
#include <windows.h>

#include <shellapi.h>

#include <stdio.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/run_loop.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool.h"
#include "base/time/time.h"
#include "base/values.h"
#include "brisel/enterprise_companion/device_management_storage/dm_storage.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_client.h"
#include "brisel/enterprise_companion/ipc/enterprise_companion_mojom.h"
#include "brisel/enterprise_companion/proto/tarqa_settings.pb.h"
#include "components/named_mojo_ipc_server/named_mojo_ipc_server.h"
#include "mojo/public/cpp/bindings/receiver.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"

namespace {

using enterprise_companion::mojom::CompanionFetchStatus;
using enterprise_companion::mojom::EnterpriseCompanion;

// Found from the executable's own path, so the configuration and logs don't depend on the current
// directory the launcher passes on.
base::FilePath HomeDirectory() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path).DirName();
}

// Opens and closes the file for each record, so a line is on disk for another process to read as
// soon as this returns. If the file cannot be opened, the record is dropped without a sign.
void AppendLine(const wchar_t* file, const base::Value::Dict& record) {
  const std::string line = base::WriteJson(record).value_or("{}") + "\n";
  // Append mode creates a missing file and keeps the lines of earlier starts; binary mode keeps
  // "\n" from being written as "\r\n".
  FILE* out = _wfopen(HomeDirectory().Append(file).value().c_str(), L"ab");
  if (out) {
    fwrite(line.data(), 1, line.size(), out);
    fclose(out);
  }
}

// A file that cannot be read or parsed gives an empty dictionary, so every setting falls back to
// its default at the place that reads it.
base::Value::Dict ReadConfig() {
  std::string text;
  if (!base::ReadFileContents(HomeDirectory().Append(L"test_companion.json"),
                              &text, 1 << 16)) {
    return {};
  }
  return base::JsonReader::ReadDict(text, 0, 20).value_or(base::Value::Dict());
}

// Wraps the setting in three layers: the settings message becomes the policy value of a
// PolicyData, which becomes the policy data of a PolicyFetchResponse, which is stored under the
// policy type. The type inside the PolicyData and the map key must stay the same constant.
bool StoreCloudPolicy(int check_period_minutes) {
  wireless_norvane_enterprise_devicemanagement::TarqaSettingsClientProto
      settings;
  settings.set_auto_update_check_period_minutes(check_period_minutes);
  enterprise_management::PolicyData data;
  data.set_policy_type(device_management_storage::kTarqaPolicyType);
  data.set_timestamp(1);
  data.set_policy_value(settings.SerializeAsString());
  enterprise_management::PolicyFetchResponse response;
  response.set_policy_data(data.SerializeAsString());
  const base::SharedRef<device_management_storage::DMStorage> storage =
      device_management_storage::GetDefaultDMStorage();
  // Evaluated left to right, so nothing is written unless the storage exists and says it can
  // persist.
  return storage && storage->CanPersistPolicies() &&
         storage->PersistPolicies({{device_management_storage::kTarqaPolicyType,
                                    response.SerializeAsString()}});
}

// Both interface methods end in Answer and differ only in the ordinal and reason they record; the
// reply depends on the configuration alone.
class Companion : public EnterpriseCompanion {
 public:
  explicit Companion(base::Value::Dict config) : config_(std::move(config)) {}

  void Ordinal0(StatusCallback callback) override {
    Answer(EnterpriseCompanion::kOrdinal0, 0, std::move(callback));
  }
  void FetchPolicies(int32_t reason, StatusCallback callback) override {
    Answer(EnterpriseCompanion::kFetchPoliciesOrdinal, reason,
           std::move(callback));
  }

 private:
  // Records the request first, so a "none" or "null" reply leaves a line too. Any other value of
  // "reply", a misspelt one included, gets the status.
  void Answer(uint32_t ordinal, int32_t reason, StatusCallback callback) {
    AppendLine(L"requests.jsonl", base::Value::Dict()
                                      .Set("ordinal", static_cast<int>(ordinal))
                                      .Set("reason", reason));
    const std::string* reply = config_.FindString("reply");
    if (reply && *reply == "none") {
      // Kept rather than dropped, because Mojo expects a response callback to be run, or its pipe
      // closed, before it is destroyed.
      held_.push_back(std::move(callback));
      return;
    }
    if (reply && *reply == "null") {
      std::move(callback).Run(std::nullopt);
      return;
    }
    if (const std::optional<int> minutes =
            config_.FindInt("check_period_minutes")) {
      // Stored before the callback runs, so a client that has the status can already look for the
      // policy. The result is not reported: the status goes out either way.
      StoreCloudPolicy(*minutes);
    }
    CompanionFetchStatus status;
    status.space = config_.FindInt("space").value_or(0);
    status.code = config_.FindInt("code").value_or(0);
    if (const std::string* description = config_.FindString("description")) {
      status.description = *description;
    }
    std::move(callback).Run(std::move(status));
  }

  const base::Value::Dict config_;
  std::vector<StatusCallback> held_;
};

// Binds every admitted caller's pipe to the one companion.
class CompanionServer : public named_mojo_ipc_server::NamedMojoIpcServer {
 public:
  // The callback ignores who the peer is and returns the same companion for each; that pointer
  // comes back as the context of AddClientPipe. It is not owned, so the companion must outlive the
  // server.
  CompanionServer(const named_mojo_ipc_server::ServerEndpointOptions& options,
                  Companion* companion)
      : NamedMojoIpcServer(
            options,
            base::BindRepeating(
                [](Companion* companion, const named_mojo_ipc_server::PeerInfo&)
                    -> void* { return companion; },
                companion)) {}
  ~CompanionServer() override { RemoveAllClients(); }

  uint64_t AddClientPipe(mojo::MojoHandle pipe,
                         void* context,
                         named_mojo_ipc_server::PeerInfo info) override {
    // Ids start at 1 and are not reused, so a late removal cannot hit a newer client.
    const uint64_t id = ++last_id_;
    // The context went in as a Companion*, so it must be cast back to exactly that type before it
    // converts to the interface.
    auto receiver = std::make_unique<mojo::Receiver<EnterpriseCompanion>>(
        static_cast<Companion*>(context), mojo::PendingReceiverEndpoint(pipe));
    // The server owns the receiver and the receiver owns this handler, so the unretained pointer
    // cannot be used after the server is gone.
    receiver->set_disconnect_handler(base::BindOnce(
        &CompanionServer::RemoveClient, base::Unretained(this), id));
    receivers_.emplace(id, std::move(receiver));
    return id;
  }
  void RemoveClient(uint64_t id) override { receivers_.erase(id); }
  void RemoveAllClients() override { receivers_.clear(); }
  uint64_t CurrentClientId() const override { return 0; }
  void* CurrentClientContext() const override { return nullptr; }

 private:
  uint64_t last_id_ = 0;
  std::map<uint64_t, std::unique_ptr<mojo::Receiver<EnterpriseCompanion>>>
      receivers_;
};

}  // namespace

// Records the launch before reading the configuration or sleeping, so a test can see the start
// long before the pipe exists.
int wmain(int argc, wchar_t** argv) {
  // On Windows the arguments to Init are ignored and the process's own command line is parsed.
  base::CommandLine::Init(0, nullptr);
  const base::CommandLine& command_line = *base::CommandLine::Current();
  {
    base::Value::Dict launch;
    launch.Set("pid", static_cast<int>(::GetCurrentProcessId()));
    launch.Set("command_line", base::ConvertWideToUTF8(::GetCommandLineW()));
    launch.Set("switch_count",
               static_cast<int>(command_line.GetSwitches().size()));
    launch.Set(
        "enable_usage_stats",
        command_line.HasSwitch(enterprise_companion::kEnableUsageStatsSwitch));
    // The key is left out when the switch is absent, which keeps that apart from a switch with an
    // empty value.
    if (command_line.HasSwitch(enterprise_companion::kCohortIdSwitch)) {
      launch.Set("cohort_id", command_line.GetSwitchValueUTF8(
                                  enterprise_companion::kCohortIdSwitch));
    }
    // The arguments as the system's own parser splits them.
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    base::Value::List split;
    // Starts at 1 to skip the program name: for companion.exe --a "b c" the list is "--a", "b c".
    // A failed split gives an empty list.
    for (int i = 1; arguments && i < count; ++i) {
      split.Append(base::ConvertWideToUTF8(arguments[i]));
    }
    ::LocalFree(arguments);
    launch.Set("arguments", std::move(split));
    AppendLine(L"launches.jsonl", launch);
  }
  const base::Value::Dict config = ReadConfig();
  ::Sleep(static_cast<DWORD>(config.FindInt("start_delay_ms").value_or(0)));

  mojo::test::InitIpcForTesting();
  base::ThreadPool::Create("Companion");
  base::ThreadPool::Get()->Start(base::ThreadPoolStartParams(2));
  {
    // Comes first because the server, the receivers and the run loop need a current sequence; it
    // is also destroyed last.
    base::SingleThreadTaskExecutor executor;
    // Cloned because a Dict cannot be copied implicitly and the lifetime is still read from the
    // configuration below.
    Companion companion(config.Clone());
    named_mojo_ipc_server::ServerEndpointOptions options(
        enterprise_companion::GetCompanionServerName(), std::monostate());
    // Declared after the companion, so it is destroyed first: the pipes close before the held
    // callbacks go.
    CompanionServer server(options, &companion);
    bool announced = false;
    // Set before StartServer so the first pipe is not missed. The callback can run again for later
    // pipes; the flag keeps it to one "serving" line per process.
    server.set_server_pipe_created_callback(base::BindRepeating(
        [](bool* announced) {
          if (!*announced) {
            *announced = true;
            AppendLine(
                L"launches.jsonl",
                base::Value::Dict().Set(
                    "serving", static_cast<int>(::GetCurrentProcessId())));
          }
        },
        &announced));
    server.StartServer();
    base::RunLoop loop;
    // The lifetime counts from here, not from the launch: a delay of 5000 and a lifetime of 10000
    // end the process about 15 seconds after its start.
    base::CurrentSequencedTaskRunner()->PostDelayedTask(
        FROM_HERE, loop.MakeQuitCallback(),
        base::Milliseconds(config.FindInt("lifetime_ms").value_or(120000)));
    loop.Run();
    server.StopServer();
  }
  // The node's links close with the process.
  ::ExitProcess(0);
}
