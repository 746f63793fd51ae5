// The update client's unzipper: every xz decoding runs in a new unzip-worker
// child of this updater version, over unzip.mojom.Unzipper; zip extraction
// runs in this process.
#ifndef BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_UNZIPPER_H_
#define BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_UNZIPPER_H_

#include <memory>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "brisel/updater/updater_scope.h"
#include "components/update_client/unzipper.h"

namespace updater {

class OutOfProcessUnzipper : public update_client::Unzipper {
 public:
  explicit OutOfProcessUnzipper(UpdaterScope scope);
  ~OutOfProcessUnzipper() override;

  // Extracts in this process and answers before it returns.
  void Unzip(const base::FilePath& zip_path,
             const base::FilePath& destination,
             UnzipCompleteCallback callback) override;
  // Returns at once; the worker's start, the files, the reply and the
  // callback all run on a sequence of the decoding's own. Every failure is
  // false. The output is deleted after a failure only when this decoding
  // created it. The cancel closure may run on any sequence.
  base::OnceClosure DecodeXz(const base::FilePath& input,
                             const base::FilePath& output,
                             UnzipCompleteCallback callback) override;

 private:
  const UpdaterScope scope_;
};

class OutOfProcessUnzipperFactory : public update_client::UnzipperFactory {
 public:
  explicit OutOfProcessUnzipperFactory(UpdaterScope scope);

  std::unique_ptr<update_client::Unzipper> Create() const override;

 private:
  ~OutOfProcessUnzipperFactory() override;

  const UpdaterScope scope_;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_OUT_OF_PROCESS_OUT_OF_PROCESS_UNZIPPER_H_
