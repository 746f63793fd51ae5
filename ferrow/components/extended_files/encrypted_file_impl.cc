/*
 * Stores a file's content encrypted behind a sealed metadata block at offset 0, and hides that
 * block and the encryption from callers working with logical offsets. EncryptedFileImpl owns the
 * base file, the per-file key, the base nonce and the header; it forwards reads, writes, seeks and
 * length calls to a BlockCipherState, which works back through the same object's file, key and
 * nonce. The header selects the mode: sealed blocks behind a one-block cache, or a keystream
 * applied directly to the bytes. An object made by CreateNew or OpenExisting is usable only after
 * InitializeNew or InitializeExisting succeeds, while FromContext returns one ready for use. In
 * block mode, written data and the new length reach the disk only on a flush or when another block
 * is loaded.
 */
#include "ferrow/components/extended_files/encrypted_file_impl.h"

#include <openssl/aes.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_string_conversions.h"
#include "base/synchronization/lock.h"
#include "crypto/aead.h"
#include "crypto/hmac.h"
#include "crypto/random.h"
#include "ferrow/common/feature_flags/feature_flag_definitions.h"
#include "ferrow/common/feature_flags/feature_flags.h"
#include "ferrow/components/secure_keys/key_encryption_manager.h"

namespace ferrow {
namespace {

constexpr size_t kMetadataNonceLength = 12;
constexpr size_t kHmacLength = 32;
constexpr size_t kPerFileKeyLength = 32;
// The mode numbers are stored in the header's encryption_mode, so changing them would make
// existing files open in the wrong mode or not at all.
constexpr int32_t kBlockMode = 0;
constexpr int32_t kStreamMode = 1;
// Logical offset 0 of the data lies here in both modes, directly after the metadata block.
constexpr int64_t kDataStart = kMetadataBlockSize;

// Expects a hexadecimal digit and checks nothing. Digits sort before letters in ASCII, and setting
// bit 0x20 folds upper case to lower: 'F' becomes 'f', which gives 5 + 10 = 15.
constexpr uint8_t HexDigit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

// The build checks the setting's form (64 hexadecimal digits).
consteval std::array<uint8_t, 32> ParseKey(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    // The first digit of each pair is the high half of the byte, so "a3" gives 0xA3.
    key[i] = static_cast<uint8_t>((HexDigit(hex[2 * i]) << 4) |
                                  HexDigit(hex[2 * i + 1]));
  }
  return key;
}

// One key seals the metadata block of every file. It has to be known beforehand, because the
// wrapped per-file key is itself inside that block.
constexpr std::array<uint8_t, 32> kMetadataKey =
    ParseKey(FERROW_METADATA_KEY_HEX);

// Shifts fix the byte order whatever the host uses: 0x01020304 is stored as 01 02 03 04.
void WriteBigEndian32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t ReadBigEndian32(const uint8_t* in) {
  // The bytes are widened to unsigned before the shift; a plain uint8_t would be promoted to int,
  // and a high first byte would be shifted into the sign bit.
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) |
         (uint32_t{in[2]} << 8) | in[3];
}

// Number of blocks needed for a length, a partly filled last block included: 0 gives 0, 1 and 4096
// give 1, 4097 gives 2.
int64_t CeilBlocks(int64_t length) {
  return (length + static_cast<int64_t>(kPlainBlockSize) - 1) /
         static_cast<int64_t>(kPlainBlockSize);
}

int64_t SealedBlockOffset(int64_t index) {
  return kDataStart + static_cast<int64_t>(kSealedBlockSize) * index;
}

// At most `limit` bytes, never ending inside a UTF-8 sequence: a cut
// sequence would make the header unparsable, and the file with it.
std::string CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) {
    return std::string(text);
  }
  // The size exceeds the limit here, so text[end] is readable. If the byte at the cut is a
  // continuation byte, the cut moves back to the sequence's first byte: "abc" followed by C3 A9
  // with a limit of 4 steps from A9 to C3 and returns "abc".
  size_t end = limit;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

// The mode of the block: AES-256-GCM-SIV over 4096-byte blocks, one block
// kept in memory.
class GcmSivBlockCipherState : public BlockCipherState {
 public:
  GcmSivBlockCipherState() : aead_(crypto::AeadAlgorithm::kAes256GcmSiv) {}

  // The file's key and nonce must be set before this call. The logical length comes from the
  // header, because the physical size only tells how many whole sealed blocks there are.
  bool Initialize(EncryptedFileImpl* file) override {
    file_ = file;
    if (!aead_.Init(file->key()) || file->nonce().size() != NonceLength()) {
      return false;
    }
    length_ = file->header() ? file->header()->file_size() : 0;
    if (length_ < 0) {
      return false;
    }
    position_ = 0;
    return true;
  }

  bool InitializeFromContext(
      EncryptedFileImpl* file,
      const encrypted_file::EncryptedFileContext& context) override {
    if (!context.has_gcm() || !Initialize(file)) {
      return false;
    }
    // The sender's position and length replace the values Initialize has just set from the header.
    const int64_t position = context.gcm().position();
    const int64_t length = context.gcm().size();
    // The sender flushed before it sent: every block below the length is
    // on disk. A peer's context that says otherwise is refused.
    const int64_t physical = file->file().GetLength();
    // With two sealed blocks on disk, a length of 8192 needs two and is accepted, while 8193 needs
    // three and is refused.
    if (position < 0 || length < 0 || physical < 0 ||
        CeilBlocks(length) >
            (physical - kDataStart) / static_cast<int64_t>(kSealedBlockSize)) {
      return false;
    }
    position_ = position;
    length_ = length;
    return true;
  }

  // Only the position and length travel, not the cached block, so changes still in memory must be
  // flushed before the context is used elsewhere.
  void FillContext(encrypted_file::EncryptedFileContext* context) override {
    context->mutable_gcm()->set_position(position_);
    context->mutable_gcm()->set_size(length_);
  }

  int32_t Mode() const override { return kBlockMode; }
  size_t KeyLength() const override { return kPerFileKeyLength; }
  size_t NonceLength() const override { return 12; }

  // The cached block is written before the header, so a larger size is recorded only after the
  // data it covers. The header is resealed only if the length differs from the recorded one.
  bool Flush() override {
    if (!FlushBlock()) {
      return false;
    }
    encrypted_file::EncryptedFileMetadata* header = file_->header();
    if (header && header->file_size() != length_) {
      header->set_file_size(length_);
      return file_->WriteMetadataBlock();
    }
    return true;
  }

  int64_t GetLength() override { return length_; }

  // Growing appends sealed zero blocks, and shrinking cuts the file at a block boundary. Going
  // from 10000 to 5000 bytes takes the count from 3 to 2, so the file is cut where block 2 began.
  // If the count stays the same, only the recorded length changes.
  bool SetLength(int64_t length) override {
    if (length < 0) {
      return false;
    }
    const int64_t old_blocks = CeilBlocks(length_);
    const int64_t new_blocks = CeilBlocks(length);
    if (new_blocks > old_blocks) {
      for (int64_t index = old_blocks; index < new_blocks; ++index) {
        // Each call first writes out the zero block made by the previous one; the last stays
        // cached until the flush at the end.
        if (!LoadBlock(index, /*fresh=*/true)) {
          return false;
        }
      }
    } else if (new_blocks < old_blocks) {
      // A cached block beyond the cut must be dropped, or its later flush would write past the new
      // end and lengthen the file again.
      if (cached_index_ >= new_blocks) {
        ForgetBlock();
      }
      if (!file_->file().SetLength(SealedBlockOffset(new_blocks))) {
        return false;
      }
    }
    length_ = length;
    // This goes through the owning file, which calls this class's Flush for the block and header
    // and then flushes the base file.
    return file_->Flush();
  }

  // Moves only the logical position and never touches the base file. A negative offset from the
  // beginning fails and leaves the position alone, whereas relative seeks are clamped at 0: with a
  // length of 100, -150 from the end gives 0. Positions past the end are allowed.
  int64_t Seek(base::File::Whence whence, int64_t offset) override {
    int64_t base = 0;
    switch (whence) {
      case base::File::kFromBegin:
        if (offset < 0) {
          return -1;
        }
        position_ = offset;
        return position_;
      case base::File::kFromCurrent:
        base = position_;
        break;
      case base::File::kFromEnd:
        base = length_;
        break;
      default:
        return position_;
    }
    int64_t target = 0;
    // A sum that does not fit in 64 bits saturates instead of wrapping to the other end of the
    // range.
    if (__builtin_add_overflow(base, offset, &target)) {
      target = offset < 0 ? 0 : std::numeric_limits<int64_t>::max();
    }
    position_ = std::max<int64_t>(target, 0);
    return position_;
  }

  // Copies block by block and stops at the logical length. With 5000 bytes stored, asking for 2000
  // at offset 4000 takes 96 bytes from block 0 and 904 from block 1, returns 1000 and leaves the
  // position at 5000. A read at or past the end returns 0 and does not move the position.
  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data) override {
    if (offset < 0) {
      return std::nullopt;
    }
    if (data.empty() || offset >= length_) {
      return 0;
    }
    size_t copied = 0;
    while (copied < data.size()) {
      const int64_t at = offset + static_cast<int64_t>(copied);
      if (at >= length_) {
        break;
      }
      const int64_t index = at / static_cast<int64_t>(kPlainBlockSize);
      // A failure here discards the count of bytes already copied: the caller gets no value,
      // though the start of its buffer may have been overwritten.
      if (!LoadBlock(index, /*fresh=*/false)) {
        return std::nullopt;
      }
      const size_t in_block = static_cast<size_t>(at % kPlainBlockSize);
      // The smallest of three limits applies: the room left in the buffer, the rest of this block,
      // and the data left before the logical end. The last one keeps the zero padding of the final
      // block from being returned.
      const size_t count =
          std::min<size_t>({data.size() - copied, kPlainBlockSize - in_block,
                            static_cast<size_t>(length_ - at)});
      memcpy(data.data() + copied, block_.data() + in_block, count);
      copied += count;
    }
    position_ = offset + static_cast<int64_t>(copied);
    return copied;
  }

  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data) override {
    return Read(position_, data);
  }

  // Bytes go into the cached block, and a block is sealed only when another one replaces it or on
  // a flush. The position and length move only after every block has been handled.
  std::optional<size_t> Write(int64_t offset,
                              std::span<const uint8_t> data) override {
    if (data.empty()) {
      return 0;
    }
    int64_t end = 0;
    if (offset < 0 || __builtin_add_overflow(
                          offset, static_cast<int64_t>(data.size()), &end)) {
      return std::nullopt;
    }
    // Taken before anything changes, because it decides which blocks must be decrypted. With 5000
    // bytes stored and a write at 20000, there are 2 existing blocks and the write starts in block
    // 4, so blocks 2 and 3 are filled with zeros first.
    const int64_t existing_blocks = CeilBlocks(length_);
    const int64_t first = offset / static_cast<int64_t>(kPlainBlockSize);
    // The gap below a write past the end is made of zero blocks, written
    // without reading anything.
    for (int64_t index = existing_blocks; index < first; ++index) {
      if (!LoadBlock(index, /*fresh=*/true)) {
        return std::nullopt;
      }
    }
    // Using end - 1 keeps a write that ends exactly on a boundary from touching the next block: an
    // end of 4096 gives block 0.
    const int64_t last = (end - 1) / static_cast<int64_t>(kPlainBlockSize);
    size_t written = 0;
    for (int64_t index = first; index <= last; ++index) {
      const int64_t block_start = index * static_cast<int64_t>(kPlainBlockSize);
      // Only the first block can start at a nonzero offset and only the last can end early. Ten
      // bytes at 4090 fill 4090 to 4095 of block 0 and 0 to 3 of block 1.
      const size_t from =
          index == first ? static_cast<size_t>(offset - block_start) : 0;
      const size_t to = static_cast<size_t>(
          std::min<int64_t>(kPlainBlockSize, end - block_start));
      const bool whole = from == 0 && to == kPlainBlockSize;
      // A block that is new or entirely overwritten needs no old content. Any other must be
      // decrypted first, or the bytes around the written range would be lost when the block is
      // sealed again.
      if (!LoadBlock(index, index >= existing_blocks || whole)) {
        return std::nullopt;
      }
      memcpy(block_.data() + from, data.data() + written, to - from);
      written += to - from;
      // Needed here because a block that was read from disk or was already cached may be marked as
      // unchanged.
      dirty_ = true;
    }
    position_ = end;
    length_ = std::max(length_, end);
    return data.size();
  }

  std::optional<size_t> WriteAtCurrentPos(
      std::span<const uint8_t> data) override {
    return Write(position_, data);
  }

 private:
  // XORs the block index, low byte first, into the first 8 bytes of the base nonce, so index 258
  // changes byte 0 by 2 and byte 1 by 1. Blocks of a file thus get different nonces, and a sealed
  // block copied to another index fails to open.
  std::vector<uint8_t> BlockNonce(int64_t index) const {
    std::vector<uint8_t> nonce = file_->nonce();
    const uint64_t counter = static_cast<uint64_t>(index);
    for (int i = 0; i < 8; ++i) {
      nonce[i] ^= static_cast<uint8_t>(counter >> (8 * i));
    }
    return nonce;
  }

  // Drops the cached block together with any unwritten changes. No block has index -1, so the next
  // LoadBlock has to fill the cache again.
  void ForgetBlock() {
    cached_index_ = -1;
    dirty_ = false;
  }

  // Seals the cached block if it has changes. All 4096 bytes are sealed even when the logical end
  // lies inside the block, which keeps sealed blocks at fixed offsets.
  bool FlushBlock() {
    if (cached_index_ < 0 || !dirty_) {
      return true;
    }
    if (file_->nonce().size() != 12) {
      return false;
    }
    const std::optional<std::vector<uint8_t>> sealed =
        aead_.Seal(block_, BlockNonce(cached_index_), {});
    if (!sealed || sealed->size() != kSealedBlockSize ||
        file_->file().Write(SealedBlockOffset(cached_index_), *sealed) !=
            kSealedBlockSize) {
      // The block stays marked as changed, so a later flush tries it again.
      return false;
    }
    dirty_ = false;
    return true;
  }

  // Makes the given block the cached one, writing out the previous one first. If that write fails,
  // the old block stays cached with its changes. A block that is already cached is kept as it is,
  // whatever `fresh` says.
  bool LoadBlock(int64_t index, bool fresh) {
    if (index == cached_index_) {
      return true;
    }
    if (!FlushBlock()) {
      return false;
    }
    cached_index_ = index;
    if (fresh || index >= CeilBlocks(length_)) {
      block_.fill(0);
      // A zeroed block counts as changed so that it reaches the disk even if nothing is copied
      // into it; otherwise a gap would have no sealed block to read back.
      dirty_ = true;
      return true;
    }
    dirty_ = false;
    std::array<uint8_t, kSealedBlockSize> sealed;
    if (file_->file().Read(SealedBlockOffset(index), sealed) !=
        kSealedBlockSize) {
      // The index was set before the read, so it must be cleared, or the next call would take the
      // previous block's bytes for this block.
      ForgetBlock();
      FERROW_LOG(ERROR) << "Failed to read from file "
                        << base::File::GetLastFileError();
      return false;
    }
    const std::optional<std::vector<uint8_t>> plain =
        aead_.Open(sealed, BlockNonce(index), {});
    if (!plain || plain->size() != kPlainBlockSize) {
      ForgetBlock();
      FERROW_LOG(ERROR) << "Failed to decrypt block " << index;
      return false;
    }
    std::copy(plain->begin(), plain->end(), block_.begin());
    return true;
  }

  EncryptedFileImpl* file_ = nullptr;
  crypto::Aead aead_;
  int64_t cached_index_ = -1;
  // True while block_ holds content that has not been sealed to disk.
  bool dirty_ = false;
  std::array<uint8_t, kPlainBlockSize> block_{};
  int64_t position_ = 0;
  // Can differ from the header's file_size until Flush writes the header.
  int64_t length_ = 0;
};

// The stream mode: AES-256-CTR over the whole data, the counter running over
// all 16 bytes of the counter block.
class CtrBlockCipherState : public BlockCipherState {
 public:
  // Only the encryption key schedule is needed, because counter mode runs the cipher forwards both
  // to encrypt and to decrypt.
  bool Initialize(EncryptedFileImpl* file) override {
    file_ = file;
    if (file->key().size() != KeyLength() ||
        file->nonce().size() != NonceLength()) {
      return false;
    }
    return AES_set_encrypt_key(file->key().data(), 256, &key_) == 0;
  }

  bool InitializeFromContext(
      EncryptedFileImpl* file,
      const encrypted_file::EncryptedFileContext&) override {
    return Initialize(file);
  }

  // Nothing to add: the position is the base file's own, and the length follows from its physical
  // size.
  void FillContext(encrypted_file::EncryptedFileContext*) override {}
  int32_t Mode() const override { return kStreamMode; }
  size_t KeyLength() const override { return kPerFileKeyLength; }
  size_t NonceLength() const override { return 16; }
  // Writes go straight to the base file, so no data is held back here.
  bool Flush() override { return true; }

  int64_t GetLength() override {
    const int64_t physical = file_->file().GetLength();
    // A file too short to hold the metadata block has no valid length, and a failed length query
    // ends up here too.
    return physical < kDataStart ? -1 : physical - kDataStart;
  }

  bool SetLength(int64_t length) override {
    return length >= 0 &&
           length <= std::numeric_limits<int64_t>::max() - kDataStart &&
           file_->file().SetLength(length + kDataStart);
  }

  // The base file's own position serves as the position, shifted by kDataStart. Unlike the block
  // mode, a negative offset from the beginning goes to the start of the data instead of failing.
  int64_t Seek(base::File::Whence whence, int64_t offset) override {
    base::File& file = file_->file();
    int64_t physical = -1;
    switch (whence) {
      case base::File::kFromBegin:
        physical = file.Seek(
            base::File::kFromBegin,
            offset < 0
                ? kDataStart
                : (offset > std::numeric_limits<int64_t>::max() - kDataStart
                       ? std::numeric_limits<int64_t>::max()
                       : offset + kDataStart));
        break;
      case base::File::kFromCurrent:
      case base::File::kFromEnd:
        physical = file.Seek(whence, offset);
        break;
      default:
        physical = file.Seek(base::File::kFromBegin, kDataStart);
        break;
    }
    if (physical >= kDataStart) {
      return physical - kDataStart;
    }
    // Inside the metadata block, or a failed seek: back to the data's start.
    return file.Seek(base::File::kFromBegin, kDataStart) < 0 ? -1 : 0;
  }

  std::optional<size_t> Read(int64_t offset, std::span<uint8_t> data) override {
    if (offset < 0 ||
        offset > std::numeric_limits<int64_t>::max() - kDataStart) {
      return std::nullopt;
    }
    std::optional<size_t> read = file_->file().Read(offset + kDataStart, data);
    // Decrypts in place, and only the bytes actually read; the rest of the buffer stays as the
    // caller left it.
    if (read) {
      Transform(offset, data.first(*read));
    }
    return read;
  }

  std::optional<size_t> ReadAtCurrentPos(std::span<uint8_t> data) override {
    // The logical position has to be taken before the read moves it, since the keystream depends
    // on it. The call also moves a position inside the metadata block to the start of the data.
    const int64_t position = Seek(base::File::kFromCurrent, 0);
    if (position < 0) {
      return std::nullopt;
    }
    std::optional<size_t> read = file_->file().ReadAtCurrentPos(data);
    if (read) {
      Transform(position, data.first(*read));
    }
    return read;
  }

  std::optional<size_t> Write(int64_t offset,
                              std::span<const uint8_t> data) override {
    if (data.empty()) {
      return 0;
    }
    if (offset < 0 ||
        offset > std::numeric_limits<int64_t>::max() - kDataStart) {
      return std::nullopt;
    }
    // The caller's data is read-only, so it is encrypted in a copy.
    std::vector<uint8_t> copy(data.begin(), data.end());
    Transform(offset, copy);
    return file_->file().Write(offset + kDataStart, copy);
  }

  std::optional<size_t> WriteAtCurrentPos(
      std::span<const uint8_t> data) override {
    if (data.empty()) {
      return 0;
    }
    // Besides giving the keystream offset, this keeps a write from landing on the metadata block.
    const int64_t position = Seek(base::File::kFromCurrent, 0);
    if (position < 0) {
      return std::nullopt;
    }
    std::vector<uint8_t> copy(data.begin(), data.end());
    Transform(position, copy);
    return file_->file().WriteAtCurrentPos(copy);
  }

 private:
  // The keystream block made from `counter`, and how many of its bytes are consumed. A `used` of
  // 16 means that the next byte needs a new block.
  struct CounterState {
    std::array<uint8_t, 16> counter;
    std::array<uint8_t, 16> keystream;
    size_t used = 0;
  };

  void Encrypt(CounterState& state) const {
    AES_encrypt(state.counter.data(), state.keystream.data(), &key_);
  }

  // The counter block of logical offset `offset`: the base nonce plus
  // offset / 16, as 128-bit big-endian numbers.
  CounterState StateAt(int64_t offset) const {
    CounterState state;
    std::copy(file_->nonce().begin(), file_->nonce().end(),
              state.counter.begin());
    // Adds the block number from the last byte upwards. For offset 40 it is 2, with 8 bytes of
    // that block already used; if the last nonce byte is FF, the sum is 0x101, so 01 is stored and
    // 1 carries into byte 14. A carry out of byte 0 is dropped.
    uint64_t add = static_cast<uint64_t>(offset) / 16;
    for (int i = 15; i >= 0 && add; --i) {
      const uint64_t sum = state.counter[i] + (add & 0xFF);
      state.counter[i] = static_cast<uint8_t>(sum);
      add = (add >> 8) + (sum >> 8);
    }
    Encrypt(state);
    state.used = static_cast<size_t>(offset % 16);
    return state;
  }

  // Encryption and decryption are the same XOR. The counter advances only when another byte is
  // needed: 20 bytes from a state with 8 used take the remaining 8, then 12 from the next block.
  void Run(CounterState& state, std::span<uint8_t> data) const {
    for (uint8_t& byte : data) {
      if (state.used == 16) {
        for (int i = 15; i >= 0; --i) {
          // A byte that wraps to 0 carries into the one before it; the first that does not wrap
          // ends the increment.
          if (++state.counter[i] != 0) {
            break;
          }
        }
        Encrypt(state);
        state.used = 0;
      }
      byte ^= state.keystream[state.used++];
    }
  }

  // Sequential access continues the cached counter state; when another
  // thread holds it, the keystream is made from scratch instead of waiting.
  void Transform(int64_t offset, std::span<uint8_t> data) {
    if (data.empty()) {
      return;
    }
    if (!lock_.Try()) {
      CounterState scratch = StateAt(offset);
      Run(scratch, data);
      return;
    }
    // The cached state fits only the offset where the last call ended. After 100 bytes at offset 0
    // it stands at 100, four bytes into its seventh block, so a call at 100 continues and any
    // other offset starts anew.
    if (!cached_set_ || cached_offset_ != offset) {
      cached_ = StateAt(offset);
    }
    Run(cached_, data);
    cached_offset_ = offset + static_cast<int64_t>(data.size());
    cached_set_ = true;
    lock_.Release();
  }

  EncryptedFileImpl* file_ = nullptr;
  // Written only by Initialize, so the path that does not get the lock can read it without
  // waiting.
  AES_KEY key_;
  base::Lock lock_;
  // This state and the two fields below are touched only while lock_ is held.
  CounterState cached_;
  int64_t cached_offset_ = 0;
  bool cached_set_ = false;
};

}  // namespace

// A header without a mode counts as block mode. An unknown mode gives null, which callers must
// treat as a file they cannot open.
std::unique_ptr<BlockCipherState> MakeBlockCipherState(
    const encrypted_file::EncryptedFileMetadata& header) {
  const int32_t mode =
      header.has_encryption_mode() ? header.encryption_mode() : kBlockMode;
  if (mode == kBlockMode) {
    return std::make_unique<GcmSivBlockCipherState>();
  }
  if (mode == kStreamMode) {
    return std::make_unique<CtrBlockCipherState>();
  }
  return nullptr;
}

EncryptedFileImpl::EncryptedFileImpl(base::File file)
    : ExtendedFileImpl(std::move(file)) {}

// static
std::unique_ptr<EncryptedFileImpl> EncryptedFileImpl::CreateNew(
    base::File file,
    bool stream_cipher) {
  std::unique_ptr<EncryptedFileImpl> impl(
      new EncryptedFileImpl(std::move(file)));
  // Only the mode is fixed here. The key, nonce and header are made by InitializeNew, which needs
  // this state for their lengths.
  if (stream_cipher) {
    impl->state_ = std::make_unique<CtrBlockCipherState>();
  } else {
    impl->state_ = std::make_unique<GcmSivBlockCipherState>();
  }
  return impl;
}

// static
std::unique_ptr<EncryptedFileImpl> EncryptedFileImpl::OpenExisting(
    base::File file) {
  // No state is set, so IsValid stays false until InitializeExisting has read the mode from the
  // header.
  return std::unique_ptr<EncryptedFileImpl>(
      new EncryptedFileImpl(std::move(file)));
}

// static
std::unique_ptr<EncryptedFileImpl> EncryptedFileImpl::FromContext(
    base::File file,
    const encrypted_file::EncryptedFileContext& context) {
  std::unique_ptr<EncryptedFileImpl> impl(
      new EncryptedFileImpl(std::move(file)));
  // A context without metadata gets an empty header. That selects block mode with an empty nonce,
  // which the length check below refuses.
  impl->header_ = std::make_unique<encrypted_file::EncryptedFileMetadata>(
      context.has_metadata() ? context.metadata()
                             : encrypted_file::EncryptedFileMetadata());
  impl->state_ = MakeBlockCipherState(*impl->header_);
  impl->key_.assign(context.key().begin(), context.key().end());
  impl->nonce_.assign(impl->header_->nonce().begin(),
                      impl->header_->nonce().end());
  // The key and nonce are assigned before this point because the state reads them through the
  // object. Their lengths are checked against the mode the header names.
  if (!impl->state_ || impl->key_.size() != impl->state_->KeyLength() ||
      impl->nonce_.size() != impl->state_->NonceLength() ||
      !impl->state_->InitializeFromContext(impl.get(), context)) {
    impl->state_.reset();
    impl->error_ = base::File::FILE_ERROR_FAILED;
    impl->file_.Close();
  }
  return impl;
}

EncryptedFileImpl::~EncryptedFileImpl() {
  // The flush has to run in the destructor body: it may call WriteMetadataBlock on this object,
  // which needs the header, key and open file.
  if (file_.IsValid() && state_) {
    state_->Flush();
  }
  file_.Close();
}

bool EncryptedFileImpl::IsValid() const {
  return file_.IsValid() && state_;
}

// The callback runs on failure as well as on success, so callers must check IsValid afterwards. It
// runs last, when the object is already in its final failed state.
void EncryptedFileImpl::Fail(base::OnceClosure done) {
  file_.Close();
  state_.reset();
  error_ = base::File::FILE_ERROR_FAILED;
  std::move(done).Run();
}

// Creates a random key and nonce, wraps the key for storage and writes the first metadata block.
// CreateNew must have chosen the mode.
void EncryptedFileImpl::InitializeNew(const KeyEncryptionManager* keys,
                                      base::OnceClosure done) {
  if (!keys || !state_) {
    return Fail(std::move(done));
  }
  key_.resize(state_->KeyLength());
  crypto::RandBytes(key_);
  nonce_.resize(state_->NonceLength());
  crypto::RandBytes(nonce_);
  // Wrapping comes before any write, so a failure here leaves the file's old content in place.
  std::optional<secure_keys::EncryptedKeys> wrapped = keys->Encrypt(key_);
  if (!wrapped) {
    return Fail(std::move(done));
  }
  header_ = std::make_unique<encrypted_file::EncryptedFileMetadata>();
  header_->set_file_size(0);
  header_->set_nonce(std::string(nonce_.begin(), nonce_.end()));
  *header_->mutable_encrypted_keys() = std::move(*wrapped);
  header_->set_encryption_mode(state_->Mode());
  // InitializeExisting compares this id with the ids of the manager that opens the file.
  header_->set_user_id(keys->user_id());
  // A new file over an old one keeps none of the old bytes: the stream
  // mode would read them back as data.
  if (!WriteMetadataBlock() ||
      !file_.SetLength(static_cast<int64_t>(kMetadataBlockSize)) ||
      !state_->Initialize(this)) {
    return Fail(std::move(done));
  }
  std::move(done).Run();
}

// Opens the metadata block, unwraps the per-file key and checks the header before storing any of
// it in the object. The state is built early because the mode determines which key and nonce
// lengths are valid.
void EncryptedFileImpl::InitializeExisting(const KeyEncryptionManager* keys,
                                           base::OnceClosure done) {
  if (!keys) {
    return Fail(std::move(done));
  }
  std::vector<uint8_t> block(kMetadataBlockSize);
  if (file_.Read(0, block) != kMetadataBlockSize) {
    return Fail(std::move(done));
  }
  std::optional<OpenedMetadata> opened = OpenMetadataBlock(block);
  if (!opened) {
    return Fail(std::move(done));
  }
  state_ = MakeBlockCipherState(opened->header);
  if (!state_) {
    return Fail(std::move(done));
  }
  std::optional<std::vector<uint8_t>> key =
      keys->Decrypt(opened->header.encrypted_keys());
  if (!key || key->size() != state_->KeyLength()) {
    return Fail(std::move(done));
  }
  // The outer seal uses a key shared by all files, so this check is what ties the header to its
  // own per-file key. It can only come after that key is unwrapped.
  if (!crypto::HmacVerify(crypto::DigestKind::kSha256, *key,
                          opened->signed_bytes, opened->hmac)) {
    FERROW_LOG(ERROR) << "Failed to verify file metadata";
    return Fail(std::move(done));
  }
  const std::string& nonce = opened->header.nonce();
  if (nonce.size() != state_->NonceLength()) {
    return Fail(std::move(done));
  }
  // A header without a user id passes; otherwise the id must match one of the manager's two.
  if (opened->header.has_user_id() &&
      opened->header.user_id() != keys->user_id() &&
      opened->header.user_id() != keys->second_user_id()) {
    return Fail(std::move(done));
  }
  key_ = std::move(*key);
  // `nonce` refers into opened->header, so it must be copied before the header is moved out below.
  nonce_.assign(nonce.begin(), nonce.end());
  header_ = std::make_unique<encrypted_file::EncryptedFileMetadata>(
      std::move(opened->header));
  if (!state_->Initialize(this)) {
    return Fail(std::move(done));
  }
  std::move(done).Run();
}

ExtendedFileKind EncryptedFileImpl::GetKind() const {
  return ExtendedFileKind::kEncrypted;
}

// Pending changes are flushed while the file is still open. A second call finds the file invalid
// and skips the flush.
void EncryptedFileImpl::Close() {
  if (IsValid()) {
    state_->Flush();
  }
  file_.Close();
}

int64_t EncryptedFileImpl::Seek(base::File::Whence whence, int64_t offset) {
  // The state is null before initialization and after a failure, so this and the forwarding
  // methods below return their failure value then.
  return state_ ? state_->Seek(whence, offset) : -1;
}

std::optional<size_t> EncryptedFileImpl::Read(int64_t offset,
                                              std::span<uint8_t> data) {
  return state_ ? state_->Read(offset, data) : std::nullopt;
}

std::optional<size_t> EncryptedFileImpl::ReadAtCurrentPos(
    std::span<uint8_t> data) {
  return state_ ? state_->ReadAtCurrentPos(data) : std::nullopt;
}

std::optional<size_t> EncryptedFileImpl::Write(int64_t offset,
                                               std::span<const uint8_t> data) {
  return state_ ? state_->Write(offset, data) : std::nullopt;
}

std::optional<size_t> EncryptedFileImpl::WriteAtCurrentPos(
    std::span<const uint8_t> data) {
  return state_ ? state_->WriteAtCurrentPos(data) : std::nullopt;
}

int64_t EncryptedFileImpl::GetLength() {
  return state_ ? state_->GetLength() : -1;
}

bool EncryptedFileImpl::SetLength(int64_t length) {
  return state_ && state_->SetLength(length);
}

bool EncryptedFileImpl::SetFileOriginInfo(const FileOrigin* origin) {
  if (!header_ || !origin) {
    return false;
  }
  // Text that is not UTF-8 would make the header unparsable.
  if (!base::IsStringUtf8AllowingNoncharacters(origin->download_url) ||
      !base::IsStringUtf8AllowingNoncharacters(origin->final_download_url) ||
      !std::all_of(origin->url_chain.begin(), origin->url_chain.end(),
                   [](const std::string& url) {
                     return base::IsStringUtf8AllowingNoncharacters(url);
                   })) {
    return false;
  }
  // Everything was checked above, so refused input leaves the header unchanged.
  encrypted_file::FileOriginInfo* info = header_->mutable_origin_info();
  info->set_download_url(CutUtf8(origin->download_url, kMaxUrlLength));
  info->set_final_download_url(
      CutUtf8(origin->final_download_url, kMaxUrlLength));
  info->clear_url_chain();
  const std::vector<std::string>& chain = origin->url_chain;
  // The first and last entries are kept, and middle ones are added in order while they fit. For a,
  // b, c, d with room for b but not c, the result is a, b, d. A single entry is stored once.
  if (!chain.empty()) {
    info->add_url_chain(CutUtf8(chain.front(), kMaxUrlLength));
    if (chain.size() > 1) {
      const std::string last = CutUtf8(chain.back(), kMaxUrlLength);
      // Middle entries are taken while the whole, last entry included,
      // stays within the limit.
      for (size_t i = 1; i + 1 < chain.size(); ++i) {
        info->add_url_chain(CutUtf8(chain[i], kMaxUrlLength));
        // The last entry is appended only to measure the total, then removed. If the total was too
        // large, the second removal takes out the middle entry as well.
        info->add_url_chain(last);
        const bool fits = info->ByteSizeLong() <= kMaxOriginInfoSize;
        info->mutable_url_chain()->RemoveLast();
        if (!fits) {
          info->mutable_url_chain()->RemoveLast();
          break;
        }
      }
      info->add_url_chain(last);
    }
  }
  return WriteMetadataBlock();
}

bool EncryptedFileImpl::SetExtensionMetadata(std::string_view text) {
  if (!header_ || !base::IsStringUtf8AllowingNoncharacters(text)) {
    return false;
  }
  // Too long a text is not refused: it is logged, cut to the limit and stored.
  if (text.size() > kMaxExtensionMetadataLength) {
    FERROW_LOG(ERROR) << "Extension metadata is too big "
                      << kMaxExtensionMetadataLength << ", truncated";
  }
  header_->set_extension_metadata(CutUtf8(text, kMaxExtensionMetadataLength));
  return WriteMetadataBlock();
}

bool EncryptedFileImpl::GetInfo(base::FileInfo* info) {
  if (!file_.GetInfo(info)) {
    return false;
  }
  // The base file reports its physical size, which includes the metadata block and, in block mode,
  // the sealing overhead, so it is replaced by the logical length.
  info->size = GetLength();
  return true;
}

bool EncryptedFileImpl::Flush() {
  // The state must write its block and header into the base file before that file is flushed, or
  // they would miss the flush.
  return IsValid() && state_->Flush() && file_.Flush();
}

// Hands over the unwrapped per-file key, which is why FromContext needs no KeyEncryptionManager.
// Nothing is flushed here.
void EncryptedFileImpl::FillContext(
    encrypted_file::EncryptedFileContext* context) {
  context->set_key(std::string(key_.begin(), key_.end()));
  if (header_) {
    *context->mutable_metadata() = *header_;
  }
  if (state_) {
    state_->FillContext(context);
  }
}

bool EncryptedFileImpl::WriteMetadataBlock() {
  if (!header_) {
    return false;
  }
  // Every write takes a new random nonce because the sealing key is the same for all files, and
  // AES-GCM loses its protection when a nonce repeats under one key.
  std::array<uint8_t, kMetadataNonceLength> nonce;
  crypto::RandBytes(nonce);
  const std::optional<std::vector<uint8_t>> block =
      internal::SealMetadataBlock(*header_, key_, nonce);
  return block && file_.Write(0, *block) == kMetadataBlockSize;
}

// The block is a 12-byte nonce followed by the sealed plaintext: size, version, header, HMAC, then
// zero padding. The HMAC is only extracted, not checked, because its key is wrapped inside the
// header; callers check it after unwrapping.
std::optional<OpenedMetadata> OpenMetadataBlock(
    std::span<const uint8_t> block) {
  if (block.size() != kMetadataBlockSize) {
    return std::nullopt;
  }
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  if (!aead.Init(internal::MetadataKey())) {
    return std::nullopt;
  }
  const std::optional<std::vector<uint8_t>> plain =
      aead.Open(block.subspan(kMetadataNonceLength),
                block.first(kMetadataNonceLength), {});
  if (!plain || plain->size() != kMetadataPlaintextSize) {
    return std::nullopt;
  }
  const uint32_t size = ReadBigEndian32(plain->data());
  // The lower bound keeps the unsigned subtraction below from wrapping, and the upper bound keeps
  // the parse and the HMAC copy inside the buffer.
  if (size < kMetadataOverhead || size > kMetadataPlaintextSize) {
    FERROW_LOG(ERROR) << "Invalid metadata size " << size;
    return std::nullopt;
  }
  const uint32_t version = ReadBigEndian32(plain->data() + 4);
  if (version != 1) {
    FERROW_LOG(ERROR) << "Invalid metadata version " << version;
    return std::nullopt;
  }
  OpenedMetadata opened;
  if (!opened.header.ParseFromArray(
          plain->data() + 8, static_cast<int>(size - kMetadataOverhead))) {
    FERROW_LOG(ERROR) << "Failed to parse metadata header";
    return std::nullopt;
  }
  // The signed range starts at offset 0, so the HMAC covers the size and version as well as the
  // header.
  opened.signed_bytes.assign(plain->begin(),
                             plain->begin() + (size - kHmacLength));
  std::copy(plain->begin() + (size - kHmacLength), plain->begin() + size,
            opened.hmac.begin());
  return opened;
}

std::optional<encrypted_file::EncryptedFileMetadata> ReadAndVerifyMetadata(
    const base::FilePath& path,
    const KeyEncryptionManager* keys,
    std::string_view caller) {
  return internal::ReadAndVerifyMetadataWithPolicy(
      path, keys, caller, IsFeatureFlagEnabled(kKv42628Ff2660Enabled));
}

namespace internal {

std::span<const uint8_t> MetadataKey() {
  return kMetadataKey;
}

// Builds the layout that OpenMetadataBlock reads. `key` is the per-file key and only makes the
// HMAC; the seal uses the shared metadata key. The caller supplies the nonce and must not reuse
// one.
std::optional<std::vector<uint8_t>> SealMetadataBlock(
    const encrypted_file::EncryptedFileMetadata& header,
    std::span<const uint8_t> key,
    std::span<const uint8_t> nonce) {
  const std::string serialized = header.SerializeAsString();
  const size_t size = serialized.size() + kMetadataOverhead;
  if (size > kMetadataPlaintextSize) {
    FERROW_LOG(ERROR) << "Too big metadata size " << size;
    return std::nullopt;
  }
  // Padding to a fixed size lets the block be rewritten in place without moving the data after it,
  // however long the header becomes.
  std::vector<uint8_t> plain(kMetadataPlaintextSize, 0);
  WriteBigEndian32(plain.data(), static_cast<uint32_t>(size));
  WriteBigEndian32(plain.data() + 4, 1);
  memcpy(plain.data() + 8, serialized.data(), serialized.size());
  // The 8 bytes are the size and version. A 200-byte header gives a signed range of 208 bytes,
  // with the HMAC at offsets 208 to 239.
  const size_t signed_length = serialized.size() + 8;
  crypto::HmacCompute(crypto::DigestKind::kSha256, key,
                      std::span(plain).first(signed_length),
                      std::span(plain).subspan(signed_length, kHmacLength));
  crypto::Aead aead(crypto::AeadAlgorithm::kAes256Gcm);
  if (!aead.Init(MetadataKey()) || nonce.size() != aead.NonceLength()) {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> sealed = aead.Seal(plain, nonce, {});
  if (!sealed) {
    return std::nullopt;
  }
  std::vector<uint8_t> block(nonce.begin(), nonce.end());
  block.insert(block.end(), sealed->begin(), sealed->end());
  return block;
}

// Reads a header without opening the file for data. With a manager and reject_unverified set, a
// returned header has passed the key, HMAC and user id checks; in the other cases it may have
// passed only the outer seal and the parse.
std::optional<encrypted_file::EncryptedFileMetadata>
ReadAndVerifyMetadataWithPolicy(const base::FilePath& path,
                                const KeyEncryptionManager* keys,
                                std::string_view caller,
                                bool reject_unverified) {
  base::File file(path, base::File::kOpenExisting | base::File::kRead);
  std::vector<uint8_t> block(kMetadataBlockSize);
  if (!file.IsValid() || file.Read(0, block) != kMetadataBlockSize) {
    return std::nullopt;
  }
  std::optional<OpenedMetadata> opened = OpenMetadataBlock(block);
  if (!opened) {
    return std::nullopt;
  }
  if (!keys) {
    // These two callers read metadata without a manager and are left out of the warning; the
    // header is returned either way.
    if (caller != "GetFileType" && caller != "GetFileSize") {
      FERROW_LOG(WARNING)
          << "Metadata read without KeyEncryptionManager from " << caller
          << " — verification skipped; this call site should be plumbed "
             "with a keys_manager";
    }
    return std::move(opened->header);
  }
  bool verified = false;
  // Built only to learn the key length for the mode; it is never initialized.
  std::unique_ptr<BlockCipherState> state =
      MakeBlockCipherState(opened->header);
  // The checks run in the order they depend on each other, and the first failure is the one
  // logged. `key` is declared in a condition of this chain and stays in scope for the branches
  // after it.
  if (!state) {
    FERROW_LOG(ERROR) << "Metadata verification failed for " << caller
                      << ": unsupported encryption mode in metadata";
  } else if (std::optional<std::vector<uint8_t>> key =
                 keys->Decrypt(opened->header.encrypted_keys());
             !key) {
    FERROW_LOG(ERROR) << "Metadata verification failed for " << caller
                      << ": unable to decrypt the wrapped per-file key";
  } else if (key->size() != state->KeyLength()) {
    FERROW_LOG(ERROR) << "Metadata verification failed for " << caller
                      << ": per-file key has unexpected length " << key->size();
  } else if (!crypto::HmacVerify(crypto::DigestKind::kSha256, *key,
                                 opened->signed_bytes, opened->hmac)) {
    FERROW_LOG(ERROR) << "Metadata HMAC verification failed for " << caller;
  } else if (opened->header.has_user_id() &&
             opened->header.user_id() != keys->user_id() &&
             opened->header.user_id() != keys->second_user_id()) {
    FERROW_LOG(ERROR) << "Metadata user_id mismatch for " << caller;
  } else {
    verified = true;
  }
  if (verified) {
    return std::move(opened->header);
  }
  // The policy decides only what a failed check returns: no value, or the parsed header along with
  // a warning.
  if (reject_unverified) {
    FERROW_LOG(ERROR) << "Metadata verification failed for " << caller
                      << " — rejecting (FF enabled)";
    return std::nullopt;
  }
  FERROW_LOG(WARNING) << "Metadata verification failed for " << caller
                      << " — allowing (FF disabled, legacy fallback)";
  return std::move(opened->header);
}

}  // namespace internal

}  // namespace ferrow
