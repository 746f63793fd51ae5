// The open two-phase transactions of one portal: owned parcels keyed by
// their address, which is the transaction number the application sees (so
// never 0, and unique while the parcel lives).
#ifndef IPC_CORE_TRANSACTION_SET_H_
#define IPC_CORE_TRANSACTION_SET_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <utility>

#include "ipc_core/parcel.h"

namespace ipcz {

class TransactionSet {
 public:
  uint64_t Insert(std::unique_ptr<Parcel> parcel) {
    const uint64_t number = reinterpret_cast<uint64_t>(parcel.get());
    parcels_.emplace(number, std::move(parcel));
    return number;
  }
  std::unique_ptr<Parcel> Take(uint64_t number) {
    auto it = parcels_.find(number);
    if (it == parcels_.end())
      return nullptr;
    std::unique_ptr<Parcel> parcel = std::move(it->second);
    parcels_.erase(it);
    return parcel;
  }
  // Takes the parcel only when it has room for `num_bytes`.
  std::unique_ptr<Parcel> TakeIfCapacity(uint64_t number, size_t num_bytes) {
    auto it = parcels_.find(number);
    if (it == parcels_.end() || it->second->data_size() < num_bytes)
      return nullptr;
    return Take(number);
  }
  bool empty() const { return parcels_.empty(); }
  size_t size() const { return parcels_.size(); }

 private:
  std::map<uint64_t, std::unique_ptr<Parcel>> parcels_;
};

}  // namespace ipcz

#endif  // IPC_CORE_TRANSACTION_SET_H_
