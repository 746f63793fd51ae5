// The 128-bit name of a node: two unsigned 64-bit words; all zero means no
// name. Ordered by word 0, then word 1, both unsigned.
#ifndef IPC_CORE_NODE_NAME_H_
#define IPC_CORE_NODE_NAME_H_

#include <stdint.h>

#include <compare>
#include <string>

namespace ipcz {

struct NodeName {
  uint64_t word0 = 0;
  uint64_t word1 = 0;

  bool is_valid() const { return word0 != 0 || word1 != 0; }
  // 32 lower-case hexadecimal digits, word 0 first.
  std::string ToString() const;

  friend bool operator==(const NodeName&, const NodeName&) = default;
  friend auto operator<=>(const NodeName&, const NodeName&) = default;
};

}  // namespace ipcz

#endif  // IPC_CORE_NODE_NAME_H_
