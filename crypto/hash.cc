/*
 * Maps a digest kind to BoringSSL's description of it and runs that digest over bytes given in
 * pieces or read from a file. DigestSize and the Hasher constructor both look the kind up through
 * DigestForKind, so an unknown kind dies there. A Hasher takes Update calls in sequence and then
 * one Finish; HashFileContents drives one over reads of up to 4096 bytes.
 */
#include "crypto/hash.h"

#include <openssl/digest.h>

#include <algorithm>
#include <array>

#include "base/check.h"
#include "base/check_op.h"
#include "base/files/file.h"
#include "base/notreached.h"

namespace crypto {

size_t DigestSize(DigestKind kind) {
  return EVP_MD_size(internal::DigestForKind(kind));
}

namespace internal {

const EVP_MD* DigestForKind(DigestKind kind) {
  switch (kind) {
    case DigestKind::kSha1:
      return EVP_sha1();
    case DigestKind::kSha256:
      return EVP_sha256();
    case DigestKind::kSha384:
      return EVP_sha384();
    case DigestKind::kSha512:
      return EVP_sha512();
  }
  NOTREACHED() << "unknown digest kind " << static_cast<int32_t>(kind);
}

void MdContextDeleter::operator()(EVP_MD_CTX* context) const {
  EVP_MD_CTX_free(context);
}

}  // namespace internal

Hasher::Hasher(DigestKind kind) : kind_(kind), context_(EVP_MD_CTX_new()) {
  CHECK(context_);
  CHECK(EVP_DigestInit_ex(context_.get(), internal::DigestForKind(kind),
                          nullptr));
}

Hasher::~Hasher() = default;

void Hasher::Update(std::span<const uint8_t> data) {
  CHECK(context_) << "Update after Finish";
  CHECK(EVP_DigestUpdate(context_.get(), data.data(), data.size()));
}

void Hasher::Finish(std::span<uint8_t> digest) {
  CHECK(context_) << "Finish after Finish";
  CHECK_EQ(digest.size(), DigestSize(kind_));
  CHECK(EVP_DigestFinal_ex(context_.get(), digest.data(), nullptr));
  // Frees the context early; the null pointer left behind is the spent mark that the CHECKs in
  // Update and Finish test.
  context_.reset();
}

bool HashFileContents(DigestKind kind,
                      base::File& file,
                      std::span<uint8_t> digest) {
  // Checked before the file is looked at, so a wrong size is fatal even for an invalid file.
  CHECK_EQ(digest.size(), DigestSize(kind));
  if (!file.IsValid()) {
    std::ranges::fill(digest, 0);
    return false;
  }
  Hasher hasher(kind);
  std::array<uint8_t, 4096> buffer;
  for (;;) {
    const std::optional<size_t> read = file.ReadAtCurrentPos(buffer);
    if (!read) {
      std::ranges::fill(digest, 0);
      return false;
    }
    // Zero bytes read means the end; a short read just goes round again.
    if (*read == 0)
      break;
    hasher.Update(std::span(buffer).first(*read));
  }
  hasher.Finish(digest);
  return true;
}

}  // namespace crypto
