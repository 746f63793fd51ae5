/*
 * Checks the on-disk format and the behaviour of encrypted files, mostly by driving ExtendedFile
 * over real files in a test directory. The fixture makes and reopens files under one key manager,
 * and a file's context hands the tests the per-file key and header. With those, the layout tests
 * decrypt the raw bytes through crypto primitives, BoringSSL or a Python script, so a mistake
 * shared by the writer and the reader would still show. Tests of damaged input either change bytes
 * on disk or seal a wrong plaintext under the metadata key, which gets it past the outer
 * authentication to the inner checks. A file is usually closed before its raw bytes are read, and
 * the random tests use fixed seeds so that a failure repeats.
 */
#include "ferrow/components/extended_files/encrypted_file_impl.h"

#include <openssl/aes.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/strings/string_number_conversions.h"
#include "base/test/host_python3.h"
#include "base/test/scoped_log_capture.h"
#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "ferrow/components/extended_files/extended_file.h"
#include "ferrow/components/extended_files/test/extended_file_test_util.h"
#include "gtest/gtest.h"

namespace ferrow {
namespace {

using test::AsBytes;
using test::kCreateReadWrite;
using test::kOpenReadWrite;

// A writable view of the string's own storage: its current size is the number of bytes a read asks
// for, so size the string first and don't resize it while the view is in use.
std::span<uint8_t> Span(std::string& text) {
  return std::span(reinterpret_cast<uint8_t*>(text.data()), text.size());
}

// Matches a substring of any line captured so far, whatever its severity. Lines pile up for the
// life of the capture, so a test that must tie a message to one call needs a fresh capture.
bool Logged(const base::test::ScopedLogCapture& log, std::string_view text) {
  for (const auto& [severity, line] : log.lines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Opens a metadata block by its layout, apart from the code under test.
std::optional<std::string> OpenBlockPlaintext(std::string_view block) {
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  EXPECT_TRUE(aead.Init(internal::MetadataKey()));
  std::string plain;
  // 12 bytes of nonce, then 16356 of ciphertext with a 16-byte tag: 12 + 16372 = 16384. The bounds
  // are explicit, so a whole file can be passed and the data after the block is ignored.
  if (!aead.Open(block.substr(12, 16372), block.substr(0, 12), "", &plain)) {
    return std::nullopt;
  }
  return plain;
}

// Fixture whose files are created and reopened with the same keys_, so a reopening that fails
// points at the bytes, the manager or the provider the test has changed.
class EncryptedFileTest : public test::ExtendedFileTestBase {
 protected:
  // The serialized size of the header the file's metadata block holds.
  size_t ContextSizeOfHeader(const base::FilePath& path) {
    // A null manager skips verification, and the caller name "GetFileType" keeps that skip out of
    // the log, so this lookup adds no lines to a test's capture.
    const std::optional<encrypted_file::EncryptedFileMetadata> header =
        ReadAndVerifyMetadata(path, nullptr, "GetFileType");
    EXPECT_TRUE(header);
    return header ? header->ByteSizeLong() : 0;
  }

  // Expects rather than asserts validity, because a gtest ASSERT cannot be used in a function that
  // returns a value; the caller gets the file either way.
  ExtendedFile NewFile(const base::FilePath& path, bool stream = false) {
    ExtendedFile file = OpenFile(
        path, kCreateReadWrite,
        kEncrypted | (stream ? uint32_t{kStreamCipher} : 0u), keys_.get());
    EXPECT_TRUE(file.IsValid());
    return file;
  }

  // Names no mode, since an existing file's mode comes from its metadata block. Validity is left
  // to the caller: several tests want this to fail.
  ExtendedFile Reopen(const base::FilePath& path) {
    return OpenFile(path, kOpenReadWrite, kEncrypted, keys_.get());
  }

  std::string ReadAll(ExtendedFile& file) {
    // Needs a valid file: a negative length would become a huge size in the cast.
    std::string text(static_cast<size_t>(file.GetLength()), '\0');
    EXPECT_EQ(file.Read(0, Span(text)), text.size());
    return text;
  }

  // The per-file key and the header, from the file's own context.
  encrypted_file::EncryptedFileContext ContextOf(const ExtendedFile& file) {
    // Returned by value, so the key and header stay usable after the file is closed, but don't
    // follow later changes to it.
    return file.GetContext().encrypted();
  }
};

TEST_F(EncryptedFileTest, TheLayoutOfABlockModeFileByteForByte) {
  const base::FilePath path = Path(L"block");
  ExtendedFile file = NewFile(path);
  // The metadata block is written at creation, so the physical file already has 16384 bytes while
  // the logical length, which leaves that block out, is 0.
  EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384);
  EXPECT_EQ(file.GetLength(), 0);
  ASSERT_EQ(file.WriteAtCurrentPos(AsBytes("A")), 1u);
  ASSERT_TRUE(file.Flush());
  const encrypted_file::EncryptedFileContext context = ContextOf(file);
  // Lets go of the file before its raw bytes are read back.
  file = ExtendedFile();

  const std::string disk = Contents(path);
  // One byte of data still costs a whole sealed block: 4096 bytes of padded plaintext and a
  // 16-byte tag.
  ASSERT_EQ(disk.size(), 16384u + 4112u);
  // Metadata: S big-endian, version 1, the header, its HMAC, zeros.
  const std::optional<std::string> plain = OpenBlockPlaintext(disk);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 16356u);
  const uint32_t size = (uint8_t((*plain)[0]) << 24) |
                        (uint8_t((*plain)[1]) << 16) |
                        (uint8_t((*plain)[2]) << 8) | uint8_t((*plain)[3]);
  EXPECT_EQ(plain->substr(4, 4), std::string("\0\0\0\1", 4));
  encrypted_file::EncryptedFileMetadata header;
  // S counts itself, the version, the header and the HMAC, 4 + 4 + 32 = 40 bytes besides the
  // header. With S = 140 the header would be bytes 8 to 107 and the HMAC bytes 108 to 139.
  ASSERT_TRUE(header.ParseFromString(plain->substr(8, size - 40)));
  EXPECT_EQ(header.file_size(), 1);
  EXPECT_EQ(header.nonce().size(), 12u);
  // The block mode is stored explicitly, although an absent field would be read as the same mode.
  EXPECT_TRUE(header.has_encryption_mode());
  EXPECT_EQ(header.encryption_mode(), 0);
  EXPECT_EQ(header.user_id(), "user-1");
  ASSERT_EQ(header.encrypted_keys().keys_size(), 1);
  EXPECT_EQ(header.encrypted_keys().keys(0).provider_id(), 4);
  const std::string& key = context.key();
  ASSERT_EQ(key.size(), 32u);
  // The HMAC covers the size and version as well as the header, and its own 32 bytes end exactly
  // at S.
  EXPECT_TRUE(crypto::HmacVerify(
      crypto::DigestKind::kSha256, AsBytes(key),
      AsBytes(std::string_view(*plain).substr(0, size - 32)),
      AsBytes(std::string_view(*plain).substr(size - 32, 32))));
  EXPECT_EQ(plain->substr(size), std::string(16356 - size, '\0'));

  // Block 0: GCM-SIV under the per-file key, nonce = base nonce with its
  // first 8 bytes XORed with the index (0 here), padded with zeros.
  crypto::Aead siv(crypto::AeadAlgorithm::kAes256GcmSiv);
  ASSERT_TRUE(siv.Init(AsBytes(key)));
  std::string block;
  ASSERT_TRUE(siv.Open(disk.substr(16384, 4112), header.nonce(), "", &block));
  // The padding is sealed along with the data, so file_size in the header is what tells the one
  // real byte from the 4095 zeros.
  EXPECT_EQ(block, "A" + std::string(4095, '\0'));
}

// python3-cryptography reads both modes by the layout alone.
TEST_F(EncryptedFileTest, APython3ReaderOpensBothModes) {
  // 9000 bytes fill two blocks and 808 bytes of a third, so the script also has to cut a padded
  // last block in block mode.
  std::string data(9000, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 31 + 7);
  }
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "block");
    const base::FilePath path = Path(stream ? L"stream" : L"block");
    {
      // The inner scope destroys the file before the script reads it, as nothing here flushes
      // explicitly.
      ExtendedFile file = NewFile(path, stream);
      ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(data)), data.size());
    }
    const std::optional<std::string> host = base::test::HostPath(path);
    ASSERT_TRUE(host);
    const std::optional<std::string> answer = base::test::RunHostPython3(
        FERROW_TEST_PYTHON3,
        std::string(FERROW_EXTENDED_FILES_TEST_DIR) + "/read_encrypted_file.py",
        {FERROW_METADATA_KEY_HEX, "5c", *host},
        Path(stream ? L"stream.txt" : L"block.txt"));
    ASSERT_TRUE(answer);
    // GTEST_SKIP returns from the whole test, so a skip in the block round also leaves out the
    // stream round.
    if (answer->starts_with("SKIP")) {
      GTEST_SKIP() << *answer;
    }
    const std::string hex = base::HexEncodeLower(AsBytes(data));
    // The stream mode leaves file_size at 0, because its length follows from the physical size;
    // the block mode has to record 9000, as its last block is padded.
    EXPECT_EQ(*answer,
              "size " + std::to_string(40 + ContextSizeOfHeader(path)) +
                  "\nversion 1\nmode " + (stream ? "1" : "0") + "\nfile_size " +
                  (stream ? "0" : "9000") +
                  "\nuser_id user-1\nprovider 4\nhmac ok\ndata " + hex + "\n");
  }
}

TEST_F(EncryptedFileTest, AWriteFarPastTheEndMakesSealedZeroBlocks) {
  const base::FilePath path = Path(L"sparse");
  ExtendedFile file = NewFile(path);
  const std::string data(4096, 'd');
  // Offset 8192 is the start of block 2 of an empty file, so blocks 0 and 1 have to be made up.
  // They are sealed like written ones, not left as a hole, since raw zeros would fail to
  // authenticate when read.
  ASSERT_EQ(file.Write(8192, AsBytes(data)), 4096u);
  EXPECT_EQ(file.GetLength(), 12288);
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384 + 3 * 4112);
  const encrypted_file::EncryptedFileContext context = ContextOf(file);

  crypto::Aead siv(crypto::AeadAlgorithm::kAes256GcmSiv);
  ASSERT_TRUE(siv.Init(AsBytes(context.key())));
  const std::string disk = Contents(path);
  for (uint8_t index = 0; index < 3; ++index) {
    std::string nonce = context.metadata().nonce();
    // Each block has its own nonce. The index is XORed in with its low byte first, so for indexes
    // 0 to 2 just byte 0 of the base nonce changes.
    nonce[0] = static_cast<char>(nonce[0] ^ index);
    std::string block;
    ASSERT_TRUE(
        siv.Open(disk.substr(16384 + 4112 * index, 4112), nonce, "", &block))
        << int{index};
    EXPECT_EQ(block, index < 2 ? std::string(4096, '\0') : data);
  }
  EXPECT_EQ(ReadAll(file), std::string(8192, '\0') + data);
}

TEST_F(EncryptedFileTest, ReadsStopAtTheLengthAndSeeksClampAtZero) {
  ExtendedFile file = NewFile(Path(L"reads"));
  std::string data(100, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(data)), 100u);
  // The 'x' filling shows which bytes a short read leaves alone.
  std::string buffer(50, 'x');
  // A read at or past the end succeeds with 0 bytes; the failure answer, none, is kept for a
  // negative offset such as the one at the end of this test.
  EXPECT_EQ(file.Read(100, Span(buffer)), 0u);
  EXPECT_EQ(file.Read(500, Span(buffer)), 0u);
  // 100 - 80 leaves 20 bytes to read, and the other 30 of the buffer must stay untouched.
  EXPECT_EQ(file.Read(80, Span(buffer)), 20u);
  EXPECT_EQ(buffer.substr(0, 20), data.substr(80));
  EXPECT_EQ(buffer.substr(20), std::string(30, 'x'));
  EXPECT_EQ(file.Seek(base::File::kFromEnd, -10), 90);
  // 100 - 200 is negative and is clamped to 0, and the seek of 7 from the current position then
  // starts from there.
  EXPECT_EQ(file.Seek(base::File::kFromEnd, -200), 0);
  EXPECT_EQ(file.Seek(base::File::kFromCurrent, 7), 7);
  // From the beginning, a negative offset is an error instead of being clamped, and it must not
  // move the position: the next query still answers 7.
  EXPECT_EQ(file.Seek(base::File::kFromBegin, -1), -1);
  EXPECT_EQ(file.Seek(base::File::kFromCurrent, 0), 7);
  // A position past the end is allowed.
  EXPECT_EQ(file.Seek(base::File::kFromBegin, 1000), 1000);
  EXPECT_EQ(file.Read(-1, Span(buffer)), std::nullopt);
}

TEST_F(EncryptedFileTest, ShrinkingCutsThePhysicalFileToWholeBlocks) {
  const base::FilePath path = Path(L"shrink");
  ExtendedFile file = NewFile(path);
  const std::string data(3 * 4096, 's');
  ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(data)), data.size());
  ASSERT_TRUE(file.Flush());
  EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384 + 3 * 4112);
  ASSERT_TRUE(file.SetLength(5000));
  // 5000 bytes need two blocks, 4096 + 904, so the third is cut off. The physical size stays a
  // whole number of sealed blocks, while the exact length is kept in the header.
  EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384 + 2 * 4112);
  EXPECT_EQ(file.GetLength(), 5000);
  file = ExtendedFile();
  ExtendedFile again = Reopen(path);
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(ReadAll(again), data.substr(0, 5000));
  // Growing again: whole new blocks read as zeros.
  ASSERT_TRUE(again.SetLength(3 * 4096 + 10));
  // 12298 bytes round up to four blocks, the last holding 10 bytes.
  EXPECT_EQ(again.UnderlyingFile().GetLength(), 16384 + 4 * 4112);
  const std::string grown = ReadAll(again);
  // Compares from block 2 on, the part the shrink had dropped: 8192 to 12297 is 4096 + 10 bytes.
  EXPECT_EQ(grown.substr(8192), std::string(4096 + 10, '\0'));
}

TEST_F(EncryptedFileTest, SwappedBlocksFailToOpenAndEqualBlocksDiffer) {
  const base::FilePath path = Path(L"swap");
  {
    ExtendedFile file = NewFile(path);
    ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(std::string(8192, 'q'))), 8192u);
  }
  std::string disk = Contents(path);
  ASSERT_EQ(disk.size(), 16384u + 2 * 4112);
  const std::string first = disk.substr(16384, 4112);
  const std::string second = disk.substr(16384 + 4112, 4112);
  // Both blocks hold the same 4096 bytes under the same key; they differ on disk because the block
  // index goes into the nonce.
  EXPECT_NE(first, second);
  disk.replace(16384, 4112, second);
  disk.replace(16384 + 4112, 4112, first);
  ASSERT_TRUE(base::WriteFile(path, AsBytes(disk)));

  ExtendedFile file = Reopen(path);
  // The metadata block is untouched, so the file still opens. Data blocks are authenticated when
  // they are read, which is where the swap shows.
  ASSERT_TRUE(file.IsValid());
  base::test::ScopedLogCapture log;
  std::string buffer(10, '\0');
  // False here means none, a failed read; a read of 0 bytes would be a set optional and count as
  // true.
  EXPECT_FALSE(file.Read(0, Span(buffer)));
  EXPECT_FALSE(file.Read(4096, Span(buffer)));
  EXPECT_TRUE(Logged(log, "Failed to decrypt block 0"));
  EXPECT_TRUE(Logged(log, "Failed to decrypt block 1"));
}

TEST_F(EncryptedFileTest, AHeaderOf16316BytesFitsAndOneMoreDoesNot) {
  // Field 2 with a two-byte length: 3 bytes of framing.
  encrypted_file::EncryptedFileMetadata header;
  header.set_nonce(std::string(16313, 'n'));
  // 16313 + 3 = 16316, and with the 40 bytes of overhead that is 16356, the whole sealed part with
  // no padding left.
  ASSERT_EQ(header.ByteSizeLong(), 16316u);
  // This key only makes the HMAC over the header. The block is sealed under the metadata key, so
  // OpenMetadataBlock can open it without being given this one, and leaves the HMAC for its caller
  // to check.
  const std::vector<uint8_t> key(32, 1);
  const std::vector<uint8_t> nonce(12, 2);
  const std::optional<std::vector<uint8_t>> block =
      internal::SealMetadataBlock(header, key, nonce);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 16384u);
  const std::optional<OpenedMetadata> opened = OpenMetadataBlock(*block);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->header.nonce().size(), 16313u);
  // Everything but the HMAC: 8 bytes of size and version and 16316 of header make 16324.
  EXPECT_EQ(opened->signed_bytes.size(), 16356u - 32);

  header.set_nonce(std::string(16314, 'n'));
  base::test::ScopedLogCapture log;
  EXPECT_FALSE(internal::SealMetadataBlock(header, key, nonce));
  EXPECT_TRUE(Logged(log, "Too big metadata size 16357"));
}

TEST_F(EncryptedFileTest, AnyChangedByteOfTheBlockFailsSilently) {
  encrypted_file::EncryptedFileMetadata header;
  header.set_file_size(5);
  header.set_nonce(std::string(12, 'n'));
  const std::optional<std::vector<uint8_t>> block = internal::SealMetadataBlock(
      header, std::vector<uint8_t>(32, 1), std::vector<uint8_t>(12, 2));
  ASSERT_TRUE(block);
  // The unchanged block opens, so each refusal below is due to the one flipped bit.
  ASSERT_TRUE(OpenMetadataBlock(*block));
  base::test::ScopedLogCapture log;
  // Steps of 7 keep the test quick and still reach every region: bytes 0 and 7 are in the nonce,
  // 16373 and 16380 in the tag, and the rest in the ciphertext.
  for (size_t i = 0; i < block->size(); i += 7) {
    std::vector<uint8_t> damaged = *block;
    damaged[i] ^= 0x40;
    ASSERT_FALSE(OpenMetadataBlock(damaged)) << i;
  }
  EXPECT_TRUE(log.lines.empty());
  // One byte short of a block is refused as well, as the size must match exactly.
  EXPECT_FALSE(OpenMetadataBlock(std::span(*block).first(16383)));
}

// Plaintexts sealed properly but wrong inside: each is refused with its log.
TEST_F(EncryptedFileTest, BadSizesVersionsAndHeadersAreRefusedWithALog) {
  // Uses the real metadata key and puts the nonce in front, so the block authenticates and the
  // checks on the plaintext inside are reached.
  auto seal = [](std::vector<uint8_t> plain) {
    crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
    EXPECT_TRUE(aead.Init(internal::MetadataKey()));
    std::vector<uint8_t> nonce(12, 3);
    std::vector<uint8_t> block = nonce;
    const std::optional<std::vector<uint8_t>> sealed =
        aead.Seal(plain, nonce, {});
    block.insert(block.end(), sealed->begin(), sealed->end());
    return block;
  };
  // Writes the size as given, even when it doesn't fit the header. The HMAC bytes stay zero, which
  // is fine because OpenMetadataBlock returns the HMAC without checking it. The headers come from
  // C string literals, so one with a zero byte in it would be cut short there.
  auto plaintext = [](uint32_t size, uint32_t version, std::string header) {
    std::vector<uint8_t> plain(16356, 0);
    for (int i = 0; i < 4; ++i) {
      plain[i] = static_cast<uint8_t>(size >> (24 - 8 * i));
      plain[4 + i] = static_cast<uint8_t>(version >> (24 - 8 * i));
    }
    std::copy(header.begin(), header.end(), plain.begin() + 8);
    return plain;
  };
  struct Case {
    std::vector<uint8_t> plain;
    const char* log;
  };
  // 39 and 16357 lie just outside the accepted sizes, 40 to 16356. A size of 44 leaves 44 - 40 = 4
  // bytes of header, so the parser is given exactly the four bytes of the last case.
  const Case cases[] = {
      {plaintext(39, 1, ""), "Invalid metadata size 39"},
      {plaintext(16357, 1, ""), "Invalid metadata size 16357"},
      {plaintext(40, 2, ""), "Invalid metadata version 2"},
      // Field 2 claiming 100 bytes where 2 follow.
      {plaintext(44, 1, "\x12\x64\x01\x02"), "Failed to parse metadata header"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a message from an earlier one can't satisfy the check.
    base::test::ScopedLogCapture log;
    EXPECT_FALSE(OpenMetadataBlock(seal(c.plain)));
    EXPECT_TRUE(Logged(log, c.log)) << c.log;
  }
  // The smallest valid block: an empty header.
  const std::optional<OpenedMetadata> empty =
      OpenMetadataBlock(seal(plaintext(40, 1, "")));
  ASSERT_TRUE(empty);
  // S - 32 = 8: with no header, just the size and the version are signed.
  EXPECT_EQ(empty->signed_bytes.size(), 8u);
}

TEST_F(EncryptedFileTest, AnHmacUnderAnotherKeyFailsVerification) {
  const base::FilePath path = Path(L"hmac");
  { NewFile(path); }
  std::string disk = Contents(path);
  // A new file without data is nothing but its metadata block, so its contents have the exact
  // 16384 bytes that OpenMetadataBlock demands.
  std::optional<OpenedMetadata> opened = OpenMetadataBlock(AsBytes(disk));
  ASSERT_TRUE(opened);
  // The header is kept, so its wrapped key still unwraps to the real per-file key, but the HMAC is
  // now made with another one. The block authenticates under the metadata key and the mismatch
  // appears only at the HMAC check.
  const std::optional<std::vector<uint8_t>> resealed =
      internal::SealMetadataBlock(opened->header, std::vector<uint8_t>(32, 9),
                                  std::vector<uint8_t>(12, 1));
  ASSERT_TRUE(resealed);
  disk.replace(0, 16384, std::string(resealed->begin(), resealed->end()));
  ASSERT_TRUE(base::WriteFile(path, AsBytes(disk)));

  base::test::ScopedLogCapture log;
  // Opening the file for use fails, although the lenient reader below still answers with the
  // header of the same file.
  EXPECT_FALSE(Reopen(path).IsValid());
  EXPECT_TRUE(Logged(log, "Failed to verify file metadata"));
  // Without the flag a verifying reader still answers, and says so.
  EXPECT_TRUE(internal::ReadAndVerifyMetadataWithPolicy(path, keys_.get(),
                                                        "Caller", false));
  EXPECT_TRUE(Logged(log, "Metadata HMAC verification failed for Caller"));
  EXPECT_TRUE(Logged(log,
                     "Metadata verification failed for Caller \xE2\x80\x94"
                     " allowing (FF disabled, legacy fallback)"));
  // The same file and manager again, with just the policy changed: the strict reader gives none.
  EXPECT_FALSE(internal::ReadAndVerifyMetadataWithPolicy(path, keys_.get(),
                                                         "Caller", true));
  EXPECT_TRUE(Logged(log,
                     "Metadata verification failed for Caller \xE2\x80\x94"
                     " rejecting (FF enabled)"));
}

TEST_F(EncryptedFileTest, FilesAreBoundToTheManagersUserIds) {
  const base::FilePath path = Path(L"bound");
  { NewFile(path); }
  EXPECT_TRUE(Reopen(path).IsValid());
  // The second id of another manager is accepted, no id at all is not.
  auto second = MakeKeys("someone", "user-1");
  // The header carries "user-1", the id of the manager that made the file; a manager passes when
  // one of its ids matches, not necessarily the first.
  EXPECT_TRUE(
      OpenFile(path, kOpenReadWrite, kEncrypted, second.get()).IsValid());
  auto stranger = MakeKeys("someone", "else");
  EXPECT_FALSE(
      OpenFile(path, kOpenReadWrite, kEncrypted, stranger.get()).IsValid());
  base::test::ScopedLogCapture log;
  // The strict policy turns the mismatch into a refusal; the log line is what tells it from the
  // other causes of failure.
  EXPECT_FALSE(internal::ReadAndVerifyMetadataWithPolicy(path, stranger.get(),
                                                         "Open", true));
  EXPECT_TRUE(Logged(log, "Metadata user_id mismatch for Open"));
  // A provider that cannot unwrap the key.
  provider_->set_fail_decrypt(true);
  // The user id matches here, but without the unwrapped per-file key the HMAC can't be checked, so
  // verification fails before it gets that far.
  EXPECT_FALSE(Reopen(path).IsValid());
  EXPECT_FALSE(internal::ReadAndVerifyMetadataWithPolicy(path, keys_.get(),
                                                         "Open", true));
  EXPECT_TRUE(Logged(
      log,
      "Metadata verification failed for Open: unable to decrypt the wrapped "
      "per-file key"));
  provider_->set_fail_decrypt(false);
  // Without a key manager: answered unverified, logged unless asked for the
  // type or size.
  base::test::ScopedLogCapture quiet;
  EXPECT_TRUE(ReadAndVerifyMetadata(path, nullptr, "GetFileType"));
  EXPECT_TRUE(ReadAndVerifyMetadata(path, nullptr, "GetFileSize"));
  EXPECT_TRUE(quiet.lines.empty());
  EXPECT_TRUE(ReadAndVerifyMetadata(path, nullptr, "Elsewhere"));
  EXPECT_TRUE(Logged(quiet,
                     "Metadata read without KeyEncryptionManager from "
                     "Elsewhere \xE2\x80\x94 verification skipped"));
}

// A new file over a longer old one keeps none of its bytes: the stream mode
// would otherwise read them back as data.
TEST_F(EncryptedFileTest, ANewFileOverAnOldOneStartsEmpty) {
  const base::FilePath path = Path(L"old");
  for (const uint32_t mode : {0u, uint32_t{kStreamCipher}}) {
    // The old bytes are written afresh in each round, so both modes start over the same 30000-byte
    // file.
    ASSERT_TRUE(base::WriteFile(path, AsBytes(std::string(30000, 'o'))));
    ExtendedFile file = OpenFile(
        path, kOpenReadWrite, kEncrypted | kNewEncrypted | mode, keys_.get());
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetLength(), 0);
    // The 30000 - 16384 = 13616 old bytes behind the metadata block must be gone; in stream mode
    // they would count as the file's length.
    EXPECT_EQ(file.UnderlyingFile().GetLength(), 16384);
  }
}

TEST_F(EncryptedFileTest, AFailingProviderMakesNoFile) {
  provider_->set_fail_encrypt(true);
  ExtendedFile file =
      OpenFile(Path(L"none"), kCreateReadWrite, kEncrypted, keys_.get());
  // The per-file key could not be wrapped, and a header without it could not be opened again, so
  // the caller gets an invalid file with the general failure code.
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), base::File::FILE_ERROR_FAILED);
}

TEST_F(EncryptedFileTest, TheStreamModeIsAes256CtrAfterTheBlock) {
  const base::FilePath path = Path(L"stream");
  ExtendedFile file = NewFile(path, /*stream=*/true);
  EXPECT_EQ(file.GetLength(), 0);
  std::string buffer(8, 'x');
  // An empty file reads as 0 bytes, not as a failure.
  EXPECT_EQ(file.ReadAtCurrentPos(Span(buffer)), 0u);

  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(i * 7);
  }
  // Written in uneven pieces, sequentially and at offsets.
  ASSERT_EQ(
      file.WriteAtCurrentPos(AsBytes(std::string_view(data).substr(0, 5))), 5u);
  ASSERT_EQ(
      file.WriteAtCurrentPos(AsBytes(std::string_view(data).substr(5, 300))),
      300u);
  // The pieces start at 5 and 305, neither a multiple of the 16-byte AES block (305 = 19 * 16 +
  // 1), so each has to begin in the middle of a keystream block.
  ASSERT_EQ(file.Write(305, AsBytes(std::string_view(data).substr(305))), 695u);
  EXPECT_EQ(file.GetLength(), 1000);
  const encrypted_file::EncryptedFileContext context = ContextOf(file);
  EXPECT_EQ(context.metadata().encryption_mode(), 1);
  EXPECT_EQ(context.metadata().file_size(), 0);
  // The nonce is the full 16-byte starting counter, where the block mode has 12 bytes.
  ASSERT_EQ(context.metadata().nonce().size(), 16u);
  // The gcm part carries the position and size of the block mode, so a stream file's context has
  // none.
  EXPECT_FALSE(context.has_gcm());

  // Independently: AES-256-CTR over the whole data from the base nonce.
  AES_KEY key;
  ASSERT_EQ(
      AES_set_encrypt_key(
          reinterpret_cast<const uint8_t*>(context.key().data()), 256, &key),
      0);
  uint8_t counter[16];
  // AES_ctr128_encrypt advances the counter it is given, so it works on a copy, and `used` must
  // start at 0 to begin on a fresh keystream block.
  memcpy(counter, context.metadata().nonce().data(), 16);
  uint8_t keystream[16] = {};
  unsigned int used = 0;
  std::string expected(data.size(), '\0');
  AES_ctr128_encrypt(reinterpret_cast<const uint8_t*>(data.data()),
                     reinterpret_cast<uint8_t*>(expected.data()), data.size(),
                     &key, counter, keystream, &used);
  file = ExtendedFile();
  // The ciphertext is as long as the data, with no padding or tags, so all that follows the
  // metadata block must match.
  EXPECT_EQ(Contents(path).substr(16384), expected);

  ExtendedFile again = Reopen(path);
  ASSERT_TRUE(again.IsValid());
  EXPECT_EQ(ReadAll(again), data);
  // Reads at the position continue the keystream after a seek.
  EXPECT_EQ(again.Seek(base::File::kFromBegin, 17), 17);
  std::string tail(20, '\0');
  EXPECT_EQ(again.ReadAtCurrentPos(Span(tail)), 20u);
  EXPECT_EQ(tail, data.substr(17, 20));
  EXPECT_EQ(again.ReadAtCurrentPos(Span(tail)), 20u);
  EXPECT_EQ(tail, data.substr(37, 20));
  EXPECT_EQ(again.Seek(base::File::kFromEnd, -2000), 0);
  ASSERT_TRUE(again.SetLength(10));
  // 16384 + 10: stream files are cut to the exact byte, not to whole blocks.
  EXPECT_EQ(again.UnderlyingFile().GetLength(), 16394);
}

// Transforms on several threads at once: the one that finds the cached
// counter busy makes its keystream from scratch, and every read is right.
TEST_F(EncryptedFileTest, StreamReadsOnSeveralThreadsAllDecrypt) {
  const base::FilePath path = Path(L"threads");
  std::string data(65536, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The pattern repeats only every 2048 bytes, so a chunk decrypted for a nearby wrong offset
    // would not match by chance.
    data[i] = static_cast<char>((i * 131) >> 3);
  }
  {
    ExtendedFile file = NewFile(path, /*stream=*/true);
    ASSERT_EQ(file.WriteAtCurrentPos(AsBytes(data)), data.size());
  }
  ExtendedFile file = Reopen(path);
  ASSERT_TRUE(file.IsValid());
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number: each thread has its own sequence, the same in every run,
      // though the interleaving still varies.
      std::mt19937 random(t);
      for (int i = 0; i < 300; ++i) {
        // The largest offset is 65435 and the longest chunk 99 bytes, ending at 65534, so each
        // read lies inside the file and must come back whole.
        const size_t offset = random() % (data.size() - 100);
        std::string chunk(1 + random() % 99, '\0');
        // Reads by offset, because the current position would be shared among the threads.
        if (file.Read(static_cast<int64_t>(offset), Span(chunk)) !=
                chunk.size() ||
            chunk != data.substr(offset, chunk.size())) {
          // Counted in an atomic and checked once after the joins, so a bad read doesn't stop its
          // thread.
          ++wrong;
        }
      }
    });
  }
  // The lambdas hold references to file, data and wrong, so all threads must end before the count
  // is read and those locals go away.
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(EncryptedFileTest, TheCounterCarriesAcrossAllSixteenBytes) {
  const base::FilePath path = Path(L"carry");
  ExtendedFile file = NewFile(path, /*stream=*/true);
  encrypted_file::EncryptedFileContext context = ContextOf(file);
  // A context whose counter is one block short of wrapping around.
  context.mutable_metadata()->set_nonce(std::string(16, '\xFF'));
  // Takes the platform file out of its wrapper, so that it can be wrapped again with the edited
  // context in place of its own.
  auto [platform, ignored] = file.TakeFileAndContext();
  extended_file::ExtendedFileContext moved;
  // The type of an encrypted file's context, as the transfer test sees it.
  moved.set_type(2);
  *moved.mutable_encrypted() = context;
  ExtendedFile forged(std::move(platform), moved);
  ASSERT_TRUE(forged.IsValid());
  // 40 bytes use three counter blocks: all 0xFF, then all zeros after the wrap, then 1. A carry
  // that stopped at 4 or 8 bytes would spoil everything from byte 16 on.
  const std::string data(40, 'c');
  ASSERT_EQ(forged.Write(0, AsBytes(data)), 40u);
  forged = ExtendedFile();

  AES_KEY key;
  ASSERT_EQ(
      AES_set_encrypt_key(
          reinterpret_cast<const uint8_t*>(context.key().data()), 256, &key),
      0);
  uint8_t counter[16];
  memset(counter, 0xFF, 16);
  uint8_t keystream[16] = {};
  unsigned int used = 0;
  std::string expected(data.size(), '\0');
  AES_ctr128_encrypt(reinterpret_cast<const uint8_t*>(data.data()),
                     reinterpret_cast<uint8_t*>(expected.data()), data.size(),
                     &key, counter, keystream, &used);
  EXPECT_EQ(Contents(path).substr(16384), expected);
}

TEST_F(EncryptedFileTest, TheOriginChainKeepsWhatFitsWithItsLastEntry) {
  ExtendedFile file = NewFile(Path(L"origin"));
  FileOrigin origin;
  for (int i = 1; i <= 10; ++i) {
    // Each URL is one repeated letter, 'b' to 'k', so the entries that were kept can be told
    // apart.
    origin.url_chain.push_back(std::string(2000, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(file.SetFileOriginInfo(&origin));
  const encrypted_file::EncryptedFileContext context = ContextOf(file);
  const encrypted_file::FileOriginInfo& info = context.metadata().origin_info();
  // Each URL is cut to 1024 bytes. Nine of them would make 9216 bytes before any protobuf framing,
  // over the limit with it, so eight remain.
  ASSERT_EQ(info.url_chain_size(), 8);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(info.url_chain(i), std::string(1024, static_cast<char>('b' + i)));
  }
  // The last place goes to the chain's last URL: 'b' to 'h' are followed by 'k', and 'i' and 'j'
  // are dropped.
  EXPECT_EQ(info.url_chain(7), std::string(1024, 'k'));
  EXPECT_LE(info.ByteSizeLong(), 9216u);

  origin.url_chain = {"https://one"};
  origin.download_url = std::string(1500, 'u');
  origin.final_download_url = "https://final";
  ASSERT_TRUE(file.SetFileOriginInfo(&origin));
  const encrypted_file::EncryptedFileContext second = ContextOf(file);
  const encrypted_file::FileOriginInfo& one = second.metadata().origin_info();
  // The new origin replaces the old one; its single URL is not added to the eight from before.
  ASSERT_EQ(one.url_chain_size(), 1);
  EXPECT_EQ(one.download_url().size(), 1024u);
  EXPECT_EQ(one.final_download_url(), "https://final");
  EXPECT_FALSE(file.SetFileOriginInfo(nullptr));
}

TEST_F(EncryptedFileTest, TextsAreCutAtCharacterBoundariesAndStayReadable) {
  const base::FilePath path = Path(L"texts");
  {
    ExtendedFile file = NewFile(path);
    // 1023 ASCII bytes and a two-byte character across the limit.
    base::test::ScopedLogCapture log;
    ASSERT_TRUE(
        file.SetExtensionMetadata(std::string(1023, 'e') + "\xC3\xA9tail"));
    // A cut at 1024 would keep the first byte of the two-byte character and leave invalid UTF-8,
    // so the text ends at 1023. The number logged is the limit, not the length of the text.
    EXPECT_TRUE(Logged(log, "Extension metadata is too big 1024, truncated"));
    FileOrigin origin;
    origin.download_url = std::string(1023, 'u') + "\xC3\xA9";
    ASSERT_TRUE(file.SetFileOriginInfo(&origin));
    // Not UTF-8: refused, nothing written.
    EXPECT_FALSE(file.SetExtensionMetadata("\xFF\xFE"));
  }
  ExtendedFile again = Reopen(path);
  ASSERT_TRUE(again.IsValid());
  const encrypted_file::EncryptedFileContext context = ContextOf(again);
  const encrypted_file::EncryptedFileMetadata& header = context.metadata();
  // Also shows that the refused bytes did not replace the earlier text.
  EXPECT_EQ(header.extension_metadata(), std::string(1023, 'e'));
  EXPECT_EQ(header.origin_info().download_url(), std::string(1023, 'u'));
  // A plain file keeps no metadata.
  const base::FilePath plain_path = Path(L"plain");
  ASSERT_TRUE(base::WriteFile(plain_path, AsBytes("p")));
  ExtendedFile plain = OpenFile(plain_path, kOpenReadWrite, kPlain, nullptr);
  EXPECT_FALSE(plain.SetExtensionMetadata("x"));
  EXPECT_FALSE(plain.SetFileOriginInfo(nullptr));
}

TEST_F(EncryptedFileTest, ATransferredFileContinuesAtItsPosition) {
  const base::FilePath path = Path(L"transfer");
  ExtendedFile file = NewFile(path);
  ASSERT_EQ(file.WriteAtCurrentPos(AsBytes("first part;")), 11u);
  auto [platform, context] = file.TakeFileAndContext();
  ASSERT_EQ(context.type(), 2);
  ASSERT_TRUE(context.has_encrypted());
  // The position travels in the context, so the receiver can append without seeking.
  EXPECT_EQ(context.encrypted().gcm().position(), 11);
  EXPECT_EQ(context.encrypted().gcm().size(), 11);
  EXPECT_EQ(context.encrypted().key().size(), 32u);
  // What was written before the transfer is on disk.
  EXPECT_EQ(platform.GetLength(), 16384 + 4112);

  // No key manager is passed: the context holds the unwrapped per-file key.
  ExtendedFile received(std::move(platform), context);
  ASSERT_TRUE(received.IsValid());
  // Appends at 11, inside the block already sealed on disk, so that block has to be opened,
  // extended and sealed again.
  ASSERT_EQ(received.WriteAtCurrentPos(AsBytes("second")), 6u);
  received = ExtendedFile();
  ExtendedFile again = Reopen(path);
  EXPECT_EQ(ReadAll(again), "first part;second");

  // A context that claims more than the file holds is refused.
  auto [file2, context2] = again.TakeFileAndContext();
  // Claims 1048576 bytes where the file has one block, good for at most 4096.
  context2.mutable_encrypted()->mutable_gcm()->set_size(1 << 20);
  EXPECT_FALSE(ExtendedFile(std::move(file2), context2).IsValid());
  // Starts again from the context that was accepted above and spoils a single field, as does the
  // next case, so the refusal can be traced to that field.
  auto bad_key = context;
  bad_key.mutable_encrypted()->set_key("short");
  EXPECT_FALSE(
      ExtendedFile(base::File(path, kOpenReadWrite), bad_key).IsValid());
  auto bad_mode = context;
  bad_mode.mutable_encrypted()->mutable_metadata()->set_encryption_mode(5);
  EXPECT_FALSE(
      ExtendedFile(base::File(path, kOpenReadWrite), bad_mode).IsValid());
}

// Damaged metadata blocks, each with a verdict: open or refused, never a
// crash; a block that opens must have kept its authenticated bytes.
TEST_F(EncryptedFileTest, DamagedMetadataBlocksEachGetAVerdict) {
  const base::FilePath path = Path(L"mutate");
  {
    ExtendedFile file = NewFile(path);
    FileOrigin origin;
    origin.url_chain = {"https://a", "https://b"};
    ASSERT_TRUE(file.SetFileOriginInfo(&origin));
    ASSERT_EQ(file.WriteAtCurrentPos(AsBytes("payload")), 7u);
  }
  const std::string original = Contents(path);
  // The fixed seed gives the same 500 damages in each run.
  std::mt19937 random(1218);
  const base::FilePath damaged_path = Path(L"damaged");
  for (int round = 0; round < 500; ++round) {
    std::string damaged = original;
    switch (random() % 3) {
      case 0:
        // The mask is 1 to 255, never 0, so the chosen byte really changes.
        damaged[random() % 16384] ^= static_cast<char>(1 + random() % 255);
        break;
      case 1:
        // The original has 20496 bytes. Cut below 16384 it loses part of the metadata block; cut
        // at or above that it loses data only, and the block must still open.
        damaged.resize(random() % damaged.size());
        break;
      case 2:
        damaged[random() % 12] ^= 1;  // The nonce.
        break;
    }
    const std::optional<OpenedMetadata> opened =
        damaged.size() >= 16384
            ? OpenMetadataBlock(
                  AsBytes(std::string_view(damaged).substr(0, 16384)))
            : std::nullopt;
    if (opened) {
      // A block that opens must be identical to the original, which leaves cuts in the data as the
      // way to get here.
      ASSERT_EQ(damaged.substr(0, 16384), original.substr(0, 16384));
    }
    ASSERT_TRUE(base::WriteFile(damaged_path, AsBytes(damaged)));
    const bool verified = internal::ReadAndVerifyMetadataWithPolicy(
                              damaged_path, keys_.get(), "Mutation", true)
                              .has_value();
    // The header was signed properly before the damage, so whatever still opens must also verify
    // under the strict policy.
    ASSERT_EQ(verified, opened.has_value());
    ExtendedFile file =
        OpenFile(damaged_path, kOpenReadWrite, kEncryptedOrPlain, keys_.get());
    // Damage makes it plain (unrecognised) or leaves it whole.
    ASSERT_TRUE(file.IsValid());
    ASSERT_EQ(file.GetKind(),
              opened ? ExtendedFileKind::kEncrypted : ExtendedFileKind::kPlain);
  }
}

// Damaged headers inside a properly sealed block, each with a verdict: the
// size, version and header checks refuse or pass them, and verification
// passes only what the HMAC still covers unchanged.
TEST_F(EncryptedFileTest, DamagedHeadersInsideASealedBlockEachGetAVerdict) {
  const base::FilePath path = Path(L"header");
  {
    ExtendedFile file = NewFile(path);
    FileOrigin origin;
    origin.download_url = "https://example.test/file";
    origin.url_chain = {"https://a", "https://b", "https://c"};
    ASSERT_TRUE(file.SetFileOriginInfo(&origin));
    ASSERT_TRUE(file.SetExtensionMetadata("extension text"));
    ASSERT_EQ(file.WriteAtCurrentPos(AsBytes("data")), 4u);
  }
  const std::string original = Contents(path);
  const std::optional<std::string> plain = OpenBlockPlaintext(original);
  ASSERT_TRUE(plain);
  // The two low bytes are enough, as S is at most 16356 and fits in 16 bits.
  const size_t size = (uint8_t((*plain)[2]) << 8) | uint8_t((*plain)[3]);
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  ASSERT_TRUE(aead.Init(internal::MetadataKey()));
  const std::string nonce(12, '\x07');
  std::mt19937 random(77);
  const base::FilePath damaged_path = Path(L"damaged-header");
  base::test::ScopedLogCapture log;  // Keeps the refusals off the output.
  int opened_count = 0;
  for (int round = 0; round < 300; ++round) {
    std::string damaged = *plain;
    // The last 16 offsets fall in the zero padding behind the HMAC. With S = 300, 0 to 299 hit the
    // size, version, header or HMAC, and 300 to 315 the padding.
    const size_t at = random() % (size + 16);  // Mostly inside S.
    damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
    std::string sealed;
    // Sealing again after the damage makes the block authenticate, so the outcome depends on the
    // inner checks and the HMAC, unlike in the test before.
    ASSERT_TRUE(aead.Seal(damaged, nonce, "", &sealed));
    const std::string block = nonce + sealed;
    const std::optional<OpenedMetadata> opened =
        OpenMetadataBlock(AsBytes(block));
    opened_count += opened.has_value();
    ASSERT_TRUE(
        base::WriteFile(damaged_path, AsBytes(block + original.substr(16384))));
    const bool verified = internal::ReadAndVerifyMetadataWithPolicy(
                              damaged_path, keys_.get(), "Header", true)
                              .has_value();
    // Only damage past the signed bytes and the HMAC leaves it verified.
    ASSERT_EQ(verified, at >= size) << at;
    ExtendedFile file =
        OpenFile(damaged_path, kOpenReadWrite, kEncryptedOrPlain, keys_.get());
    // An unverified file may come back invalid or plain, but must not be taken as encrypted.
    if (verified) {
      ASSERT_TRUE(file.IsValid());
      ASSERT_EQ(file.GetKind(), ExtendedFileKind::kEncrypted);
    } else if (file.IsValid()) {
      // Not recognised as encrypted: taken as plain.
      ASSERT_EQ(file.GetKind(), ExtendedFileKind::kPlain);
    }
  }
  // Guards against a test that proves nothing: some of the blocks must get through
  // OpenMetadataBlock, or the verification behind it would not have been reached.
  EXPECT_GT(opened_count, 0);
}

}  // namespace
}  // namespace ferrow
