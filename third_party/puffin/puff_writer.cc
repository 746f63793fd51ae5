/*
 * Encodes puff elements as byte records at a single write index. Adjacent literals gather in an
 * open run whose header is reserved first and filled in when the run closes, because the count is
 * not known earlier. Inserting any other element closes the run, and Flush must be called after
 * the last insert to close one still open. Counting mode takes the same path and advances the same
 * index without storing bytes, so both modes arrive at the same size.
 */
#include "third_party/puffin/puff_writer.h"

#include <algorithm>
#include <cstring>

namespace puffin {

namespace {
// The long header holds the count minus 128 in 16 bits: 65535 + 128.
constexpr size_t kMaxLiteralsRun = 65663;
}  // namespace

bool BufferPuffWriter::Fits(size_t end) {
  if (counting_)
    return true;
  if (end > puff_size_)
    return false;
  // Growth happens before the write that needs it. With 100 bytes held and 101 needed the vector
  // goes to 200, or to the claimed size if that is smaller.
  if (growing_ != nullptr && end > growing_->size()) {
    // Doubling keeps the copies few; the claimed size caps it.
    growing_->resize(std::min(puff_size_, std::max(end, 2 * growing_->size())));
    // Resizing may move the storage, so the old pointer must not be used again.
    puff_buf_out_ = growing_->data();
  }
  return true;
}

bool BufferPuffWriter::Insert(const PuffData& pd) {
  switch (pd.type) {
    case PuffData::Type::kLiteral:
    case PuffData::Type::kLiterals: {
      uint64_t left = pd.type == PuffData::Type::kLiteral ? 1 : pd.length;
      while (left > 0) {
        if (state_ == LiteralsState::kNone) {
          TEST_AND_RETURN_FALSE(Fits(index_ + 1));
          // Leaves room for the count, which FlushLiterals writes later.
          len_index_ = index_++;
          state_ = LiteralsState::kOneByteHeader;
          cur_literals_length_ = 0;
        }
        size_t length = static_cast<size_t>(
            std::min<uint64_t>(left, kMaxLiteralsRun - cur_literals_length_));
        // The short header can express at most 127 literals. If 100 are in the run and 50 more
        // arrive, the 100 move up by two bytes to make room for the long header, which will hold
        // 150 - 128 = 22. The regions overlap, hence memmove.
        if (state_ == LiteralsState::kOneByteHeader &&
            cur_literals_length_ + length >= 128) {
          TEST_AND_RETURN_FALSE(Fits(index_ + 2));
          if (writing()) {
            memmove(&puff_buf_out_[len_index_ + 3],
                    &puff_buf_out_[len_index_ + 1], cur_literals_length_);
          }
          index_ += 2;
          state_ = LiteralsState::kThreeByteHeader;
        }
        TEST_AND_RETURN_FALSE(Fits(index_ + length));
        if (pd.type == PuffData::Type::kLiteral) {
          if (writing())
            puff_buf_out_[index_] = pd.byte;
        } else if (writing()) {
          TEST_AND_RETURN_FALSE(pd.read_fn(&puff_buf_out_[index_], length));
        } else {
          // The source must advance even when nothing is stored, or a run split in two would ask
          // for the same bytes again.
          TEST_AND_RETURN_FALSE(pd.read_fn(nullptr, length));
        }
        index_ += length;
        cur_literals_length_ += length;
        left -= length;
        // Closing a full run here makes the next pass open a new one, so the length computed above
        // is never zero.
        if (cur_literals_length_ == kMaxLiteralsRun)
          TEST_AND_RETURN_FALSE(FlushLiterals());
      }
      return true;
    }
    case PuffData::Type::kLenDist:
      // The run's header must be filled in before another record follows its literals.
      TEST_AND_RETURN_FALSE(FlushLiterals());
      TEST_AND_RETURN_FALSE(pd.length <= 258 && pd.length >= 3);
      TEST_AND_RETURN_FALSE(pd.distance <= 32768 && pd.distance >= 1);
      if (pd.length < 130) {
        TEST_AND_RETURN_FALSE(Fits(index_ + 3));
        // Length 3 gives 0x80 and 129 gives 0xFE, which leaves 0xFF free as the mark for the
        // longer forms.
        if (writing())
          puff_buf_out_[index_] = static_cast<uint8_t>(pd.length + 125);
        index_ += 1;
      } else {
        TEST_AND_RETURN_FALSE(Fits(index_ + 4));
        if (writing()) {
          puff_buf_out_[index_] = 0xFF;
          puff_buf_out_[index_ + 1] = static_cast<uint8_t>(pd.length - 130);
        }
        index_ += 2;
      }
      if (writing()) {
        puff_buf_out_[index_] = static_cast<uint8_t>((pd.distance - 1) >> 8);
        puff_buf_out_[index_ + 1] = static_cast<uint8_t>(pd.distance - 1);
      }
      index_ += 2;
      return true;
    case PuffData::Type::kBlockMetadata:
      TEST_AND_RETURN_FALSE(FlushLiterals());
      TEST_AND_RETURN_FALSE(pd.length <= sizeof(pd.block_metadata) &&
                            pd.length > 0);
      TEST_AND_RETURN_FALSE(Fits(index_ + pd.length + 2));
      if (writing()) {
        // Minus 1 lets the reader add it back; a length of zero is refused above because it would
        // wrap.
        puff_buf_out_[index_] = static_cast<uint8_t>((pd.length - 1) >> 8);
        puff_buf_out_[index_ + 1] = static_cast<uint8_t>(pd.length - 1);
        memcpy(&puff_buf_out_[index_ + 2], pd.block_metadata, pd.length);
      }
      index_ += pd.length + 2;
      return true;
    case PuffData::Type::kEndOfBlock:
      TEST_AND_RETURN_FALSE(FlushLiterals());
      TEST_AND_RETURN_FALSE(Fits(index_ + 2));
      if (writing()) {
        puff_buf_out_[index_] = 0xFF;
        // 0x81 is 129, one above the largest length byte, 258 - 130 = 128, so the reader can tell
        // the two apart.
        puff_buf_out_[index_ + 1] = 0x81;
      }
      index_ += 2;
      return true;
  }
  return false;
}

bool BufferPuffWriter::FlushLiterals() {
  if (state_ == LiteralsState::kNone || cur_literals_length_ == 0) {
    // An opened run always holds at least one literal; reset just in case.
    state_ = LiteralsState::kNone;
    return true;
  }
  if (state_ == LiteralsState::kOneByteHeader) {
    // The bytes between the header and the index must be exactly the literals counted.
    TEST_AND_RETURN_FALSE(cur_literals_length_ == (index_ - len_index_ - 1));
    if (writing())
      puff_buf_out_[len_index_] =
          static_cast<uint8_t>(cur_literals_length_ - 1);
  } else {
    TEST_AND_RETURN_FALSE(cur_literals_length_ == (index_ - len_index_ - 3));
    if (writing()) {
      puff_buf_out_[len_index_] = 0x7F;
      puff_buf_out_[len_index_ + 1] =
          static_cast<uint8_t>((cur_literals_length_ - 128) >> 8);
      puff_buf_out_[len_index_ + 2] =
          static_cast<uint8_t>(cur_literals_length_ - 128);
    }
  }
  state_ = LiteralsState::kNone;
  cur_literals_length_ = 0;
  return true;
}

bool BufferPuffWriter::Flush() {
  TEST_AND_RETURN_FALSE(FlushLiterals());
  return true;
}

}  // namespace puffin
