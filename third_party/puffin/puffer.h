#ifndef THIRD_PARTY_PUFFIN_PUFFER_H_
#define THIRD_PARTY_PUFFIN_PUFFER_H_

#include <memory>

#include "third_party/puffin/bit_reader.h"
#include "third_party/puffin/huffman_table.h"
#include "third_party/puffin/puff_writer.h"

namespace puffin {

// Turns the bits of one deflate stream into its puff.
class Puffer {
 public:
  Puffer();
  Puffer(const Puffer&) = delete;
  Puffer& operator=(const Puffer&) = delete;
  virtual ~Puffer();

  // True when the whole input was converted and the writer flushed.
  bool PuffDeflate(BufferBitReader* br, BufferPuffWriter* pw) const;

 private:
  std::unique_ptr<HuffmanTable> dyn_ht_;
  std::unique_ptr<HuffmanTable> fix_ht_;
};

}  // namespace puffin

#endif  // THIRD_PARTY_PUFFIN_PUFFER_H_
