/*
 * Holds the parts that the implementations of an ExtendedFile share, and the plain implementation.
 * The base class owns the platform file, closes it on destruction or gives it up through TakeFile.
 * The plain implementation keeps no position, length or buffer of its own: reads, writes and seeks
 * go straight to the platform file, whose position is therefore the one that counts.
 */
#include "ferrow/components/extended_files/plain_file_impl.h"

#include <utility>

namespace ferrow {

FileOrigin::FileOrigin() = default;
FileOrigin::FileOrigin(const FileOrigin&) = default;
FileOrigin& FileOrigin::operator=(const FileOrigin&) = default;
FileOrigin::~FileOrigin() = default;

ExtendedFileImpl::ExtendedFileImpl(base::File file) : file_(std::move(file)) {}

ExtendedFileImpl::~ExtendedFileImpl() {
  // After TakeFile the handle belongs to the caller, and this no longer affects it.
  file_.Close();
}

base::File::Error ExtendedFileImpl::error_details() const {
  // Stays FILE_OK for a plain file, as nothing here sets it.
  return error_;
}

base::File ExtendedFileImpl::TakeFile() {
  return std::move(file_);
}

PlainFileImpl::PlainFileImpl(base::File file)
    : ExtendedFileImpl(std::move(file)) {}

PlainFileImpl::~PlainFileImpl() = default;

bool PlainFileImpl::IsValid() const {
  return file_.IsValid();
}

void PlainFileImpl::InitializeNew(const KeyEncryptionManager*,
                                  base::OnceClosure done) {
  // There is nothing to prepare, so `done` runs before the return; it must not be null.
  std::move(done).Run();
}

void PlainFileImpl::InitializeExisting(const KeyEncryptionManager*,
                                       base::OnceClosure done) {
  std::move(done).Run();
}

ExtendedFileKind PlainFileImpl::GetKind() const {
  return ExtendedFileKind::kPlain;
}

void PlainFileImpl::Close() {
  file_.Close();
}

int64_t PlainFileImpl::Seek(base::File::Whence whence, int64_t offset) {
  return file_.Seek(whence, offset);
}

std::optional<size_t> PlainFileImpl::Read(int64_t offset,
                                          std::span<uint8_t> data) {
  return file_.Read(offset, data);
}

std::optional<size_t> PlainFileImpl::ReadAtCurrentPos(std::span<uint8_t> data) {
  return file_.ReadAtCurrentPos(data);
}

std::optional<size_t> PlainFileImpl::Write(int64_t offset,
                                           std::span<const uint8_t> data) {
  return file_.Write(offset, data);
}

std::optional<size_t> PlainFileImpl::WriteAtCurrentPos(
    std::span<const uint8_t> data) {
  return file_.WriteAtCurrentPos(data);
}

int64_t PlainFileImpl::GetLength() {
  return file_.GetLength();
}

bool PlainFileImpl::SetLength(int64_t length) {
  return file_.SetLength(length);
}

bool PlainFileImpl::SetFileOriginInfo(const FileOrigin*) {
  // A plain file has no metadata block to keep the origin in, so the caller learns that nothing
  // was stored.
  return false;
}

bool PlainFileImpl::SetExtensionMetadata(std::string_view) {
  return false;
}

bool PlainFileImpl::GetInfo(base::FileInfo* info) {
  return file_.GetInfo(info);
}

bool PlainFileImpl::Flush() {
  return file_.Flush();
}

}  // namespace ferrow
