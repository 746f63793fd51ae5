// Uploads one crash report to the crash service: a multipart form post of
// its annotations and crash keys, its minidump ("upload_file_minidump") and
// its attachments.
#ifndef BRISEL_UPDATER_CRASH_KIT_CRASH_UPLOAD_H_
#define BRISEL_UPDATER_CRASH_KIT_CRASH_UPLOAD_H_

#include <optional>
#include <string>

#include "brisel/updater/crash_kit/crash_report_database.h"

namespace crash_kit {

// The body of the post for `report`, with `boundary`; nothing when the
// minidump cannot be read. An attachment that cannot be read is left out,
// and so is the event history this process writes to, since the upload's
// own record goes there.
std::optional<std::string> BuildMultipartBody(const CrashReport& report,
                                              const std::string& boundary);

// Posts `report` to `url` and waits for the answer, running the calling
// thread's loop; the service's report id on HTTP 200, else nothing.
std::optional<std::string> UploadReport(const CrashReport& report,
                                        const std::string& url);

}  // namespace crash_kit

#endif  // BRISEL_UPDATER_CRASH_KIT_CRASH_UPLOAD_H_
