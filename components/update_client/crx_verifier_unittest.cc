/*
 * Checks the verifier's verdicts on packages stored in a test data directory and on bytes built or
 * damaged in memory. Stored packages mostly go through VerifyCrxFile by path, while VerifyBytes
 * wraps a vector in a SpanCrxReader and calls VerifyCrx3 directly. The test keys are DER files in
 * the same directory, and KeyHash turns them into the digests used both as required keys and as
 * publisher hashes. The CrxVerifierTest fixture installs those publisher hashes through a global
 * override for the length of a test. The last two tests alter copies of a good package many times
 * over to see that the damage is noticed.
 */
#include "components/update_client/crx_verifier.h"

#include <stdint.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/temp_dir_scope.h"
#include "components/update_client/crx3_header.h"
#include "components/update_client/utils.h"
#include "crypto/sha2.h"
#include "gtest/gtest.h"

namespace update_client {
namespace {

// The L prefix makes the whole joined literal wide, even when the macro expands to a narrow one.
base::FilePath Fixture(const std::string& name) {
  return base::FilePath(L"" CRX_TEST_DATA_DIR).AppendUTF8(name);
}

// An unreadable file is a nonfatal failure here, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with whatever was read.
std::vector<uint8_t> ReadBytes(const base::FilePath& path) {
  std::string text;
  EXPECT_TRUE(base::ReadFileContents(path, &text)) << path;
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Hashes the whole DER file, so the file must hold the encoded public key and nothing else for the
// digest to match a proof's key.
std::vector<uint8_t> KeyHash(const std::string& key) {
  const auto hash = crypto::Sha256Hash(ReadBytes(Fixture(key + ".der")));
  return std::vector<uint8_t>(hash.begin(), hash.end());
}

// `bytes` must hold exactly 32 bytes: more would be written past the array, fewer would leave its
// tail uninitialized. The SHA-256 digests from KeyHash fit.
PublisherKeyHash Array(const std::vector<uint8_t>& bytes) {
  PublisherKeyHash out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Each call builds its own reader, since reading uses the reader up. No key is required and no
// output is wanted, so the verdict depends only on the bytes, the format and the expected hash.
VerifierResult VerifyBytes(const std::vector<uint8_t>& bytes,
                           VerifierFormat format = VerifierFormat::kCrx3,
                           const std::vector<uint8_t>& expected_hash = {}) {
  SpanCrxReader reader(bytes);
  return VerifyCrx3(reader, format, {}, expected_hash, nullptr, nullptr,
                    nullptr);
}

class CrxVerifierTest : public testing::Test {
 protected:
  CrxVerifierTest() {
    hashes_.primary = Array(KeyHash("publisher"));
    hashes_.secondary = Array(KeyHash("secondary"));
    hashes_.alternate = Array(KeyHash("alternate"));
    // Installed only after all three digests are filled in, so the verifier cannot see a
    // half-built set.
    SetPublisherKeyHashesForTesting(&hashes_);
  }
  // The destructor body runs before hashes_ is destroyed, so the override is gone before its
  // storage is, and the next test starts from the built-in hashes.
  ~CrxVerifierTest() override { SetPublisherKeyHashesForTesting(nullptr); }

  PublisherKeyHashes hashes_;
};

TEST_F(CrxVerifierTest, PackagesMadeByPython) {
  // The rows show how the formats differ: k1 takes the publisher's or the secondary key's proof,
  // k2 takes the publisher's but neither of the other two, and k3 takes the alternate's but not
  // the publisher's.
  constexpr auto k0 = VerifierFormat::kCrx3;
  constexpr auto k1 = VerifierFormat::kCrx3WithPublisherOrSecondaryProof;
  constexpr auto k2 = VerifierFormat::kCrx3WithPublisherProof;
  constexpr auto k3 = VerifierFormat::kCrx3WithAlternatePublisherProof;
  struct Case {
    const char* file;
    VerifierFormat format;
    // Names of key files without ".der"; the loop below turns them into digests. All of them must
    // have a proof, so {"rsa", "other"} fails although "rsa" is present.
    std::vector<std::string> required;
    VerifierResult result;
  } cases[] = {
      {"rsa.crx3", k0, {}, VerifierResult::kOkFull},
      {"rsa.crx3", k0, {"rsa"}, VerifierResult::kOkFull},
      {"rsa.crx3", k0, {"other"}, VerifierResult::kRequiredProofMissing},
      {"rsa.crx3", k2, {}, VerifierResult::kRequiredProofMissing},
      {"ec.crx3", k0, {"ec"}, VerifierResult::kOkFull},
      {"two_proofs.crx3", k0, {"rsa", "ec"}, VerifierResult::kOkFull},
      {"two_proofs.crx3", k0, {"rsa", "other"},
       VerifierResult::kRequiredProofMissing},
      {"delta.crx3", k0, {}, VerifierResult::kOkDelta},
      {"publisher.crx3", k1, {}, VerifierResult::kOkFull},
      {"publisher.crx3", k2, {}, VerifierResult::kOkFull},
      {"publisher.crx3", k3, {}, VerifierResult::kRequiredProofMissing},
      {"secondary.crx3", k1, {}, VerifierResult::kOkFull},
      {"secondary.crx3", k2, {}, VerifierResult::kRequiredProofMissing},
      {"alternate.crx3", k3, {}, VerifierResult::kOkFull},
      {"alternate.crx3", k2, {}, VerifierResult::kRequiredProofMissing},
      {"bad_signature.crx3", k0, {}, VerifierResult::kSignatureVerificationFailed},
      {"bad_second_signature.crx3", k0, {},
       VerifierResult::kSignatureVerificationFailed},
      {"no_proof.crx3", k0, {}, VerifierResult::kRequiredProofMissing},
      {"id_mismatch.crx3", k0, {}, VerifierResult::kRequiredProofMissing},
      {"eocd_in_header.crx3", k0, {}, VerifierResult::kHeaderInvalid},
      {"zip64_locator_in_header.crx3", k0, {}, VerifierResult::kHeaderInvalid},
      {"unknown_field.crx3", k0, {}, VerifierResult::kOkFull},
      {"wrong_key_type.crx3", k0, {},
       VerifierResult::kSignatureInitializationFailed},
      {"missing.crx3", k0, {}, VerifierResult::kFileNotReadable},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> required;
    for (const std::string& key : c.required) {
      required.push_back(KeyHash(key));
    }
    // EXPECT lets the remaining rows run after a mismatch, so the message has to name the file and
    // format of the failing one.
    EXPECT_EQ(VerifyCrxFile(Fixture(c.file), c.format, required, {}, nullptr,
                            nullptr, nullptr),
              c.result)
        << c.file << " format " << static_cast<int>(c.format);
  }
}

TEST_F(CrxVerifierTest, HandsOutKeyIdAndVerifiedContents) {
  // The placeholder text shows whether the verifier wrote to a string: it must be replaced on
  // success and must survive a failure.
  std::string public_key = "untouched";
  std::string crx_id = "untouched";
  std::vector<uint8_t> contents;
  EXPECT_EQ(VerifyCrxFile(Fixture("verified_contents.crx3"),
                          VerifierFormat::kCrx3, {}, {}, &public_key, &crx_id,
                          &contents),
            VerifierResult::kOkFull);
  // rsa.der is the key of the package's declared id, so both outputs can be recomputed from it:
  // the key as Base64 of the DER bytes, the id from the same bytes.
  const std::vector<uint8_t> der = ReadBytes(Fixture("rsa.der"));
  EXPECT_EQ(public_key, base::Base64Encode(der));
  EXPECT_EQ(crx_id, CrxIdFromPublicKey(der));
  // Fatal, because the next two checks index into the vector.
  ASSERT_GE(contents.size(), 2u);
  EXPECT_EQ(contents[0], 0x1f);  // gzip
  EXPECT_EQ(contents[1], 0x8b);

  // A failure leaves the key and id alone.
  public_key = crx_id = "untouched";
  EXPECT_EQ(VerifyCrxFile(Fixture("bad_signature.crx3"), VerifierFormat::kCrx3,
                          {}, {}, &public_key, &crx_id, nullptr),
            VerifierResult::kSignatureVerificationFailed);
  EXPECT_EQ(public_key, "untouched");
  EXPECT_EQ(crx_id, "untouched");
}

TEST_F(CrxVerifierTest, ExpectedFileHash) {
  const std::vector<uint8_t> bytes = ReadBytes(Fixture("rsa.crx3"));
  const auto digest = crypto::Sha256Hash(bytes);
  std::vector<uint8_t> hash(digest.begin(), digest.end());
  EXPECT_EQ(VerifyBytes(bytes, VerifierFormat::kCrx3, hash),
            VerifierResult::kOkFull);
  std::vector<uint8_t> wrong = hash;
  // Flipping one bit keeps the length at 32, so the hash is well-formed but does not match.
  wrong[5] ^= 1;
  EXPECT_EQ(VerifyBytes(bytes, VerifierFormat::kCrx3, wrong),
            VerifierResult::kFileHashFailed);
  // Now 31 bytes, which is refused for its length. The shortened hash is used again below, where
  // the bad signature must be reported instead of the bad length.
  hash.pop_back();
  EXPECT_EQ(VerifyBytes(bytes, VerifierFormat::kCrx3, hash),
            VerifierResult::kExpectedHashInvalid);
  // Only after every signature verified.
  EXPECT_EQ(VerifyBytes(ReadBytes(Fixture("bad_signature.crx3")),
                        VerifierFormat::kCrx3, hash),
            VerifierResult::kSignatureVerificationFailed);
}

// Builds the 12 bytes before a header: four of magic, then version and header size, each
// little-endian. Prefix("Cr24", 3, 5) ends in 03 00 00 00 05 00 00 00.
std::vector<uint8_t> Prefix(std::string_view magic,
                            uint32_t version,
                            uint32_t size) {
  std::vector<uint8_t> out(magic.begin(), magic.end());
  for (uint32_t v : {version, size}) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  return out;
}

TEST_F(CrxVerifierTest, MalformedPrefixes) {
  struct Case {
    std::vector<uint8_t> bytes;
    VerifierResult result;
  } cases[] = {
      {{}, VerifierResult::kHeaderInvalid},
      {{'C', 'r', '2', '4', 3, 0, 0, 0, 0, 0, 0}, VerifierResult::kHeaderInvalid},
      {Prefix("Cr23", 3, 0), VerifierResult::kHeaderInvalid},
      {Prefix("Cr24", 2, 0), VerifierResult::kHeaderInvalid},
      {Prefix("Cr24", 4, 0), VerifierResult::kHeaderInvalid},
      {Prefix("Cr24", 3, 0x7FFFFFFF), VerifierResult::kHeaderInvalid},
      {Prefix("Cr24", 3, 0xFFFFFFFF), VerifierResult::kHeaderInvalid},
      // Declares more header than the input holds.
      {Prefix("Cr24", 3, 0x7FFFFFFE), VerifierResult::kHeaderInvalid},
      {Prefix("Cr24", 3, 5), VerifierResult::kHeaderInvalid},
      // An empty header parses; it names no key.
      {Prefix("Cr24", 3, 0), VerifierResult::kRequiredProofMissing},
      {Prefix("CrOD", 3, 0), VerifierResult::kRequiredProofMissing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VerifyBytes(c.bytes), c.result) << c.bytes.size();
  }
  // A header that does not parse: a length running past its end.
  std::vector<uint8_t> bad = Prefix("Cr24", 3, 3);
  // As a protocol buffer, 0x12 opens field 2 as length-delimited and 0x7F announces 127 bytes, but
  // only one follows. The declared size of 3 is right, so the refusal comes from the parse.
  bad.insert(bad.end(), {0x12, 0x7F, 0x00});
  EXPECT_EQ(VerifyBytes(bad), VerifierResult::kHeaderInvalid);
}

// A reader that cannot tell its size and runs dry early: the declared
// header size must not be allocated up front.
class UnsizedReader : public CrxReader {
 public:
  // bytes_ is declared before reader_ and so already exists when this initializer assigns to it.
  // reader_ then views the member's storage and not the parameter's; swapping the two declarations
  // would break this.
  explicit UnsizedReader(std::vector<uint8_t> bytes)
      : reader_(bytes_ = std::move(bytes)) {}
  int Read(std::span<uint8_t> buffer) override { return reader_.Read(buffer); }
  // -1 means unknown, so the verifier cannot refuse an oversized header by comparing it with the
  // input's length and has to find the end by reading.
  int64_t Remaining() const override { return -1; }

 private:
  std::vector<uint8_t> bytes_;
  SpanCrxReader reader_;
};

TEST_F(CrxVerifierTest, HugeDeclaredHeaderOfShortStream) {
  std::vector<uint8_t> bytes = Prefix("Cr24", 3, 0x7FFFFFFE);
  // The stream holds 112 bytes in all, against a declared header of 2,147,483,646.
  bytes.resize(bytes.size() + 100, 0x08);
  UnsizedReader reader(bytes);
  EXPECT_EQ(VerifyCrx3(reader, VerifierFormat::kCrx3, {}, {}, nullptr, nullptr,
                       nullptr),
            VerifierResult::kHeaderInvalid);
}

// Thousands of damaged packages: each gets a verdict, none passes with the
// original file hash demanded, and none crashes.
TEST_F(CrxVerifierTest, Mutations) {
  const std::vector<uint8_t> original = ReadBytes(Fixture("two_proofs.crx3"));
  const auto digest = crypto::Sha256Hash(original);
  const std::vector<uint8_t> hash(digest.begin(), digest.end());
  // A fixed seed gives the same sequence of draws in each run, so a failure can be repeated.
  uint32_t state = 12345;
  auto next = [&state] {
    // Unsigned arithmetic wraps, which the generator relies on. The low bits of such a generator
    // repeat after short periods, so the lowest eight are dropped.
    state = state * 1103515245u + 12345u;
    return state >> 8;
  };
  // One counter per VerifierResult value, 0 to 8; a new enumerator needs a larger array and a
  // higher limit in the loop.
  int verdicts[9] = {};
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> bytes = original;
    switch (i % 4) {
      case 0:
      case 1: {
        // Most of the interesting structure is in the first few hundred
        // bytes; half the flips land there.
        const size_t range = i % 4 == 0 ? 600 : bytes.size();
        // The mask is 1 to 255 and never 0, so the byte always changes. The first case needs a
        // package of at least 600 bytes to stay in range.
        bytes[next() % range] ^= static_cast<uint8_t>(1 + next() % 255);
        break;
      }
      case 2:
        // The new length is at most one less than the old, so something is always cut off; it may
        // be 0.
        bytes.resize(next() % bytes.size());
        break;
      case 3:
        bytes.insert(bytes.begin() + next() % bytes.size(),
                     static_cast<uint8_t>(next()));
        break;
    }
    const VerifierResult result =
        VerifyBytes(bytes, VerifierFormat::kCrx3, hash);
    const int value = static_cast<int>(result);
    // These bounds must hold before the value is used as an index, hence ASSERT.
    ASSERT_GE(value, 0);
    ASSERT_LE(value, 8);
    ASSERT_NE(result, VerifierResult::kOkFull) << i;
    ++verdicts[value];
  }
  // The damage reaches the header checks, the signatures and the file hash.
  EXPECT_GT(verdicts[static_cast<int>(VerifierResult::kHeaderInvalid)], 0);
  EXPECT_GT(
      verdicts[static_cast<int>(VerifierResult::kSignatureVerificationFailed)],
      0);
}

// Without an expected file hash only the signatures stand between a changed
// package and its installation: every byte they cover, changed alone, must
// fail. Archive bytes reach nothing but the signatures; a changed byte of
// the signed header data may also break that data's parse or its CRX id,
// which the header checks refuse first.
TEST_F(CrxVerifierTest, SignatureCheckRejectsEveryChangedSignedByte) {
  const std::vector<uint8_t> original = ReadBytes(Fixture("two_proofs.crx3"));
  // The unchanged package must pass first, or the rejections below would prove nothing.
  ASSERT_EQ(VerifyBytes(original), VerifierResult::kOkFull);
  ASSERT_GT(original.size(), 12u);
  // Reads the little-endian header size at offset 8. The top byte is widened before the shift,
  // since shifting it as an int could reach the sign bit.
  const size_t header_size = original[8] | original[9] << 8 |
                             original[10] << 16 |
                             static_cast<size_t>(original[11]) << 24;
  const size_t archive = 12 + header_size;
  ASSERT_LT(archive, original.size());
  const std::optional<CrxFileHeader> header = ParseCrxFileHeader(
      std::span<const uint8_t>(original.data() + 12, header_size));
  ASSERT_TRUE(header);
  ASSERT_FALSE(header->signed_header_data.empty());
  // The parsed header gives the signed data's content but not its place in the file, so the raw
  // header bytes are searched for it.
  const auto found = std::search(
      original.begin() + 12, original.begin() + archive,
      header->signed_header_data.begin(), header->signed_header_data.end());
  ASSERT_NE(found, original.begin() + archive);
  const size_t signed_begin = found - original.begin();
  const size_t signed_end = signed_begin + header->signed_header_data.size();

  int signature_failures = 0;
  for (size_t at = signed_begin; at < original.size(); ++at) {
    // Jumps over any header bytes between the signed data and the archive, which this test makes
    // no claim about.
    if (at == signed_end) {
      at = archive;
    }
    // The lowest and the highest bit, each flipped alone in a fresh copy.
    for (uint8_t mask : {0x01, 0x80}) {
      std::vector<uint8_t> bytes = original;
      bytes[at] ^= mask;
      const VerifierResult result = VerifyBytes(bytes);
      if (at >= archive) {
        ASSERT_EQ(result, VerifierResult::kSignatureVerificationFailed)
            << "archive byte " << at << " mask " << int{mask};
      } else {
        ASSERT_TRUE(result == VerifierResult::kSignatureVerificationFailed ||
                    result == VerifierResult::kHeaderInvalid ||
                    result == VerifierResult::kRequiredProofMissing)
            << "signed data byte " << at << " mask " << int{mask} << ": "
            << static_cast<int>(result);
      }
      signature_failures +=
          result == VerifierResult::kSignatureVerificationFailed;
    }
  }
  // Each archive byte adds two failures, so a lower count would mean the walk missed part of the
  // archive. Failures in the signed header data only raise the count.
  EXPECT_GE(signature_failures,
            2 * static_cast<int>(original.size() - archive));
}

}  // namespace
}  // namespace update_client
