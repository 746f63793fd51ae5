/*
 * Gives callers one file object over either an encrypted or a plain implementation, and passes I/O
 * calls to whichever one is held. An object gets its implementation by opening a path and
 * initializing it, possibly asynchronously, or by being rebuilt from a file plus a context that
 * another instance handed over. While initialization is outstanding the implementation exists but
 * the object does not yet count as valid. Without an implementation, calls return failure values
 * and the last stored error is reported. The free functions at the end inspect a path without
 * keeping a file open for the caller.
 */
#include "ferrow/components/extended_files/extended_file.h"

#include <vector>

#include "base/functional/bind.h"
#include "base/task/task_runner.h"
#include "ferrow/components/extended_files/encrypted_file_impl.h"
#include "ferrow/components/extended_files/plain_file_impl.h"

namespace ferrow {

ExtendedFile::ExtendedFile() = default;

// Rebuilds an object from what TakeFileAndContext returned, with no key manager and no
// initialization callback. An invalid file, an unmatched type, or an encrypted type without its
// encrypted part leaves the object empty.
ExtendedFile::ExtendedFile(base::File file,
                           const extended_file::ExtendedFileContext& context) {
  if (file.IsValid()) {
    if (context.type() == static_cast<int32_t>(ExtendedFileKind::kEncrypted) &&
        context.has_encrypted()) {
      impl_ =
          EncryptedFileImpl::FromContext(std::move(file), context.encrypted());
    } else if (context.type() ==
               static_cast<int32_t>(ExtendedFileKind::kPlain)) {
      impl_ = std::make_unique<PlainFileImpl>(std::move(file));
    }
  }
  if (impl_ && !impl_->IsValid()) {
    // The error has to be copied before the reset, because error_details falls back to error_ once
    // impl_ is gone.
    error_ = impl_->error_details();
    impl_.reset();
  }
}

ExtendedFile::ExtendedFile(ExtendedFile&& other) noexcept {
  *this = std::move(other);
}

ExtendedFile& ExtendedFile::operator=(ExtendedFile&& other) noexcept {
  if (this != &other) {
    CancelPending();
    // A pending callback is bound to the address of the source object, so it cannot follow the
    // move. Moving from an object that is still initializing therefore yields an empty one, while
    // a finished implementation is untouched by this call and moves across.
    other.CancelPending();
    impl_ = std::move(other.impl_);
    error_ = other.error_;
  }
  return *this;
}

ExtendedFile::~ExtendedFile() {
  CancelPending();
}

// Abandons an initialization in progress and does nothing otherwise. Invalidating the weak
// references stops OnInitialized from running, and since that callback owns the caller's closure,
// the closure is never run either. The half-initialized implementation is dropped with it.
void ExtendedFile::CancelPending() {
  if (!pending_) {
    return;
  }
  pending_ = false;
  weak_factory_.InvalidateWeakRefs();
  impl_.reset();
}

void ExtendedFile::Initialize(const base::FilePath& path,
                              uint32_t file_flags,
                              uint32_t flags,
                              const KeyEncryptionManager* keys,
                              base::SharedRef<base::TaskRunner> reply_runner,
                              base::OnceClosure done) {
  Open(path, base::File(path, file_flags), flags, keys, std::move(reply_runner),
       std::move(done));
}

void ExtendedFile::Open(const base::FilePath& path,
                        base::File file,
                        uint32_t flags,
                        const KeyEncryptionManager* keys,
                        base::SharedRef<base::TaskRunner> reply_runner,
                        base::OnceClosure done) {
  // Must come before the reset, so that a late callback from an earlier Open cannot act on the new
  // implementation.
  CancelPending();
  impl_.reset();
  error_ = file.error_details();
  if (!file.IsValid()) {
    if (done) {
      std::move(done).Run();
    }
    return;
  }
  bool is_new = false;
  // Without either encrypted flag only kPlain counts, so kNewEncrypted on its own ends in
  // FILE_ERROR_FAILED.
  if (!(flags & (kEncrypted | kEncryptedOrPlain))) {
    if (flags & kPlain) {
      impl_ = std::make_unique<PlainFileImpl>(std::move(file));
    }
  } else if ((flags & kNewEncrypted) || file.created()) {
    // A file that was just created has no header to detect, so it becomes encrypted even when the
    // request was kEncryptedOrPlain.
    impl_ = EncryptedFileImpl::CreateNew(std::move(file),
                                         (flags & kStreamCipher) != 0);
    is_new = true;
  } else {
    switch (DetectExtendedFileKind(path)) {
      case ExtendedFileKind::kEncrypted:
        impl_ = EncryptedFileImpl::OpenExisting(std::move(file));
        break;
      case ExtendedFileKind::kPlain:
        // Plain content is accepted only if the caller allowed it; with kEncrypted alone impl_
        // stays null and the open fails below.
        if (flags & kEncryptedOrPlain) {
          impl_ = std::make_unique<PlainFileImpl>(std::move(file));
        }
        break;
      case ExtendedFileKind::kNone:
        break;
    }
  }
  if (!impl_) {
    error_ = base::File::FILE_ERROR_FAILED;
    if (done) {
      std::move(done).Run();
    }
    return;
  }
  // Set before initialization starts, because the callback may run inside the call below and clear
  // it again.
  pending_ = true;
  // Recorded now because done is moved into the bound callback.
  const bool has_done = static_cast<bool>(done);
  base::OnceClosure initialized =
      base::BindOnce(&ExtendedFile::OnInitialized, weak_factory_.GetWeakRef(),
                     std::move(reply_runner), std::move(done));
  if (is_new) {
    impl_->InitializeNew(keys, std::move(initialized));
  } else {
    impl_->InitializeExisting(keys, std::move(initialized));
  }
  // With no closure there is nobody to tell about a later completion, so only an initialization
  // that finished synchronously is kept. has_done is tested first, so pending_ is not read after a
  // closure that may have destroyed this object.
  if (!has_done && pending_) {
    CancelPending();
  }
}

// Runs only through a live weak reference. Code that drops impl_ during initialization goes
// through CancelPending, which is why impl_ is used here without a null test.
void ExtendedFile::OnInitialized(base::SharedRef<base::TaskRunner> reply_runner,
                                 base::OnceClosure done) {
  if (!impl_->IsValid()) {
    error_ = impl_->error_details();
    impl_.reset();
  }
  // Cleared before the closure runs, so that IsValid already gives the final answer inside it. The
  // closure comes last because it may reopen or destroy this object.
  pending_ = false;
  if (done) {
    std::move(done).Run();
  }
}

bool ExtendedFile::IsValid() const {
  return impl_ && !pending_;
}

base::File::Error ExtendedFile::error_details() const {
  return impl_ ? impl_->error_details() : error_;
}

// Looks at impl_ alone, so the kind is already known while IsValid is still false.
ExtendedFileKind ExtendedFile::GetKind() const {
  return impl_ ? impl_->GetKind() : ExtendedFileKind::kNone;
}

int64_t ExtendedFile::Seek(base::File::Whence whence, int64_t offset) {
  return impl_ ? impl_->Seek(whence, offset) : -1;
}

std::optional<size_t> ExtendedFile::Read(int64_t offset,
                                         std::span<uint8_t> data) {
  return impl_ ? impl_->Read(offset, data) : std::nullopt;
}

std::optional<size_t> ExtendedFile::ReadAtCurrentPos(std::span<uint8_t> data) {
  return impl_ ? impl_->ReadAtCurrentPos(data) : std::nullopt;
}

std::optional<size_t> ExtendedFile::Write(int64_t offset,
                                          std::span<const uint8_t> data) {
  return impl_ ? impl_->Write(offset, data) : std::nullopt;
}

std::optional<size_t> ExtendedFile::WriteAtCurrentPos(
    std::span<const uint8_t> data) {
  return impl_ ? impl_->WriteAtCurrentPos(data) : std::nullopt;
}

int64_t ExtendedFile::GetLength() {
  return impl_ ? impl_->GetLength() : -1;
}

bool ExtendedFile::SetLength(int64_t length) {
  return impl_ && impl_->SetLength(length);
}

bool ExtendedFile::GetInfo(base::FileInfo* info) {
  return impl_ && impl_->GetInfo(info);
}

bool ExtendedFile::Flush() {
  return impl_ && impl_->Flush();
}

bool ExtendedFile::SetFileOriginInfo(const FileOrigin* origin) {
  return impl_ && impl_->SetFileOriginInfo(origin);
}

bool ExtendedFile::SetExtensionMetadata(std::string_view text) {
  return impl_ && impl_->SetExtensionMetadata(text);
}

base::File& ExtendedFile::UnderlyingFile() {
  if (impl_) {
    return impl_->file();
  }
  // Never used for anything but asking it; nobody may keep a handle in it.
  static base::File* const invalid = new base::File();
  return *invalid;
}

// An empty object yields a context with no type set. The encrypted part is filled only for
// encrypted files, and the context constructor requires it for that kind.
extended_file::ExtendedFileContext ExtendedFile::GetContext() const {
  extended_file::ExtendedFileContext context;
  if (!impl_) {
    return context;
  }
  context.set_type(static_cast<int32_t>(impl_->GetKind()));
  if (impl_->GetKind() == ExtendedFileKind::kEncrypted) {
    impl_->FillContext(context.mutable_encrypted());
  }
  return context;
}

// Gives up ownership of the file and leaves this object empty. Calling it during initialization is
// a fatal error.
std::pair<base::File, extended_file::ExtendedFileContext>
ExtendedFile::TakeFileAndContext() {
  CHECK(!pending_);
  if (!impl_) {
    return {base::File(), GetContext()};
  }
  // What the file holds must be on disk before another process continues
  // it: the context carries the length, not the cached block.
  if (impl_->GetKind() == ExtendedFileKind::kEncrypted) {
    impl_->Flush();
  }
  // The context has to be built while impl_ still holds its file, before TakeFile removes it.
  extended_file::ExtendedFileContext context = GetContext();
  base::File file = impl_->TakeFile();
  impl_.reset();
  return {std::move(file), std::move(context)};
}

// Tells the kinds apart by whether the metadata verifies, without needing keys. kNone means that
// the path could not be queried; anything else that is not encrypted, directories included, counts
// as kPlain.
ExtendedFileKind DetectExtendedFileKind(const base::FilePath& path) {
  base::FileInfo info;
  if (base::FileInfoOrError(path, &info) != base::File::FILE_OK) {
    return ExtendedFileKind::kNone;
  }
  if (!info.is_directory &&
      ReadAndVerifyMetadata(path, nullptr, "GetFileType")) {
    return ExtendedFileKind::kEncrypted;
  }
  return ExtendedFileKind::kPlain;
}

// Reports the size of the content in place of the size on disk. A file without verifiable
// metadata, such as a plain one, fails, and by then info has already been filled with the on-disk
// values.
base::File::Error GetExtendedFileInfo(const base::FilePath& path,
                                      base::FileInfo* info,
                                      const KeyEncryptionManager* keys,
                                      std::string_view caller) {
  const base::File::Error error = base::FileInfoOrError(path, info);
  if (error != base::File::FILE_OK) {
    return error;
  }
  const std::optional<encrypted_file::EncryptedFileMetadata> header =
      ReadAndVerifyMetadata(path, keys, caller);
  if (!header) {
    return base::File::FILE_ERROR_FAILED;
  }
  // A header that lacks the field is treated as mode 0.
  const int32_t mode =
      header->has_encryption_mode() ? header->encryption_mode() : 0;
  if (mode == 0) {
    info->size = header->file_size();
  } else if (mode == 1) {
    // In this mode the length follows from the size on disk: a file of kMetadataBlockSize + 100
    // bytes is reported as 100.
    info->size -= static_cast<int64_t>(kMetadataBlockSize);
  } else {
    return base::File::FILE_ERROR_FAILED;
  }
  return base::File::FILE_OK;
}

}  // namespace ferrow
