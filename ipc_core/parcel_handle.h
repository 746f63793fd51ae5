// A parcel given to the application as a handle of its own, read with the
// get operations. The handle has no lock: its holder calls it.
#ifndef IPC_CORE_PARCEL_HANDLE_H_
#define IPC_CORE_PARCEL_HANDLE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "ipc_core/handle_object.h"
#include "ipc_core/parcel.h"

namespace ipcz {

// Get flags.
inline constexpr uint32_t IPCZ_GET_PARTIAL = 1 << 0;
inline constexpr uint32_t IPCZ_BEGIN_GET_OVERLAPPED = 1 << 1;

class ParcelHandle : public HandleObject {
 public:
  // `parcel` is null for a subparcel place whose parcel has not arrived;
  // such a handle reads as an empty parcel.
  explicit ParcelHandle(std::unique_ptr<Parcel> parcel);

  Parcel* parcel() { return parcel_.get(); }
  const Parcel* parcel() const { return parcel_.get(); }
  std::unique_ptr<Parcel> TakeParcel() { return std::move(parcel_); }
  // Fills a subparcel place when its parcel arrives.
  void SetParcel(std::unique_ptr<Parcel> parcel) {
    parcel_ = std::move(parcel);
  }

  // The parcel goes with the last reference, not here.
  IpczResult Close() override { return IPCZ_RESULT_OK; }

  // Copies the data (which stays for later gets) and takes the handles.
  // With `parcel_out` the caller gets a new reference to this same handle.
  IpczResult Get(uint32_t flags,
                 void* data,
                 size_t* num_bytes,
                 IpczHandle* handles,
                 size_t* num_handles,
                 IpczHandle* parcel_out);
  // Exposes the data in place; the transaction number is the parcel's
  // address.
  IpczResult BeginGet(uint32_t flags,
                      const void** data,
                      size_t* num_bytes,
                      IpczHandle* handles,
                      size_t* num_handles,
                      uint64_t* transaction);
  IpczResult EndGet(uint64_t transaction,
                    uint32_t flags,
                    IpczHandle* parcel_out);
  // Reports the parcel as bad to the driver transport it came over, with
  // `context` (which the driver then owns); 9 when it came from no link.
  IpczResult RejectParcel(uint64_t context);

 private:
  ~ParcelHandle() override;

  // Never 0: a handle still waiting for its parcel uses its own address.
  uint64_t transaction_number() const {
    return parcel_ ? reinterpret_cast<uint64_t>(parcel_.get())
                   : reinterpret_cast<uint64_t>(this);
  }
  IpczHandle NewHandleToThis();

  std::unique_ptr<Parcel> parcel_;
  bool get_open_ = false;
};

}  // namespace ipcz

#endif  // IPC_CORE_PARCEL_HANDLE_H_
