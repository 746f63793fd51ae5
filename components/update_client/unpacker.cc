/*
 * Carries one CRX package from file to unpacked directory in a chain of steps, each starting the
 * next: verify, unzip, then gunzip and store the verified contents the header may carry.
 * Verification also fills in the public key and the compressed contents, and runs inside
 * StartUnpack; unzipping answers through a callback and gunzipping runs on the thread pool.
 * References bound into those callbacks keep the object alive between steps. Every path ends in
 * one call of EndUnpacking, which consumes the callback, so a step that calls it must return at
 * once.
 */
#include "components/update_client/unpacker.h"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>

#include "base/files/file_util.h"
#include "base/files/temp_file_util.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/strings/utf_string_conversions.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "base/trace_event/trace_event.h"
#include "base/logging.h"
#include "components/update_client/crx_verifier.h"
#include "components/update_client/update_client_metrics.h"
#include "components/update_client/utils.h"
#include "third_party/zlib/zembla/compression_utils.h"

namespace update_client {
namespace {

constexpr char kTraceCategory[] = "toplevel";
constexpr wchar_t kMetadataDir[] = L"_metadata";
constexpr wchar_t kVerifiedContentsFile[] = L"verified_contents.json";

// Runs on the thread pool and so touches no Unpacker state. The nullopt keeps a failed
// decompression apart from a text that is merely empty.
std::optional<std::string> Gunzip(const std::vector<uint8_t>& compressed) {
  std::string text;
  if (!compression::GzipUncompress(compressed, &text)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

// static
void Unpacker::StartUnpack(const std::string& app_id,
                           const std::string& directory_prefix,
                           const std::vector<uint8_t>& pk_hash,
                           const base::FilePath& path,
                           std::unique_ptr<Unzipper> unzipper,
                           VerifierFormat format,
                           bool foreground,
                           Callback callback) {
  // This reference is the first owner. If Verify fails, nothing else holds the object and leaving
  // this function destroys it; the caller's callback has by then been moved into a posted task.
  auto unpacker = base::SharedRef<Unpacker>(
      new Unpacker(app_id, directory_prefix, path, std::move(unzipper),
                   foreground, std::move(callback)));
  unpacker->Verify(pk_hash, format);
}

Unpacker::Unpacker(const std::string& app_id,
                   const std::string& directory_prefix,
                   const base::FilePath& path,
                   std::unique_ptr<Unzipper> unzipper,
                   bool foreground,
                   Callback callback)
    : app_id_(app_id),
      directory_prefix_(base::ConvertUTF8ToWide(directory_prefix)),
      path_(path),
      unzipper_(std::move(unzipper)),
      foreground_(foreground),
      callback_(std::move(callback)) {}

Unpacker::~Unpacker() {
  TRACE_EVENT(kTraceCategory, "Unpacker::~Unpacker");
}

void Unpacker::Verify(const std::vector<uint8_t>& pk_hash,
                      VerifierFormat format) {
  TRACE_EVENT(kTraceCategory, "Unpacker::Verify");
  VLOG(1) << "Verifying component: " << path_;
  if (path_.empty()) {
    EndUnpacking(UnpackerError::kInvalidParams, 0);
    return;
  }
  // An empty hash leaves the list empty, so no particular key is demanded of the package.
  std::vector<std::vector<uint8_t>> required;
  if (!pk_hash.empty()) {
    required.push_back(pk_hash);
  }
  // The verifier's result, as a number, becomes the extended error: a package not signed by the
  // required key, for instance, ends as kInvalidFile with 8.
  const VerifierResult result =
      VerifyCrxFile(path_, format, required, {}, &public_key_, nullptr,
                    &compressed_verified_contents_);
  // A delta package verifies too, but only a full one may be installed.
  if (result != VerifierResult::kOkFull) {
    EndUnpacking(UnpackerError::kInvalidFile, static_cast<int32_t>(result));
    return;
  }
  VLOG(2) << "Verification successful: " << path_;
  Unpack();
}

void Unpacker::Unpack() {
  TRACE_EVENT(kTraceCategory, "Unpacker::Unpack");
  unzip_start_time_ = base::TimeTicks::Now();
  base::FilePath dir;
  // Until creation succeeds the path stays in the local `dir`: unpack_path_ must remain empty on
  // failure, as EndUnpacking deletes whatever it names.
  if (!base::CreateNewTempDirectory(directory_prefix_ + kUnpackDirectoryMarker,
                                    &dir)) {
    // Read before logging, which may make system calls that overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    VLOG(1) << "Unable to create temporary directory for unpacking.";
    EndUnpacking(UnpackerError::kUnzipPathError, static_cast<int32_t>(error));
    return;
  }
  unpack_path_ = dir;
  VLOG(1) << "Unpacking in: " << unpack_path_;
  // The bound reference keeps this object, and the unzipper it owns, alive until the answer comes.
  unzipper_->Unzip(path_, unpack_path_,
                   base::BindOnce(&Unpacker::EndUnzipping,
                                  base::SharedRef<Unpacker>(this)));
}

void Unpacker::EndUnzipping(bool success) {
  TRACE_EVENT(kTraceCategory, "Unpacker::EndUnzipping");
  // A failed extraction may leave some of the files behind; EndUnpacking removes them with the
  // directory.
  if (!success) {
    VLOG(1) << "Unzipping failed.";
    EndUnpacking(UnpackerError::kUnzipFailed, 0);
    return;
  }
  metrics::LogUnzipDuration(base::TimeTicks::Now() - unzip_start_time_, app_id_);
  VLOG(2) << "Unzipped successfully";
  if (compressed_verified_contents_.empty()) {
    EndUnpacking(UnpackerError::kNone, 0);
    return;
  }
  // The package's own copy wins.
  if (base::PathExists(unpack_path_.Append(kMetadataDir)
                           .Append(kVerifiedContentsFile))) {
    EndUnpacking(UnpackerError::kNone, 0);
    return;
  }
  UncompressVerifiedContents();
}

void Unpacker::UncompressVerifiedContents() {
  TRACE_EVENT(kTraceCategory, "Unpacker::UncompressVerifiedContents");
  // A background unpack yields to other work and does not hold up process shutdown.
  const base::TaskAttributes attributes =
      foreground_ ? UpdateClientPoolAttributes()
                  : base::TaskAttributes()
                        .WithPriority(base::TaskPriority::kBestEffort)
                        .MayBlock()
                        .WithShutdownBehaviour(
                            base::TaskShutdownBehaviour::kContinueOnShutdown);
  base::PostTaskAndReplyWithResultOnPool(
      FROM_HERE, attributes,
      base::BindOnce(&Gunzip, compressed_verified_contents_),
      base::BindOnce(
          [](base::SharedRef<Unpacker> self,
             const std::optional<std::string>& text) {
            // The package is already verified and unzipped, so damaged verified contents cost only
            // the extra file, not the result.
            if (!text) {
              VLOG(1) << "Decompressing verified contents from header failed";
              self->EndUnpacking(UnpackerError::kNone, 0);
              return;
            }
            self->StoreVerifiedContentsInExtensionDir(*text);
          },
          base::SharedRef<Unpacker>(this)));
}

void Unpacker::StoreVerifiedContentsInExtensionDir(
    const std::string& contents) {
  TRACE_EVENT(kTraceCategory, "Unpacker::StoreVerifiedContentsInExtensionDir");
  const base::FilePath dir = unpack_path_.Append(kMetadataDir);
  if (!base::CreateDirectory(dir)) {
    VLOG(1) << "Could not create metadata directory " << dir;
    EndUnpacking(UnpackerError::kNone, 0);
    return;
  }
  const base::FilePath file = dir.Append(kVerifiedContentsFile);
  // A failed write is logged, and the outcome stays kNone as after a failed decompression.
  if (!base::WriteFile(
          file, std::span(reinterpret_cast<const uint8_t*>(contents.data()),
                          contents.size()))) {
    VLOG(1) << "Could not write verified contents into file " << file;
  }
  EndUnpacking(UnpackerError::kNone, 0);
}

void Unpacker::EndUnpacking(UnpackerError error, int32_t extended_error) {
  TRACE_EVENT(kTraceCategory, "Unpacker::EndUnpacking");
  if (error != UnpackerError::kNone && !unpack_path_.empty()) {
    RetryFileOperation(base::BindRepeating(&base::DeletePathRecursively),
                       unpack_path_, 5, base::Seconds(1));
  }
  Result result;
  result.error = error;
  result.extended_error = extended_error;
  // Unzipping can fail after verification has filled public_key_, so path and key are copied on
  // success only and stay empty otherwise.
  if (error == UnpackerError::kNone) {
    result.unpack_path = unpack_path_;
    result.public_key = public_key_;
    VLOG(2) << "Unpacked successfully";
  }
  // Posted rather than run, so the caller's callback does not run inside StartUnpack even when
  // Verify fails immediately. Moving callback_ out leaves it spent, hence the single call.
  base::CurrentSequencedTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback_), result));
}

}  // namespace update_client
