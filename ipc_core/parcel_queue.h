// The parcels of one direction of a route, keyed by sequence number. They
// may arrive in any order and leave only in order from the base; the run of
// parcels present without a gap from the base (count and bytes) is known in
// constant time. A final length, once set, bounds what is accepted. Numbers
// near the base live in a contiguous array; a parcel far beyond its end is
// kept apart until the array reaches it, so a peer's far-ahead numbers cost
// memory for the parcels actually held, not for the gap before them.
#ifndef IPC_CORE_PARCEL_QUEUE_H_
#define IPC_CORE_PARCEL_QUEUE_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ipc_core/parcel.h"

namespace ipcz {

class ParcelQueue {
 public:
  // Numbers and lengths further than this beyond the base are refused.
  static constexpr uint64_t kMaxSequenceGap = 1'000'000;
  // How far past the base (in numbers) the array grows to take a parcel;
  // one further out, not next to the array's end, is kept apart.
  static constexpr uint64_t kMaxArrayReach = 128;

  struct Run {
    uint64_t count = 0;
    uint64_t bytes = 0;
  };

  ParcelQueue();
  ParcelQueue(const ParcelQueue&) = delete;
  ParcelQueue& operator=(const ParcelQueue&) = delete;
  ~ParcelQueue();

  // False for a number below the base, at or past the final length, too far
  // ahead, or already present; the parcel is destroyed then.
  bool Push(uint64_t n, std::unique_ptr<Parcel> parcel);
  // Whether `Push` would take a parcel numbered `n`; lets a caller that
  // holds a lock destroy a refused parcel after releasing it.
  bool Accepts(uint64_t n) const;
  // False when the parcel with the base number is not present.
  bool Pop(std::unique_ptr<Parcel>& parcel);
  Run HeadRun() const;
  // The parcel in the head slot, or null (also while it is lent out).
  Parcel* HeadParcel();
  // Lends the head parcel out; its slot stays occupied, with its counts,
  // until the parcel is put back. The head must hold a parcel.
  std::unique_ptr<Parcel> TakeHeadParcel();
  void RestoreHeadParcel(std::unique_ptr<Parcel> parcel);
  // Whether the head slot is occupied with its parcel lent out.
  bool IsHeadParcelLent() const;
  bool HasParcelAtHead() const;
  // For a sender that handed the base-numbered parcel straight to a link;
  // the head slot must be empty.
  void SkipEmptyHead();
  bool SetFinalLength(uint64_t length);
  // Fixes the final length at the end of the head run and returns the
  // parcels stored beyond it, for the caller to destroy outside its lock.
  std::vector<std::unique_ptr<Parcel>> Cut();
  // Starts a fresh queue at `n`.
  void ResetBase(uint64_t n);

  uint64_t base() const { return base_; }
  bool final_known() const { return final_known_; }
  // Meaningful when `final_known()`; before that, one past the highest
  // number stored.
  uint64_t FinalLength() const {
    if (final_known_)
      return final_length_;
    return far_.empty() ? ArrayEnd() : far_.rbegin()->first + 1;
  }

  size_t num_slots_for_testing() const { return slots_.size(); }
  size_t slot_capacity_for_testing() const { return slots_.capacity(); }
  size_t num_far_parcels_for_testing() const { return far_.size(); }
  size_t head_for_testing() const { return head_; }

 private:
  struct Entry {
    std::unique_ptr<Parcel> parcel;
    uint64_t run_count;
    uint64_t run_bytes;
    uint64_t run_first;
    uint64_t run_last;
  };
  using Slot = std::optional<Entry>;

  // One past the highest number the array covers.
  uint64_t ArrayEnd() const { return base_ + (slots_.size() - head_); }
  // The entry numbered `n`, wherever it is kept; null when absent.
  const Entry* Find(uint64_t n) const;
  Entry* Find(uint64_t n);
  // The first entry of a run that began at `run_first`.
  Entry* FirstOfRun(uint64_t run_first);
  // Grows the array to cover the number base + `offset`; its index.
  size_t GrowArrayToCover(uint64_t offset);
  // Moves the entries kept apart that the array now covers or touches into
  // it, so that the array's end never borders one of them.
  void AbsorbFarEntries();
  void ReleaseStorage();

  std::vector<Slot> slots_;
  size_t head_ = 0;
  bool final_known_ = false;
  uint64_t base_ = 0;
  uint64_t final_length_ = 0;
  // Entries beyond the array's end, never next to it.
  std::map<uint64_t, Entry> far_;
};

}  // namespace ipcz

#endif  // IPC_CORE_PARCEL_QUEUE_H_
