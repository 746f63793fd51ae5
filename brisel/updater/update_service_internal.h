// The per-version internal service: the wake-up or qualification work of
// one updater version, which other updater processes ask for.
#ifndef BRISEL_UPDATER_UPDATE_SERVICE_INTERNAL_H_
#define BRISEL_UPDATER_UPDATE_SERVICE_INTERNAL_H_

#include "base/functional/callback.h"
#include "base/memory/ref_counted.h"

namespace updater {

// Called on the main sequence; each reply runs once, on the main sequence.
class UpdateServiceInternal
    : public base::ThreadSafeRefCounted<UpdateServiceInternal> {
 public:
  UpdateServiceInternal() = default;
  UpdateServiceInternal(const UpdateServiceInternal&) = delete;
  UpdateServiceInternal& operator=(const UpdateServiceInternal&) = delete;

  virtual void Run(base::OnceClosure callback) = 0;
  // Answers at once.
  virtual void Hello(base::OnceClosure callback) = 0;

 protected:
  friend class base::ThreadSafeRefCounted<UpdateServiceInternal>;
  virtual ~UpdateServiceInternal() = default;
};

}  // namespace updater

#endif  // BRISEL_UPDATER_UPDATE_SERVICE_INTERNAL_H_
