// Damages a seed text the same way in every bounded mutation test of a
// parser of outside input: a few random byte changes, deletions and
// insertions of characters the format cares about, from a fixed-seed
// generator so that a failure repeats.
#ifndef BASE_TEST_TEXT_MUTATOR_H_
#define BASE_TEST_TEXT_MUTATOR_H_

#include <stdint.h>

#include <string>
#include <string_view>

namespace base::test {

class TextMutator {
 public:
  // `inserts` (not empty): the characters an insertion picks from.
  TextMutator(uint32_t seed, std::string_view inserts)
      : state_(seed), inserts_(inserts) {}

  // `text` with one to six edits.
  std::string Mutate(std::string text) {
    const int edits = 1 + Next() % 6;
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = Next() % text.size();
      switch (Next() % 3) {
        case 0:
          text[at] = static_cast<char>(Next() % 256);
          break;
        case 1:
          text.erase(at, 1 + Next() % 8);
          break;
        default:
          text.insert(at, 1, inserts_[Next() % inserts_.size()]);
      }
    }
    return text;
  }

 private:
  uint32_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    return state_ >> 16;
  }

  uint32_t state_;
  const std::string inserts_;
};

}  // namespace base::test

#endif  // BASE_TEST_TEXT_MUTATOR_H_
