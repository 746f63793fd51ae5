#ifndef THIRD_PARTY_PUFFIN_HUFFER_H_
#define THIRD_PARTY_PUFFIN_HUFFER_H_

#include <memory>

#include "third_party/puffin/bit_writer.h"
#include "third_party/puffin/huffman_table.h"
#include "third_party/puffin/puff_reader.h"

namespace puffin {

// Turns a puff back into exactly the deflate bits it came from.
class Huffer {
 public:
  Huffer();
  Huffer(const Huffer&) = delete;
  Huffer& operator=(const Huffer&) = delete;
  virtual ~Huffer();

  // True when the whole puff was converted and the writer flushed.
  bool HuffDeflate(BufferPuffReader* pr, BufferBitWriter* bw) const;

 private:
  std::unique_ptr<HuffmanTable> dyn_ht_;
  std::unique_ptr<HuffmanTable> fix_ht_;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_HUFFER_H_
