// The crash kit's client side: starts the handler process and, when this
// process crashes or asks for a dump, has the handler write a minidump of
// it into the database with the annotations and the crash keys.
#ifndef BRISEL_UPDATER_CRASH_KIT_CRASH_KIT_CLIENT_H_
#define BRISEL_UPDATER_CRASH_KIT_CRASH_KIT_CLIENT_H_

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "base/files/file_path.h"

namespace crash_kit {

class CrashKitClient {
 public:
  CrashKitClient();
  CrashKitClient(const CrashKitClient&) = delete;
  CrashKitClient& operator=(const CrashKitClient&) = delete;
  ~CrashKitClient();

  // Starts `handler` with `arguments` and the kit's own switches, waits
  // until it is ready and routes unhandled exceptions to it. False when
  // the handler could not be started; a second start, even after a failed
  // one, is a programming error.
  bool StartHandler(const base::FilePath& handler,
                    const base::FilePath& database,
                    const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments,
                    const std::vector<base::FilePath>& attachments);

  // Has the handler dump this process for `exception`; returns when the
  // dump is written (or the handler is gone). False without a handler.
  bool DumpForException(EXCEPTION_POINTERS* exception);
  // A dump of the calling thread as it is, with the simulated exception
  // code; the process goes on.
  bool DumpWithoutCrash();

  // The process-wide client.
  static CrashKitClient& Get();

 private:
  HANDLE mapping_ = nullptr;
  void* view_ = nullptr;
  HANDLE request_ = nullptr;
  HANDLE done_ = nullptr;
  HANDLE handler_process_ = nullptr;
  bool start_requested_ = false;
};

}  // namespace crash_kit

#endif  // BRISEL_UPDATER_CRASH_KIT_CRASH_KIT_CLIENT_H_
