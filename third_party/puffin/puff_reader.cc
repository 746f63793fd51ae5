/*
 * Decodes a puff one record per call, moving a single index through the buffer. A block opens with
 * metadata, then come literal runs and length/distance pairs until an end-of-block record makes
 * the next call expect metadata again. Sizes are checked against the buffer before bytes are
 * copied or handed out.
 */
#include "third_party/puffin/puff_reader.h"

#include <cstring>

namespace puffin {

bool BufferPuffReader::GetNext(PuffData* data) {
  PuffData& pd = *data;
  size_t length = 0;
  if (block_start_) {
    TEST_AND_RETURN_FALSE(index_ + 2 < puff_size_);
    // Stored as length minus 1, high byte first: 0x01 0x52 is 338, so 339 bytes.
    length = (size_t{puff_buf_in_[index_]} << 8 | puff_buf_in_[index_ + 1]) + 1;
    index_ += 2;
    TEST_AND_RETURN_FALSE(index_ + length <= puff_size_);
    TEST_AND_RETURN_FALSE(length <= sizeof(pd.block_metadata));
    memcpy(pd.block_metadata, &puff_buf_in_[index_], length);
    index_ += length;
    pd.type = PuffData::Type::kBlockMetadata;
    pd.length = length;
    block_start_ = false;
    return true;
  }

  TEST_AND_RETURN_FALSE(index_ < puff_size_);
  uint8_t value = puff_buf_in_[index_++];
  if (value < 0x80) {
    if (value < 0x7F) {
      length = size_t{value} + 1;
    } else {
      TEST_AND_RETURN_FALSE(index_ + 1 < puff_size_);
      length =
          (size_t{puff_buf_in_[index_]} << 8 | puff_buf_in_[index_ + 1]) + 128;
      index_ += 2;
    }
    TEST_AND_RETURN_FALSE(index_ + length <= puff_size_);
    pd.type = PuffData::Type::kLiterals;
    pd.length = length;
    // The literals are not skipped here: the index moves only as this function runs. The caller
    // must take or skip the whole run before the next GetNext, and the reader must outlive the
    // function.
    pd.read_fn = [this, length](uint8_t* buffer, size_t count) mutable {
      TEST_AND_RETURN_FALSE(count <= length);
      if (buffer != nullptr && count > 0)
        memcpy(buffer, &puff_buf_in_[index_], count);
      index_ += count;
      length -= count;
      return true;
    };
    return true;
  }

  if (value < 0xFF) {
    // 0x80 gives 3 and 0xFE gives 129.
    length = (value & 0x7F) + 3;
  } else {
    TEST_AND_RETURN_FALSE(index_ < puff_size_);
    length = puff_buf_in_[index_++];
    // 129 marks the end of the block; 130 and above mean nothing.
    TEST_AND_RETURN_FALSE(length + 130 <= 259);
    if (length == 129) {
      pd.type = PuffData::Type::kEndOfBlock;
      block_start_ = true;
      return true;
    }
    length += 130;
  }
  TEST_AND_RETURN_FALSE(index_ + 1 < puff_size_);
  size_t distance =
      size_t{puff_buf_in_[index_]} << 8 | puff_buf_in_[index_ + 1];
  TEST_AND_RETURN_FALSE(distance < (1 << 15));
  index_ += 2;
  pd.type = PuffData::Type::kLenDist;
  pd.length = length;
  pd.distance = distance + 1;
  return true;
}

}  // namespace puffin
