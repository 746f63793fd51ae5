/*
 * Prepares a scope's log: finds its path, makes the directory, moves a full log aside, and only
 * then points logging at the file and starts the ETW provider.
 */
#include "brisel/updater/util/updater_logging.h"

#include <windows.h>

#include <optional>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/logging.h"
#include "base/trace_event/etw_log_provider.h"
#include "brisel/updater/util/util.h"

namespace updater {
namespace {

// {4D7D9607-78B6-4583-A188-2136AB85F5F1}
constexpr GUID kLogProvider = {
    0x4d7d9607,
    0x78b6,
    0x4583,
    {0xa1, 0x88, 0x21, 0x36, 0xab, 0x85, 0xf5, 0xf1}};

}  // namespace

void InitUpdaterLogging(UpdaterScope scope) {
  const std::optional<base::FilePath> log_file = GetLogFilePath(scope);
  if (!log_file) {
    LOG(ERROR) << "Error getting base dir.";
    return;
  }
  base::CreateDirectory(log_file->DirName());
  const std::optional<int64_t> size = base::QueryFileSize(*log_file);
  // Exactly 1048576 bytes is enough to move the log; the size is looked at only here, so a long
  // run can grow the file past it.
  if (size && *size >= kLogRotateAtSize) {
    base::ReplaceFile(*log_file, base::FilePath(log_file->value() + L".old"),
                      nullptr);
  }
  logging::LogSettings settings;
  settings.logging_dest = logging::LOG_TO_FILE | logging::LOG_TO_STDERR;
  settings.max_log_file_size_in_mb = 200;
  settings.log_file_path = log_file->value();
  // Appending keeps the lines of earlier runs, which is how the file reaches the size tested
  // above.
  settings.append_to_log = true;
  logging::InitLogging(settings);
  logging::SetLogHeaderItems(/*enable_process_id=*/true,
                             /*enable_thread_id=*/true,
                             /*enable_timestamp=*/true,
                             /*enable_tickcount=*/false);
  logging::EtwLogProvider::Initialize(kLogProvider);
}

}  // namespace updater
