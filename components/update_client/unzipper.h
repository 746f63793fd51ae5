// The unzipper and patcher the update client is handed by its embedder:
// zip extraction, xz decoding and the two patch formats.
#ifndef COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
#define COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_

#include <memory>

#include "base/files/file.h"
#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"

namespace update_client {

class Unzipper {
 public:
  using UnzipCompleteCallback = base::OnceCallback<void(bool success)>;

  virtual ~Unzipper() = default;

  // Extracts every entry of the archive under `destination`.
  virtual void Unzip(const base::FilePath& zip_path,
                     const base::FilePath& destination,
                     UnzipCompleteCallback callback) = 0;
  // Decodes the xz stream at `input` into a new file `output`; answers the
  // action that cancels the decoding. The callback runs once.
  virtual base::OnceClosure DecodeXz(const base::FilePath& input,
                                     const base::FilePath& output,
                                     UnzipCompleteCallback callback) = 0;
};

class UnzipperFactory : public base::ThreadSafeRefCounted<UnzipperFactory> {
 public:
  virtual std::unique_ptr<Unzipper> Create() const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UnzipperFactory>;
  virtual ~UnzipperFactory() = default;
};

class Patcher {
 public:
  // The patcher's status: for puffin 1 is success, for zucchini 0.
  using PatchCompleteCallback = base::OnceCallback<void(int status)>;

  virtual ~Patcher() = default;

  // The files are handed over open. A background patch (`foreground`
  // false) runs at idle priority.
  virtual void PatchPuffPatch(bool foreground,
                              base::File old_file,
                              base::File patch_file,
                              base::File output_file,
                              PatchCompleteCallback callback) = 0;
  virtual void PatchZucchini(bool foreground,
                             base::File old_file,
                             base::File patch_file,
                             base::File output_file,
                             PatchCompleteCallback callback) = 0;
};

class PatcherFactory : public base::ThreadSafeRefCounted<PatcherFactory> {
 public:
  virtual std::unique_ptr<Patcher> Create() const = 0;

 protected:
  friend class base::ThreadSafeRefCounted<PatcherFactory>;
  virtual ~PatcherFactory() = default;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UNZIPPER_H_
