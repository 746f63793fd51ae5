// The metainstaller's road from its command line to the updater child: the
// exit codes, the bounded buffers the child's command line and paths are
// built in, and the launch of the unpacked updater.
#ifndef BRISEL_UPDATER_WIN_INSTALLER_INSTALLER_H_
#define BRISEL_UPDATER_WIN_INSTALLER_INSTALLER_H_

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/synchronization/waitable_event.h"

namespace update_client {
class Configurator;
}

namespace updater {

struct RelaunchSystem;

struct MetainstallerResult {
  uint32_t exit_code = 0;
  uint32_t extra_code = 0;
  bool operator==(const MetainstallerResult&) const = default;
};

inline constexpr uint32_t kTempDirFailed = 73011;
inline constexpr uint32_t kUnpackingFailed = 73057;
inline constexpr uint32_t kGenericInitializationFailure = 73101;
inline constexpr uint32_t kCommandStringOverflow = 73105;
inline constexpr uint32_t kWaitForProcessFailed = 73107;
inline constexpr uint32_t kPathStringOverflow = 73108;
inline constexpr uint32_t kUnableToExtractArchive = 73112;
inline constexpr uint32_t kWindowsNotSupported = 73125;
inline constexpr uint32_t kInvalidOption = 73118;
inline constexpr uint32_t kRunSetupFailedFileNotFound = 73122;
inline constexpr uint32_t kRunSetupFailedPathNotFound = 73123;
inline constexpr uint32_t kRunSetupFailedCouldNotCreateProcess = 73124;
inline constexpr uint32_t kUnableToGetExePath = 73126;
// The run handed over; the extra code is the waited-for process's exit code.
inline constexpr uint32_t kPassThrough = 73500;

// The install-error ping's hand-over: the main thread waits on it, the
// ping's completion signals it, whichever of the two ends last frees it.
class PingDoneEvent : public base::ThreadSafeRefCounted<PingDoneEvent> {
 public:
  base::WaitableEvent event;

 private:
  friend class base::ThreadSafeRefCounted<PingDoneEvent>;
  ~PingDoneEvent() = default;
};

// The child's command line buffer and the path buffers, in characters.
inline constexpr size_t kCommandLineBufferSize = 8192;
inline constexpr size_t kCommandLineCapacity = 8191;
inline constexpr size_t kPathBufferSize = 260;

// Bounded string helpers over fixed buffers. The length of a null buffer or
// of one below 2 characters is 0; a text that fills the buffer counts
// capacity - 1.
size_t BoundedLength(const wchar_t* text, size_t capacity);
// On failure the destination becomes empty.
bool BoundedCopy(wchar_t* destination, size_t capacity, const wchar_t* source);
// On failure the existing text is kept.
bool BoundedAppend(wchar_t* destination,
                   size_t capacity,
                   const wchar_t* source);
// Only "A" to "Z" are folded.
bool StartsWithAsciiCaseInsensitive(const wchar_t* text, const wchar_t* prefix);

// Fills `buffer` with the child's arguments: those of `command_line`, with
// "install" set to the own signature's tag when it has none, and
// "enable-logging" and the default "vmodule" added when missing.
MetainstallerResult BuildUpdaterCommandLine(
    const base::CommandLine& command_line,
    wchar_t* buffer,
    size_t capacity);

// The offline bundle directory (bin\Offline\{GUID}) of the unpack
// directory, if any.
std::optional<base::FilePath> FindOfflineAppDirectory(
    const base::FilePath& unpack_path);

// Makes the configurator the install-error ping goes out through.
using PingConfiguratorFactory =
    base::SharedRef<update_client::Configurator> (*)();

// The whole program: runs the metainstaller, shows the error box unless
// silent, sends the install-error ping and returns the process exit code.
int WMain(HMODULE module);
// The same asking `system` about rights and relaunches (test programs stand
// in for a standard user there, which Wine cannot run as) and sending the
// ping through `ping_configurator` (test programs send it to their server).
int WMain(HMODULE module,
          const RelaunchSystem& system,
          PingConfiguratorFactory ping_configurator);

// The road from the command line to the updater child's exit code.
// `tag_language` and `tag_bundle_name` receive the tag's "lang" and
// "bundlename" for the error box, or stay empty.
MetainstallerResult RunMetainstaller(HMODULE module,
                                     const RelaunchSystem& system,
                                     std::wstring* tag_language,
                                     std::wstring* tag_bundle_name);

struct MetainstallerArgs {
  // False when the raw command line could not be split; `error` then holds
  // the last error.
  bool parsed = false;
  DWORD error = 0;
  bool has_invalid_switch = false;
};
MetainstallerArgs ParseMetainstallerArgs();

// What the resource enumeration hands its callback: the directory to write
// to, ending in a separator, and the buffer for the written archive's path.
struct UpdaterResourceContext {
  const wchar_t* directory = nullptr;
  wchar_t* archive_path = nullptr;
  size_t archive_path_capacity = 0;
};
// The EnumResourceNamesW callback; the last matching resource wins.
BOOL CALLBACK FindUpdaterResourceProc(HMODULE module,
                                      const wchar_t* type,
                                      wchar_t* name,
                                      LONG_PTR context);
bool WriteResourceToFile(const wchar_t* path, HMODULE module, HRSRC resource);

// The install-error ping for the metainstaller's own failure, through a
// configurator made here by `ping_configurator`; signals `done` when the
// update client has finished with it.
void SendInstallErrorPing(PingConfiguratorFactory ping_configurator,
                          base::SharedRef<PingDoneEvent> done,
                          uint32_t exit_code,
                          uint32_t extra_code);
// The same through `configurator`.
void SendInstallErrorPingWith(
    base::SharedRef<update_client::Configurator> configurator,
    base::SharedRef<PingDoneEvent> done,
    uint32_t exit_code,
    uint32_t extra_code);

MetainstallerResult RunUpdaterFromTemp(const wchar_t* path,
                                       const wchar_t* arguments);
MetainstallerResult LaunchAndWaitForUpdater(const wchar_t* path,
                                            wchar_t* command_line);

}  // namespace updater

#endif  // BRISEL_UPDATER_WIN_INSTALLER_INSTALLER_H_
