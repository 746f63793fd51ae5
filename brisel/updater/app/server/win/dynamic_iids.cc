/*
 * Keeps a class's interface id pairs for the process's scope in a sorted vector, built once at
 * construction, and answers lookups by binary search over it.
 */
#include "brisel/updater/app/server/win/dynamic_iids.h"

#include <algorithm>
#include <cstring>

namespace updater {
namespace {

bool IidLess(const IID& a, const IID& b) {
  // Byte order, not the GUID's numeric order; the sort and the search must share it.
  return std::memcmp(&a, &b, sizeof(IID)) < 0;
}

}  // namespace

ScopeIidMap::ScopeIidMap(Pairs user_pairs, Pairs system_pairs)
    : pairs_(IsSystemScope() ? system_pairs : user_pairs) {
  std::stable_sort(
      pairs_.begin(), pairs_.end(),
      [](const auto& a, const auto& b) { return IidLess(a.first, b.first); });
  // The sort is stable, so of two pairs with one variant id the first listed stays.
  pairs_.erase(std::unique(pairs_.begin(), pairs_.end(),
                           [](const auto& a, const auto& b) {
                             return ::IsEqualIID(a.first, b.first);
                           }),
               pairs_.end());
}

const IID& ScopeIidMap::Map(const IID& requested) const {
  const auto found = std::lower_bound(
      pairs_.begin(), pairs_.end(), requested,
      [](const auto& pair, const IID& id) { return IidLess(pair.first, id); });
  if (found != pairs_.end() && ::IsEqualIID(found->first, requested)) {
    return found->second;
  }
  return requested;
}

}  // namespace updater
