// GetVersion round trips from this process to the system scope's server
// (the built updater, run as `--server --system` from the versioned install
// directory, where an installed version runs), through the mojo client and
// the COM client that the updater's modes use and through the bare COM
// interface; beside them the peer: a bare named-pipe request and reply of
// the mojo messages' sizes to a child of this program. The run installs the
// system scope's updater in the prefix and removes it afterwards, as the
// server tests do. Run under Wine (see docs/benchmarks.md).
#include <windows.h>

#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/functional/bind.h"
#include "base/memory/ref_counted.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/rand_util.h"
#include "base/run_loop.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/test/wine.h"
#include "base/time/time.h"
#include "base/version.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/registry.h"
#include "benchmark/benchmark.h"
#include "brisel/updater/app/server/win/idl/updater_idl.h"
#include "brisel/updater/configuration/updater_prefs.h"
#include "brisel/updater/ipc/ipc_names.h"
#include "brisel/updater/ipc/rpc.h"
#include "brisel/updater/ipc/update_service_mojom.h"
#include "brisel/updater/ipc/update_service_proxy_impl.h"
#include "brisel/updater/ipc/update_service_proxy_mojo_impl.h"
#include "brisel/updater/ipc/update_service_proxy_win.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/com_util.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/win/setup/registration.h"
#include "brisel/updater/win/setup/uninstall.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "mojo/public/cpp/platform/named_platform_channel.h"
#include "mojo/public/cpp/platform/test/ipc_test_environment.h"
#include "mojo/public/cpp/system/invitation.h"

namespace updater {
namespace {

using Microsoft::WRL::ComPtr;

constexpr char kPipeServerSwitch[] = "pipe-server";
constexpr char kRequestBytesSwitch[] = "request-bytes";
constexpr char kReplyBytesSwitch[] = "reply-bytes";

// A path of the build (Z: is the host's root) in Windows form.
base::FilePath BuiltFile(const char* path) {
  std::wstring windows_path = base::ConvertUTF8ToWide(path);
  std::replace(windows_path.begin(), windows_path.end(), L'/', L'\\');
  return base::FilePath(windows_path);
}

base::FilePath ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return base::FilePath(path);
}

// Whole reads and writes on a pipe handle in blocking mode.
bool WriteAll(HANDLE pipe, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD moved = 0;
    if (!::WriteFile(pipe, data.data() + done,
                     static_cast<DWORD>(data.size() - done), &moved, nullptr)) {
      return false;
    }
    done += moved;
  }
  return true;
}

bool ReadAll(HANDLE pipe, std::string* data) {
  size_t done = 0;
  while (done < data->size()) {
    DWORD moved = 0;
    if (!::ReadFile(pipe, data->data() + done,
                    static_cast<DWORD>(data->size() - done), &moved, nullptr) ||
        moved == 0) {
      return false;
    }
    done += moved;
  }
  return true;
}

// The peer's server: one client, a reply of `reply_bytes` to each request
// of `request_bytes`, until the client goes.
int RunPipeServer(const std::wstring& name,
                  size_t request_bytes,
                  size_t reply_bytes) {
  const HANDLE pipe = ::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
          PIPE_REJECT_REMOTE_CLIENTS,
      1, 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    return 2;
  }
  if (!::ConnectNamedPipe(pipe, nullptr) &&
      ::GetLastError() != ERROR_PIPE_CONNECTED) {
    ::CloseHandle(pipe);
    return 3;
  }
  std::string request(request_bytes, '\0');
  const std::string reply(reply_bytes, 'v');
  while (ReadAll(pipe, &request) && WriteAll(pipe, reply)) {
  }
  ::CloseHandle(pipe);
  return 0;
}

// The sizes of the mojo GetVersion request and of its reply with this
// version, as the client and the stub write them.
size_t GetVersionRequestBytes() {
  return mojom::BuildEmptyRequest(mojom::update_service_ordinals::kGetVersion)
      .data_num_bytes();
}
size_t GetVersionReplyBytes() {
  return mojom::BuildTextReply(mojom::update_service_ordinals::kGetVersion,
                               /*request_id=*/1, kUpdaterVersion)
      .data_num_bytes();
}

// The proxy/stub DLL's class id is the user-scope IUpdater id.
constexpr const IID& kProxyDllClass = IID_IUpdaterUser;
const IID* const kProxyDllInterfaces[] = {&IID_IUpdaterSystem,
                                          &IID_IUpdater2System};

// The system scope's server for the whole run, started from where an
// installed version runs. The object held keeps it serving between the
// benchmarks (a server ends once its last task's keep-alive has passed).
class SystemServer {
 public:
  SystemServer() = default;
  SystemServer(const SystemServer&) = delete;
  SystemServer& operator=(const SystemServer&) = delete;
  ~SystemServer() {
    object_.Reset();
    int exit_code = -1;
    if (process_.IsValid() &&
        !process_.WaitForExitWithTimeout(base::Minutes(2), &exit_code)) {
      fprintf(stderr, "The server did not end; ending it.\n");
      process_.Terminate(1, /*wait=*/true);
    } else if (process_.IsValid() && exit_code != 0) {
      fprintf(stderr, "The server ended with %d.\n", exit_code);
    }
    Clean();
  }

  // Empty when the server serves, else why not.
  std::string Start() {
    Clean();
    const std::optional<base::FilePath> versioned =
        GetVersionedInstallDirectory(UpdaterScope::kSystem);
    if (!versioned || !base::CreateDirectory(*versioned)) {
      return "no versioned install directory";
    }
    // Activation registers the interfaces' type library in this copy.
    const base::FilePath installed = versioned->Append(GetUpdaterExeName());
    if (!base::CopyFilePath(BuiltFile(UPDATER_EXE), installed)) {
      return "cannot copy the updater to " +
             base::ConvertWideToUTF8(installed.value());
    }
    base::CommandLine command_line(installed);
    command_line.AppendSwitch("server");
    command_line.AppendSwitch("system");
    process_ = base::LaunchProcessWithOptions(command_line,
                                              base::ProcessLaunchOptions());
    if (!process_.IsValid()) {
      return "the server did not start";
    }
    // The class objects are registered once the server has swapped itself
    // in and chosen its role.
    HRESULT hr = E_FAIL;
    for (int attempt = 0; attempt < 1200 && FAILED(hr); ++attempt) {
      hr = ::CoCreateInstance(
          CLSID_UpdaterSystemClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
          reinterpret_cast<void**>(object_.ReleaseAndGetAddressOf()));
      int exit_code = 0;
      if (FAILED(hr) && process_.WaitForExitWithTimeout(base::Milliseconds(100),
                                                        &exit_code)) {
        return "the server ended with " + std::to_string(exit_code);
      }
    }
    if (FAILED(hr)) {
      return "the server's class was not found: " + HresultText(hr);
    }
    if (base::test::IsRunningUnderWine() && !RouteThroughProxyDll()) {
      return "cannot register the proxy/stub DLL";
    }
    return std::string();
  }

 private:
  // Wine's type-library marshaller cannot make a stub for an interface
  // with an LPWSTR parameter, so IUpdaterSystem does not pass between the
  // processes as the server registered it: under Wine both ends marshal
  // the interfaces GetVersion needs through the proxy/stub DLL that widl
  // made of the same IDL, as the COM clients' tests do. Read afresh at
  // each marshalling, so writing it after the server's start is in time.
  static bool RouteThroughProxyDll() {
    const std::wstring proxy = StringFromGuid(kProxyDllClass);
    base::win::RegistryKey server;
    if (server.Create(
            HKEY_LOCAL_MACHINE,
            (L"Software\\Classes\\CLSID\\" + proxy + L"\\InprocServer32")
                .c_str(),
            KEY_ALL_ACCESS) != ERROR_SUCCESS ||
        server.WriteValueString(L"", BuiltFile(PROXY_DLL).value()) !=
            ERROR_SUCCESS ||
        server.WriteValueString(L"ThreadingModel", L"Both") != ERROR_SUCCESS) {
      return false;
    }
    for (const IID* iid : kProxyDllInterfaces) {
      base::win::RegistryKey stub;
      if (stub.Create(
              HKEY_LOCAL_MACHINE,
              (ComInterfaceKeyPath(*iid) + L"\\ProxyStubClsid32").c_str(),
              KEY_ALL_ACCESS) != ERROR_SUCCESS ||
          stub.WriteValueString(L"", proxy) != ERROR_SUCCESS) {
        return false;
      }
    }
    return true;
  }

  // The server that the run launched registers this version as the active
  // one, with its services; the COM client of the modes then starts the
  // update service to reach the class, as it does for any system-scope
  // caller. Nothing holds an object of that service once the run ends, so it
  // would serve on until its first idle check, five minutes later, holding
  // the versioned updater.exe that the next run copies over. The run stops
  // the services it caused, and those that an earlier run left.
  static void StopServices() {
    const SC_HANDLE manager =
        ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
      return;
    }
    for (const bool internal : {false, true}) {
      const std::wstring name =
          GetServiceName(internal, base::Version(kUpdaterVersion));
      const SC_HANDLE service = ::OpenServiceW(
          manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
      if (!service) {
        continue;
      }
      StopService(service, name);
      ::CloseServiceHandle(service);
    }
    ::CloseServiceHandle(manager);
  }

  static void StopService(SC_HANDLE service, const std::wstring& name) {
    const auto query = [service](SERVICE_STATUS_PROCESS* status) {
      DWORD needed = 0;
      return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<BYTE*>(status),
                                    sizeof(*status), &needed) != FALSE;
    };
    SERVICE_STATUS_PROCESS status = {};
    if (!query(&status) || status.dwCurrentState == SERVICE_STOPPED) {
      return;
    }
    const DWORD pid = status.dwProcessId;
    SERVICE_STATUS control_status = {};
    ::ControlService(service, SERVICE_CONTROL_STOP, &control_status);
    // The process is what holds the file: wait for it, not for the state.
    base::Process process =
        base::Process::Open(pid, SYNCHRONIZE | PROCESS_TERMINATE |
                                     PROCESS_QUERY_LIMITED_INFORMATION);
    int exit_code = 0;
    if (process.IsValid() &&
        !process.WaitForExitWithTimeout(base::Minutes(1), &exit_code)) {
      fprintf(stderr, "The service %s did not stop; ending it.\n",
              base::ConvertWideToUTF8(name).c_str());
      process.Terminate(1, /*wait=*/true);
    }
  }

  // No active version, no registration, no versioned directory.
  static void Clean() {
    StopServices();
    ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Classes\\CLSID\\" +
                                          StringFromGuid(kProxyDllClass))
                                             .c_str());
    UninstallUpdater(UpdaterScope::kSystem);
    if (std::optional<base::FilePath> dir =
            GetInstallDirectory(UpdaterScope::kSystem)) {
      base::DeleteFile(dir->Append(L"prefs.json"));
    }
    if (std::optional<base::FilePath> dir =
            GetVersionedInstallDirectory(UpdaterScope::kSystem)) {
      base::DeletePathRecursively(*dir);
    }
  }

  base::Process process_;
  ComPtr<IUnknown> object_;
};

// Empty when `result` is this version, else what it was.
std::string CheckVersion(const RpcResult<base::Version>& result) {
  if (!result.has_value()) {
    return "GetVersion failed: " + std::to_string(result.error());
  }
  if (result.value().GetString() != kUpdaterVersion) {
    return "GetVersion answered " + result.value().GetString();
  }
  return std::string();
}

// One call through a client of the modes, waited for on this sequence.
std::string GetVersionThrough(UpdateServiceProxyImpl& client) {
  std::string verdict = "no reply";
  base::RunLoop loop;
  client.GetVersion(base::BindOnce(
      [](std::string* verdict, base::OnceClosure quit,
         RpcResult<base::Version> result) {
        *verdict = CheckVersion(result);
        std::move(quit).Run();
      },
      &verdict, loop.MakeQuitCallback()));
  loop.Run();
  return verdict;
}

// `gap` is added to a failure of the first call, which connects (it is
// not timed).
void RunClientLoop(benchmark::State& state,
                   UpdateServiceProxyImpl& client,
                   const std::string& gap = std::string()) {
  if (std::string verdict = GetVersionThrough(client); !verdict.empty()) {
    state.SkipWithError((verdict + gap).c_str());
    return;
  }
  for (auto _ : state) {
    if (std::string verdict = GetVersionThrough(client); !verdict.empty()) {
      state.SkipWithError(verdict.c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The mojo stub itself: a Remote over a connection to the scope's
// update-service pipe, made as the dialer makes it once it has activated
// the class (which the held object has done for the run).
void BM_MojoGetVersion(benchmark::State& state) {
  mojo::NamedChannelOptions options;
  options.server_name = GetUpdateServiceServerName(UpdaterScope::kSystem);
  options.allow_impersonation = false;
  mojo::PlatformChannelEndpoint endpoint = mojo::ConnectToNamedServer(options);
  if (!endpoint.is_valid()) {
    state.SkipWithError("the update service's pipe did not open");
    return;
  }
  mojo::PeerConnection connection;
  const mojo::MojoHandle pipe = connection.Connect(std::move(endpoint));
  if (!pipe) {
    state.SkipWithError("no connection over the pipe");
    return;
  }
  mojo::Remote<mojom::UpdateService> service(
      mojo::PendingRemoteEndpoint(pipe, 0));
  // A dropped connection drops the reply: it ends the wait too.
  base::RepeatingClosure quit_on_disconnect;
  service.set_disconnect_handler(base::BindOnce(
      [](base::RepeatingClosure* quit) {
        if (*quit) {
          quit->Run();
        }
      },
      &quit_on_disconnect));
  auto call = [&]() {
    std::string version = "no reply";
    base::RunLoop loop;
    quit_on_disconnect = loop.MakeQuitCallback();
    service->GetVersion(base::BindOnce(
        [](std::string* out, base::OnceClosure quit, const std::string& text) {
          *out = text;
          std::move(quit).Run();
        },
        &version, loop.MakeQuitCallback()));
    loop.Run();
    quit_on_disconnect.Reset();
    return version;
  };
  // The first call finishes the connection; it is not timed.
  std::string version = call();
  for (auto _ : state) {
    if (version != kUpdaterVersion) {
      break;
    }
    version = call();
  }
  if (version != kUpdaterVersion) {
    state.SkipWithError(("GetVersion answered " + version).c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MojoGetVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Through the mojo client of the modes, which dials the server first.
// Under Wine the dial refuses the system server: its pipe's descriptor
// names no owner, and Wine gives such objects the token's primary group
// as owner, where Windows gives an administrator's or SYSTEM's pipe the
// Administrators group or SYSTEM, the owners the dialer accepts.
void BM_MojoClientGetVersion(benchmark::State& state) {
  auto client = base::MakeSharedRef<UpdateServiceProxyMojoImpl>(
      UpdaterScope::kSystem, base::Seconds(60));
  RunClientLoop(state, *client,
                base::test::IsRunningUnderWine()
                    ? " (Wine gap: the dialer refuses the system server's "
                      "pipe, owned by the primary group)"
                    : "");
}
BENCHMARK(BM_MojoClientGetVersion)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Through the COM client of the modes.
void BM_ComClientGetVersion(benchmark::State& state) {
  auto client =
      base::MakeSharedRef<UpdateServiceProxyWinImpl>(UpdaterScope::kSystem);
  RunClientLoop(state, *client);
  client.reset();
  // The client's interface is released on its sequence.
  base::ThreadPool::Get()->FlushForTesting();
}
BENCHMARK(BM_ComClientGetVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same call on the interface itself, from this thread: what the COM
// client's sequence hops add.
void BM_ComGetVersion(benchmark::State& state) {
  ComPtr<IUnknown> object;
  ComPtr<IUpdater> updater;
  HRESULT hr = ::CoCreateInstance(
      CLSID_UpdaterSystemClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
      reinterpret_cast<void**>(object.GetAddressOf()));
  if (SUCCEEDED(hr)) {
    hr = object->QueryInterface(
        IID_IUpdaterSystem, reinterpret_cast<void**>(updater.GetAddressOf()));
  }
  if (FAILED(hr)) {
    state.SkipWithError(("no IUpdaterSystem: " + HresultText(hr)).c_str());
    return;
  }
  for (auto _ : state) {
    BSTR version = nullptr;
    hr = updater->GetVersion(&version);
    const std::wstring text =
        version ? std::wstring(version, ::SysStringLen(version))
                : std::wstring();
    ::SysFreeString(version);
    if (FAILED(hr) || text != base::ConvertUTF8ToWide(kUpdaterVersion)) {
      state.SkipWithError(("GetVersion: " + HresultText(hr) + " " +
                           base::ConvertWideToUTF8(text))
                              .c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ComGetVersion)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: the same bytes each way on a plain named pipe to a child of
// this program.
void BM_BareNamedPipeRoundTrip(benchmark::State& state) {
  const size_t request_bytes = GetVersionRequestBytes();
  const size_t reply_bytes = GetVersionReplyBytes();
  const std::wstring name = L"\\\\.\\pipe\\app_server_win_benchmark." +
                            base::NumberToWString(::GetCurrentProcessId()) +
                            L"." + base::NumberToWString(base::RandomUint64());
  base::CommandLine command_line(ThisProgram());
  command_line.AppendSwitchWide(kPipeServerSwitch, name);
  command_line.AppendSwitchUTF8(kRequestBytesSwitch,
                                base::NumberToString(request_bytes));
  command_line.AppendSwitchUTF8(kReplyBytesSwitch,
                                base::NumberToString(reply_bytes));
  base::Process child = base::LaunchProcessWithOptions(
      command_line, base::ProcessLaunchOptions());
  if (!child.IsValid()) {
    state.SkipWithError("the pipe server did not start");
    return;
  }
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 600 && pipe == INVALID_HANDLE_VALUE;
       ++attempt) {
    pipe = ::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    int exit_code = 0;
    if (pipe == INVALID_HANDLE_VALUE &&
        child.WaitForExitWithTimeout(base::Milliseconds(100), &exit_code)) {
      break;
    }
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    child.Terminate(1, /*wait=*/true);
    state.SkipWithError("the pipe server's pipe did not open");
    return;
  }
  const std::string request(request_bytes, 'g');
  std::string reply(reply_bytes, '\0');
  for (auto _ : state) {
    reply[0] = '\0';
    if (!WriteAll(pipe, request) || !ReadAll(pipe, &reply) || reply[0] != 'v') {
      state.SkipWithError("the pipe server did not reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["request_bytes"] = static_cast<double>(request_bytes);
  state.counters["reply_bytes"] = static_cast<double>(reply_bytes);
  ::CloseHandle(pipe);
  int exit_code = -1;
  if (!child.WaitForExitWithTimeout(base::Seconds(30), &exit_code)) {
    child.Terminate(1, /*wait=*/true);
  }
}
BENCHMARK(BM_BareNamedPipeRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace updater

int wmain(int argc, wchar_t** argv) {
  base::CommandLine::Init(0, nullptr);
  const base::CommandLine& self = *base::CommandLine::Current();
  if (self.HasSwitch(updater::kPipeServerSwitch)) {
    unsigned request_bytes = 0;
    unsigned reply_bytes = 0;
    if (!base::StringToUint(
            self.GetSwitchValueASCII(updater::kRequestBytesSwitch),
            &request_bytes) ||
        !base::StringToUint(
            self.GetSwitchValueASCII(updater::kReplyBytesSwitch),
            &reply_bytes) ||
        request_bytes == 0 || reply_bytes == 0 || request_bytes > 65536 ||
        reply_bytes > 65536) {
      return 2;
    }
    return updater::RunPipeServer(
        self.GetSwitchValueWide(updater::kPipeServerSwitch), request_bytes,
        reply_bytes);
  }

  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    args.push_back(base::ConvertWideToUTF8(argv[i]));
  }
  std::vector<char*> pointers;
  for (std::string& arg : args) {
    pointers.push_back(arg.data());
  }
  int count = static_cast<int>(pointers.size());
  benchmark::Initialize(&count, pointers.data());

  // As the updater's entry sets up a client process.
  mojo::test::InitIpcForTesting();
  base::ThreadPool::Create("Benchmark");
  base::ThreadPoolStartParams params(4);
  params.worker_environment =
      base::ThreadPoolStartParams::WorkerEnvironment::kComMta;
  base::ThreadPool::Get()->Start(params);
  int exit_code = 0;
  {
    base::win::ComApartmentScope com(
        base::win::ComApartmentScope::Apartment::kMultiThreaded);
    if (!com.Succeeded()) {
      fprintf(stderr, "COM did not initialise\n");
      return 3;
    }
    base::SingleThreadTaskExecutor executor;
    updater::SystemServer server;
    if (const std::string failure = server.Start(); !failure.empty()) {
      fprintf(stderr, "No system-scope server: %s\n", failure.c_str());
      exit_code = 4;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
  }
  benchmark::Shutdown();
  base::ThreadPool::Get()->FlushForTesting();
  return exit_code;
}
