/*
 * Lets a route move from one link to its successor without reordering traffic. RetireCurrentLink
 * parks the old link, the two setters record where its traffic ends, UsesRetiringLinkFor picks a
 * link for each sequence number, and TryDropRetiringLink ends the overlap. Nothing here locks, so
 * callers must serialize access.
 */
#include "ipc_core/link_edge.h"

#include <utility>

#include "ipc_core/router.h"

namespace ipcz {

LinkEdge::LinkEdge() = default;
LinkEdge::~LinkEdge() = default;

void LinkEdge::SetCurrentLink(Ref<RouterLink> link) {
  // The record has no link if the edge was retired while empty. The first link set then becomes
  // the retiring one, and the next call fills current_.
  if (retiring_ && !retiring_->link)
    retiring_->link = std::move(link);
  else
    current_ = std::move(link);
}

bool LinkEdge::RetireCurrentLink() {
  if (retiring_)
    return false;
  retiring_ = std::make_unique<RetiringLink>();
  retiring_->link = std::move(current_);
  return true;
}

void LinkEdge::SetLengthToRetiring(uint64_t n) {
  if (retiring_)
    retiring_->length_to_retiring = n;
}

void LinkEdge::SetLengthFromRetiring(uint64_t n) {
  if (retiring_)
    retiring_->length_from_retiring = n;
}

bool LinkEdge::UsesRetiringLinkFor(uint64_t n) const {
  // With a length of 5, numbers 0 to 4 take the retiring link and 5 onward the current one. While
  // the length is unknown, every number takes the retiring link.
  return retiring_ && (!retiring_->length_to_retiring ||
                       n < *retiring_->length_to_retiring);
}

bool LinkEdge::TryDropRetiringLink(uint64_t length_to, uint64_t length_from) {
  // Both directions must be bounded and finished: with lengths 5 and 3, (5, 3) drops the record
  // and (5, 2) keeps it.
  if (!retiring_ || !retiring_->link || !retiring_->length_to_retiring ||
      !retiring_->length_from_retiring ||
      length_to < *retiring_->length_to_retiring ||
      length_from < *retiring_->length_from_retiring) {
    return false;
  }
  retiring_.reset();
  return true;
}

Ref<RouterLink> LinkEdge::TakeCurrentLink() {
  return std::move(current_);
}

Ref<RouterLink> LinkEdge::TakeRetiringLink() {
  if (!retiring_)
    return nullptr;
  Ref<RouterLink> link = std::move(retiring_->link);
  retiring_.reset();
  return link;
}

Ref<Router> LinkEdge::LocalPeer() const {
  return current_ ? current_->LocalPeerRouter() : nullptr;
}

Ref<Router> LinkEdge::RetiringLocalPeer() const {
  RouterLink* link = retiring_link();
  return link ? link->LocalPeerRouter() : nullptr;
}

}  // namespace ipcz
