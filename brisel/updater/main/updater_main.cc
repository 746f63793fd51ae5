#include "brisel/updater/main/updater_main.h"

#include <windows.h>

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "allocator/page_allocator.h"
#include "base/at_exit.h"
#include "base/check.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/temp_file_util.h"
#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/process/process.h"
#include "base/process/process_handle.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "base/system/sys_info.h"
#include "base/task/single_thread_task_executor.h"
#include "base/task/thread_pool/thread_pool.h"
#include "base/threading/platform_thread.h"
#include "base/time/time.h"
#include "base/win/com_apartment_scope.h"
#include "base/win/scoped_bstr.h"
#include "base/win/scoped_handle.h"
#include "base/win/windows_version.h"
#include "brisel/updater/app/server/win/in_process_proxy_stubs.h"
#include "brisel/updater/crash_client.h"
#include "brisel/updater/event_history.h"
#include "brisel/updater/main/ipc_support.h"
#include "brisel/updater/main/mode_dispatch.h"
#include "brisel/updater/tag/secret_tag_values.h"
#include "brisel/updater/updater_helper.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/updater_version.h"
#include "brisel/updater/util/committable_memory.h"
#include "brisel/updater/util/cpu_crash_keys.h"
#include "brisel/updater/util/legacy_command_line.h"
#include "brisel/updater/util/process_hardening.h"
#include "brisel/updater/util/process_util.h"
#include "brisel/updater/util/updater_logging.h"
#include "brisel/updater/util/util.h"
#include "brisel/updater/util/win_util.h"
#include "ferrow/updater/app/server/win/ferrow_com_classes.h"
#include "ferrow/updater/network_fetcher_create_callback.h"
#include "ferrow/updater/offline/offline_crx_installer.h"
#include "ferrow/updater/pull_feature_flags.h"
#include "ferrow/updater/updater_helper_impl.h"

namespace updater {
namespace {

constexpr char kBuildFlavour[] = "opt";

void OnInvalidParameter(const wchar_t*,
                        const wchar_t*,
                        const wchar_t*,
                        unsigned int,
                        uintptr_t) {
  base::ImmediateCrash();
}

void OnPureCall() {
  base::ImmediateCrash();
}

void LogDiskSpace(const char* what, const std::optional<base::FilePath>& path) {
  if (!path) {
    return;
  }
  const std::optional<base::DiskSpace> space = base::AmountOfDiskSpace(*path);
  if (!space || !VLOG_IS_ON(1)) {
    return;
  }
  VLOG(1) << "Available disk space in " << what << " (" << *path
          << "): " << base::ByteCountToString(space->available_bytes) << " / "
          << base::ByteCountToString(space->total_bytes);
}

std::string ProcessCommandLineText() {
  return base::ConvertWideToUTF8(base::CommandLine::Current()->ToString());
}

void LogStartup(int32_t parent_pid) {
  const base::win::WindowsVersionInfo& os =
      base::win::WindowsVersionInfo::Get();
  VLOG(1) << "Version: " << kUpdaterVersion << ", " << kBuildFlavour << ", "
          << base::CurrentArchitectureName() << ", command line: "
          << MaskSecretTagValues(ProcessCommandLineText());
  VLOG(1) << "OS version: " << os.major() << "." << os.minor() << "."
          << os.build() << "." << os.patch()
          << ", arch: " << base::OperatingSystemArchitecture()
          << ", System uptime (seconds): "
          << base::GetSystemUptime().InSeconds()
          << ", parent pid: " << parent_pid;
  const UpdaterScope scope = GetUpdaterScope();
  LogDiskSpace("install directory", GetInstallDirectory(scope));
  base::FilePath temp_directory;
  std::optional<base::FilePath> secure_temp;
  if (base::GetSecureTempDirectory(&temp_directory)) {
    secure_temp = temp_directory;
  }
  LogDiskSpace("temporary directory", secure_temp);
  if (parent_pid != 0) {
    const HResultOr<std::wstring> parent_command_line =
        GetProcessCommandLine(static_cast<DWORD>(parent_pid));
    if (parent_command_line.has_value()) {
      // The parent may have passed the tag's secrets on to this process.
      VLOG(1) << "Parent process command line: "
              << MaskSecretTagValues(
                     base::ConvertWideToUTF8(parent_command_line.value()));
    }
  }
}

// Empties the maker hook slot when the main function leaves its scope.
class ScopedUpdaterHelperSlot {
 public:
  explicit ScopedUpdaterHelperSlot(UpdaterHelper* helper) {
    SetUpdaterHelper(helper);
  }
  ScopedUpdaterHelperSlot(const ScopedUpdaterHelperSlot&) = delete;
  ScopedUpdaterHelperSlot& operator=(const ScopedUpdaterHelperSlot&) = delete;
  ~ScopedUpdaterHelperSlot() { SetUpdaterHelper(nullptr); }
};

}  // namespace

size_t MaxForegroundWorkersFor(size_t processors) {
  return processors >= 5 ? processors - 1 : 3;
}

void InitializeThreadPool(const std::string& name) {
  SYSTEM_INFO info = {};
  ::GetSystemInfo(&info);
  base::ThreadPool::Create(name);
  base::ThreadPoolStartParams params(
      MaxForegroundWorkersFor(info.dwNumberOfProcessors));
  params.worker_environment =
      base::ThreadPoolStartParams::WorkerEnvironment::kComMta;
  base::ThreadPool::Get()->Start(params);
}

void InstallCrtFailureHandlers() {
  _set_invalid_parameter_handler(&OnInvalidParameter);
  _set_purecall_handler(&OnPureCall);
}

bool ShutDownThreadPool(base::TimeDelta limit) {
  // Shuts the pool down and sets `done`; it deletes itself at the end, as
  // its thread may outlive this call. That is a Win32 thread, not a
  // std::thread: detaching a std::thread that has already ended can let the
  // toolchain's thread library give its record to another thread (an RPC
  // worker, a pool worker) while the ending thread still uses it, which then
  // hangs that thread's next thread-local access.
  class ShutdownThread : public base::PlatformThread::Delegate {
   public:
    explicit ShutdownThread(std::shared_ptr<base::win::ScopedHandle> done)
        : done_(std::move(done)) {}
    void ThreadMain() override {
      base::ThreadPool::Get()->Shutdown();
      base::ThreadPool::Get()->JoinAll();
      ::SetEvent(done_->Get());
      delete this;
    }

   private:
    const std::shared_ptr<base::win::ScopedHandle> done_;
  };
  // Shared with the thread, which may outlive this call.
  auto done = std::make_shared<base::win::ScopedHandle>(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  CHECK(done->IsValid());
  base::PlatformThreadHandle shutdown;
  CHECK(base::PlatformThread::Create(0, new ShutdownThread(done), &shutdown));
  const DWORD waited = ::WaitForSingleObject(
      done->Get(), static_cast<DWORD>(limit.InMilliseconds()));
  if (waited != WAIT_OBJECT_0) {
    base::PlatformThread::Detach(shutdown);
    LOG(ERROR) << "The thread pool did not shut down within "
               << limit.InSecondsF()
               << " s: a call into another process has not returned.";
    return false;
  }
  base::PlatformThread::Join(shutdown);
  base::ThreadPool::Set(nullptr);
  return true;
}

int UpdaterMain(int argc, const char* const* argv) {
  CHECK(SetDefaultDllDirectoriesToSystem32());
  EnableProcessHeapMetadataProtection();
  partition_alloc::SetRetryOnCommitFailure(true);
  base::EnableTerminationOnHeapCorruption();
  base::EnableTerminationOnOutOfMemory();
  logging::InstallAbseilLogHook();
  base::PlatformThread::SetThreadName("UpdaterMain");
  base::AtExitRegistry exit_registry;

  base::CommandLine::Init(0, nullptr);
  base::CommandLine* command_line = base::CommandLine::Current();
  *command_line = GetProcessCommandLineForMain();
  if (!command_line->HasSwitch("enable-logging")) {
    command_line->AppendSwitch("enable-logging");
  }
  if (!command_line->HasSwitch("vmodule")) {
    command_line->AppendSwitchUTF8("vmodule", kDefaultVerboseLogging);
  }

  const UpdaterScope scope = GetUpdaterScope();
  InitUpdaterLogging(scope);
  // Destroyed only when TerminateProcess fails and this function returns;
  // the slot is emptied first.
  auto updater_helper = std::make_unique<ferrow::UpdaterHelperImpl>();
  ScopedUpdaterHelperSlot updater_helper_slot(updater_helper.get());
  updater_helper->OnLoggingInitialized();
  // The update service reaches the maker's installer of xz-compressed CRX3
  // packages through its slot.
  ferrow::InstallOfflineCrxXzInstaller();
  // Its periodic tasks pull the maker's feature flags first, and each served
  // service hands the hook object the maker's fetcher callback.
  ferrow::InstallFeatureFlagPuller();
  ferrow::InstallNetworkFetcherCreateCallbackMaker();
  // The server's class table creates the maker's COM class through this.
  ferrow::InstallFerrowUpdaterCreator();
  InitializeEventHistory(scope);

  const int32_t parent_pid = static_cast<int32_t>(
      base::GetParentProcessId(base::GetCurrentProcessHandle()));
  LogStartup(parent_pid);
  WaitForCommittableMemory();
  SetCpuCrashKeys();

  UpdaterProcessStartEvent start;
  start.SetCommandLine(ProcessCommandLineText())
      .SetTimestamp(base::Time::Now())
      .SetUpdaterVersion(kUpdaterVersion)
      .SetScope(scope)
      .SetOsPlatform(base::OperatingSystemName())
      .SetOsArchitecture(base::OperatingSystemArchitecture())
      .SetUpdaterArchitecture(base::CurrentArchitectureName())
      .SetParentPid(parent_pid);
  start.Write();

  int exit_code = 0;
  bool pool_gone = true;
  if (command_line->HasSwitch("test")) {
    exit_code = 0;
  } else if (command_line->HasSwitch("crash-handler")) {
    exit_code = RunCrashHandler();
    command_line->RemoveSwitch("vmodule");
    InitUpdaterLogging(scope);
  } else {
    StartCrashReporter(scope, kUpdaterVersion);
    if (CrashClient::GetInstance()->InitializeCrashReporting(scope)) {
      InitializeCrashKeys();
      SetCrashKeysFromCommandLine(*command_line);
      VLOG(1) << "Crash reporting initialized.";
    } else {
      VLOG(1) << "Crash reporting is not available.";
    }
    updater_helper->SetDeviceCrashKey();
    InitializeThreadPool("updater");
    {
      base::win::ComApartmentScope com(
          base::win::ComApartmentScope::Apartment::kMultiThreaded);
      if (!com.Succeeded()) {
        PLOG(ERROR) << "Failed to initialize COM";
        exit_code = kErrorComInitializationFailed;
      } else {
        CHECK(SUCCEEDED(DisableComExceptionHandling()));
        // Under Wine, the updater's interfaces are marshalled by the
        // proxy/stub code in this program (nothing on Windows); a failure
        // leaves the registry's marshalling in place.
        const ScopedInProcessProxyStubs proxy_stubs;
        InstallCrtFailureHandlers();
        VLOG(1) << GetUACState();
        if (command_line->HasSwitch("crash-me")) {
          base::ImmediateCrash();
        }
        auto ipc_support = std::make_unique<InitIpcSupport>();
        auto executor = std::make_unique<base::SingleThreadTaskExecutor>(
            base::MessagePumpType::kDefault, /*main_thread=*/true);
        exit_code = RunModeForCommandLine(*command_line);
        executor.reset();
        ipc_support.reset();
      }
    }
    pool_gone = ShutDownThreadPool(kThreadPoolShutdownLimit);
  }

  UpdaterProcessEndEvent end;
  end.SetEventId(start.event_id());
  end.SetExitCode(exit_code).Write();
  VLOG(1) << "UpdaterMain (--" << ModeNameForCommandLine(*command_line)
          << ") returned " << exit_code << ".";
  // Threads of a pool that did not end may still use what the callbacks
  // would tear down.
  if (pool_gone) {
    base::AtExitRegistry::ProcessCallbacksNow();
  }

  ::SetLastError(ERROR_SUCCESS);
  const BOOL terminated =
      ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exit_code));
  // Still here: keep the exit code, the result and the error between two
  // marker words, so that a dump of this frame shows them, then let the
  // holders of this scope release what they hold.
  volatile uint32_t words[5] = {0xDEADBECF, static_cast<uint32_t>(exit_code),
                                static_cast<uint32_t>(terminated),
                                ::GetLastError(), 0xDEADBEDF};
  (void)words;
  return exit_code;
}

}  // namespace updater
