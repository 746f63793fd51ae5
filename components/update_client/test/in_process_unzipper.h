// Stand-ins for the embedder's unzipper and patcher while their worker
// processes cannot be reached: the real zip reader, the LZMA SDK's xz
// decoder and the real puffin and zucchini appliers, run in this process on
// the thread pool.
#ifndef COMPONENTS_UPDATE_CLIENT_TEST_IN_PROCESS_UNZIPPER_H_
#define COMPONENTS_UPDATE_CLIENT_TEST_IN_PROCESS_UNZIPPER_H_

#include <memory>

#include "base/files/file_path.h"
#include "components/update_client/unzipper.h"

namespace update_client::test {

// Decodes one xz file into a new file; false on any failure.
bool DecodeXzFile(const base::FilePath& input, const base::FilePath& output);

class InProcessUnzipperFactory : public UnzipperFactory {
 public:
  std::unique_ptr<Unzipper> Create() const override;

 private:
  ~InProcessUnzipperFactory() override = default;
};

class InProcessPatcherFactory : public PatcherFactory {
 public:
  std::unique_ptr<Patcher> Create() const override;

 private:
  ~InProcessPatcherFactory() override = default;
};

}  // namespace update_client::test

#endif  // COMPONENTS_UPDATE_CLIENT_TEST_IN_PROCESS_UNZIPPER_H_
