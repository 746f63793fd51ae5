// The crash kit's handler process: serves one client, writing a minidump
// into the database for each of its requests and uploading the reports
// while uploads are enabled.
#ifndef BRISEL_UPDATER_CRASH_KIT_CRASH_HANDLER_H_
#define BRISEL_UPDATER_CRASH_KIT_CRASH_HANDLER_H_

#include <string>
#include <vector>

namespace crash_kit {

class CrashReportDatabase;

// Uploads every pending report of `database` to `url`, one after the other,
// while uploads are enabled, and records each attempt; nothing without a
// URL. Runs the calling thread's loop.
void UploadPendingReports(CrashReportDatabase& database,
                          const std::string& url);

// `args` are the handler's command-line entries, program first (UTF-8).
// Returns 0 when the client ended after being served, 1 on bad arguments.
int HandlerMain(const std::vector<std::string>& args);

}  // namespace crash_kit

#endif  // BRISEL_UPDATER_CRASH_KIT_CRASH_HANDLER_H_
