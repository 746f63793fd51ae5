// Puts a program where this updater version's executable for a scope is
// looked for, for the life of the object, then puts back what was there
// and removes the directories it made.
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_TEST_INSTALLED_WORKER_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_TEST_INSTALLED_WORKER_H_

#include <optional>
#include <vector>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "brisel/updater/updater_scope.h"
#include "brisel/updater/util/util.h"

namespace updater::test {

class InstalledWorker {
 public:
  // No program leaves the path empty.
  explicit InstalledWorker(std::optional<base::FilePath> program,
                           UpdaterScope scope = UpdaterScope::kUser)
      : target_(GetUpdaterExecutablePath(scope)) {
    if (!target_)
      return;
    for (base::FilePath dir = target_->DirName();
         !base::DirectoryExists(dir) && dir != dir.DirName();
         dir = dir.DirName()) {
      made_.push_back(dir);
    }
    if (base::PathExists(*target_)) {
      saved_ = target_->AddExtension(L".saved-by-test");
      base::MovePath(*target_, *saved_);
    }
    if (program) {
      base::CreateDirectory(target_->DirName());
      installed_ = base::CopyFilePath(*program, *target_);
    }
  }
  InstalledWorker(const InstalledWorker&) = delete;
  InstalledWorker& operator=(const InstalledWorker&) = delete;
  ~InstalledWorker() {
    if (!target_)
      return;
    // A worker that has not ended yet holds its image a little longer.
    for (int tries = 0; tries < 200 && base::PathExists(*target_) &&
                        !base::DeleteFile(*target_);
         ++tries) {
      ::Sleep(50);
    }
    if (saved_)
      base::MovePath(*saved_, *target_);
    for (const base::FilePath& dir : made_)
      base::DeleteFile(dir);
  }

  bool installed() const { return installed_; }
  const std::optional<base::FilePath>& path() const { return target_; }

 private:
  const std::optional<base::FilePath> target_;
  std::optional<base::FilePath> saved_;
  std::vector<base::FilePath> made_;
  bool installed_ = false;
};

}  // namespace updater::test

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_TEST_INSTALLED_WORKER_H_
