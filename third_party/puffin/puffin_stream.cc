#include "third_party/puffin/puffin_stream.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/puff_data.h"
#include "third_party/puffin/puff_reader.h"
#include "third_party/puffin/puff_writer.h"

namespace puffin {

namespace {

// Extents come from a patch header; keeping every position below this
// keeps the bit arithmetic (bytes times 8, sums of extents) from wrapping.
constexpr uint64_t kMaxPosition = uint64_t{1} << 56;
// A puff spends at most two bytes on one deflate bit (a one-bit literal
// code after a run header, a two-bit match as a four-byte record), and a
// deflate at most sixteen bits on one puff byte (a 48-bit match in a
// three-byte record). The bounds below allow twice that, so no extent
// pair that a real deflate gives is refused, while every size taken from
// a header stays a small multiple of bytes that the source or the declared
// output holds: an empty deflate has an empty puff.
constexpr uint64_t kMaxPuffBytesPerDeflateBit = 4;
constexpr uint64_t kMaxDeflateBitsPerPuffByte = 32;
// The bits of a deflate's first and last bytes that belong to its
// neighbours.
constexpr uint64_t kDeflateBitSlack = 16;
constexpr size_t kCacheShrinkSlack = 20480;

template <typename Extent>
bool IsOverlap(const Extent& a, const Extent& b) {
  return a.offset + a.length > b.offset;
}

uint64_t RoundUp8(uint64_t bits) {
  return (bits + 7) / 8 * 8;
}

}  // namespace

bool PuffinStream::CheckArgs(ByteStream* stream,
                             uint64_t puff_size,
                             const std::vector<BitExtent>& deflates,
                             const std::vector<ByteExtent>& puffs) {
  TEST_AND_RETURN_FALSE(puffs.size() == deflates.size());
  TEST_AND_RETURN_FALSE(puff_size < kMaxPosition);
  // A real puff holds at least a block header and its end, so a header
  // cannot list more extents than the puffed stream has bytes.
  TEST_AND_RETURN_FALSE(puffs.size() <= puff_size);
  for (size_t i = 0; i < puffs.size(); ++i) {
    TEST_AND_RETURN_FALSE(deflates[i].offset < kMaxPosition &&
                          deflates[i].length < kMaxPosition);
    TEST_AND_RETURN_FALSE(puffs[i].offset < kMaxPosition &&
                          puffs[i].length < kMaxPosition);
    TEST_AND_RETURN_FALSE(puffs[i].length <=
                          deflates[i].length * kMaxPuffBytesPerDeflateBit);
    TEST_AND_RETURN_FALSE(deflates[i].length <=
                          puffs[i].length * kMaxDeflateBitsPerPuffByte +
                              kDeflateBitSlack);
  }
  if (!puffs.empty()) {
    TEST_AND_RETURN_FALSE(puff_size >=
                          puffs.back().offset + puffs.back().length);
  }
  auto is_overlap_deflate = IsOverlap<BitExtent>;
  auto is_overlap_puff = IsOverlap<ByteExtent>;
  TEST_AND_RETURN_FALSE(
      deflates.end() ==
      std::adjacent_find(deflates.begin(), deflates.end(), is_overlap_deflate));
  TEST_AND_RETURN_FALSE(puffs.end() == std::adjacent_find(puffs.begin(),
                                                          puffs.end(),
                                                          is_overlap_puff));
  TEST_AND_RETURN_FALSE(stream->Seek(0));
  return true;
}

bool PuffinStream::CheckPuffedSize(ByteStream* stream,
                                   uint64_t puff_size,
                                   const std::vector<BitExtent>& deflates,
                                   const std::vector<ByteExtent>& puffs) {
  // The puffed stream is the file less its deflates plus their puffs and at
  // most one extra byte each; a larger size cannot be read and would only
  // drive the caller's allocation.
  uint64_t stream_size = 0;
  TEST_AND_RETURN_FALSE(stream->GetSize(&stream_size));
  uint64_t total_size = puff_size;
  uint64_t puffs_total = 0;
  if (!puffs.empty()) {
    total_size = puff_size - (puffs.back().offset + puffs.back().length) +
                 (deflates.back().offset + deflates.back().length) / 8;
  }
  for (const ByteExtent& puff : puffs)
    puffs_total += puff.length;
  TEST_AND_RETURN_FALSE(total_size <= stream_size);
  TEST_AND_RETURN_FALSE(puff_size <= stream_size + puffs_total + puffs.size());
  return true;
}

UniqueStreamPtr PuffinStream::CreateForPuff(
    UniqueStreamPtr stream,
    std::shared_ptr<Puffer> puffer,
    uint64_t puff_size,
    const std::vector<BitExtent>& deflates,
    const std::vector<ByteExtent>& puffs,
    size_t max_cache_size) {
  if (!CheckArgs(stream.get(), puff_size, deflates, puffs) ||
      !CheckPuffedSize(stream.get(), puff_size, deflates, puffs)) {
    stream->Close();
    return nullptr;
  }
  std::unique_ptr<PuffinStream> puffin_stream(
      new PuffinStream(std::move(stream), std::move(puffer), nullptr, puff_size,
                       deflates, puffs, max_cache_size));
  if (!puffin_stream->Seek(0)) {
    puffin_stream->Close();
    return nullptr;
  }
  return puffin_stream;
}

UniqueStreamPtr PuffinStream::CreateForHuff(
    UniqueStreamPtr stream,
    std::shared_ptr<Huffer> huffer,
    uint64_t puff_size,
    const std::vector<BitExtent>& deflates,
    const std::vector<ByteExtent>& puffs) {
  if (!CheckArgs(stream.get(), puff_size, deflates, puffs)) {
    stream->Close();
    return nullptr;
  }
  std::unique_ptr<PuffinStream> puffin_stream(
      new PuffinStream(std::move(stream), nullptr, std::move(huffer), puff_size,
                       deflates, puffs, 0));
  if (!puffin_stream->Seek(0)) {
    puffin_stream->Close();
    return nullptr;
  }
  return puffin_stream;
}

PuffinStream::PuffinStream(UniqueStreamPtr stream,
                           std::shared_ptr<Puffer> puffer,
                           std::shared_ptr<Huffer> huffer,
                           uint64_t puff_size,
                           const std::vector<BitExtent>& deflates,
                           const std::vector<ByteExtent>& puffs,
                           size_t max_cache_size)
    : stream_(std::move(stream)),
      puffer_(std::move(puffer)),
      huffer_(std::move(huffer)),
      puff_stream_size_(puff_size),
      deflates_(deflates),
      puffs_(puffs),
      is_for_puff_(puffer_ != nullptr),
      max_cache_size_(max_cache_size) {
  uint64_t total_size = puff_size;
  if (!puffs.empty()) {
    total_size = puff_size - (puffs.back().offset + puffs.back().length) +
                 (deflates.back().offset + deflates.back().length) / 8;
  }
  upper_bounds_.reserve(puffs.size() + 1);
  uint64_t max_puff_length = 0;
  for (const ByteExtent& puff : puffs) {
    upper_bounds_.push_back(puff.offset + puff.length);
    max_puff_length = std::max(max_puff_length, puff.length);
  }
  upper_bounds_.push_back(puff_size + 1);
  deflates_.push_back({total_size * 8, 0});
  puffs_.push_back({puff_size, 0});
  cur_deflate_ = deflates_.begin();
  cur_puff_ = puffs_.begin();
  // Grows with the puffs made or written through it.
  puff_buffer_ = std::make_shared<std::vector<uint8_t>>();
  // A cache that cannot hold every puff is not used.
  if (max_cache_size_ < max_puff_length)
    max_cache_size_ = 0;
}

PuffinStream::~PuffinStream() = default;

bool PuffinStream::GetSize(uint64_t* size) const {
  *size = puff_stream_size_;
  return true;
}

bool PuffinStream::GetOffset(uint64_t* offset) const {
  *offset = puff_pos_ + skip_bytes_;
  return true;
}

bool PuffinStream::Seek(uint64_t offset) {
  TEST_AND_RETURN_FALSE(!closed_);
  if (!is_for_puff_) {
    TEST_AND_RETURN_FALSE(offset == 0);
  }
  TEST_AND_RETURN_FALSE(offset <= puff_stream_size_);
  auto next_puff_iter =
      std::upper_bound(upper_bounds_.begin(), upper_bounds_.end(), offset);
  TEST_AND_RETURN_FALSE(next_puff_iter != upper_bounds_.end());
  size_t index = next_puff_iter - upper_bounds_.begin();
  cur_puff_ = puffs_.begin() + index;
  cur_deflate_ = deflates_.begin() + index;
  if (offset < cur_puff_->offset) {
    puff_pos_ = offset;
    // Signed: the gap may hold more bytes than lie before the deflate's
    // first whole byte (the extra byte of the previous deflate).
    int64_t bit_pos = static_cast<int64_t>(cur_deflate_->offset) -
                      static_cast<int64_t>(8 * (cur_puff_->offset - offset));
    deflate_bit_pos_ = bit_pos <= 0 ? 0 : RoundUp8(bit_pos);
    if (index > 0) {
      auto prev = cur_deflate_ - 1;
      deflate_bit_pos_ =
          std::max(deflate_bit_pos_, prev->offset + prev->length);
    }
  } else {
    puff_pos_ = cur_puff_->offset;
    deflate_bit_pos_ = cur_deflate_->offset;
  }
  skip_bytes_ = offset - puff_pos_;
  if (!is_for_puff_) {
    TEST_AND_RETURN_FALSE(stream_->Seek(0));
    TEST_AND_RETURN_FALSE(SetExtraByte());
  }
  return true;
}

bool PuffinStream::SetExtraByte() {
  TEST_AND_RETURN_FALSE(cur_deflate_ != deflates_.end());
  extra_byte_ = 0;
  if (cur_deflate_ + 1 == deflates_.end())
    return true;
  uint64_t end = cur_deflate_->offset + cur_deflate_->length;
  if ((end & 7) != 0 && (cur_deflate_ + 1)->offset >= RoundUp8(end))
    extra_byte_ = 1;
  return true;
}

bool PuffinStream::GetPuffCache(size_t index,
                                uint64_t puff_size,
                                SharedBuffer* buffer) {
  for (auto it = caches_.begin(); it != caches_.end(); ++it) {
    if (it->first != index)
      continue;
    auto entry = *it;
    caches_.erase(it);
    caches_.push_front(entry);
    *buffer = entry.second;
    return true;
  }
  SharedBuffer reuse;
  while (!caches_.empty() && cur_cache_size_ + puff_size > max_cache_size_) {
    reuse = caches_.back().second;
    cur_cache_size_ -= reuse->capacity();
    caches_.pop_back();
  }
  // The buffer grows as the puff is made (see Read), not to the length the
  // header claims for it.
  if (!reuse)
    reuse = std::make_shared<std::vector<uint8_t>>();
  reuse->clear();
  if (reuse->capacity() > puff_size + kCacheShrinkSlack)
    reuse->shrink_to_fit();
  cur_cache_size_ += reuse->capacity();
  caches_.push_front({index, reuse});
  *buffer = reuse;
  return false;
}

bool PuffinStream::Read(void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(!closed_);
  TEST_AND_RETURN_FALSE(is_for_puff_);
  if (length == 0)
    return true;
  TEST_AND_RETURN_FALSE(cur_puff_ != puffs_.end());
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint64_t bytes_read = 0;
  while (bytes_read < length) {
    if (puff_pos_ < cur_puff_->offset) {
      uint64_t start_byte = deflate_bit_pos_ / 8;
      uint64_t end_byte = RoundUp8(cur_deflate_->offset) / 8;
      uint64_t bytes_to_read =
          end_byte > start_byte
              ? std::min(end_byte - start_byte, length - bytes_read)
              : 0;
      TEST_AND_RETURN_FALSE(bytes_to_read >= 1);
      TEST_AND_RETURN_FALSE(stream_->Seek(start_byte));
      TEST_AND_RETURN_FALSE(stream_->Read(bytes + bytes_read, bytes_to_read));
      uint8_t* last = bytes + bytes_read + bytes_to_read - 1;
      if ((cur_deflate_->offset & 7) != 0 &&
          start_byte + bytes_to_read - 1 == cur_deflate_->offset / 8) {
        *last &= (1 << (cur_deflate_->offset & 7)) - 1;
      }
      if ((deflate_bit_pos_ & 7) != 0)
        bytes[bytes_read] >>= (deflate_bit_pos_ & 7);
      deflate_bit_pos_ = std::min(deflate_bit_pos_ / 8 * 8 + 8 * bytes_to_read,
                                  cur_deflate_->offset);
      bytes_read += bytes_to_read;
      puff_pos_ += bytes_to_read;
      TEST_AND_RETURN_FALSE(puff_pos_ <= cur_puff_->offset);
      continue;
    }
    // Past the last puff only the final gap remains; nothing follows it.
    if (AtEndEntry())
      break;

    uint64_t start_byte = cur_deflate_->offset / 8;
    uint64_t end_byte =
        RoundUp8(cur_deflate_->offset + cur_deflate_->length) / 8;
    uint64_t bytes_to_read = end_byte - start_byte;
    uint64_t puff_length = cur_puff_->length;
    // The puff goes straight to the caller's bytes, or into a buffer that
    // grows only as far as the puffer writes: the length the header claims
    // is a bound, never an allocation.
    uint8_t* puff_target = nullptr;
    std::vector<uint8_t>* growing = nullptr;
    bool have_puff = false;
    SharedBuffer cache;
    if (max_cache_size_ > 0) {
      have_puff = GetPuffCache(cur_puff_ - puffs_.begin(), puff_length, &cache);
      puff_target = cache->data();
      if (have_puff) {
        TEST_AND_RETURN_FALSE(stream_->Seek(start_byte + bytes_to_read));
      } else {
        growing = cache.get();
      }
    } else if (skip_bytes_ == 0 && length - bytes_read >= puff_length) {
      puff_target = bytes + bytes_read;
    } else {
      growing = puff_buffer_.get();
    }
    if (!have_puff) {
      deflate_buffer_.resize(bytes_to_read);
      TEST_AND_RETURN_FALSE(stream_->Seek(start_byte));
      TEST_AND_RETURN_FALSE(
          stream_->Read(deflate_buffer_.data(), bytes_to_read));
      BufferBitReader bit_reader(deflate_buffer_.data(), bytes_to_read);
      size_t extra_bits_len = cur_deflate_->offset & 7;
      TEST_AND_RETURN_FALSE(bit_reader.CacheBits(extra_bits_len));
      bit_reader.SkipBits(extra_bits_len);
      const size_t capacity_before = growing ? growing->capacity() : 0;
      std::optional<BufferPuffWriter> puff_writer;
      if (growing)
        puff_writer.emplace(*growing, puff_length);
      else
        puff_writer.emplace(puff_target, puff_length);
      bool puffed = puffer_->PuffDeflate(&bit_reader, &*puff_writer) &&
                    bytes_to_read == bit_reader.Offset() &&
                    cur_puff_->length == puff_writer->Size();
      if (cache) {
        // What the puff made the cache entry hold.
        cur_cache_size_ += cache->capacity() - capacity_before;
      }
      if (!puffed) {
        // A half-made puff must not be served from the cache later.
        if (cache) {
          cur_cache_size_ -= caches_.front().second->capacity();
          caches_.pop_front();
        }
        VLOG(1) << "puffer_->PuffDeflate(&bit_reader, &puff_writer) failed.";
        return false;
      }
      if (growing)
        puff_target = growing->data();
    }
    uint64_t copy = std::min(puff_length - skip_bytes_, length - bytes_read);
    if (puff_target != bytes + bytes_read && copy > 0)
      memcpy(bytes + bytes_read, puff_target + skip_bytes_, copy);
    skip_bytes_ += copy;
    bytes_read += copy;
    if (skip_bytes_ == puff_length) {
      puff_pos_ = cur_puff_->offset + cur_puff_->length;
      skip_bytes_ = 0;
      deflate_bit_pos_ = cur_deflate_->offset + cur_deflate_->length;
      ++cur_puff_;
      ++cur_deflate_;
      if (cur_puff_ == puffs_.end())
        break;
    }
  }
  TEST_AND_RETURN_FALSE(bytes_read == length);
  return true;
}

bool PuffinStream::Write(const void* buffer, uint64_t length) {
  TEST_AND_RETURN_FALSE(!closed_);
  TEST_AND_RETURN_FALSE(!is_for_puff_);
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint64_t bytes_wrote = 0;
  while (bytes_wrote < length) {
    if (deflate_bit_pos_ < (cur_deflate_->offset & ~uint64_t{7})) {
      TEST_AND_RETURN_FALSE((deflate_bit_pos_ & 7) == 0);
      uint64_t copy_len =
          std::min(cur_deflate_->offset / 8 - deflate_bit_pos_ / 8,
                   length - bytes_wrote);
      TEST_AND_RETURN_FALSE(stream_->Write(bytes + bytes_wrote, copy_len));
      bytes_wrote += copy_len;
      puff_pos_ += copy_len;
      deflate_bit_pos_ += copy_len * 8;
      continue;
    }
    // Nothing follows the final gap.
    if (AtEndEntry())
      break;
    if (deflate_bit_pos_ < cur_deflate_->offset) {
      // The deflate begins inside this byte: keep its low bits for the
      // deflate's first byte.
      last_byte_ |= bytes[bytes_wrote++] << (deflate_bit_pos_ & 7);
      skip_bytes_ = 0;
      deflate_bit_pos_ = cur_deflate_->offset;
      puff_pos_ += 1;
      TEST_AND_RETURN_FALSE(puff_pos_ == cur_puff_->offset);
      continue;
    }
    uint64_t copy_len = std::min(extra_byte_ + cur_puff_->length - skip_bytes_,
                                 length - bytes_wrote);
    // The buffer grows with the puff bytes actually written, not with the
    // puff length the header declares.
    if (puff_buffer_->size() < skip_bytes_ + copy_len)
      puff_buffer_->resize(skip_bytes_ + copy_len);
    TEST_AND_RETURN_FALSE(puff_buffer_->size() >= skip_bytes_ + copy_len);
    if (copy_len > 0)
      memcpy(puff_buffer_->data() + skip_bytes_, bytes + bytes_wrote, copy_len);
    skip_bytes_ += copy_len;
    bytes_wrote += copy_len;
    if (skip_bytes_ != cur_puff_->length + extra_byte_)
      continue;

    uint64_t end = cur_deflate_->offset + cur_deflate_->length;
    uint64_t bytes_to_write = RoundUp8(end) / 8 - cur_deflate_->offset / 8;
    deflate_buffer_.resize(bytes_to_write);
    BufferBitWriter bit_writer(deflate_buffer_.data(), bytes_to_write);
    BufferPuffReader puff_reader(puff_buffer_->data(), cur_puff_->length);
    TEST_AND_RETURN_FALSE(
        bit_writer.WriteBits(cur_deflate_->offset & 7, last_byte_));
    last_byte_ = 0;
    TEST_AND_RETURN_FALSE(huffer_->HuffDeflate(&puff_reader, &bit_writer));
    TEST_AND_RETURN_FALSE(bit_writer.Size() == bytes_to_write);
    TEST_AND_RETURN_FALSE(puff_reader.BytesLeft() == 0);
    deflate_bit_pos_ = end;
    if (extra_byte_ == 1) {
      deflate_buffer_[bytes_to_write - 1] |= (*puff_buffer_)[cur_puff_->length]
                                             << (end & 7);
      deflate_bit_pos_ = RoundUp8(end);
    } else if ((end & 7) != 0 && bytes_to_write > 0) {
      // The next deflate begins in this byte and completes it.
      last_byte_ = deflate_buffer_[bytes_to_write - 1];
      --bytes_to_write;
    }
    TEST_AND_RETURN_FALSE(
        stream_->Write(deflate_buffer_.data(), bytes_to_write));
    puff_pos_ += skip_bytes_;
    skip_bytes_ = 0;
    ++cur_puff_;
    ++cur_deflate_;
    if (cur_puff_ == puffs_.end())
      break;
    TEST_AND_RETURN_FALSE(SetExtraByte());
  }
  TEST_AND_RETURN_FALSE(bytes_wrote == length);
  return true;
}

bool PuffinStream::Close() {
  closed_ = true;
  return stream_->Close();
}

}  // namespace puffin
