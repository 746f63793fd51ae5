// Holds a worker's image open without sharing for the life of the object,
// so that a process start from it fails with ERROR_SHARING_VIOLATION as a
// real start does. Asked to, it lets go when the launcher logs its first
// failed start, so that only the first start fails. Collects the lines
// logged meanwhile (verbose ones included).
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_TEST_HELD_IMAGE_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_TEST_HELD_IMAGE_H_

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/files/file_path.h"
#include "base/test/scoped_log_capture.h"
#include "base/test/scoped_verbose_logging.h"
#include "base/win/scoped_handle.h"

namespace updater::test {

class HeldImage {
 public:
  enum class Until { kFirstFailedStart, kDestroyed };

  HeldImage(const base::FilePath& image, Until until)
      : handle_(::CreateFileW(image.value().c_str(),
                              GENERIC_READ,
                              0,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL,
                              nullptr)),
        // The launcher logs before it tries again, on the thread that
        // starts the worker.
        capture_([this, until](const std::string& line) {
          if (until == Until::kFirstFailedStart &&
              line.find("Trying once more.") != std::string::npos) {
            handle_.Close();
          }
        }) {}
  HeldImage(const HeldImage&) = delete;
  HeldImage& operator=(const HeldImage&) = delete;
  ~HeldImage() = default;

  bool held() const { return handle_.IsValid(); }

  // The texts of the lines logged so far that hold `part`.
  std::vector<std::string> LinesWith(std::string_view part) const {
    return capture_.LinesWith(part);
  }

 private:
  base::win::ScopedHandle handle_;
  base::test::ScopedVerboseLogging verbose_;
  base::test::ScopedLogCapture capture_;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_TEST_HELD_IMAGE_H_
