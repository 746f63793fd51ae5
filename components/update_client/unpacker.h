// Turns a downloaded CRX3 package into a directory of files: verifies the
// package, unzips its archive into a fresh temporary directory and stores
// the verified contents of its header as "_metadata/verified_contents.json".
#ifndef COMPONENTS_UPDATE_CLIENT_UNPACKER_H_
#define COMPONENTS_UPDATE_CLIENT_UNPACKER_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"
#include "components/update_client/unzipper.h"
#include "components/update_client/update_client_errors.h"
#include "components/update_client/verifier_format.h"

namespace update_client {

// The marker after the prefix in the names of unpack directories.
inline constexpr wchar_t kUnpackDirectoryMarker[] =
    L"_brisel_Unpacker_BeginUnzipping";

class Unpacker : public base::ThreadSafeRefCounted<Unpacker> {
 public:
  struct Result {
    UnpackerError error = UnpackerError::kNone;
    int32_t extended_error = 0;
    // Set on success only.
    base::FilePath unpack_path;
    std::string public_key;
  };
  using Callback = base::OnceCallback<void(const Result&)>;

  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Only a fully verified package ("Cr24") is unpacked. `pk_hash`, when
  // not empty, must be the hash of a key that signed it. The callback is
  // posted, once, to the calling sequence.
  static void StartUnpack(const std::string& app_id,
                          const std::string& directory_prefix,
                          const std::vector<uint8_t>& pk_hash,
                          const base::FilePath& path,
                          std::unique_ptr<Unzipper> unzipper,
                          VerifierFormat format,
                          bool foreground,
                          Callback callback);

 private:
  friend class base::ThreadSafeRefCounted<Unpacker>;

  Unpacker(const std::string& app_id,
           const std::string& directory_prefix,
           const base::FilePath& path,
           std::unique_ptr<Unzipper> unzipper,
           bool foreground,
           Callback callback);
  ~Unpacker();

  void Verify(const std::vector<uint8_t>& pk_hash, VerifierFormat format);
  void Unpack();
  void EndUnzipping(bool success);
  void UncompressVerifiedContents();
  void StoreVerifiedContentsInExtensionDir(const std::string& contents);
  void EndUnpacking(UnpackerError error, int32_t extended_error);

  const std::string app_id_;
  const std::wstring directory_prefix_;
  const base::FilePath path_;
  std::unique_ptr<Unzipper> unzipper_;
  const bool foreground_;
  Callback callback_;
  base::FilePath unpack_path_;
  std::string public_key_;
  base::TimeTicks unzip_start_time_;
  std::vector<uint8_t> compressed_verified_contents_;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_UNPACKER_H_
