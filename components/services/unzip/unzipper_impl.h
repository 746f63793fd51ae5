// The unzip service: archive work done for another process on files it is
// handed open. It extracts archives into a directory it reaches only through
// a storage.mojom.Directory connection, guesses the code page of an
// archive's entry names, adds up an archive's uncompressed size and decodes
// xz files.
#ifndef COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_
#define COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_

#include <stdint.h>

#include "base/files/file.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/task/task_runner.h"
#include "components/services/unzip/public/mojom/unzipper.h"

namespace unzip {

// The code page handed to the zip reader for "auto": only the Shift-JIS
// family and IBM866 are acted on; every other answer, unknown included,
// reads the names as UTF-8 (the empty name).
std::string CodePageForDetectedEncoding(int32_t encoding);

// The detection of DetectEncoding over an open archive; 23 when the names
// cannot be read or decided.
int32_t DetectArchiveEncoding(const base::File& zip_file);

class UnzipperImpl : public mojom::Unzipper {
 public:
  UnzipperImpl();
  UnzipperImpl(const UnzipperImpl&) = delete;
  UnzipperImpl& operator=(const UnzipperImpl&) = delete;
  ~UnzipperImpl() override;

  void Unzip(base::File zip_file,
             mojo::PendingRemoteEndpoint output_dir,
             mojom::UnzipOptions options,
             mojo::PendingRemoteEndpoint filter,
             mojo::PendingRemoteEndpoint listener,
             UnzipCallback callback) override;
  void DetectEncoding(base::File zip_file,
                      DetectEncodingCallback callback) override;
  void GetExtractedInfo(base::File zip_file,
                        GetExtractedInfoCallback callback) override;
  void DecodeXz(base::File input,
                base::File output,
                DecodeXzCallback callback) override;

 private:
  // Blocking work, one task at a time in posting order.
  base::SharedRef<base::SequenceTaskRunner> runner_;
};

}  // namespace unzip

#endif  // COMPONENTS_SERVICES_UNZIP_UNZIPPER_IMPL_H_
