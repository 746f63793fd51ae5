// The state that the parts of logging share: the line writer and its
// settings (log_message.cc) and the configuration that reads the command
// line (logging_settings.cc). Each part is an archive member of its own, so
// a program that never configures logging does not link the configuration.
#ifndef BASE_LOGGING_INTERNAL_H_
#define BASE_LOGGING_INTERNAL_H_

#include <string>

#include "base/logging.h"

namespace logging::internal {

extern LogSeverity g_min_log_level;
extern LoggingDestination g_logging_destination;

// Created on first use and never destroyed: logging may run during exit.
extern std::wstring* g_log_file_name;
extern void* g_log_file;

// Opens the log file for appending when file logging is on; a failure is
// silent (the line is lost for the file and the next write tries again).
bool OpenLogFile();
void CloseLogFile();

}  // namespace logging::internal

#endif  // BASE_LOGGING_INTERNAL_H_
