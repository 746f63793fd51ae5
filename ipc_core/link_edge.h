// One edge of a router (outward, inward or bridge): the current link and,
// while traffic still crosses an older one, the retiring link with the
// sequence lengths that bound what still leaves and arrives through it.
#ifndef IPC_CORE_LINK_EDGE_H_
#define IPC_CORE_LINK_EDGE_H_

#include <stdint.h>

#include <memory>
#include <optional>

#include "ipc_core/ref.h"
#include "ipc_core/router_link.h"

namespace ipcz {

class LinkEdge {
 public:
  LinkEdge();
  LinkEdge(const LinkEdge&) = delete;
  LinkEdge& operator=(const LinkEdge&) = delete;
  ~LinkEdge();

  const Ref<RouterLink>& current() const { return current_; }
  bool has_retiring_record() const { return retiring_ != nullptr; }
  RouterLink* retiring_link() const {
    return retiring_ ? retiring_->link.get() : nullptr;
  }

  // Fills a retiring record that waits for its link, else replaces the
  // current link.
  void SetCurrentLink(Ref<RouterLink> link);
  // Moves the current link into a new retiring record; false when one
  // exists.
  bool RetireCurrentLink();
  bool length_to_known() const {
    return retiring_ && retiring_->length_to_retiring.has_value();
  }
  bool length_from_known() const {
    return retiring_ && retiring_->length_from_retiring.has_value();
  }
  void SetLengthToRetiring(uint64_t n);
  void SetLengthFromRetiring(uint64_t n);
  bool UsesRetiringLinkFor(uint64_t n) const;
  // Drops the retiring record once both its lengths are reached.
  bool TryDropRetiringLink(uint64_t length_to, uint64_t length_from);
  Ref<RouterLink> TakeCurrentLink();
  // Takes the retiring link and deletes the record.
  Ref<RouterLink> TakeRetiringLink();
  Ref<Router> LocalPeer() const;
  Ref<Router> RetiringLocalPeer() const;

 private:
  struct RetiringLink {
    Ref<RouterLink> link;
    std::optional<uint64_t> length_to_retiring;
    std::optional<uint64_t> length_from_retiring;
  };

  Ref<RouterLink> current_;
  std::unique_ptr<RetiringLink> retiring_;
};

}  // namespace ipcz

#endif  // IPC_CORE_LINK_EDGE_H_
