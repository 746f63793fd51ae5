// The embedder's per-application "active" bits, which the roll-call update
// reads and clears.
#ifndef COMPONENTS_UPDATE_CLIENT_ACTIVITY_DATA_SERVICE_H_
#define COMPONENTS_UPDATE_CLIENT_ACTIVITY_DATA_SERVICE_H_

#include <set>
#include <string>
#include <vector>

#include "base/functional/callback.h"

namespace update_client {

class ActivityDataService {
 public:
  using Callback = base::OnceCallback<void(const std::set<std::string>&)>;

  virtual ~ActivityDataService() = default;

  // Answers the ids whose bit is set, leaving the bits.
  virtual void GetActiveBits(const std::vector<std::string>& ids,
                             Callback callback) const = 0;

  // Answers the ids whose bit is set and clears those bits.
  virtual void GetAndClearActiveBits(const std::vector<std::string>& ids,
                                     Callback callback) = 0;
};

}  // namespace update_client

#endif  // COMPONENTS_UPDATE_CLIENT_ACTIVITY_DATA_SERVICE_H_
