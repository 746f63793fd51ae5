/*
 * Translates between a stream that holds deflates and its puffed form, using two parallel lists of
 * extents: deflates in bits, puffs in bytes. The factories check the lists and then Seek(0) places
 * the cursors; if either step fails they close the stream and return null. For puff, Read copies
 * the gaps and puffs each deflate it needs; for huff, Write gathers a whole puff before huffing
 * it. Both directions advance the same cursors and positions, so the two lists must stay in step.
 */
#ifndef THIRD_PARTY_PUFFIN_PUFFIN_STREAM_H_
#define THIRD_PARTY_PUFFIN_PUFFIN_STREAM_H_

#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "third_party/puffin/byte_stream.h"
#include "third_party/puffin/huffer.h"
#include "third_party/puffin/puffer.h"

namespace puffin {

// Presents a deflate-bearing stream in puffed form: for puff it reads the
// deflates and yields their puffs; for huff it takes puffed bytes in order
// and writes the deflates back.
class PuffinStream : public ByteStream {
 public:
  // max_cache_size is in bytes; a value below the longest puff turns the cache off, as 0 does.
  static UniqueStreamPtr CreateForPuff(UniqueStreamPtr stream,
                                       std::shared_ptr<Puffer> puffer,
                                       uint64_t puff_size,
                                       const std::vector<BitExtent>& deflates,
                                       const std::vector<ByteExtent>& puffs,
                                       size_t max_cache_size = 0);
  static UniqueStreamPtr CreateForHuff(UniqueStreamPtr stream,
                                       std::shared_ptr<Huffer> huffer,
                                       uint64_t puff_size,
                                       const std::vector<BitExtent>& deflates,
                                       const std::vector<ByteExtent>& puffs);
  PuffinStream(const PuffinStream&) = delete;
  PuffinStream& operator=(const PuffinStream&) = delete;
  ~PuffinStream() override;

  bool GetSize(uint64_t* size) const override;
  bool GetOffset(uint64_t* offset) const override;
  bool Seek(uint64_t offset) override;
  bool Read(void* buffer, uint64_t length) override;
  bool Write(const void* buffer, uint64_t length) override;
  bool Close() override;

 private:
  using SharedBuffer = std::shared_ptr<std::vector<uint8_t>>;

  PuffinStream(UniqueStreamPtr stream,
               std::shared_ptr<Puffer> puffer,
               std::shared_ptr<Huffer> huffer,
               uint64_t puff_size,
               const std::vector<BitExtent>& deflates,
               const std::vector<ByteExtent>& puffs,
               size_t max_cache_size);

  static bool CheckArgs(ByteStream* stream,
                        uint64_t puff_size,
                        const std::vector<BitExtent>& deflates,
                        const std::vector<ByteExtent>& puffs);
  static bool CheckPuffedSize(ByteStream* stream,
                              uint64_t puff_size,
                              const std::vector<BitExtent>& deflates,
                              const std::vector<ByteExtent>& puffs);
  // Sets extra_byte_ for the current deflate. If it ends at bit 13 and the next starts at 16 or
  // later, the 3 bits left over arrive as one byte after the puff; if the next starts at 14,
  // last_byte_ carries the shared byte instead.
  bool SetExtraByte();
  // Finds or makes the cache entry of puff `index`; true on a hit.
  bool GetPuffCache(size_t index, uint64_t puff_size, SharedBuffer* buffer);
  // True on the zero-length entry that the constructor appends to both lists to stand for the
  // final gap.
  bool AtEndEntry() const { return cur_puff_ + 1 == puffs_.end(); }

  UniqueStreamPtr stream_;
  std::shared_ptr<Puffer> puffer_;
  std::shared_ptr<Huffer> huffer_;
  uint64_t puff_stream_size_;
  std::vector<BitExtent> deflates_;
  std::vector<BitExtent>::const_iterator cur_deflate_;
  std::vector<ByteExtent> puffs_;
  std::vector<ByteExtent>::const_iterator cur_puff_;
  // Puff ends, then the stream size plus 1 so that seeking to the very end finds an entry. Ends 30
  // and 80 with size 100 give 30, 80, 101; offset 30 selects index 1.
  std::vector<uint64_t> upper_bounds_;
  uint64_t puff_pos_ = 0;
  // Bytes already consumed inside the current puff; the stream offset is puff_pos_ plus this.
  uint64_t skip_bytes_ = 0;
  uint64_t deflate_bit_pos_ = 0;
  uint8_t last_byte_ = 0;
  uint8_t extra_byte_ = 0;
  bool is_for_puff_;
  bool closed_ = false;
  std::vector<uint8_t> deflate_buffer_;
  SharedBuffer puff_buffer_;
  // Most recently used first; eviction takes from the back.
  std::list<std::pair<size_t, SharedBuffer>> caches_;
  size_t max_cache_size_;
  // Sums buffer capacities, not puff lengths.
  size_t cur_cache_size_ = 0;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFFIN_STREAM_H_
