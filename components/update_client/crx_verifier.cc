/*
 * Checks a CRX3 package in one forward pass and hands out its id and public key only when every
 * check has held. VerifyCrx3 pulls bytes from a CrxReader, backed by memory or by an open file,
 * and feeds them to a whole-file hash. The header supplies the proofs and the signed data; the
 * archive behind it also goes into the digest that the proofs sign. The presence of the wanted
 * keys is settled before the archive is read, the signatures and the file hash after it. The
 * publisher key hashes are built in unless a test has set others.
 */
#include "components/update_client/crx_verifier.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/base64.h"
#include "base/files/file.h"
#include "base/strings/string_number_conversions.h"
#include "brisel/updater/deployment_settings.h"
#include "components/update_client/crx3_header.h"
#include "components/update_client/utils.h"
#include "crypto/hash.h"
#include "crypto/public_key.h"
#include "crypto/sha2.h"
#include "crypto/signature_verifier.h"

namespace update_client {
namespace {

// Sizes from this value up are refused, so the length of the signed data, which is a part of the
// header, fits in an int32_t.
constexpr uint32_t kMaxHeaderSize = 0x7FFFFFFF;
// The archive streams through in pieces this large: small enough never to
// hold the archive, large enough that the read calls cost little beside the
// hashing (4 KiB reads took a quarter of the time under Wine).
constexpr size_t kChunkSize = 64 * 1024;
// The header is read in pieces of at most this size, so that memory grows
// only with bytes that are really there.
constexpr size_t kHeaderReadStep = 1 << 20;
// Hashing the whole array rather than its text is what brings in the NUL, 16 bytes in all.
constexpr uint8_t kSignatureContext[] = "CRX3 SignedData";  // with its NUL

// OR with 0x20 turns an uppercase letter into its lowercase form: 'F' becomes 'f', and 102 - 97 +
// 10 gives 15. Characters that are not hexadecimal digits give a meaningless value.
constexpr uint8_t HexDigitValue(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The deployment's hexadecimal digests, whose form the build checked.
template <size_t N>
constexpr PublisherKeyHash HashFromHex(const char (&hex)[N]) {
  // Two digits per byte plus the literal's NUL: a 32-byte hash needs N to be 65, and a digest of
  // another length does not compile.
  static_assert(N == 2 * std::tuple_size_v<PublisherKeyHash> + 1);
  PublisherKeyHash hash{};
  for (size_t i = 0; i < hash.size(); ++i) {
    hash[i] = static_cast<uint8_t>(HexDigitValue(hex[2 * i]) << 4 |
                                   HexDigitValue(hex[2 * i + 1]));
  }
  return hash;
}

// The values are matched by position, so their order has to follow PublisherKeyHashes.
constexpr PublisherKeyHashes kBuiltInPublisherKeyHashes = {
    HashFromHex(updater::deployment::kCrxPublisherKeyHashHex),
    HashFromHex(updater::deployment::kCrxSecondaryPublisherKeyHashHex),
    HashFromHex(updater::deployment::kCrxAlternatePublisherKeyHashHex),
};

// Null selects the built-in hashes. Only the pointer is stored, so the object a test passes must
// live until it is replaced.
std::atomic<const PublisherKeyHashes*> g_testing_hashes{nullptr};

// Reads exactly `out.size()` bytes unless the input ends or fails first;
// every byte read goes into the whole-file hash.
bool ReadExactly(CrxReader& reader,
                 crypto::Hasher& file_hash,
                 std::span<uint8_t> out) {
  // A reader may deliver less than was asked for, hence the loop. Bytes that came before a failure
  // are already in the hash, so after false the hash no longer serves any purpose.
  size_t done = 0;
  while (done < out.size()) {
    const int read = reader.Read(out.subspan(done));
    if (read <= 0) {
      return false;
    }
    file_hash.Update(out.subspan(done, static_cast<size_t>(read)));
    done += static_cast<size_t>(read);
  }
  return true;
}

bool ReadUint32(CrxReader& reader, crypto::Hasher& file_hash, uint32_t* value) {
  // Little-endian whatever the host's byte order: 03 00 00 00 gives 3. A short read leaves `value`
  // untouched.
  uint8_t bytes[4];
  if (!ReadExactly(reader, file_hash, bytes)) {
    return false;
  }
  *value = static_cast<uint32_t>(bytes[0]) |
           static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 |
           static_cast<uint32_t>(bytes[3]) << 24;
  return true;
}

bool Contains(std::span<const uint8_t> haystack,
              std::span<const uint8_t> needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(),
                     needle.end()) != haystack.end();
}

bool SameHash(const std::array<uint8_t, 32>& a, const PublisherKeyHash& b) {
  return std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

// At most 1 GiB is handed out per call, so that the count fits the returned int. An exhausted span
// gives 0, which callers take as the end of the input.
int SpanCrxReader::Read(std::span<uint8_t> buffer) {
  const size_t count =
      std::min({buffer.size(), bytes_.size(), static_cast<size_t>(1) << 30});
  std::copy_n(bytes_.begin(), count, buffer.begin());
  bytes_ = bytes_.subspan(count);
  return static_cast<int>(count);
}

int64_t SpanCrxReader::Remaining() const {
  return static_cast<int64_t>(bytes_.size());
}

// The file is borrowed and must outlive the reader. Counting starts from the full length, so the
// file should be positioned at its start. When the length cannot be read, -1 stands for unknown.
FileCrxReader::FileCrxReader(base::File* file) : file_(file) {
  const int64_t length = file_->GetLength();
  remaining_ = length < 0 ? -1 : length;
}

int FileCrxReader::Read(std::span<uint8_t> buffer) {
  const int size =
      static_cast<int>(std::min(buffer.size(), static_cast<size_t>(1) << 30));
  const int read =
      file_->ReadAtCurrentPos(reinterpret_cast<char*>(buffer.data()), size);
  if (read > 0 && remaining_ >= 0) {
    // Clamped because the file may have grown since its length was taken, and a negative count
    // would read as unknown.
    remaining_ = std::max<int64_t>(0, remaining_ - read);
  }
  return read;
}

int64_t FileCrxReader::Remaining() const {
  return remaining_;
}

const PublisherKeyHashes& GetPublisherKeyHashes() {
  const PublisherKeyHashes* testing = g_testing_hashes.load();
  return testing ? *testing : kBuiltInPublisherKeyHashes;
}

void SetPublisherKeyHashesForTesting(const PublisherKeyHashes* hashes) {
  g_testing_hashes.store(hashes);
}

// The order of the checks decides which error is reported when several would apply: a missing
// proof comes before a bad signature, and that before a wrong file hash. Every entry of
// `required_key_hashes` must be met by some proof. The three output pointers may be null.
VerifierResult VerifyCrx3(
    CrxReader& reader,
    VerifierFormat format,
    const std::vector<std::vector<uint8_t>>& required_key_hashes,
    const std::vector<uint8_t>& expected_file_hash,
    std::string* public_key,
    std::string* crx_id,
    std::vector<uint8_t>* compressed_verified_contents) {
  crypto::Hasher file_hash(crypto::DigestKind::kSha256);

  // 1-3: magic, version and header size.
  uint8_t magic[4];
  if (!ReadExactly(reader, file_hash, magic)) {
    return VerifierResult::kHeaderInvalid;
  }
  const std::string_view magic_text(reinterpret_cast<const char*>(magic), 4);
  if (magic_text != "Cr24" && magic_text != "CrOD") {
    return VerifierResult::kHeaderInvalid;
  }
  // Full and delta packages pass the same checks; the difference shows only in the final result.
  const bool is_delta = magic_text == "CrOD";
  uint32_t version = 0;
  if (!ReadUint32(reader, file_hash, &version) || version != 3) {
    return VerifierResult::kHeaderInvalid;
  }
  uint32_t header_size = 0;
  if (!ReadUint32(reader, file_hash, &header_size) ||
      header_size >= kMaxHeaderSize) {
    return VerifierResult::kHeaderInvalid;
  }
  // A declared size beyond the input never becomes an allocation.
  const int64_t remaining = reader.Remaining();
  // The 12 bytes read so far are already taken off: an input of 100 bytes leaves 88, and a header
  // size of 89 is refused. An unknown length skips this test and leaves it to the stepwise read
  // below.
  if (remaining >= 0 && header_size > remaining) {
    return VerifierResult::kHeaderInvalid;
  }

  // 4: the header, grown only as its bytes arrive.
  std::vector<uint8_t> header_bytes;
  // A size of 2.5 MiB is read as 1, 1 and 0.5 MiB. A size that promises too much therefore fails
  // with at most one step of the buffer unfilled.
  while (header_bytes.size() < header_size) {
    const size_t begin = header_bytes.size();
    const size_t step = std::min<size_t>(kHeaderReadStep, header_size - begin);
    header_bytes.resize(begin + step);
    if (!ReadExactly(reader, file_hash,
                     std::span(header_bytes).subspan(begin, step))) {
      return VerifierResult::kHeaderInvalid;
    }
  }

  // 5: no end-of-central-directory record may hide in the header, or a zip
  // reader could take the header for the archive.
  static constexpr uint8_t kEocd[] = {0x50, 0x4B, 0x05, 0x06};
  static constexpr uint8_t kZip64Locator[] = {0x50, 0x4B, 0x06, 0x07};
  // Both patterns are four bytes long, so a shorter header cannot contain one.
  if (header_size > 3 && (Contains(header_bytes, kEocd) ||
                          Contains(header_bytes, kZip64Locator))) {
    return VerifierResult::kHeaderInvalid;
  }

  // 6: the header and its signed data.
  std::optional<CrxFileHeader> header = ParseCrxFileHeader(header_bytes);
  if (!header) {
    return VerifierResult::kHeaderInvalid;
  }
  // Filled before the proofs are checked, so the caller may use it only after one of the kOk
  // results.
  if (compressed_verified_contents && header->verified_contents) {
    *compressed_verified_contents = *header->verified_contents;
  }
  std::optional<std::vector<uint8_t>> declared_id_bytes =
      ParseSignedDataCrxId(header->signed_header_data);
  if (!declared_id_bytes) {
    return VerifierResult::kHeaderInvalid;
  }
  // Brought into the same text form that CrxIdFromPublicKey gives, for the comparison with each
  // proof's key.
  const std::string declared_id =
      CrxIdFromHexString(base::HexEncodeLower(*declared_id_bytes));
  const int32_t signed_size =
      static_cast<int32_t>(header->signed_header_data.size());
  // The length is part of the signed message, in little-endian order: 18 gives 12 00 00 00 in
  // hexadecimal. It fixes where the signed data ends and the archive begins; without it, bytes
  // could move across that border and leave the digest the same.
  const uint8_t signed_size_bytes[4] = {
      static_cast<uint8_t>(signed_size), static_cast<uint8_t>(signed_size >> 8),
      static_cast<uint8_t>(signed_size >> 16),
      static_cast<uint8_t>(signed_size >> 24)};

  // 7-8: the proofs.
  // A required hash that is not 32 bytes can never be met.
  std::vector<PublisherKeyHash> required;
  bool unmatchable_required = false;
  for (const std::vector<uint8_t>& hash : required_key_hashes) {
    if (hash.size() != crypto::kSha256Length) {
      unmatchable_required = true;
      continue;
    }
    PublisherKeyHash value;
    std::copy(hash.begin(), hash.end(), value.begin());
    required.push_back(value);
  }
  const PublisherKeyHashes& publisher = GetPublisherKeyHashes();
  // The alternate format accepts the alternate key alone. The other formats look for the primary
  // one, and plain kCrx3 ignores the outcome.
  const PublisherKeyHash& wanted_publisher =
      format == VerifierFormat::kCrx3WithAlternatePublisherProof
          ? publisher.alternate
          : publisher.primary;
  bool publisher_proof_found = false;
  std::optional<std::vector<uint8_t>> package_key;
  // Every proof signs the same message with SHA-256: one digest of it
  // serves them all.
  struct Proof {
    crypto::SignatureAlgorithmKind algorithm;
    crypto::PublicKey key;
    // Points into `header`, which has to stay unchanged until the signatures are checked.
    const std::vector<uint8_t>* signature;
  };
  std::vector<Proof> proofs;

  struct ProofKind {
    const std::vector<AsymmetricKeyProof>* proofs;
    crypto::SignatureAlgorithmKind algorithm;
    // Refuses a key that does not suit the list it came in, such as an EC key among the RSA
    // proofs.
    bool (*key_fits)(const crypto::PublicKey&);
  };
  const ProofKind kinds[] = {
      {&header->sha256_with_rsa,
       crypto::SignatureAlgorithmKind::kRsaPkcs1Sha256, &crypto::IsRsaKey},
      {&header->sha256_with_ecdsa, crypto::SignatureAlgorithmKind::kEcdsaSha256,
       &crypto::IsEcKey},
  };
  // This pass only collects the keys and notes which demands they meet; a key found here proves
  // nothing until its signature has been checked below.
  for (const ProofKind& kind : kinds) {
    for (const AsymmetricKeyProof& proof : *kind.proofs) {
      // The id comes from the signed data, and the key it belongs to must be among the signers.
      // That ties the id to the package's own key.
      if (CrxIdFromPublicKey(proof.public_key) == declared_id) {
        package_key = proof.public_key;
      }
      const std::array<uint8_t, 32> key_hash =
          crypto::Sha256Hash(proof.public_key);
      // Removes repeated entries of the same hash too, so one proof meets them all. Whatever is
      // left after the loops was met by no proof.
      std::erase_if(required, [&key_hash](const PublisherKeyHash& hash) {
        return SameHash(key_hash, hash);
      });
      if (!publisher_proof_found) {
        publisher_proof_found =
            SameHash(key_hash, wanted_publisher) ||
            (format == VerifierFormat::kCrx3WithPublisherOrSecondaryProof &&
             SameHash(key_hash, publisher.secondary));
      }
      std::optional<crypto::PublicKey> key =
          crypto::PublicKey::FromSubjectPublicKeyInfo(proof.public_key);
      // One unusable key fails the whole package, even when the other proofs would meet every
      // demand.
      if (!key || !kind.key_fits(*key)) {
        return VerifierResult::kSignatureInitializationFailed;
      }
      proofs.push_back({kind.algorithm, std::move(*key), &proof.signature});
    }
  }

  // 9: the id key, the required keys and the publisher.
  if (!package_key || !required.empty() || unmatchable_required ||
      (format != VerifierFormat::kCrx3 && !publisher_proof_found)) {
    return VerifierResult::kRequiredProofMissing;
  }

  // 10-11: the archive, through the signed message's digest and the file
  // hash at once.
  crypto::Hasher message_hash(crypto::DigestKind::kSha256);
  // These updates follow the layout of the signed message: context, length, signed data, then the
  // archive. With another order the signatures would no longer match.
  message_hash.Update(kSignatureContext);
  message_hash.Update(signed_size_bytes);
  message_hash.Update(header->signed_header_data);
  std::vector<uint8_t> chunk(kChunkSize);
  bool read_failed = false;
  while (true) {
    const int read = reader.Read(chunk);
    if (read < 0) {
      read_failed = true;
      break;
    }
    if (read == 0) {
      break;
    }
    const std::span<const uint8_t> data(chunk.data(),
                                        static_cast<size_t>(read));
    file_hash.Update(data);
    message_hash.Update(data);
  }
  std::array<uint8_t, crypto::kSha256Length> message_digest;
  message_hash.Finish(message_digest);
  // Every proof has to hold, including those that met no demand, so one bad signature beside a
  // good one is enough to refuse the package. The list is not empty here, because `package_key`
  // came from one of its proofs.
  for (const Proof& proof : proofs) {
    if (!crypto::VerifyDigestSignature(proof.algorithm, proof.key,
                                       message_digest, *proof.signature)) {
      return VerifierResult::kSignatureVerificationFailed;
    }
  }
  // Signatures that hold over the bytes received are not enough when reading broke off, since the
  // end of the input was not reached.
  if (read_failed) {
    return VerifierResult::kSignatureVerificationFailed;
  }

  // 12: the whole file.
  std::array<uint8_t, crypto::kSha256Length> digest;
  file_hash.Finish(digest);
  // An empty expected hash asks for no comparison. Any other length than 32 bytes gets a result of
  // its own, apart from a mismatch.
  if (!expected_file_hash.empty()) {
    if (expected_file_hash.size() != crypto::kSha256Length) {
      return VerifierResult::kExpectedHashInvalid;
    }
    if (!std::equal(digest.begin(), digest.end(), expected_file_hash.begin())) {
      return VerifierResult::kFileHashFailed;
    }
  }

  // 13.
  if (public_key) {
    *public_key = base::Base64Encode(*package_key);
  }
  if (crx_id) {
    *crx_id = declared_id;
  }
  return is_delta ? VerifierResult::kOkDelta : VerifierResult::kOkFull;
}

// A file that cannot be opened gives kFileNotReadable; a read error later on shows up as the
// header or signature result of VerifyCrx3.
VerifierResult VerifyCrxFile(
    const base::FilePath& path,
    VerifierFormat format,
    const std::vector<std::vector<uint8_t>>& required_key_hashes,
    const std::vector<uint8_t>& expected_file_hash,
    std::string* public_key,
    std::string* crx_id,
    std::vector<uint8_t>* compressed_verified_contents) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  if (!file.IsValid()) {
    return VerifierResult::kFileNotReadable;
  }
  FileCrxReader reader(&file);
  return VerifyCrx3(reader, format, required_key_hashes, expected_file_hash,
                    public_key, crx_id, compressed_verified_contents);
}

}  // namespace update_client
