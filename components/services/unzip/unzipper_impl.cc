#include "components/services/unzip/unzipper_impl.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/files/path_for_log.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/task/current_task_runner.h"
#include "base/task/thread_pool.h"
#include "components/services/storage/public/mojom/directory.h"
#include "components/services/unzip/scrambled_archive_source.h"
#include "mojo/public/cpp/bindings/remote.h"
#include "text_encoding_detection/compact_enc_det.h"
#include "text_encoding_detection/encoding.h"
#include "third_party/lzma_sdk/zembla/xz_file_decoder.h"
#include "third_party/zlib/zembla/zip.h"
#include "third_party/zlib/zembla/zip_reader.h"

namespace unzip {
namespace {

namespace ted = text_encoding_detection;

constexpr size_t kNameBufferSize = 100000;

bool DecodeXzFiles(base::File input, base::File output) {
  return lzma_sdk::DecodeXzFile(input, output);
}

using DirectoryRemote = mojo::Remote<storage::mojom::Directory>;

// Writes one entry into a file that the directory service opens for it.
class DirectoryEntryWriter : public zip::FileEntryWriter {
 public:
  DirectoryEntryWriter(DirectoryRemote* directory,
                       base::FilePath path,
                       storage::mojom::ExtendedFileKind kind)
      : zip::FileEntryWriter(ferrow::ExtendedFile()),
        directory_(directory),
        path_(std::move(path)),
        kind_(kind) {}

  bool Prepare() override {
    base::File::Error error = base::File::FILE_ERROR_IO;
    ferrow::ExtendedFile file;
    (*directory_)
        ->OpenExtendedFile(path_, storage::mojom::OpenMode::kCreateNew,
                           storage::mojom::ReadAccess::kRead,
                           storage::mojom::WriteAccess::kWrite, kind_, &error,
                           &file);
    if (error != base::File::FILE_OK) {
      LOG(ERROR) << "Cannot create file to extract " << base::PathForLog(path_)
                 << ": " << base::File::ErrorToString(error);
      return false;
    }
    file_ = std::move(file);
    return zip::FileEntryWriter::Prepare();
  }

  void Discard() override {
    zip::FileEntryWriter::Discard();
    file_ = ferrow::ExtendedFile();
    bool deleted = false;
    (*directory_)->DeleteFile(path_, &deleted);
    if (!deleted)
      LOG(ERROR) << "Cannot delete extracted file " << base::PathForLog(path_);
  }

 private:
  DirectoryRemote* const directory_;
  const base::FilePath path_;
  const storage::mojom::ExtendedFileKind kind_;
};

bool CreateDirectoryThrough(DirectoryRemote* directory,
                            const base::FilePath& path) {
  // A call that fails (the connection is gone) keeps the preset error.
  base::File::Error error = base::File::FILE_ERROR_IO;
  (*directory)->CreateDirectory(path, &error);
  return error == base::File::FILE_OK;
}

struct UnzipJob {
  base::File zip_file;
  mojo::PendingRemoteEndpoint output_dir;
  std::string encoding;
  std::string password;
  mojo::PendingRemoteEndpoint filter;
  bool encrypt_output = false;
  bool scrambled = false;
  mojo::PendingRemoteEndpoint listener;
};

// On the runner, where the blocking calls to the client may wait.
bool RunUnzip(std::unique_ptr<UnzipJob> job) {
  DirectoryRemote directory(std::move(job->output_dir));
  mojo::Remote<mojom::UnzipFilter> filter;
  mojo::Remote<mojom::UnzipListener> listener;
  zip::ZipExtractOptions options;
  options.encoding = job->encoding;
  options.password = job->password;
  options.continue_on_error = false;
  if (job->filter.pipe()) {
    filter.Bind(std::move(job->filter));
    options.filter = base::BindRepeating(
        [](mojo::Remote<mojom::UnzipFilter>* filter,
           const base::FilePath& path) {
          // A lost filter skips the entry.
          bool extract = false;
          if (!(*filter)->ShouldUnzipFile(path, &extract))
            return false;
          return extract;
        },
        &filter);
  }
  if (job->listener.pipe()) {
    listener.Bind(std::move(job->listener));
    options.progress = base::BindRepeating(
        [](mojo::Remote<mojom::UnzipListener>* listener, uint64_t bytes) {
          (*listener)->OnUnzipProgress(bytes);
        },
        &listener);
  }
  const storage::mojom::ExtendedFileKind kind =
      job->encrypt_output ? storage::mojom::ExtendedFileKind::kEncrypted
                          : storage::mojom::ExtendedFileKind::kPlain;
  auto make_writer = base::BindRepeating(
      [](DirectoryRemote* directory, storage::mojom::ExtendedFileKind kind,
         const base::FilePath& path) -> std::unique_ptr<zip::EntryWriter> {
        if (path != path.BaseName() &&
            !CreateDirectoryThrough(directory, path.DirName())) {
          return nullptr;
        }
        return std::make_unique<DirectoryEntryWriter>(directory, path, kind);
      },
      &directory, kind);
  auto make_directory =
      base::BindRepeating(&CreateDirectoryThrough, &directory);
  if (job->scrambled) {
    ScrambledArchiveSource source(std::move(job->zip_file));
    return zip::Unzip(&source, make_writer, make_directory, std::move(options));
  }
  return zip::Unzip(job->zip_file.GetHandle(), make_writer, make_directory,
                    std::move(options));
}

}  // namespace

std::string CodePageForDetectedEncoding(int32_t encoding) {
  switch (encoding) {
    case ted::JAPANESE_SHIFT_JIS:
    case ted::JAPANESE_CP932:
    case ted::RUSSIAN_CP866:
    case ted::KDDI_SHIFT_JIS:
    case ted::DOCOMO_SHIFT_JIS:
    case ted::SOFTBANK_SHIFT_JIS:
      return std::string(
          ted::EncodingName(static_cast<ted::Encoding>(encoding)));
  }
  return std::string();
}

int32_t DetectArchiveEncoding(const base::File& zip_file) {
  zip::ZipReader reader;
  if (!reader.OpenFromHandle(zip_file.GetHandle())) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle "
               << zip_file.GetHandle();
    return ted::UNKNOWN_ENCODING;
  }
  std::string names;
  names.reserve(kNameBufferSize);
  const size_t capacity = names.capacity();
  while (const zip::ZipEntryInfo* entry = reader.NextEntry()) {
    if (entry->raw_name.size() > capacity - names.size())
      break;
    names += entry->raw_name;
  }
  if (names.empty()) {
    LOG(ERROR) << "Cannot extract filenames from ZIP archive";
    return ted::UNKNOWN_ENCODING;
  }
  int consumed = 0;
  bool reliable = false;
  const ted::Encoding encoding = ted::CompactEncDet::DetectEncoding(
      names.data(), static_cast<int>(names.size()), nullptr, nullptr, nullptr,
      ted::UNKNOWN_ENCODING, ted::kUnknownLanguage, ted::kPlainTextCorpus,
      /*ignore_7bit_mail_encodings=*/true, &consumed, &reliable);
  VLOG(1) << "Detected encoding: " << ted::EncodingName(encoding) << " ("
          << static_cast<int>(encoding) << "), reliable: " << (reliable ? 1 : 0)
          << ", consumed bytes: " << consumed;
  if (encoding == ted::UNKNOWN_ENCODING)
    LOG(ERROR) << "Cannot detect encoding of filenames in ZIP archive";
  return encoding;
}

UnzipperImpl::UnzipperImpl()
    : runner_(
          base::CreateSequenceTaskRunner(base::TaskAttributes().MayBlock())) {}

UnzipperImpl::~UnzipperImpl() = default;

void UnzipperImpl::Unzip(base::File zip_file,
                         mojo::PendingRemoteEndpoint output_dir,
                         mojom::UnzipOptions options,
                         mojo::PendingRemoteEndpoint filter,
                         mojo::PendingRemoteEndpoint listener,
                         UnzipCallback callback) {
  auto job = std::make_unique<UnzipJob>();
  // Detection reads the names here, before anything is posted; only the
  // exact text "auto" asks for it.
  job->encoding =
      options.encoding == "auto"
          ? CodePageForDetectedEncoding(DetectArchiveEncoding(zip_file))
          : options.encoding;
  job->zip_file = std::move(zip_file);
  job->output_dir = std::move(output_dir);
  job->password = std::move(options.password);
  job->filter = std::move(filter);
  job->encrypt_output = options.encrypt_output;
  job->scrambled = options.scrambled;
  job->listener = std::move(listener);
  runner_->PostTaskAndReplyWithResult(FROM_HERE,
                                      base::BindOnce(&RunUnzip, std::move(job)),
                                      std::move(callback));
}

void UnzipperImpl::DetectEncoding(base::File zip_file,
                                  DetectEncodingCallback callback) {
  std::move(callback).Run(DetectArchiveEncoding(zip_file));
}

void UnzipperImpl::GetExtractedInfo(base::File zip_file,
                                    GetExtractedInfoCallback callback) {
  mojom::ArchiveInfo info;
  zip::ZipReader reader;
  if (!reader.OpenFromHandle(zip_file.GetHandle())) {
    LOG(ERROR) << "Cannot decode ZIP archive from file handle "
               << zip_file.GetHandle();
    std::move(callback).Run(info);
    return;
  }
  int64_t sum = 0;
  bool complete = true;
  while (const zip::ZipEntryInfo* entry = reader.NextEntry()) {
    if (entry->original_size < 0 ||
        entry->original_size > std::numeric_limits<int64_t>::max() - sum) {
      LOG(ERROR) << "ZIP bad size info from file handle "
                 << zip_file.GetHandle();
      complete = false;
      break;
    }
    sum += entry->original_size;
    if (entry->is_encrypted) {
      info.is_encrypted = true;
      if (entry->uses_aes_encryption)
        info.uses_aes_encryption = true;
    }
  }
  info.size_is_valid = complete;
  info.size = static_cast<uint64_t>(sum);
  std::move(callback).Run(info);
}

void UnzipperImpl::DecodeXz(base::File input,
                            base::File output,
                            DecodeXzCallback callback) {
  runner_->PostTaskAndReplyWithResult(
      FROM_HERE,
      base::BindOnce(&DecodeXzFiles, std::move(input), std::move(output)),
      std::move(callback));
}

}  // namespace unzip
