// The configuration of logging: the log file and the per-module verbose
// levels of the command line's `v` and `vmodule` switches.
#include <windows.h>

#include <atomic>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/logging_internal.h"
#include "base/vlog.h"

namespace logging {

namespace {

using internal::g_log_file;
using internal::g_log_file_name;
using internal::g_logging_destination;
using internal::g_min_log_level;

// Installed once, read without a lock afterwards.
std::atomic<VerboseLogTable*> g_vlog_table = nullptr;

void InitVerboseLogTable() {
  if (!base::CommandLine::HasCurrent())
    return;
  const base::CommandLine& command_line = *base::CommandLine::Current();
  if (!command_line.HasSwitch("v") && !command_line.HasSwitch("vmodule"))
    return;
  auto* table = new VerboseLogTable(command_line.GetSwitchValueASCII("v"),
                                    command_line.GetSwitchValueASCII("vmodule"),
                                    &g_min_log_level);
  VerboseLogTable* expected = nullptr;
  if (!g_vlog_table.compare_exchange_strong(expected, table))
    delete table;
}

}  // namespace

bool InitLogging(const LogSettings& settings) {
  InitVerboseLogTable();
  g_logging_destination = settings.logging_dest;

  if (!(g_logging_destination & LOG_TO_FILE))
    return true;

  internal::CloseLogFile();
  // Closing a handle given earlier turns file logging off, but these
  // settings name a new handle or path to log to.
  g_logging_destination = settings.logging_dest;

  if (settings.log_file) {
    CHECK(settings.log_file_path.empty());
    g_log_file = static_cast<HANDLE>(settings.log_file);
    return true;
  }

  CHECK(!settings.log_file_path.empty());
  if (!g_log_file_name)
    g_log_file_name = new std::wstring();
  *g_log_file_name = settings.log_file_path;

  if (!settings.append_to_log) {
    ::DeleteFileW(g_log_file_name->c_str());
  } else if (settings.max_log_file_size_in_mb != 0) {
    WIN32_FILE_ATTRIBUTE_DATA attributes;
    if (::GetFileAttributesExW(g_log_file_name->c_str(), GetFileExInfoStandard,
                               &attributes)) {
      const uint64_t size =
          (static_cast<uint64_t>(attributes.nFileSizeHigh) << 32) |
          attributes.nFileSizeLow;
      if (size / (1024 * 1024) > settings.max_log_file_size_in_mb)
        ::DeleteFileW(g_log_file_name->c_str());
    }
  }
  return internal::OpenLogFile();
}

int GetVerboseLevelForFile(const char* file, size_t N) {
  VerboseLogTable* table = g_vlog_table.load(std::memory_order_acquire);
  if (!table)
    return -g_min_log_level > -1 ? -g_min_log_level : -1;
  return table->GetVlogLevel(std::string_view(file, N > 0 ? N - 1 : 0));
}

void ResetVerboseLogTableForTesting() {
  delete g_vlog_table.exchange(nullptr);
}

}  // namespace logging
